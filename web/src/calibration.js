// The magnetometer panel's calibration: the board-side fit (in the module) on the log's
// readings, its figures, and the calibration file quarvel-calibrate reads.
import { download, floatText } from "./log.js";

const $ = (id) => document.getElementById(id);

// A float as the file holds it: the shortest text that reads back as the same float, and a
// whole number written as a real one (1.0), as the tool writes its numbers.
function number(x) {
  const text = floatText(x);
  return /^-?\d+$/.test(text) ? text + ".0" : text;
}

// The calibration file of a fit, in the layout quarvel-calibrate writes (docs/calibration.md):
// format and version, the stamp, then the magnetometer section with the fit's report. The
// board-side fit has no residual, so rms_residual is left out.
export function calibrationFile(fit, source, created = new Date().toISOString().replace(/\.\d+Z$/, "Z")) {
  const row = (v) => `[${v.map(number).join(", ")}]`;
  const string = (s) => JSON.stringify(s);
  const section = [
    ["offset", row(fit.offset)],
    ["matrix", `[${fit.matrix.map(row).join(", ")}]`],
    ["field_strength", number(fit.fieldStrength)],
    ["kind", string(fit.kind)],
    ["coverage", number(fit.coverage)],
    ["used", String(fit.used)],
    ["left_out", String(fit.rejected)],
    ["spread_before", number(fit.spreadBefore)],
    ["spread_after", number(fit.spreadAfter)],
    ["created", string(created)],
    ["source", string(source)],
  ];
  const lines = [
    `  "format": "quarvel-calibration",`,
    `  "version": 1,`,
    `  "created": ${string(created)},`,
    `  "source": ${string(source)},`,
    `  "magnetometer": {`,
    section.map(([key, value]) => `    "${key}": ${value}`).join(",\n"),
    `  }`,
  ];
  return `{\n${lines.join("\n")}\n}\n`;
}

// The figures a user checks first: coverage, then the spread of the norms before and after.
function report(fit) {
  const f = (x, d) => x.toFixed(d);
  return `${fit.kind}: offset ${fit.offset.map((x) => f(x, 4)).join(" ")}, scale ${fit.scale.map((x) => f(x, 6)).join(" ")}; ` +
    `field ${f(fit.fieldStrength, 4)} (log units); coverage ${f(fit.coverage, 2)} of the sphere; ` +
    `norm spread ${f(fit.spreadBefore, 2)} % before, ${f(fit.spreadAfter, 2)} % after; ` +
    `${fit.used} readings used, ${fit.rejected} left out`;
}

// Wires the panel's buttons: fit on the current log, show the calibrated cloud, save the file.
// state() gives { name, log }; cloud is the FieldCloud; hook receives the fit (tests use it).
export function setupCalibration({ quarvel, cloud, state, hook }) {
  const fitButton = $("mag-fit"), calibrated = $("mag-calibrated"), save = $("mag-save"), note = $("mag-report");
  let fit = null;
  const showCalibrated = (on) => {
    calibrated.checked = on;
    cloud.setCalibrated(on);
    if (on || state().log?.channels === 9) {
      $("mag-note").textContent = on ? "(calibrated, divided by the field strength)" : "(sensor axes, scaled to the largest norm)";
    }
  };
  const clear = () => {
    fit = hook.magFit = null;
    if (calibrated.checked) showCalibrated(false);
    calibrated.disabled = save.disabled = true;
    note.textContent = "";
    note.classList.remove("error");
  };
  fitButton.addEventListener("click", () => {
    const log = state().log;
    clear();
    if (!log || log.channels !== 9) return;
    try {
      fit = hook.magFit = quarvel.fitMagnetometer(log);
    } catch (error) {
      note.textContent = `no fit: ${error.message}`;
      note.classList.add("error");
      cloud.showFit(null);
      return;
    }
    note.textContent = report(fit);
    calibrated.disabled = save.disabled = false;
    cloud.showFit(fit);
  });
  calibrated.addEventListener("change", () => showCalibrated(calibrated.checked));
  save.addEventListener("click", () => {
    if (!fit) return;
    const name = state().name, base = name.replace(/\.[^.]*$/, "") || "log";
    const text = calibrationFile(fit, `${name} (Quarvel studio, board-side fit)`);
    download(`${base}-calibration.json`, new Blob([text], { type: "application/json" }));
  });
  // A new log: its own readings, no fit yet; the button only where there is a magnetometer.
  return (log) => {
    clear();
    cloud.showFit(null);
    fitButton.disabled = !log || log.channels !== 9;
  };
}

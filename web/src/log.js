// Opening a log (file input, drag and drop), the settings panel, messages and downloads.
const $ = (id) => document.getElementById(id);

// The reader's options from the panel, as quarvel-replay's command line would give them.
export function logOptions() {
  const o = {};
  const byTime = $("timing").value === "auto";
  const rate = Number($("rate").value);
  if ($("rate").value !== "" && rate > 0) o.rate = rate;
  if (!byTime) o.time = "none";
  else if ($("time").value.trim()) o.time = $("time").value.trim();
  if ($("time-unit").value) o.timeUnit = $("time-unit").value;
  if ($("gyro-unit").value) o.gyroUnit = $("gyro-unit").value;
  if ($("columns").value.trim()) o.columns = $("columns").value.trim();
  return o;
}

// The filter's options from the panel: gain, robust layer and its settings.
export function filterOptions() {
  const o = { robust: $("robust").checked };
  if ($("beta").value !== "") o.beta = Number($("beta").value);
  if (o.robust) {
    o.settings = {};
    for (const input of document.querySelectorAll("#robust-list input")) {
      o.settings[input.name] = input.type === "checkbox" ? input.checked : Number(input.value);
    }
  }
  return o;
}

export function showMessage(text, kind = "info") {
  const box = $("message");
  box.hidden = !text;
  box.textContent = text;
  box.className = kind;
}

export function setupOpening(open, fail) {
  const openFile = (file) => {
    const t0 = performance.now();
    return file.text().then((text) => {
      window.quarvelStudio.timings = { start: t0, file: performance.now() - t0 };
      open(file.name, text);
    }, fail);
  };
  $("file").addEventListener("change", (e) => e.target.files[0] && openFile(e.target.files[0]));
  document.addEventListener("dragover", (e) => {
    e.preventDefault();
    document.body.classList.add("dropping");
  });
  document.addEventListener("dragleave", () => document.body.classList.remove("dropping"));
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    document.body.classList.remove("dropping");
    const file = e.dataTransfer.files[0];
    if (file) openFile(file);
  });
}

// The robust settings from the module's name table, one input each; a change re-runs.
export function setupSettings(settings, { read, compute }) {
  const list = $("robust-list");
  for (const s of settings) {
    const label = document.createElement("label");
    label.title = s.help;
    const input = document.createElement("input");
    input.name = s.name;
    if (s.flag) {
      input.type = "checkbox";
      input.checked = s.default;
      label.append(input, ` ${s.name}`);
    } else {
      input.type = "number";
      input.min = "0";
      input.step = "any";
      input.value = floatText(s.default);
      label.append(`${s.name} `, input);
    }
    list.append(label);
  }
  for (const id of ["timing", "rate", "time", "time-unit", "gyro-unit", "columns"]) $(id).addEventListener("change", read);
  for (const id of ["beta", "robust", "compare"]) $(id).addEventListener("change", compute);
  list.addEventListener("change", () => $("robust").checked && compute());
}

// The shortest decimal text that reads back as the same float.
export function floatText(x) {
  for (let digits = 1; digits < 9; ++digits) {
    const text = String(Number(x.toPrecision(digits)));
    if (Math.fround(Number(text)) === x) return text;
  }
  return String(Number(x.toPrecision(9)));
}

export function downloadText(name, text) {
  download(name, new Blob([text], { type: "text/csv" }));
}

export function download(name, blob) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

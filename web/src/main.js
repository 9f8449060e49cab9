// The studio page: opens a log, runs the filter's WebAssembly build on it and shows the result.
// Concerns live in their own modules: log (opening, reading, settings), view (3D), plots,
// calibration (the magnetometer fit), serial (live mode). This file holds the state and wires them together.
import "./studio.css";
import { load } from "./quarvel.mjs";
import { logOptions, filterOptions, setupOpening, setupSettings, downloadText, showMessage } from "./log.js";
import { OrientationView, FieldCloud } from "./view.js";
import { Plots } from "./plots.js";
import { setupLive } from "./serial.js";
import { setupCalibration } from "./calibration.js";

const $ = (id) => document.getElementById(id);
const state = { name: "", text: "", log: null, run: null, ghost: null, euler: null, times: null, index: 0 };
// The test hook: the result, the error, the state, and how long each step took (ms).
const hook = (window.quarvelStudio = { quaternions: null, error: null, state, timings: {} });

const quarvel = await load();
hook.module = quarvel;
const view = new OrientationView($("view"));
const cloud = new FieldCloud($("mag"));
const plots = new Plots($("plots"), (index) => seek(index));
const calibration = setupCalibration({ quarvel, cloud, state: () => state, hook });

// Seconds from the first sample to each one: the per-row periods, else 1/rate.
function sampleTimes(log) {
  const n = log.rows, t = new Float64Array(n);
  for (let i = 1; i < n; ++i) t[i] = t[i - 1] + (log.dt ? log.dt[i] : log.period);
  return t;
}

function fail(error) {
  hook.error = error;
  showMessage(error.message ?? String(error), "error");
  document.body.dataset.state = "error";
}

// Reads the opened text with the log settings, then runs the filter.
function read() {
  if (!state.text) return;
  document.body.dataset.state = "working";
  const t0 = performance.now();
  try {
    state.log = quarvel.parseLog(state.text, logOptions());
  } catch (error) {
    state.log = null;
    calibration(null);
    return fail(error);
  }
  hook.timings.parse = performance.now() - t0;
  state.times = sampleTimes(state.log);
  cloud.show(state.log);
  calibration(state.log);
  $("mag-note").textContent = state.log.channels === 9 ? "(sensor axes, scaled to the largest norm)" : "(none in this log)";
  compute();
}

// Runs the filter (and the comparison) with the filter settings, and redraws.
function compute() {
  const log = state.log;
  if (!log) return;
  document.body.dataset.state = "working";
  const t0 = performance.now();
  try {
    const options = { ...filterOptions(), channels: log.channels, dt: log.dt ?? log.period };
    state.run = quarvel.run(log.readings, options);
    state.euler = quarvel.euler(state.run.quaternions);
    state.ghost = $("compare").checked ? quarvel.run(log.readings, { ...options, robust: !options.robust }) : null;
  } catch (error) {
    return fail(error);
  }
  const t1 = performance.now();
  hook.quaternions = state.run.quaternions;
  hook.error = null;
  showMessage("");
  plots.show(log, state.times, state.run, state.euler, state.ghost && quarvel.euler(state.ghost.quaternions));
  const slider = $("slider");
  slider.max = String(log.rows - 1);
  slider.disabled = $("play").disabled = false;
  for (const id of ["export-q", "export-euler", "export-png"]) $(id).disabled = false;
  seek(Math.min(state.index, log.rows - 1));
  Object.assign(hook.timings, { filter: t1 - t0, plot: performance.now() - t1 });
  document.body.dataset.state = "done";
}

function seek(index) {
  const run = state.run;
  if (!run) return;
  state.index = Math.max(0, Math.min(index, state.log.rows - 1));
  $("slider").value = String(state.index);
  $("clock").textContent = `${state.times[state.index].toFixed(3)} s · sample ${state.index + 1} of ${state.log.rows}`;
  view.show(run.quaternions, state.index, state.ghost?.quaternions);
  cloud.mark(state.index);
  plots.mark(state.times[state.index]);
}

// Playback at the log's own speed: the sample whose time the wall clock has reached.
let playing = null;
function play(on) {
  if (!state.run || on === (playing !== null)) return;
  $("play").textContent = on ? "❚❚" : "▶";
  if (!on) {
    cancelAnimationFrame(playing);
    playing = null;
    return;
  }
  if (state.index >= state.log.rows - 1) seek(0);
  const t0 = performance.now() / 1000 - state.times[state.index];
  const frame = () => {
    const t = performance.now() / 1000 - t0, times = state.times;
    let i = state.index;
    while (i + 1 < times.length && times[i + 1] <= t) ++i;
    seek(i);
    if (i >= times.length - 1) return play(false);
    playing = requestAnimationFrame(frame);
  };
  playing = requestAnimationFrame(frame);
}

function open(name, text) {
  play(false);
  state.name = name;
  state.text = text;
  state.index = 0;
  document.title = `${name} · Quarvel studio`;
  $("name").textContent = name;
  read();
}
hook.open = open;

setupOpening(open, fail);
setupSettings(quarvel.settings, { read, compute });
$("slider").addEventListener("input", (e) => seek(Number(e.target.value)));
$("play").addEventListener("click", () => play(playing === null));
document.addEventListener("keydown", (e) => {
  if (e.target instanceof HTMLInputElement && e.target.type !== "range" && e.target.type !== "checkbox") return;
  const keys = { " ": () => play(playing === null), ArrowRight: () => seek(state.index + 1), ArrowLeft: () => seek(state.index - 1),
    Home: () => seek(0), End: () => seek(Infinity) };
  if (keys[e.key] && state.run) {
    e.preventDefault();
    keys[e.key]();
  }
});

// Exports: the quaternions and the angles as quarvel-replay writes them, and the plots.
const base = () => state.name.replace(/\.[^.]*$/, "") || "log";
$("export-q").addEventListener("click", () =>
  downloadText(`${base()}-quaternions.csv`, "q0,q1,q2,q3\n" + quarvel.formatRows(state.run.quaternions, 4)));
$("export-euler").addEventListener("click", () =>
  downloadText(`${base()}-euler.csv`, "roll,pitch,yaw\n" + quarvel.formatRows(state.euler, 3)));
$("export-png").addEventListener("click", () => plots.savePng(`${base()}-plots.png`));

setupLive({ quarvel, view, status: $("live-status"), button: $("live"), baud: $("baud"), rate: $("live-rate"),
  filter: filterOptions, onSamples: (q) => (hook.quaternions = q) });
document.body.dataset.state = "ready";

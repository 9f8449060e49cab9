// The WebAssembly module in node: the same bits as the native programs on the checked-in
// traces and the recording, six- and nine-axis, plain and robust; the same errors on bad logs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, mkdtempSync, openSync, closeSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { WASI } from "node:wasi";
import { env, firstDifference, recordingPath, replay, replayError, text } from "./common.mjs";

const { load, LogError, MagFitError } = await import(path.join(env.site, "quarvel.mjs"));
const quarvel = await load();
const data = path.join(env.source, "tests/data");

// printf("%f") of a float.
const fixed = (x) => (x < 0 || Object.is(x, -0) ? "-" : "") + Math.abs(x).toFixed(6);
const hex = (x) => new Uint32Array(new Float32Array([x]).buffer)[0].toString(16).padStart(8, "0");

// A WASI program built with the module (the self-test, the C trace): its standard output.
async function runWasi(file) {
  const dir = mkdtempSync(path.join(tmpdir(), "quarvel-wasi-"));
  const out = path.join(dir, "stdout");
  const fd = openSync(out, "w");
  try {
    const wasi = new WASI({ version: "preview1", args: [file], stdout: fd, returnOnExit: true });
    const module = await WebAssembly.compile(readFileSync(file));
    const instance = await WebAssembly.instantiate(module, wasi.getImportObject());
    assert.equal(wasi.start(instance), 0);
  } finally {
    closeSync(fd);
  }
  const result = text(out);
  rmSync(dir, { recursive: true });
  return result;
}

test("the self-test and the traces built for wasm32 print the checked-in bytes", async () => {
  assert.equal(await runWasi(path.join(env.wasmDir, "QuarvelAHRS_test")), text(path.join(data, "selftest.expected")));
  assert.equal(await runWasi(path.join(env.wasmDir, "tests/c_interface_trace")), text(path.join(data, "c_interface_trace.expected")));
  assert.equal(await runWasi(path.join(env.wasmDir, "tests/c_magfit_trace")), text(path.join(data, "c_magfit_trace.expected")));
  assert.equal(await runWasi(path.join(env.wasmDir, "tests/robust_trace")), text(path.join(data, "robust_trace.expected")));
});

test("process() gives the self-test's updates", () => {
  const readings = new Float32Array(100 * 9);
  for (let i = 0; i < 100; ++i) readings.set([0, 0, 0, 1, 1, 1, 0, 0, 0], 9 * i);
  const q = quarvel.process(readings, { rate: 512, beta: 0.1, channels: 9 });
  const lines = ["Size of float is 4", "1.000000, 0.000000, 0.000000, 0.000000"];
  for (let i = 0; i < 100; ++i) lines.push(Array.from(q.subarray(4 * i, 4 * i + 4), fixed).join(", "));
  assert.equal(lines.join("\n") + "\n", text(path.join(data, "selftest.expected")));
});

test("process() gives the C trace's bits on the mixed samples under four gains", () => {
  const table = text(path.join(data, "mixed_samples.h"));
  const rows = [...table.matchAll(/\{([69]), \{([^}]*)\}, \{([^}]*)\}, \{([^}]*)\}\}/g)].map((m) => ({
    axes: Number(m[1]),
    values: [m[2], m[3], m[4]].flatMap((v) => v.split(",").map((x) => Number(x.trim().replace(/f$/, "")))),
  }));
  // Six-axis rows as nine with an absent (zero) field, which is the six-axis update.
  const readings = new Float32Array(rows.length * 9);
  rows.forEach((r, i) => readings.set(r.axes === 9 ? r.values : [...r.values.slice(0, 6), 0, 0, 0], 9 * i));
  const expected = text(path.join(data, "c_interface_trace.expected")).split("\n").filter((l) => /^\d\.\d\d /.test(l));
  assert.equal(4 * rows.length, expected.length);
  const lines = [];
  let start = [1, 0, 0, 0];
  [0.1, 0.5, 0.033, 2.0].forEach((beta, pass) => {
    const q = quarvel.process(readings, { rate: 512, beta, channels: 9, start });
    rows.forEach((r, i) => {
      lines.push(`${pass}.${String(i).padStart(2, "0")} ${r.axes} ${Array.from(q.subarray(4 * i, 4 * i + 4), hex).join(" ")}`);
    });
    start = q.subarray(q.length - 4);
  });
  assert.deepEqual(lines, expected);
});

const recording = recordingPath();
const recordingText = text(recording);
const sixAxis = { columns: "gx,gy,gz,ax,ay,az" };

// Each case: the module's reader and filter against quarvel-replay's, on the same text.
const cases = [
  { name: "nine-axis plain", log: { rate: 285 }, filter: {}, args: ["--rate", "285"] },
  { name: "six-axis plain", log: { rate: 285, ...sixAxis }, filter: {}, args: ["--rate", "285", "--columns", sixAxis.columns] },
  { name: "nine-axis robust", log: { rate: 285 }, filter: { robust: true }, args: ["--rate", "285", "--robust"] },
  { name: "six-axis robust", log: { rate: 285, ...sixAxis }, filter: { robust: true }, args: ["--rate", "285", "--robust", "--columns", sixAxis.columns] },
  { name: "gain and aligned start", log: { rate: 285 }, filter: { beta: 0.3, init: true }, args: ["--rate", "285", "--beta", "0.3", "--init"] },
  { name: "robust with a gain", log: { rate: 285 }, filter: { robust: true, beta: 0.05 }, args: ["--rate", "285", "--robust", "--beta", "0.05"] },
];
for (const c of cases) {
  test(`the recording, ${c.name}: quarvel-replay's bits`, () => {
    const log = quarvel.parseLog(recordingText, c.log);
    assert.equal(log.rows, 13500);
    const q = quarvel.process(log.readings, { ...c.filter, channels: log.channels, dt: log.dt ?? log.period });
    assert.equal(firstDifference(q, replay([...c.args, recording])), null);
  });
}

test("every robust setting, from the name table, as quarvel-replay's --robust-setting", () => {
  const log = quarvel.parseLog(recordingText, { rate: 285 });
  assert.ok(quarvel.settings.length > 10);
  for (const s of quarvel.settings) {
    const value = s.flag ? !s.default : Math.fround(s.default * 1.5 + 0.01);
    const q = quarvel.process(log.readings, { robust: true, settings: { [s.name]: value }, channels: 9, dt: log.period });
    const native = replay(["--rate", "285", "--robust", "--robust-setting", `${s.name}=${s.flag ? value : String(value)}`, recording]);
    assert.equal(firstDifference(q, native), null, s.name);
  }
});

test("a time column in ms with jitter and rates in deg/s: per-row periods as quarvel-replay's", () => {
  const lines = recordingText.trim().split("\n").slice(1, 3001);
  let t = 1000;
  const log = ["t (ms),gx (deg/s),gy (deg/s),gz (deg/s),ax,ay,az,mx,my,mz"];
  lines.forEach((line, i) => {
    const v = line.split(",").map(Number);
    t += 3.5 + ((i * 7919) % 13) * 0.01; // 3.5 to 3.62 ms
    log.push([t.toFixed(3), ...v.slice(0, 3).map((x) => (x * 57.29578).toPrecision(8)), ...v.slice(3)].join(","));
  });
  const logText = log.join("\n") + "\n";
  const read = quarvel.parseLog(logText);
  assert.ok(read.dt instanceof Float32Array);
  assert.equal(read.dt.length, 3000);
  for (const robust of [false, true]) {
    const q = quarvel.process(read.readings, { dt: read.dt, robust, channels: 9 });
    assert.equal(firstDifference(q, replay(robust ? ["--robust"] : [], logText)), null, `robust ${robust}`);
  }
});

test("robust flags and bias per sample", () => {
  const log = quarvel.parseLog(recordingText, { rate: 285 });
  const run = quarvel.run(log.readings, { robust: true, channels: 9, dt: log.period });
  assert.equal(run.flags.length, 13500);
  assert.equal(run.bias.length, 3 * 13500);
  assert.ok(run.flags[0] & quarvel.flags.starting, "the start-up ramp runs first");
  assert.ok(run.flags.some((f) => f & quarvel.flags.rest), "the recording starts at rest");
  const last = run.bias.subarray(run.bias.length - 3);
  assert.ok(Math.hypot(...last) > 0 && Math.hypot(...last) < 0.2, `bias ${last}`);
});

test("a stream carries on from one push to the next", () => {
  const log = quarvel.parseLog(recordingText, { rate: 285 });
  for (const robust of [false, true]) {
    const whole = quarvel.process(log.readings, { robust, channels: 9, dt: log.period });
    const stream = quarvel.stream({ robust, rate: 285 });
    const parts = [];
    for (let i = 0; i < log.rows; i += 1000) {
      parts.push(stream.push(log.readings.subarray(9 * i, 9 * Math.min(log.rows, i + 1000)), 9).quaternions);
    }
    stream.close();
    const joined = new Float32Array(whole.length);
    parts.reduce((at, p) => (joined.set(p, at), at + p.length), 0);
    assert.equal(firstDifference(joined, whole), null, `robust ${robust}`);
  }
});

test("Euler angles and CSV rows as quarvel-replay --euler writes them", () => {
  const log = quarvel.parseLog(recordingText, { rate: 285 });
  const q = quarvel.process(log.readings, { channels: 9, dt: log.period });
  const native = replay(["--rate", "285", "--euler", recording]);
  const euler = quarvel.euler(q);
  // Quaternions exact; angles within a few units in the last place (libm's atan2).
  let worst = 0;
  for (let i = 0; i < 13500; ++i) {
    for (let k = 0; k < 3; ++k) worst = Math.max(worst, Math.abs(euler[3 * i + k] - native[7 * i + 4 + k]) / Math.max(1e-3, Math.abs(native[7 * i + 4 + k])));
  }
  assert.ok(worst < 1e-6, `worst relative difference ${worst}`);
  const rows = quarvel.formatRows(q, 4).trim().split("\n");
  const nativeRows = execFileSync(env.replay, ["--rate", "285", recording], { encoding: "utf8" }).trim().split("\n");
  assert.deepEqual(rows, nativeRows.slice(1));
});

// Bad logs and options: the module's error is quarvel-replay's, line and column included.
const bad = [
  ["a letter", "gx,gy,gz,ax,ay,az\n1,2,3,4,5,x\n", {}],
  ["too few columns", "1,2,3\n", {}],
  ["one column more", "1,2,3,4,5,6\n1,2,3,4,5,6,7\n", {}],
  ["an empty field", "1,2,3,4,5,6\n1,2,,4,5,6\n", {}],
  ["not a float", "1,2,3,4,5,6\n1,2,1e39,4,5,6\n", {}],
  ["two columns for gx", "gx,gyro_x,gy,gz,ax,ay,az\n1,2,3,4,5,6,7\n", {}],
  ["time goes back", "t,gx,gy,gz,ax,ay,az\n0,1,1,1,1,1,1\n0.1,1,1,1,1,1,1\n0.05,1,1,1,1,1,1\n", {}],
  ["a gap", "t,gx,gy,gz,ax,ay,az\n" + Array.from({ length: 20 }, (_, i) => `${i < 18 ? i * 0.01 : 1 + i},1,1,1,1,1,1`).join("\n") + "\n", {}],
  ["a bad row after rows held back", "t,gx,gy,gz,ax,ay,az\n0,1,1,1,1,1,1\n0.01,1,1,1,1,1,1\n0.02,1,1,1,1,1,y\n", {}],
  ["no rows", "", {}],
  ["a header alone", "gx,gy,gz,ax,ay,az\n", {}],
  ["no such column", "gx,gy,gz,ax,ay,az\n1,2,3,4,5,6\n", { columns: "gx,gy,gz,ax,ay,nope" }],
  ["no such time column", "gx,gy,gz,ax,ay,az\n1,2,3,4,5,6\n", { time: "stamp" }],
  ["a bad rate", "1,2,3,4,5,6\n", { rate: -1 }],
  ["a bad unit", "1,2,3,4,5,6\n", { gyroUnit: "grad" }],
];
const flagOf = { rate: "--rate", columns: "--columns", time: "--time", gyroUnit: "--gyro-unit" };
for (const [name, logText, options] of bad) {
  test(`bad log, ${name}: quarvel-replay's error`, () => {
    const args = Object.entries(options).flatMap(([k, v]) => [flagOf[k], String(v)]);
    const expected = replayError(args, logText).trim();
    assert.throws(() => quarvel.parseLog(logText, options), (e) => {
      assert.ok(e instanceof LogError);
      const where = e.line > 0 ? `${e.line}: ${e.column > 0 ? `column ${e.column}: ` : ""}` : "";
      assert.equal(where + e.reason, expected);
      return true;
    });
  });
}

test("bad arguments are refused with a clear error", () => {
  const readings = new Float32Array(18);
  assert.throws(() => quarvel.process(readings), /channels/);
  assert.throws(() => quarvel.process(new Float32Array(7), { channels: 6 }), /whole number of rows/);
  assert.throws(() => quarvel.process([1, 2, 3, 4, 5, 6]), /Float32Array/);
  assert.throws(() => quarvel.process(readings, { channels: 6, robust: true, settings: { nope: 1 } }), /unknown robust setting 'nope'/);
  assert.throws(() => quarvel.process(readings, { channels: 6, robust: true, settings: { beta: -1 } }), /a number >= 0/);
  assert.throws(() => quarvel.process(readings, { channels: 6, dt: new Float32Array(2) }), /3 rows/);
  assert.throws(() => quarvel.parseLog("1,2,3,4,5,6\n", { colums: "x" }), /unknown log option 'colums'/);
});

// The board-side fit natively (tests/c_magfit_readings.c) on the same float triplets: its
// status, kind, counts and the bits of every figure.
function nativeMagFit(xyz, kind, fieldStrength) {
  const dir = mkdtempSync(path.join(tmpdir(), "quarvel-magfit-"));
  const file = path.join(dir, "readings.f32");
  writeFileSync(file, new Uint8Array(xyz.buffer, xyz.byteOffset, xyz.byteLength));
  const args = [file, String(kind), ...(fieldStrength ? [String(fieldStrength)] : [])];
  const out = execFileSync(env.magfit, args, { encoding: "utf8" }).trim().split(" ");
  rmSync(dir, { recursive: true });
  return { status: Number(out[0]), kind: Number(out[1]), used: Number(out[2]), rejected: Number(out[3]), bits: out.slice(4) };
}

// The trace's distorted field (tests/c_magfit_trace.c): grid directions, each step a float op.
function gridField() {
  const f = Math.fround, offset = [12, -30, 41.5], radius = [32, 64, 32], out = [];
  for (let i = -24; i <= 24; ++i) {
    for (let j = -24; j <= 24; ++j) {
      const a = f(0.125 * i), b = f(0.125 * j);
      const d = f(f(1 + f(a * a)) + f(b * b));
      const u = [f(f(2 * a) / d), f(f(2 * b) / d), f(f(f(1 - f(a * a)) - f(b * b)) / d)];
      for (let k = 0; k < 3; ++k) out.push(f(offset[k] + f(radius[k] * u[k])));
    }
  }
  return new Float32Array(out);
}

test("fitMagnetometer() gives the native board-side fit's bits", () => {
  const log = quarvel.parseLog(recordingText, { rate: 285 });
  const mag = new Float32Array(3 * log.rows);
  for (let i = 0; i < log.rows; ++i) mag.set(log.readings.subarray(9 * i + 6, 9 * i + 9), 3 * i);
  const cases = [
    ["the recording, automatic", log, mag, {}, 0],
    ["the recording, offset", mag, mag, { kind: "offset" }, 1],
    ["the recording, diagonal, a known field", mag, mag, { kind: "diagonal", fieldStrength: 48 }, 2],
    ["the trace's distorted field", gridField(), gridField(), {}, 0],
  ];
  for (const [name, input, xyz, options, kind] of cases) {
    const native = nativeMagFit(xyz, kind, options.fieldStrength);
    assert.equal(native.status, 0, name);
    const fit = quarvel.fitMagnetometer(input, options);
    assert.equal(fit.kind, ["auto", "offset", "diagonal"][native.kind], name);
    assert.deepEqual([fit.used, fit.rejected], [native.used, native.rejected], name);
    const figures = [...fit.offset, ...fit.scale, fit.fieldStrength, fit.coverage, fit.spreadBefore, fit.spreadAfter];
    assert.deepEqual(figures.map(hex), native.bits, name);
    assert.deepEqual(fit.matrix, [[fit.scale[0], 0, 0], [0, fit.scale[1], 0], [0, 0, fit.scale[2]]], name);
  }
  // The distorted field is recovered: offset and the radii's inverse ratios.
  const grid = quarvel.fitMagnetometer(gridField());
  assert.equal(grid.kind, "diagonal");
  grid.offset.forEach((o, k) => assert.ok(Math.abs(o - [12, -30, 41.5][k]) < 1e-3, `offset ${k}: ${o}`));
  assert.ok(Math.abs(grid.scale[1] / grid.scale[0] - 0.5) < 1e-4 && Math.abs(grid.scale[2] / grid.scale[0] - 1) < 1e-4);
});

test("fitMagnetometer() refuses as the native fit does, with its reason", () => {
  const circle = new Float32Array(3 * 400), few = new Float32Array([40, 0, 0, 0, 40, 0, 0, 0, 40, -40, 0, 0]);
  for (let i = 0; i < 400; ++i) circle.set([40 * Math.cos(i / 20), 40 * Math.sin(i / 20), 5], 3 * i); // flat on a table
  for (const [name, xyz, reason] of [["four readings", few, "tooFew"], ["turned about z only", circle, "undetermined"]]) {
    const native = nativeMagFit(xyz, 0);
    assert.throws(() => quarvel.fitMagnetometer(xyz), (e) => {
      assert.ok(e instanceof MagFitError, name);
      assert.equal(e.status, native.status, name);
      assert.equal(e.reason, reason, name);
      assert.ok(e.message.length > 10);
      return true;
    });
  }
  assert.throws(() => quarvel.fitMagnetometer(quarvel.parseLog("1,2,3,4,5,6\n")), /nine-axis log/);
  assert.throws(() => quarvel.fitMagnetometer(new Float32Array(4)), /rows of 3/);
  assert.throws(() => quarvel.fitMagnetometer(circle, { kind: "full" }), /kind must be/);
  assert.throws(() => quarvel.fitMagnetometer(circle, { field: 3 }), /unknown fit option 'field'/);
});

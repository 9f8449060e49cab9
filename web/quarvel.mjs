// quarvel.mjs: the QuarvelAHRS filter in WebAssembly, for the browser and for node.
//
//   import { load } from "./quarvel.mjs";
//   const quarvel = await load();                      // quarvel.wasm beside this file
//   const q = quarvel.process(readings, { rate: 285 }); // Float32Array, N x 4 (q0, q1, q2, q3)
//
// The module is the project's own C++ (quarvel::Filter, quarvel::RobustFilter, the conversions,
// quarvel-replay's log reader and the board-side magnetometer fit) compiled for wasm32-wasi
// with the native build's arithmetic pins: quaternions and fits are the native bits. Angles go
// through the C library's atan2, which may differ from the native C library's in the last
// place. See docs/studio.md.

// Robust flags per sample (RobustStatus::Flag).
export const flags = Object.freeze({
  rest: 1,
  accelerometerRejected: 2,
  magnetometerRejected: 4,
  recovering: 8,
  starting: 16,
});

// Which update a sample made (UpdateResult).
export const results = Object.freeze(["nineAxis", "sixAxis", "gyroscopeOnly", "rejected"]);

const isNode = typeof process !== "undefined" && process.versions != null && process.versions.node != null;

async function wasmBytes(source) {
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return source;
  const url = source instanceof URL ? source : new URL(source ?? "quarvel.wasm", import.meta.url);
  if (isNode && url.protocol === "file:") {
    const { readFile } = await import("node:fs/promises");
    return readFile(url);
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`quarvel.wasm: ${response.status} ${response.statusText} (${url})`);
  return response.arrayBuffer();
}

// The little of WASI the module may ask for: text written to stdout or stderr goes to the
// console; anything else reports "not supported".
function wasiImports(module, memory) {
  const decoder = new TextDecoder();
  const calls = {
    fd_write(fd, iovs, count, written) {
      const view = new DataView(memory().buffer);
      let text = "", total = 0;
      for (let i = 0; i < count; ++i) {
        const base = view.getUint32(iovs + 8 * i, true), length = view.getUint32(iovs + 8 * i + 4, true);
        text += decoder.decode(new Uint8Array(memory().buffer, base, length));
        total += length;
      }
      view.setUint32(written, total, true);
      (fd === 2 ? console.error : console.log)(text.replace(/\n$/, ""));
      return 0;
    },
    proc_exit(code) {
      throw new Error(`quarvel.wasm exited with ${code}`);
    },
  };
  const imports = {};
  for (const { module: name, name: field } of WebAssembly.Module.imports(module)) {
    imports[name] ??= {};
    imports[name][field] = calls[field] ?? (() => 52); // ENOSYS
  }
  return imports;
}

// Loads the module: `source` is quarvel.wasm's URL or path, or its bytes (default: beside this
// file). Resolves to the object described in docs/studio.md.
export async function load(source) {
  const module = await WebAssembly.compile(await wasmBytes(source));
  let exports = null;
  const memory = () => exports.memory;
  const instance = await WebAssembly.instantiate(module, wasiImports(module, memory));
  exports = instance.exports;
  exports._initialize?.();
  return new Quarvel(exports);
}

class Quarvel {
  #x;

  constructor(exports) {
    this.#x = exports;
    const x = exports;
    this.defaultBeta = x.qv_default_beta();
    // The robust layer's settings, from its name table: name, help, flag (a switch) and default.
    this.settings = Object.freeze(
      Array.from({ length: x.qv_setting_count() }, (_, i) =>
        Object.freeze({
          name: this.#string(x.qv_setting_name(i)),
          help: this.#string(x.qv_setting_help(i)),
          flag: x.qv_setting_is_flag(i) !== 0,
          default: x.qv_setting_is_flag(i) ? x.qv_setting_default(i) !== 0 : x.qv_setting_default(i),
        }),
      ),
    );
    this.flags = flags;
    this.results = results;
  }

  #string(pointer) {
    const bytes = new Uint8Array(this.#x.memory.buffer, pointer);
    return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
  }

  // Allocates the given byte counts in the module's memory, calls use(pointers), frees them.
  #withMemory(sizes, use) {
    const pointers = sizes.map((n) => (n > 0 ? this.#x.qv_alloc(n) : 0));
    try {
      if (pointers.some((p, i) => sizes[i] > 0 && p === 0)) throw new RangeError("quarvel.wasm: out of memory");
      return use(pointers);
    } finally {
      for (const p of pointers) if (p) this.#x.qv_free(p);
    }
  }

  #floats(pointer, length) {
    return new Float32Array(this.#x.memory.buffer, pointer, length);
  }

  // The robust settings as the table's values, in its order: defaults, then `given` by name.
  #settingValues(given, beta) {
    const values = this.settings.map((s) => Number(s.default));
    for (const [name, value] of Object.entries(given ?? {})) {
      const i = this.settings.findIndex((s) => s.name === name);
      if (i < 0) {
        throw new TypeError(`unknown robust setting '${name}'; one of: ${this.settings.map((s) => s.name).join(", ")}`);
      }
      const s = this.settings[i];
      if (s.flag ? typeof value !== "boolean" : !(typeof value === "number" && value >= 0 && Number.isFinite(Math.fround(value)))) {
        throw new TypeError(`robust setting ${name} takes ${s.flag ? "true or false" : "a number >= 0"}, not ${value}`);
      }
      values[i] = Number(value);
    }
    if (beta !== undefined) values[this.settings.findIndex((s) => s.name === "beta")] = beta;
    return values;
  }

  // The checked options of a run over n rows (see run).
  #options(options, n) {
    const { rate = 512, dt, robust = false, beta, init = false, start } = options;
    if (!(rate > 0) || !Number.isFinite(1 / rate)) throw new RangeError("rate must be a positive number");
    if (beta !== undefined && !(beta >= 0 && Number.isFinite(Math.fround(beta)))) throw new RangeError("beta must be a number >= 0");
    const perSample = dt instanceof Float32Array;
    if (perSample && dt.length !== n) throw new RangeError(`dt: ${dt.length} periods for ${n} rows`);
    if (dt !== undefined && !perSample && !(typeof dt === "number" && dt >= 0)) throw new TypeError("dt must be a number >= 0 or a Float32Array");
    if (start !== undefined && start.length !== 4) throw new TypeError("start must be 4 numbers (q0, q1, q2, q3)");
    return {
      periods: perSample ? dt : null,
      period: typeof dt === "number" ? Math.fround(dt) : this.#x.qv_period(rate),
      beta: beta ?? this.defaultBeta,
      robust: Boolean(robust),
      settings: robust ? this.#settingValues(options.settings, beta) : null,
      start,
      init,
    };
  }

  // Copies the outputs of n rows out of the module's memory.
  #outputs(n, robust, pq, pst, pb) {
    const out = { quaternions: this.#floats(pq, 4 * n).slice() };
    if (robust) {
      const status = new Uint8Array(this.#x.memory.buffer, pst, 2 * n);
      out.results = new Uint8Array(n);
      out.flags = new Uint8Array(n);
      for (let i = 0; i < n; ++i) {
        out.results[i] = status[2 * i];
        out.flags[i] = status[2 * i + 1];
      }
      out.bias = this.#floats(pb, 3 * n).slice();
    }
    return out;
  }

  // Runs the filter over `readings` (Float32Array of N rows of 6 or 9 values: gx, gy, gz in
  // rad/s, ax, ay, az, and optionally mx, my, mz). Options, with quarvel-replay's defaults:
  //   rate: Hz (512); dt: seconds per sample, a number or a Float32Array of N (wins over rate);
  //   channels: 6 or 9 (from the length when only one fits); beta: gain (0.1, or the robust
  //   layer's 0.025); robust: run RobustFilter; settings: its settings by name; init: start
  //   aligned with the first row; start: initial quaternion (4 numbers).
  // Returns { quaternions: Float32Array N x 4 } and, robust, { results, flags: Uint8Array N,
  // bias: Float32Array N x 3 } (the gyroscope bias estimate after each sample, rad/s).
  run(readings, options = {}) {
    const { channels, n } = shape(readings, options.channels);
    const o = this.#options(options, n);
    const sizes = [readings.byteLength, o.periods ? o.periods.byteLength : 0, o.settings ? 4 * o.settings.length : 0,
      o.start ? 16 : 0, 16 * n, o.robust ? 2 * n : 0, o.robust ? 12 * n : 0];
    return this.#withMemory(sizes, ([pr, pd, ps, pq0, pq, pst, pb]) => {
      this.#floats(pr, readings.length).set(readings);
      if (o.periods) this.#floats(pd, n).set(o.periods);
      if (o.settings) this.#floats(ps, o.settings.length).set(o.settings);
      if (o.start) this.#floats(pq0, 4).set(o.start);
      const failed = this.#x.qv_process(pr, n, channels, pd, o.period, o.beta, o.robust ? 1 : 0,
        ps, pq0, o.init ? 1 : 0, pq, pst, pb);
      if (failed) throw new Error("quarvel.wasm: qv_process refused its arguments");
      return this.#outputs(n, o.robust, pq, pst, pb);
    });
  }

  // A filter that carries on from one call to the next (a live sensor): `options` as run's
  // (rate, dt as a number, beta, robust, settings, start). push(readings, channels) runs the
  // rows and returns what run returns for them; close() frees the filter.
  stream(options = {}) {
    const o = this.#options({ ...options, dt: typeof options.dt === "number" ? options.dt : undefined }, 0);
    const x = this.#x;
    const handle = this.#withMemory([o.settings ? 4 * o.settings.length : 0, o.start ? 16 : 0], ([ps, pq0]) => {
      if (o.settings) this.#floats(ps, o.settings.length).set(o.settings);
      if (o.start) this.#floats(pq0, 4).set(o.start);
      return x.qv_stream_new(o.beta, o.robust ? 1 : 0, ps, pq0);
    });
    let open = true;
    return {
      push: (readings, channels) => {
        if (!open) throw new Error("the stream is closed");
        const s = shape(readings, channels);
        const n = s.n;
        return this.#withMemory([readings.byteLength, 16 * n, o.robust ? 2 * n : 0, o.robust ? 12 * n : 0], ([pr, pq, pst, pb]) => {
          this.#floats(pr, readings.length).set(readings);
          if (x.qv_stream_run(handle, pr, n, s.channels, 0, o.period, pq, pst, pb)) throw new Error("quarvel.wasm: qv_stream_run refused its arguments");
          return this.#outputs(n, o.robust, pq, pst, pb);
        });
      },
      close: () => {
        if (open) x.qv_stream_free(handle);
        open = false;
      },
    };
  }

  // The quaternions alone: Float32Array N x 4, the native bits.
  process(readings, options = {}) {
    return this.run(readings, options).quaternions;
  }

  // Roll, pitch, yaw in degrees (Z-Y-X, as quarvel-replay --euler) of N quaternions:
  // Float32Array N x 3.
  euler(quaternions) {
    const n = quaternions.length / 4;
    return this.#withMemory([16 * n, 12 * n], ([pq, pe]) => {
      this.#floats(pq, 4 * n).set(quaternions);
      this.#x.qv_euler(pq, n, pe);
      return this.#floats(pe, 3 * n).slice();
    });
  }

  // Reads a log's text with quarvel-replay's reader: the same column rules, options and
  // errors. Options (replay's flags): rate (--rate), columns (--columns, a list or text),
  // time (--time; "none" ignores a time column), timeUnit (--time-unit), gyroUnit
  // (--gyro-unit), maxGap (--max-gap), delimiter (--delimiter). Returns { readings
  // (Float32Array, gyroscope in rad/s), channels, rows, dt (Float32Array of per-row periods
  // from the time column, or null), period (1/rate, float), lines (Int32Array) }; throws a
  // LogError naming the line and column.
  parseLog(text, options = {}) {
    const args = ["quarvel-replay"];
    for (const [key, value] of Object.entries(options)) {
      if (value === undefined) continue;
      const flag = logFlags[key];
      if (!flag) throw new TypeError(`unknown log option '${key}'; one of: ${Object.keys(logFlags).join(", ")}`);
      args.push(flag, Array.isArray(value) ? value.join(",") : String(value));
    }
    const encoder = new TextEncoder();
    const bytes = typeof text === "string" ? encoder.encode(text) : new Uint8Array(text);
    const argBytes = args.map((a) => encoder.encode(a + "\0"));
    const x = this.#x;
    const log = this.#withMemory([bytes.length + 1, 4 * args.length, ...argBytes.map((a) => a.length)], ([pt, pa, ...ps]) => {
      new Uint8Array(x.memory.buffer, pt, bytes.length).set(bytes);
      argBytes.forEach((a, i) => new Uint8Array(x.memory.buffer, ps[i], a.length).set(a));
      new Uint32Array(x.memory.buffer, pa, args.length).set(ps);
      return x.qv_log_read(pt, bytes.length, args.length, pa);
    });
    try {
      const reason = this.#string(x.qv_log_error(log));
      if (reason) throw new LogError(reason.replace(/^quarvel-replay: /, "").trim(), x.qv_log_line(log), x.qv_log_column(log));
      const rows = x.qv_log_rows(log), channels = x.qv_log_channels(log), periods = x.qv_log_periods(log);
      return {
        readings: this.#floats(x.qv_log_readings(log), rows * channels).slice(),
        channels,
        rows,
        dt: periods ? this.#floats(periods, rows).slice() : null,
        period: x.qv_log_period(log),
        lines: new Int32Array(x.memory.buffer, x.qv_log_lines(log), rows).slice(),
      };
    } finally {
      x.qv_log_free(log);
    }
  }

  // The board-side magnetometer fit (src/QuarvelAHRSMagFit.h: offset and diagonal, fixed
  // memory) over `readings`: a Float32Array of N x 3 (mx, my, mz), or a nine-axis log from
  // parseLog, whose magnetometer columns are taken. Options: kind ("auto", the largest the
  // readings determine, "offset" or "diagonal"), fieldStrength (> 0: scale to a known field).
  // Returns { kind, offset [3], scale [3], matrix (3 x 3, diagonal), fieldStrength, coverage
  // (0..1), spreadBefore, spreadAfter (percent), used, rejected }, calibrated = matrix (raw -
  // offset); throws a MagFitError with the fit's reason when it refuses.
  fitMagnetometer(readings, options = {}) {
    const xyz = magnetometerColumns(readings);
    const { kind = "auto", fieldStrength = 0, ...rest } = options;
    const unknown = Object.keys(rest);
    if (unknown.length) throw new TypeError(`unknown fit option '${unknown[0]}'; one of: kind, fieldStrength`);
    const code = magFitKinds.indexOf(kind);
    if (code < 0) throw new TypeError(`kind must be one of ${magFitKinds.join(", ")}, not ${kind}`);
    if (!(fieldStrength >= 0 && Number.isFinite(Math.fround(fieldStrength)))) throw new RangeError("fieldStrength must be a number >= 0");
    return this.#withMemory([xyz.byteLength, 56], ([pr, pf]) => {
      this.#floats(pr, xyz.length).set(xyz);
      this.#x.qv_mag_fit(pr, xyz.length / 3, code, fieldStrength, pf);
      const ints = new Int32Array(this.#x.memory.buffer, pf, 14), f = this.#floats(pf, 14);
      if (ints[0] !== 0) throw new MagFitError(ints[0]);
      const scale = [f[5], f[6], f[7]];
      return {
        kind: magFitKinds[ints[1]],
        offset: [f[2], f[3], f[4]],
        scale,
        matrix: scale.map((s, i) => [0, 1, 2].map((j) => (i === j ? s : 0))),
        fieldStrength: f[8],
        coverage: f[9],
        spreadBefore: f[10],
        spreadAfter: f[11],
        used: ints[12] >>> 0,
        rejected: ints[13] >>> 0,
      };
    });
  }

  // Rows of `width` floats (a Float32Array) as CSV lines, each value as quarvel-replay writes it.
  formatRows(values, width) {
    const n = values.length / width, room = n * (16 * width + 1) + 32;
    return this.#withMemory([values.byteLength, room], ([pv, pt]) => {
      this.#floats(pv, values.length).set(values);
      const length = this.#x.qv_format_rows(pv, n, width, pt);
      return new TextDecoder().decode(new Uint8Array(this.#x.memory.buffer, pt, length));
    });
  }
}

const logFlags = {
  rate: "--rate", columns: "--columns", time: "--time", timeUnit: "--time-unit", gyroUnit: "--gyro-unit",
  maxGap: "--max-gap", delimiter: "--delimiter",
};

// The fit's kinds, in QUARVEL_MAG_FIT_* order.
const magFitKinds = ["auto", "offset", "diagonal"];

// Why the board-side fit refused the readings (QUARVEL_MAG_FIT_* statuses): status is its code,
// reason its name.
const magFitRefusals = {
  1: ["tooFew", "too few readings for the fit (turn the sensor through more directions)"],
  2: ["undetermined", "the readings lie in a plane or along a line: turn the sensor about more axes"],
  3: ["notEllipsoid", "the fitted shape is not an ellipsoid"],
};
export class MagFitError extends Error {
  constructor(status) {
    const [reason, message] = magFitRefusals[status] ?? ["unknown", `the fit failed (status ${status})`];
    super(message);
    this.name = "MagFitError";
    this.status = status;
    this.reason = reason;
  }
}

// The mx, my, mz of a fit's input: N x 3 readings as given, or a nine-axis log's columns.
function magnetometerColumns(readings) {
  if (readings instanceof Float32Array) {
    if (readings.length % 3 !== 0) throw new RangeError(`readings: ${readings.length} values is not a whole number of rows of 3`);
    return readings;
  }
  if (!(readings?.readings instanceof Float32Array) || readings.channels !== 9) {
    throw new TypeError("readings must be a Float32Array of N x 3 or a nine-axis log from parseLog");
  }
  const r = readings.readings, n = r.length / 9, out = new Float32Array(3 * n);
  for (let i = 0; i < n; ++i) out.set(r.subarray(9 * i + 6, 9 * i + 9), 3 * i);
  return out;
}

// What is wrong with a log, and where: line (0 for the options) and column (0: the whole line).
export class LogError extends Error {
  constructor(reason, line, column) {
    super(line > 0 ? `line ${line}${column > 0 ? `, column ${column}` : ""}: ${reason}` : reason);
    this.name = "LogError";
    this.reason = reason;
    this.line = line;
    this.column = column;
  }
}

// Rows of a readings array: its channels (given, else from the length when only one fits).
function shape(readings, given) {
  if (!(readings instanceof Float32Array)) throw new TypeError("readings must be a Float32Array");
  const channels = given ?? inferChannels(readings.length);
  if (channels !== 6 && channels !== 9) throw new TypeError("channels must be 6 or 9");
  if (readings.length % channels !== 0) {
    throw new RangeError(`readings: ${readings.length} values is not a whole number of rows of ${channels}`);
  }
  return { channels, n: readings.length / channels };
}

function inferChannels(length) {
  const six = length % 6 === 0, nine = length % 9 === 0;
  if (six !== nine) return six ? 6 : 9;
  if (length === 0) return 6;
  throw new TypeError("give options.channels (6 or 9): the length fits both");
}

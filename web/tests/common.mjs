// Shared by the studio's tests: the paths ctest passes, the native programs' outputs, bits.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";

export const env = {
  site: process.env.QUARVEL_SITE,
  wasmDir: process.env.QUARVEL_WASM_DIR,
  source: process.env.QUARVEL_SOURCE ?? path.resolve(new URL("../..", import.meta.url).pathname),
  replay: process.env.QUARVEL_REPLAY,
  calibrate: process.env.QUARVEL_CALIBRATE,
  magfit: process.env.QUARVEL_MAGFIT,
  modules: process.env.QUARVEL_NODE_MODULES,
  chromium: process.env.QUARVEL_CHROMIUM ?? "chromium",
};

// The recording: the shared copy when it is there, else the one in the repository.
export function recordingPath() {
  const shared = path.join(env.source, "../shared/data/imu-recording-285hz.csv");
  return existsSync(shared) ? shared : path.join(env.source, "tests/data/imu-recording-285hz.csv");
}

// quarvel-replay's rows as float32 (it writes %.9g, which reads back to the same float).
export function replay(args, input) {
  const text = execFileSync(env.replay, args, { encoding: "utf8", input, maxBuffer: 1 << 30 });
  const lines = text.trim().split("\n").slice(1);
  const width = lines[0].split(",").length;
  const out = new Float32Array(lines.length * width);
  lines.forEach((line, i) => line.split(",").forEach((v, k) => (out[width * i + k] = Number(v))));
  return out;
}

// quarvel-replay's error message on this input, without its prefix and file name.
export function replayError(args, input) {
  try {
    execFileSync(env.replay, args, { encoding: "utf8", input, stdio: ["pipe", "pipe", "pipe"] });
  } catch (error) {
    return error.stderr.split("\n")[0].replace(/^quarvel-replay: (<stdin>:)?/, "");
  }
  throw new Error(`quarvel-replay accepted ${JSON.stringify(input.slice(0, 80))}`);
}

// The index and hex of the first differing float, or null when the bits are equal.
export function firstDifference(a, b) {
  if (a.length !== b.length) return `lengths ${a.length} and ${b.length}`;
  const x = new Uint32Array(a.buffer, a.byteOffset, a.length), y = new Uint32Array(b.buffer, b.byteOffset, b.length);
  for (let i = 0; i < x.length; ++i) {
    if (x[i] !== y[i]) return `float ${i}: ${x[i].toString(16)} != ${y[i].toString(16)}`;
  }
  return null;
}

export function text(file) {
  return readFileSync(file, "utf8");
}

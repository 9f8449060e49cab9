// The module's per-update speed against the native C++ loop (bench/process_loop) on the same
// nine-axis rows: the recording tiled to N samples, plain and robust. Best of R runs each.
//   node web/bench/module_speed.mjs SITE_DIR PROCESS_LOOP RECORDING [N] [R]
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const [site, processLoop, recording, count = "1000000", repeats = "7"] = process.argv.slice(2);
const { load } = await import(path.join(path.resolve(site), "quarvel.mjs"));
const quarvel = await load();
const log = quarvel.parseLog(readFileSync(recording, "utf8"), { rate: 285 });
const n = Number(count), readings = new Float32Array(9 * n);
for (let i = 0; i < n; i += log.rows) readings.set(log.readings.subarray(0, 9 * Math.min(log.rows, n - i)), 9 * i);

function best(run) {
  let fastest = Infinity;
  for (let r = 0; r < Number(repeats); ++r) {
    const t0 = process.hrtime.bigint();
    run();
    fastest = Math.min(fastest, Number(process.hrtime.bigint() - t0));
  }
  return fastest / n;
}
const plain = best(() => quarvel.process(readings, { rate: 512, channels: 9 }));
const robust = best(() => quarvel.run(readings, { rate: 512, channels: 9, robust: true }));

const dir = mkdtempSync(path.join(tmpdir(), "quarvel-speed-"));
const rows = path.join(dir, "rows.f32");
writeFileSync(rows, readings);
const native = Number(/ns_per_sample ([\d.]+)/.exec(execFileSync(processLoop, [rows, repeats], { encoding: "utf8" }))[1]);
rmSync(dir, { recursive: true });
console.log(`samples ${n}, best of ${repeats}`);
console.log(`native loop (bench/process_loop)  ${native.toFixed(1)} ns/update`);
console.log(`module process(), plain           ${plain.toFixed(1)} ns/update  (${(plain / native).toFixed(2)}x native)`);
console.log(`module run(), robust, with flags  ${robust.toFixed(1)} ns/update`);

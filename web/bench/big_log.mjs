// A large log read, filtered and plotted in headless Chromium: the recording's rows tiled to
// N rows (default 1,000,000) in a CSV file, opened through the page's file input. Prints the
// page's own timings (reading the file, parsing, filtering, plotting) and the wall time from
// choosing the file to the result on screen. Best of R runs.
//   node web/bench/big_log.mjs SITE_DIR NODE_MODULES RECORDING [N] [R]
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchChromium, startSite } from "../tests/browser.mjs";

const [site, modules, recording, count = "1000000", repeats = "3"] = process.argv.slice(2);
const lines = readFileSync(recording, "utf8").trim().split("\n");
const n = Number(count), body = [];
for (let i = 0; i < n; ++i) body.push(lines[1 + (i % (lines.length - 1))]);
const dir = mkdtempSync(path.join(tmpdir(), "quarvel-big-"));
const file = path.join(dir, `big-${n}.csv`);
writeFileSync(file, lines[0] + "\n" + body.join("\n") + "\n");

const server = await startSite(path.resolve(site));
const chromium = await launchChromium(modules, process.env.QUARVEL_CHROMIUM ?? "/usr/bin/chromium");
let bestWall = Infinity, bestTimings = null;
for (let r = 0; r < Number(repeats); ++r) {
  const page = await chromium.browser.newPage();
  await page.goto(server.origin + "/");
  await page.waitForFunction(() => document.body.dataset.state === "ready", { timeout: 60000 });
  await page.$eval("#rate", (e) => (e.value = "285"));
  const input = await page.$("#file");
  await input.uploadFile(file);
  await page.waitForFunction(() => document.body.dataset.state === "done", { timeout: 120000, polling: 10 });
  // Until the frame with the plots is on screen.
  const wall = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
    requestAnimationFrame(() => resolve(performance.now() - window.quarvelStudio.timings.start)))));
  const t = await page.evaluate(() => window.quarvelStudio.timings);
  if (wall < bestWall) [bestWall, bestTimings] = [wall, t];
  await page.close();
}
await chromium.close();
server.stop();
rmSync(dir, { recursive: true });
const f = (x) => `${x.toFixed(0)} ms`;
console.log(`rows ${n}, best of ${repeats}: file ${f(bestTimings.file)}, parse ${f(bestTimings.parse)}, ` +
  `filter ${f(bestTimings.filter)}, plot ${f(bestTimings.plot)}; file chosen to plots on screen ${f(bestWall)}`);

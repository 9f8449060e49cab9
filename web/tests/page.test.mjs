// The studio page in headless Chromium through puppeteer-core, served as the README says
// (python3 -m http.server): it loads cleanly and only from its own site, a log opened in it
// gives quarvel-replay's final quaternion, a broken log shows its error, the views and plots
// draw, and live mode runs against a fake serial port. Leaves a screenshot in the build folder.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchChromium, startSite } from "./browser.mjs";
import { env, firstDifference, recordingPath, replay, text } from "./common.mjs";

const recording = recordingPath();
let site, chromium, browser, origin;

before(async () => {
  site = await startSite(env.site);
  origin = site.origin;
  chromium = await launchChromium(env.modules, env.chromium);
  browser = chromium.browser;
});

after(async () => {
  await chromium?.close();
  site?.stop();
});

// A fresh page with its console errors and every request outside the site recorded.
async function openStudio(setup, ...args) {
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith(origin + "/") && !url.startsWith("data:") && !url.startsWith("blob:")) problems.push(`request: ${url}`);
  });
  if (setup) await page.evaluateOnNewDocument(setup, ...args);
  await page.goto(origin + "/", { waitUntil: "load" });
  await page.waitForFunction(() => document.body.dataset.state === "ready", { timeout: 20000 });
  return { page, problems };
}

// Opens a file through the page's file input and waits for the result.
async function openFile(page, file, rate) {
  await page.$eval("#rate", (e, r) => (e.value = r), String(rate));
  const input = await page.$("#file");
  await input.uploadFile(file);
  await page.waitForFunction(() => ["done", "error"].includes(document.body.dataset.state) && window.quarvelStudio.state.name, { timeout: 30000 });
  return page.evaluate(() => document.body.dataset.state);
}

// Distinct colours among a canvas's pixels (a blank or single-colour canvas has one or two).
function colours(page, selector) {
  return page.$eval(selector, (canvas) => {
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const ctx = copy.getContext("2d");
    ctx.drawImage(canvas, 0, 0);
    const pixels = ctx.getImageData(0, 0, copy.width, copy.height).data;
    const seen = new Set();
    for (let i = 0; i < pixels.length; i += 4 * 7) seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    return seen.size;
  });
}

test("the recording: native final quaternion, views and plots drawn, no console error, nothing from outside", async () => {
  const { page, problems } = await openStudio();
  assert.equal(await openFile(page, recording, 285), "done");
  const q = new Float32Array(await page.evaluate(() => Array.from(window.quarvelStudio.quaternions)));
  const native = replay(["--rate", "285", recording]);
  assert.equal(q.length, native.length);
  assert.equal(firstDifference(q.subarray(q.length - 4), native.subarray(native.length - 4)), null);
  assert.equal(firstDifference(q, native), null);
  assert.match(await page.title(), /imu-recording-285hz\.csv/);

  // Move to the middle, then look at the pixels.
  await page.$eval("#slider", (s) => { s.value = "6000"; s.dispatchEvent(new Event("input")); });
  assert.ok(await colours(page, "#view") > 50, "3D view drawn");
  assert.ok(await colours(page, "#mag") > 5, "magnetometer cloud drawn");
  const plots = await page.$$eval("#plots canvas", (c) => c.length);
  assert.ok(plots >= 3, `${plots} plots`);
  assert.ok(await colours(page, "#plots .uplot:nth-child(1) canvas") > 5, "angle plot drawn");
  assert.ok(await colours(page, "#plots .uplot:nth-child(2) canvas") > 5, "gyroscope plot drawn");

  // Exports: the quaternions as quarvel-replay writes them, to the byte; the angles; the plots.
  const downloads = mkdtempSync(path.join(tmpdir(), "quarvel-downloads-"));
  const session = await browser.target().createCDPSession();
  await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloads });
  const exported = async (button, name) => {
    await page.click(button);
    const file = path.join(downloads, name);
    for (let i = 0; i < 200 && !existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50));
    return readFileSync(file);
  };
  assert.equal(String(await exported("#export-q", "imu-recording-285hz-quaternions.csv")),
    execFileSync(env.replay, ["--rate", "285", recording], { encoding: "utf8" }));
  const euler = String(await exported("#export-euler", "imu-recording-285hz-euler.csv")).trim().split("\n");
  const nativeEuler = replay(["--rate", "285", "--output-columns", "euler", recording]);
  assert.equal(euler[0], "roll,pitch,yaw");
  assert.equal(euler.length - 1, nativeEuler.length / 3);
  euler.slice(1).forEach((line, i) => line.split(",").forEach((v, k) =>
    assert.ok(Math.abs(Number(v) - nativeEuler[3 * i + k]) <= 1e-6 * Math.max(1, Math.abs(nativeEuler[3 * i + k])), `row ${i}`)));
  const png = await exported("#export-png", "imu-recording-285hz-plots.png");
  assert.equal(png.subarray(1, 4).toString(), "PNG");
  assert.ok(png.readUInt32BE(16) > 300 && png.readUInt32BE(20) > 300, "plots PNG size");
  rmSync(downloads, { recursive: true });

  // The robust layer adds its flags and bias; the comparison a ghost body.
  await page.$eval("#robust", (e) => { e.checked = true; e.dispatchEvent(new Event("change")); });
  await page.$eval("#compare", (e) => { e.checked = true; e.dispatchEvent(new Event("change")); });
  await page.waitForFunction(() => document.body.dataset.state === "done");
  const robust = new Float32Array(await page.evaluate(() => Array.from(window.quarvelStudio.quaternions)));
  assert.equal(firstDifference(robust, replay(["--rate", "285", "--robust", recording])), null);
  assert.equal(await page.$$eval("#plots .uplot", (c) => c.length), 5);

  // A robust setting changed in the panel re-runs with it.
  await page.$eval('#robust-list input[name="acc_norm_threshold"]', (e) => { e.value = "0.2"; e.dispatchEvent(new Event("change", { bubbles: true })); });
  await page.waitForFunction(() => document.body.dataset.state === "done");
  const changed = new Float32Array(await page.evaluate(() => Array.from(window.quarvelStudio.quaternions)));
  assert.equal(firstDifference(changed, replay(["--rate", "285", "--robust", "--robust-setting", "acc_norm_threshold=0.2", recording])), null);

  // The screenshot with the magnetometer fit's shape over the cloud.
  await page.click("#mag-fit");
  await page.screenshot({ path: path.join(env.site, "..", "studio-screenshot.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

// Pixels of a canvas that pass a colour test (r, g, b) => boolean.
function pixelsWhere(page, selector, test) {
  return page.$eval(selector, (canvas, source) => {
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const ctx = copy.getContext("2d");
    ctx.drawImage(canvas, 0, 0);
    const pixels = ctx.getImageData(0, 0, copy.width, copy.height).data, pass = eval(source);
    let count = 0;
    for (let i = 0; i < pixels.length; i += 4) count += pass(pixels[i], pixels[i + 1], pixels[i + 2]) ? 1 : 0;
    return count;
  }, String(test));
}
const orange = (r, g, b) => r > 200 && g > 80 && g < 160 && b < 70; // the fitted shape
const blue = (r, g, b) => b > r + 60 && b > g + 20; // the calibrated cloud (and the z axis)

test("magnetometer fit: the native fit's bits, its wireframe and calibrated cloud drawn, a file quarvel-calibrate accepts", async () => {
  const { page, problems } = await openStudio();
  assert.equal(await openFile(page, recording, 285), "done");
  assert.equal(await page.$eval("#mag-save", (e) => e.disabled), true);
  assert.equal(await pixelsWhere(page, "#mag", orange), 0, "no shape before the fit");
  await page.click("#mag-fit");
  const fit = await page.evaluate(() => window.quarvelStudio.magFit);
  assert.ok(fit, await page.$eval("#mag-report", (e) => e.textContent));

  // The figures are the native board-side fit's, on the readings the page read.
  const readings = new Float32Array(await page.evaluate(() => Array.from(window.quarvelStudio.state.log.readings)));
  const dir = mkdtempSync(path.join(tmpdir(), "quarvel-magfit-"));
  const mag = new Float32Array(readings.length / 3);
  for (let i = 0; i < mag.length / 3; ++i) mag.set(readings.subarray(9 * i + 6, 9 * i + 9), 3 * i);
  writeFileSync(path.join(dir, "mag.f32"), new Uint8Array(mag.buffer));
  const native = execFileSync(env.magfit, [path.join(dir, "mag.f32"), "0"], { encoding: "utf8" }).trim().split(" ");
  const hex = (x) => new Uint32Array(new Float32Array([x]).buffer)[0].toString(16).padStart(8, "0");
  assert.deepEqual([fit.used, fit.rejected], native.slice(2, 4).map(Number));
  assert.deepEqual([...fit.offset, ...fit.scale, fit.fieldStrength, fit.coverage, fit.spreadBefore, fit.spreadAfter].map(hex), native.slice(4));
  assert.match(await page.$eval("#mag-report", (e) => e.textContent), /coverage 0\.\d\d of the sphere; norm spread [\d.]+ % before, [\d.]+ % after/);

  // The wireframe over the raw cloud; the calibrated cloud on the unit sphere, drawn in blue.
  const shape = await pixelsWhere(page, "#mag", orange);
  assert.ok(shape > 300, `${shape} pixels of the fitted shape`);
  const rawBlue = await pixelsWhere(page, "#mag", blue);
  await page.click("#mag-calibrated");
  const calibratedBlue = await pixelsWhere(page, "#mag", blue);
  assert.ok(calibratedBlue > rawBlue + 300, `blue pixels ${rawBlue} raw, ${calibratedBlue} calibrated`);
  assert.ok(await pixelsWhere(page, "#mag", orange) > 300, "the unit sphere drawn");
  assert.match(await page.$eval("#mag-note", (e) => e.textContent), /calibrated/);

  // The saved file: the project's format, the fit's numbers, and quarvel-calibrate accepts it.
  const session = await browser.target().createCDPSession();
  await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: dir });
  await page.click("#mag-save");
  const file = path.join(dir, "imu-recording-285hz-calibration.json");
  for (let i = 0; i < 200 && !existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50));
  const saved = JSON.parse(readFileSync(file, "utf8"));
  assert.deepEqual(Object.keys(saved), ["format", "version", "created", "source", "magnetometer"]);
  assert.deepEqual([saved.format, saved.version], ["quarvel-calibration", 1]);
  assert.deepEqual(Object.keys(saved.magnetometer), ["offset", "matrix", "field_strength", "kind", "coverage", "used",
    "left_out", "spread_before", "spread_after", "created", "source"]);
  assert.deepEqual(saved.magnetometer.offset.map(Math.fround).map(hex), fit.offset.map(hex));
  assert.deepEqual(saved.magnetometer.matrix.flat().map(Math.fround).map(hex), fit.matrix.flat().map(hex));
  assert.equal(saved.magnetometer.kind, fit.kind);
  const check = execFileSync(env.calibrate, ["check", file], { encoding: "utf8" });
  assert.match(check, /^valid$/m);
  // quarvel-replay takes it too.
  execFileSync(env.replay, ["--rate", "285", "--calibration", file, recording], { stdio: "ignore" });

  // A six-axis log: no fit to make, and the shape is gone.
  const six = path.join(dir, "six.csv");
  writeFileSync(six, "gx,gy,gz,ax,ay,az\n" + "0,0,0,0,0,1\n".repeat(20));
  await page.evaluate(() => (window.quarvelStudio.state.name = ""));
  assert.equal(await openFile(page, six, 100), "done");
  assert.equal(await page.$eval("#mag-fit", (e) => e.disabled), true);
  assert.equal(await page.$eval("#mag-save", (e) => e.disabled), true);
  assert.equal(await pixelsWhere(page, "#mag", orange), 0, "no shape without a fit");
  rmSync(dir, { recursive: true });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a broken log shows its line and column, and a good one opens after it", async () => {
  const { page, problems } = await openStudio();
  const dir = mkdtempSync(path.join(tmpdir(), "quarvel-bad-"));
  const bad = path.join(dir, "broken.csv");
  writeFileSync(bad, "gx,gy,gz,ax,ay,az\n0,0,0,0,0,1\n0,0,x,0,0,1\n");
  assert.equal(await openFile(page, bad, 100), "error");
  const message = await page.$eval("#message", (e) => (e.hidden ? "" : e.textContent));
  assert.equal(message, "line 3, column 3: 'x' is not a number");
  assert.equal(await page.evaluate(() => window.quarvelStudio.error.line), 3);
  // The page still works.
  await page.evaluate(() => (window.quarvelStudio.state.name = ""));
  assert.equal(await openFile(page, recording, 285), "done");
  assert.equal(await page.$eval("#message", (e) => e.hidden), true);
  rmSync(dir, { recursive: true });
  // The error was the page's own message, not the console's.
  assert.deepEqual(problems, []);
  await page.close();
});

test("live mode: a fake serial port playing the recording's lines gives the native quaternions", async () => {
  const lines = text(recording).trim().split("\n").slice(1);
  // A cut first line (as when a board was already sending), then every line in odd-sized pieces.
  const stream = "0.00106465083,0.0031\n" + lines.join("\n") + "\n";
  const { page, problems } = await openStudio((data) => {
    const chunks = [];
    for (let i = 0, k = 0; i < data.length; k++) {
      const n = 1 + ((k * 7919) % 3000);
      chunks.push(data.slice(i, i + n));
      i += n;
    }
    const port = {
      async open(options) {
        window.fakeSerialBaud = options.baudRate;
      },
      async close() {},
      readable: new ReadableStream({
        pull(controller) {
          return new Promise((resolve) => setTimeout(() => {
            if (chunks.length) controller.enqueue(new TextEncoder().encode(chunks.shift()));
            else controller.close();
            resolve();
          }, 0));
        },
      }),
    };
    Object.defineProperty(Navigator.prototype, "serial", { configurable: true, get: () => ({ requestPort: async () => port }) });
  }, stream);
  await page.$eval("#live-rate", (e) => (e.value = "285"));
  await page.select("#baud", "230400");
  await page.click("#live");
  await page.waitForFunction(() => /live: 13500 samples/.test(document.getElementById("live-status").textContent)
    && document.getElementById("live").textContent === "connect", { timeout: 30000 })
    .catch(async (e) => assert.fail(`${e.message}: ${await page.$eval("#live-status", (s) => s.textContent)}; ${problems}`));
  assert.equal(await page.evaluate(() => window.fakeSerialBaud), 230400);
  const q = new Float32Array(await page.evaluate(() => Array.from(window.quarvelStudio.quaternions)));
  assert.equal(firstDifference(q, replay(["--rate", "285", recording])), null);
  assert.ok(await colours(page, "#view") > 50, "3D view drawn");
  assert.deepEqual(problems, []);
  await page.close();
});

test("without Web Serial the page says so", async () => {
  const { page } = await openStudio(() => delete Navigator.prototype.serial);
  assert.match(await page.$eval("#live-status", (e) => e.textContent), /no Web Serial/);
  assert.equal(await page.$eval("#live", (e) => e.disabled), true);
  await page.close();
});

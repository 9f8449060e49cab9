// The site served as the README says (python3 -m http.server) and headless Chromium driven by
// puppeteer-core: shared by the page's tests and its benchmark.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";

export async function startSite(site) {
  const server = spawn("/usr/bin/python3", ["-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "-d", site], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const origin = await new Promise((resolve, reject) => {
    server.stdout.on("data", (d) => {
      const m = /port (\d+)/.exec(String(d));
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
    server.on("exit", (code) => reject(new Error(`http.server exited with ${code}`)));
  });
  return { origin, stop: () => server.kill() };
}

// Chromium headless with a fresh profile, no network of its own (updates, sync, ...).
export async function launchChromium(modules, executablePath) {
  const puppeteer = createRequire(path.join(path.resolve(modules), "x.js"))("puppeteer-core");
  const profile = mkdtempSync(path.join(tmpdir(), "quarvel-chromium-"));
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`, "--window-size=1500,1100"];
  if (process.getuid?.() === 0) args.push("--no-sandbox"); // Chromium refuses root otherwise
  const browser = await puppeteer.launch({ executablePath, headless: true, args, defaultViewport: { width: 1500, height: 1100 } });
  return {
    browser,
    close: async () => {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Puts the studio site together: the page's modules bundled by esbuild with three.js and uPlot,
// the module's loader and quarvel.wasm beside it, index.html and a copy of the README.
//   node web/build.mjs SITE_DIR NODE_MODULES QUARVEL_WASM README
import { copyFile, mkdir } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";

const [site, modules, wasm, readme] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const esbuild = createRequire(path.join(modules, "x.js"))("esbuild");

await mkdir(site, { recursive: true });
await esbuild.build({
  entryPoints: { studio: path.join(here, "src/main.js") },
  bundle: true,
  format: "esm",
  minify: true,
  sourcemap: false,
  target: "es2022",
  outdir: site,
  nodePaths: [modules],
  external: ["./quarvel.mjs"], // loaded as it is, the same file node users import
  logLevel: "warning",
});
for (const [from, to] of [
  [path.join(here, "index.html"), "index.html"],
  [path.join(here, "quarvel.mjs"), "quarvel.mjs"],
  [wasm, "quarvel.wasm"],
  [readme, "README.md"],
  [path.join(here, "README.md"), "studio-README.md"],
]) {
  await copyFile(from, path.join(site, to));
}

// What the page's browser tests share: where the build and the browser are, waiting for a
// condition, pictures of the page, and child processes whose output goes to a file.
//   BUILD_DIR (default build/) holds run_app and the tools; CHROMIUM (default /usr/bin/chromium);
//   SCREENSHOTS=folder keeps a picture of the page at each step.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "..", "..");
export const buildDir = path.resolve(root, process.env.BUILD_DIR || "build");
export const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
const shots = process.env.SCREENSHOTS ? path.resolve(process.env.SCREENSHOTS) : "";

export async function picture(page, name) {
  if (!shots) return;
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
}

// Resolves once `probe` (plain or async) gives a value, polled every 50 ms; rejects after
// `limitMs`.
export async function eventually(what, probe, limitMs = 60_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error("gave up waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function readOr(file, dflt) {
  try { return fs.readFileSync(file, "utf8"); } catch { return dflt; }
}

// A child process whose output goes to a file; the caller kills it when the test ends.
export function start(program, args, env, outFile) {
  const out = fs.openSync(outFile, "w");
  const child = spawn(program, args, { env, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  return child;
}

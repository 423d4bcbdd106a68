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

// The application in browser mode on a new profile under `tmp`: its launch address (the page it
// asked the default browser to open) and its data root. The child joins `children`.
export async function launchApp(tmp, children, profile) {
  const opened = path.join(tmp, "opened.txt");
  const opener = path.join(tmp, "browser.sh");
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o700 });
  fs.mkdirSync(path.join(tmp, "home"), { recursive: true });
  const data = path.join(tmp, "data");
  const env = { ...process.env, SORIMO_DATA_ROOT: data, HOME: path.join(tmp, "home"), BROWSER: opener, DISPLAY: "" };
  delete env.SORIMO_PROFILE;
  children.push(start(path.join(buildDir, "run_app"), ["--profile", profile], env, path.join(tmp, "app.out")));
  const launch = (await eventually("the launch page", () => readOr(opened, "").split("\n")[0])).trim();
  return { launch, data };
}

// Headless Chromium as the tests drive it, and a Japanese page of 1400 x 900.
export async function newPage(chromium) {
  const browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
  });
  const page = await (await browser.newContext({ locale: "ja-JP", viewport: { width: 1400, height: 900 } })).newPage();
  return { browser, page };
}

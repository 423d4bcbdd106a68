// What the page's browser tests share: where the build and the browser are, waiting for a
// condition, pictures of the page, and child processes whose output goes to a file.
//   BUILD_DIR (default build/) holds run_app and the tools; CHROMIUM (default /usr/bin/chromium);
//   SCREENSHOTS=folder keeps a picture of the page at each step.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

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

// A month (2026-09) as the page writes it.
export function monthText(ym) { return ym.slice(0, 4) + "年" + Number(ym.slice(5)) + "月"; }

// A child process whose output goes to a file; the caller kills it when the test ends.
export function start(program, args, env, outFile) {
  const out = fs.openSync(outFile, "w");
  const child = spawn(program, args, { env, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  return child;
}

// Starts the fake seller (at 1/100 of its waiting times unless `fast` is false) and resolves with
// the environment that points a development build at it.
export async function fakeSeller(tmp, children, limitMs = 60_000, fast = true) {
  const envFile = path.join(tmp, "fake.env");
  children.push(start(path.join(buildDir, "fake_seller"), [...(fast ? ["--fast"] : []), "--env-out", envFile],
                      process.env, path.join(tmp, "fake.out")));
  const text = await eventually("the fake seller", () => readOr(envFile, ""), limitMs);
  return Object.fromEntries(text.trim().split("\n").map((l) => {
    const at = l.indexOf("=");
    return [l.slice(0, at), l.slice(at + 1)];
  }));
}

// Enters the advertising values and links the account with the fake seller, as a seller does on
// the settings screen (the relay's pages opened in a second tab of `context`).
export async function linkAccount(page, context, limitMs = 90_000) {
  await page.getByLabel("広告APIクライアントID").fill("fake-ads-client");
  await page.getByLabel("広告APIクライアントシークレット").fill("fake-ads-secret");
  await page.getByLabel("広告APIリフレッシュトークン").fill("fake-ads-refresh");
  await page.locator("#cred-ADS_API_ENDPOINT").fill("https://advertising-api-fe.amazon.com");
  await page.getByLabel("広告プロファイルID").fill("1234567890");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator("#cred-result", { hasText: "保存しました（5項目）。" }).waitFor();
  await linkOnly(page, context, limitMs);
}

// Links the account with the fake seller as the settings screen does, whatever keys are stored.
export async function linkOnly(page, context, limitMs = 90_000) {
  await page.getByLabel("別のブラウザで開く（アドレスを表示します）").check();
  await page.getByRole("button", { name: "Amazonと連携" }).click();
  await page.locator("#link-url").waitFor();
  const other = await context.newPage();
  await other.goto(await page.locator("#link-url-text").inputValue());
  await other.getByRole("button", { name: "進む" }).click();
  await other.waitForURL(/\/oauth\/go/);
  await other.getByRole("button", { name: "進む" }).click();
  await other.waitForURL(/\/oauth\/return\/done/, { timeout: limitMs });
  await other.close();
  await page.locator("#link-state", { hasText: "連携済み" }).waitFor({ timeout: limitMs });
}

// The launcher's environment in browser mode: its own data root and home under `tmp` (with a
// Downloads folder), no display, and a "browser" that records what it was asked to open.
export function appEnv(tmp, extra = {}) {
  const opener = path.join(tmp, "browser.sh");
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${path.join(tmp, "opened.txt")}'\n`, { mode: 0o700 });
  fs.mkdirSync(path.join(tmp, "home", "Downloads"), { recursive: true });
  const env = { ...process.env, ...extra, SORIMO_DATA_ROOT: path.join(tmp, "data"), HOME: path.join(tmp, "home"),
                BROWSER: opener, DISPLAY: "" };
  delete env.SORIMO_PROFILE;
  delete env.XDG_DOWNLOAD_DIR;
  return env;
}

// The first address the launcher of `appEnv(tmp)` asked its browser to open.
export async function launchAddress(tmp, limitMs = 60_000) {
  const opened = path.join(tmp, "opened.txt");
  return (await eventually("the launch page", () => readOr(opened, "").split("\n")[0], limitMs)).trim();
}

// Debian's Chromium, headless, without the background traffic of a first start.
export function chromiumBrowser(chromium) {
  return chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
  });
}

// A test's scratch: a temporary folder, the child processes it starts and its browser, all
// removed or stopped when the test ends.
export function scratch(t, prefix) {
  const run = { tmp: fs.mkdtempSync(path.join(os.tmpdir(), prefix)), children: [], browser: null };
  t.after(async () => {
    if (run.browser) await run.browser.close().catch(() => {});
    for (const c of run.children) if (c.exitCode === null) c.kill("SIGKILL");
    fs.rmSync(run.tmp, { recursive: true, force: true });
  });
  return run;
}

// The application in browser mode on a new profile under `tmp`: its launch address (the page it
// asked the default browser to open) and its data root. The child joins `children`.
export async function launchApp(tmp, children, profile) {
  const env = appEnv(tmp);
  children.push(start(path.join(buildDir, "run_app"), ["--profile", profile], env, path.join(tmp, "app.out")));
  return { launch: await launchAddress(tmp), data: env.SORIMO_DATA_ROOT };
}

// Headless Chromium as the tests drive it, and a Japanese page of 1400 x 900.
export async function newPage(chromium) {
  const browser = await chromiumBrowser(chromium);
  const page = await (await browser.newContext({ locale: "ja-JP", viewport: { width: 1400, height: 900 } })).newPage();
  return { browser, page };
}

// A new profile served by the launcher in browser mode, and a Japanese Chromium page opened on it
// that collects every console error and page error in `problems`.
export async function profilePage(t, name) {
  const run = scratch(t, `pelkaro-${name}-`);
  const { launch } = await launchApp(run.tmp, run.children, `${name}-e2e`);
  const { browser, page } = await newPage(chromium);
  run.browser = browser;
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  return { ...run, page, problems };
}

// A generated shop (build/make_shop with `shopArgs`, after "--profile {name}-e2e") served by the
// launcher in browser mode, and a Japanese Chromium page opened on it that collects every console
// error and page error in `problems`. `prepare(tmp)` runs between the shop and the launch; the
// browser's zone is `timezoneId` when given.
// `beforeOpen(page)` runs before the page is first opened (routes of fake outside servers, say).
export async function shopPage(t, name, shopArgs, { width = 1400, prepare = null, timezoneId = undefined, beforeOpen = null } = {}) {
  const run = scratch(t, `pelkaro-${name}-`);
  const env = appEnv(run.tmp);
  const profile = `${name}-e2e`;
  execFileSync(path.join(buildDir, "make_shop"), ["--profile", profile, ...shopArgs], { env, stdio: "ignore" });
  if (prepare) prepare(run.tmp);
  const appOut = path.join(run.tmp, "app.out");
  run.children.push(start(path.join(buildDir, "run_app"), ["--profile", profile], env, appOut));
  const launch = await launchAddress(run.tmp);
  run.browser = await chromiumBrowser(chromium);
  const page = await (await run.browser.newContext({ locale: "ja-JP", timezoneId, viewport: { width, height: 900 } })).newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  if (beforeOpen) await beforeOpen(page);
  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  return { ...run, env, appOut, page, problems };
}

// Only the runs a test starts itself: the launch switch off, and the order-history repair marked
// done so that no repair run follows a full run (the profile's database must exist).
export function onlyOwnRuns(tmp, profile) {
  const db = path.join(tmp, "data", "profiles", profile, "app.sqlite");
  execFileSync("python3", ["-c",
    "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=30); " +
    "c.execute(\"INSERT OR REPLACE INTO app_setting (key, value) VALUES ('auto_on_start', '0')\"); " +
    "c.execute(\"INSERT OR REPLACE INTO fetch_state (key, last_fetched_on, updated_at) VALUES ('order_hist', 'done', '')\"); " +
    "c.commit()", db]);
}

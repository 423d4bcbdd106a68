// The page's own work on a large shop, step by step, in headless Chromium (1400 x 900): how long
// each step takes until it is drawn, the total of the page's long tasks (PerformanceObserver
// "longtask") in it and the longest of them, as medians over the rounds. Not a test: run by hand.
//   node bench/page_bench.mjs [--rounds 5] [--shop DIR]
// DIR (default: a folder under the system's temporary one, kept for the next run) holds the data
// root; a shop is made there first when it has none (build/make_shop --years 3 --groups 1000
// --skus 5000 --lines-per-day 913 --compute, about a minute). BUILD_DIR as for the browser tests.
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const tests = path.resolve(here, "..", "tests", "browser");
const { chromium } = createRequire(path.join(tests, "package.json"))("playwright-core");
const { appEnv, buildDir, chromiumBrowser, eventually, launchAddress, start } = await import(path.join(tests, "support.mjs"));

function arg(name, dflt) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 ? process.argv[i + 1] : dflt;
}
const ROUNDS = Number(arg("rounds", 5));
const SHOP = path.resolve(arg("shop", path.join(os.tmpdir(), "pelkaro-page-bench")));
const PROFILE = "bench";

fs.mkdirSync(SHOP, { recursive: true });
const env = appEnv(SHOP);
if (!fs.existsSync(path.join(SHOP, "data", "profiles", PROFILE, "app.sqlite"))) {
  console.log("making the shop in " + SHOP + " ...");
  execFileSync(path.join(buildDir, "make_shop"), ["--profile", PROFILE, "--years", "3", "--groups", "1000", "--skus", "5000",
    "--lines-per-day", "913", "--compute"], { env, stdio: "inherit" });
}
// No run at start: the figures measured are the page's own. The generated shop has no stock
// ledger: the last two month ends get one of every SKU, as a fetch of the ledger would write.
execFileSync("python3", ["-c", `
import sqlite3, sys, datetime
c = sqlite3.connect(sys.argv[1], timeout=30)
c.execute("INSERT OR REPLACE INTO app_setting (key, value) VALUES ('auto_on_start', '0')")
end = datetime.date.today().replace(day=1) - datetime.timedelta(days=1)
for day in (end, end.replace(day=1) - datetime.timedelta(days=1)):
    d = day.isoformat()
    c.execute("INSERT OR IGNORE INTO stock_take (take_day, ledger_status, ledger_at, updated_at) VALUES (?, 'ok', ?, ?)",
              (d, d + "T03:00:00Z", d + "T03:00:00Z"))
    c.execute("INSERT OR IGNORE INTO stock_ledger (take_day, seller_sku, sellable) "
              "SELECT ?, seller_sku, 1 + abs(random() % 50) FROM sku", (d,))
c.commit()`, path.join(SHOP, "data", "profiles", PROFILE, "app.sqlite")]);

// Records the page's long tasks from its first script on.
const OBSERVE = () => {
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration]);
  }).observe({ type: "longtask", buffered: true });
};

// Two frames after `done` holds: what the step drew has been laid out and painted.
async function settled(page, done) {
  await eventually("the step drawn", done, 120_000);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// `fresh`: the step opens a new document, whose clock and long tasks start at its own start.
async function step(page, name, act, done, out, fresh = false) {
  const t0 = fresh ? 0 : await page.evaluate(() => performance.now());
  await act();
  await settled(page, done);
  const drawn = await page.evaluate(() => performance.now());
  // Long tasks are reported a little after they end.
  await page.waitForTimeout(100);
  const r = await page.evaluate((from) => {
    const mine = window.__long.filter(([s]) => s >= from);
    return { long: mine.reduce((a, [, d]) => a + d, 0), most: mine.reduce((a, [, d]) => Math.max(a, d), 0) };
  }, t0);
  r.ms = drawn - t0;
  (out[name] = out[name] || []).push(r);
}

const periodIs = (page, days) => async () => new RegExp("（" + days + "日間）").test(await page.locator("#dash-period").textContent());

let summaries = 0;
// `open`: how the round opens the page (the launcher's address first, a reload after).
async function round(page, open, out) {
  await step(page, "open the page, to the dashboard's rows", open,
    async () => (await page.locator("#dash-rows tr").count()) > 0, out, true);
  await step(page, "choose 30 days", () => page.locator("#dash-range-d30").click(), periodIs(page, 30), out);
  await step(page, "choose 7 days", () => page.locator("#dash-range-d7").click(), periodIs(page, 7), out);
  let before = await page.locator("#dash-period").textContent();
  await step(page, "choose the period before", () => page.locator("#dash-prev-period").click(),
    async () => (await page.locator("#dash-period").textContent()) !== before, out);
  await step(page, "open 設定 with the cost grid", () => page.locator('.tabs .tab[data-view="conn"]').click(),
    async () => (await page.locator("#costs-grid tbody tr").count()) > 0 && (await page.locator("#groups-list .groups-group").count()) > 0, out);
  const asked = summaries;
  await step(page, "back to the dashboard", () => page.locator("#tab-dash").click(),
    async () => summaries > asked && (await page.locator("#dash-rows tr").count()) > 0, out);
  await page.locator('.tabs .tab[data-view="acct"]').click();
  await step(page, "open 会計＞棚卸", () => page.locator("#acct-views").getByRole("button", { name: "棚卸" }).click(),
    async () => (await page.locator("#stock-table tr[data-sku], #stock-table td[colspan]").count()) > 0, out);
  const own = page.locator("#stock-table tr[data-sku] input.own").first();
  if (await own.count()) {
    before = await page.locator("#stock-totals").textContent();
    const n = String(1 + Math.floor(Math.random() * 50));
    await step(page, "save one own-stock count", async () => { await own.fill(n); await own.press("Tab"); },
      async () => (await page.locator("#stock-totals").textContent()) !== before, out);
  }
  const other = page.locator("#stock-days tr[data-day]:not(.on)").first();
  if (await other.count()) {
    const day = await other.getAttribute("data-day");
    await step(page, "choose another take day", () => other.click(),
      async () => (await page.locator(`#stock-sheet[data-day="${day}"]`).count()) > 0, out);
  }
}

const children = [];
const browser = await chromiumBrowser(chromium);
try {
  fs.rmSync(path.join(SHOP, "opened.txt"), { force: true });
  children.push(start(path.join(buildDir, "run_app"), ["--profile", PROFILE], env, path.join(SHOP, "app.out")));
  const launch = await launchAddress(SHOP, 120_000);
  const out = {};
  const context = await browser.newContext({ locale: "ja-JP", viewport: { width: 1400, height: 900 } });
  await context.addInitScript(OBSERVE);
  const page = await context.newPage();
  page.on("response", (r) => { if (new URL(r.url()).pathname === "/api/summary") summaries += 1; });
  // The launcher's address opens once (it hands the page its key); later rounds reload the page.
  await round(page, () => page.goto(launch), out);
  for (let i = 1; i < ROUNDS; i++) await round(page, () => page.reload(), out);
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
  console.log(`page steps on ${SHOP} (${ROUNDS} rounds, medians)`);
  console.log("step".padEnd(40) + "until drawn ms".padStart(16) + "long tasks ms".padStart(16) + "longest ms".padStart(12));
  for (const [name, rs] of Object.entries(out)) {
    console.log(name.padEnd(40) + median(rs.map((r) => r.ms)).toFixed(0).padStart(16) +
      median(rs.map((r) => r.long)).toFixed(0).padStart(16) + median(rs.map((r) => r.most)).toFixed(0).padStart(12));
  }
} finally {
  await browser.close();
  for (const c of children) c.kill("SIGTERM");
}

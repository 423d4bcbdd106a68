// The notices panel in a real browser: the launcher in browser mode against the fake seller, whose
// notice feed holds a warning and a critical notice, Debian's Chromium (headless) driven by
// playwright-core. The panel opens by itself for the new notices, the critical one also stands in
// the banner above the screen, the intake row of the unlinked account opens the connection
// settings, dismissing the warning lowers the badge, and a reload does not open the panel again.
// On a generated shop, new low-stock rows alone leave the panel closed over the summary, and each
// row names its SKU as well as its group. Any console error fails the test.
//   BUILD_DIR (default build/) holds run_app and fake_seller; CHROMIUM (default /usr/bin/chromium);
//   SCREENSHOTS=folder keeps a picture of the page at each step.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { execFileSync } from "node:child_process";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { browserPath, buildDir, eventually, onlyOwnRuns, picture, profilePage, readOr, shopPage, start } from "./support.mjs";

const WARNING = "偽のお知らせ: 新しい版があります";
const CRITICAL = "偽のお知らせ: 大事な連絡";

test("the notices panel opens for new notices and keeps what was dismissed in Chromium", async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelkaro-notices-"));
  const children = [];
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  const envFile = path.join(tmp, "fake.env");
  children.push(start(path.join(buildDir, "fake_seller"), ["--env-out", envFile], process.env, path.join(tmp, "fake.out")));
  const fakeEnv = Object.fromEntries(
    (await eventually("the fake seller", () => readOr(envFile, ""))).trim().split("\n").map((l) => {
      const at = l.indexOf("=");
      return [l.slice(0, at), l.slice(at + 1)];
    }));

  const opened = path.join(tmp, "opened.txt");
  const opener = path.join(tmp, "browser.sh");
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o700 });
  fs.mkdirSync(path.join(tmp, "home"));
  const appEnv = {
    ...process.env, ...fakeEnv,
    SORIMO_DATA_ROOT: path.join(tmp, "data"), HOME: path.join(tmp, "home"), BROWSER: opener, DISPLAY: "",
  };
  delete appEnv.SORIMO_PROFILE;
  const appOut = path.join(tmp, "app.out");
  children.push(start(path.join(buildDir, "run_app"), ["--profile", "browser-notices"], appEnv, appOut));
  const launch = (await eventually("the launch page", () => readOr(opened, "").split("\n")[0])).trim();

  browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
  });
  const context = await browser.newContext({ locale: "ja-JP", viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("dialog", (d) => { problems.push("browser dialog: " + d.message()); d.dismiss(); });
  const seen = [];
  page.on("request", (r) => { if (r.url().endsWith("/api/notices/seen")) seen.push(r.postDataJSON()); });

  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);

  // The feed arrives in the background; the panel opens by itself once it shows the new notices.
  const panel = page.locator("#notices-panel");
  await panel.locator("#notices-dev li", { hasText: WARNING }).waitFor({ timeout: 60_000 });
  await panel.waitFor();
  assert.equal(await page.locator("#notices-toggle").getAttribute("aria-expanded"), "true");
  await page.locator("#notices-banner li", { hasText: CRITICAL }).waitFor();
  const critical = panel.locator("#notices-dev li", { hasText: CRITICAL });
  assert.equal(await critical.locator("button.dismiss").count(), 0, "a critical notice cannot be dismissed");
  // The account is not linked yet: the intake row with its button to the connection settings.
  const row = panel.locator("#notices-sync li.kind-missing");
  await row.locator(".text", { hasText: "Amazonと連携してください" }).waitFor();
  assert.equal(await row.locator("button.go").textContent(), "設定＞連携 を開く");
  await picture(page, "1-opened");

  // What was drawn went to the server: both notice keys (the missing row has no signature).
  await eventually("the seen marks", () => seen.length > 0);
  assert.deepEqual([...seen[0].keys].sort(), ["fake-critical#1", "fake-warning#1"]);
  assert.deepEqual(seen[0].sync_sig, []);

  const badge = page.locator("#notices-badge");
  const before = Number(await badge.textContent());
  assert.ok(before >= 3, "two notices and the intake row: " + before);
  await panel.locator("#notices-dev li", { hasText: WARNING }).getByRole("button", { name: "消す" }).click();
  await panel.locator("#notices-dev li", { hasText: WARNING }).waitFor({ state: "detached" });
  const after = Number(await badge.textContent());
  assert.ok(after < before, `badge ${before} -> ${after}`);
  await picture(page, "2-dismissed");

  // The intake row's button opens the connection settings and closes the panel.
  await row.locator("button.go").click();
  await panel.waitFor({ state: "hidden" });
  assert.equal(await page.locator("body").getAttribute("data-view"), "conn");

  // A reload: the banner stays, the panel does not open again, the warning stays away.
  await page.reload();
  // The banner is drawn in the same step that would open the panel.
  await page.locator("#notices-banner li", { hasText: CRITICAL }).waitFor();
  assert.equal(await panel.isHidden(), true, "the panel opened again by itself");
  await picture(page, "3-reloaded");
  await page.locator("#notices-toggle").click();
  await panel.locator("#notices-dev li", { hasText: CRITICAL }).waitFor();
  assert.equal(await panel.locator("#notices-dev li", { hasText: WARNING }).count(), 0);

  // Open, it does not stay over the screens: a press on a tab or on the screen puts it away.
  await page.getByRole("button", { name: "会計", exact: true }).click();
  await panel.waitFor({ state: "hidden" });
  assert.equal(await page.locator("#notices-toggle").getAttribute("aria-expanded"), "false");
  await page.locator("#notices-toggle").click();
  await panel.waitFor();
  await page.locator("main").click({ position: { x: 5, y: 5 } });
  await panel.waitFor({ state: "hidden" });
  await page.locator("#notices-banner li", { hasText: CRITICAL }).waitFor();

  assert.deepEqual(problems, [], readOr(appOut, ""));
});

test("new low-stock rows wait behind the badge and name their SKU", async (t) => {
  const { page, problems } = await shopPage(t, "lowstock", [
    "--days", "60", "--groups", "8", "--skus", "20", "--lines-per-day", "20", "--seed", "3", "--compute"]);
  const badge = page.locator("#notices-badge");
  await eventually("the badge", async () => (await badge.isVisible()) && Number(await badge.textContent()) > 0);
  await page.locator("#notices-stock li.stock-row").first().waitFor({ state: "attached" });
  // The badge and the rows are drawn in the same step that would open the panel.
  assert.equal(await page.locator("#notices-panel").isHidden(), true, "the panel opened by itself for stock rows");

  await page.locator("#notices-toggle").click();
  const rows = page.locator("#notices-stock li.stock-row");
  const titles = [];
  for (const li of await rows.all()) {
    const sku = await li.getAttribute("data-sku");
    assert.equal(await li.locator(".name .sku").textContent(), sku);
    // The SKU stands in the row's title line, so rows of one group read apart.
    titles.push((await li.locator(".name").innerText()).split("\n")[0]);
    assert.ok(titles[titles.length - 1].includes(sku), titles[titles.length - 1]);
  }
  assert.equal(new Set(titles).size, titles.length);
  assert.deepEqual(problems, []);
});

// Keys entered by hand: the notices count the missing keys as the intake screen does.
test("the notices and the intake screen count the missing keys alike", async (t) => {
  const was = process.env.PELKARO_SP_AUTH;
  process.env.PELKARO_SP_AUTH = "direct";
  let opened;
  try {
    opened = await profilePage(t, "lackcount");
  } finally {
    if (was === undefined) delete process.env.PELKARO_SP_AUTH;
    else process.env.PELKARO_SP_AUTH = was;
  }
  const { page, problems } = opened;
  const intake = page.locator("#intake-missing-text");
  await intake.filter({ hasText: /SP-APIの情報があと\d+項目/ }).waitFor({ state: "attached" });
  const row = page.locator("#notices-sync li.kind-missing .title");
  await row.waitFor({ state: "attached" });
  const counts = (text) => [/SP-APIの情報があと(\d+)項目/.exec(text), /広告APIの情報[もが]あと(\d+)項目/.exec(text)]
    .map((m) => (m ? Number(m[1]) : 0));
  const want = counts(await intake.textContent());
  assert.ok(want[0] > 0 && want[1] > 0, String(want));
  assert.deepEqual(counts(await row.textContent()), want, await row.textContent());
  assert.deepEqual(problems, []);
});

test("the bell and its rows follow a write elsewhere on the page at once, not at the next minute", async (t) => {
  const { tmp, page, problems } = await profilePage(t, "noticeswrite");
  onlyOwnRuns(tmp, "noticeswrite-e2e");
  const NO_FILES = "レポートのファイルがまだありません";
  const row = page.locator("#notices-sync li", { hasText: NO_FILES });
  const soon = (what, probe) => eventually(what, probe, 10_000);

  // The plan now reads both groups from files: the row asking for report files comes up.
  await page.locator('.tabs .tab[data-view="intake"]').click();
  await page.locator("#intake details.dev summary").click();
  await page.getByLabel("販売データ（SP-API）").selectOption("file");
  await page.getByLabel("広告データ").selectOption("file");
  await page.getByRole("button", { name: "取り方を保存" }).click();
  await page.locator("#plan-result", { hasText: "データの取り方を保存しました。" }).waitFor();
  await soon("the row asking for files", async () => (await row.count()) === 1);

  // The files found by a look at the folder: the row goes.
  execFileSync(path.join(buildDir, "fake_seller"), ["--sample-files", path.join(tmp, "home", "Downloads")], { stdio: "ignore" });
  await page.getByRole("button", { name: "今すぐ見る" }).click();
  await page.locator("#watch-result", { hasText: "新しいファイル" }).waitFor();
  await soon("the row gone", async () => (await row.count()) === 0);
  assert.deepEqual(problems, []);
});

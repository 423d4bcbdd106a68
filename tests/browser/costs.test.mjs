// The cost screen (設定＞商品マスタ) in Chromium against a generated shop: the grid shows every SKU
// of a real group with its counts, a cost changed in the grid is saved from the chosen day and the
// grid shows it after reloading, the cost sheet is written and read back as a preview without
// changes. At 1366 px the grid fits without one-character wraps and keeps its heading in view, and
// a group renamed or a SKU taken out of it on the same screen shows in the grid and its counts at
// once; a refused value is named by its heading. While another screen is open the grid and the
// groups are neither read anew after a write nor drawn: they are when 設定 is shown. Any console
// error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and make_shop; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { appEnv, buildDir, chromiumBrowser, eventually, launchAddress, readOr, shopPage } from "./support.mjs";

const LIMIT_MS = 60_000;

test("a seller changes a cost in the grid and exports the cost sheet", async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelkaro-costs-"));
  let app = null;
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (app && app.exitCode === null) app.kill("SIGKILL");
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  const env = appEnv(tmp);
  execFileSync(path.join(buildDir, "make_shop"), ["--profile", "costs-e2e", "--days", "20", "--groups", "2", "--skus", "5",
                                                  "--lines-per-day", "5", "--seed", "7"], { env, stdio: "ignore" });
  const out = fs.openSync(path.join(tmp, "app.out"), "w");
  app = spawn(path.join(buildDir, "run_app"), ["--profile", "costs-e2e"], { env, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  const launch = await launchAddress(tmp, LIMIT_MS);

  browser = await chromiumBrowser(chromium);
  const page = await (await browser.newContext({ locale: "ja-JP", viewport: { width: 1400, height: 900 } })).newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));

  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const rows = page.locator("#costs-grid tbody tr");
  await rows.first().waitFor();
  const n = await rows.count();
  assert.ok(n >= 1);
  assert.match(await page.locator("#costs-counts").textContent(), new RegExp(`^原価の入ったSKU \\d+ / ${n}(（ほかにグループに入っていない売れたSKU \\d+件。.*）)?$`));

  // One cost changed from a later day; the others are sent nowhere.
  const first = rows.first();
  const cost = first.locator('input[data-col="cogs_incl_tax"]');
  const before = await cost.inputValue();
  const changed = String(Math.round(Number(before || "0")) + 111);
  await cost.fill(changed);
  await page.locator("#costs-day").fill("2099-01-01");
  await page.getByRole("button", { name: "原価を保存" }).click();
  await page.locator("#costs-message", { hasText: /^1件のSKUを \d{4}\/\d{2}\/\d{2} から反映しました/ }).waitFor();
  assert.equal(await rows.first().locator('input[data-col="cogs_incl_tax"]').inputValue(), changed);
  // The day a cost applies from reads as every date of the page does.
  for (const day of await page.locator("#costs-grid tbody tr td:nth-last-child(2)").allTextContents())
    assert.match(day, /^(\d{4}\/\d{2}\/\d{2}|未設定)$/);

  // The sheet is written and, read back unchanged, changes nothing.
  await page.getByRole("button", { name: "書き出す" }).click();
  const result = page.locator("#costs-sheet-result", { hasText: "書き出しました" });
  await result.waitFor();
  const written = /: (\/.*?\.xlsx)/.exec(await result.locator("p.message").textContent())[1];
  assert.ok(fs.existsSync(written));
  // Where it is, and a way to open that folder.
  assert.equal((await result.locator(".file-where").textContent()), "保存した場所：" + path.dirname(written));
  await result.getByRole("button", { name: "フォルダを開く" }).waitFor();
  await page.locator("#costs-file").setInputFiles(written);
  await page.locator("#costs-sheet-result", { hasText: "変わるSKU 0件" }).waitFor();
  assert.equal(await page.locator("#costs-apply").isHidden(), true);

  assert.deepEqual(problems, []);
});

// A tiny picture for the fake image server.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

test("the bulk form keeps the columns it does not show and moves first costs back, and pictures load or step aside", async (t) => {
  let db = "";
  const { page, problems } = await shopPage(t, "costbulk", [
    "--days", "20", "--groups", "2", "--skus", "5", "--lines-per-day", "5", "--seed", "7"], { prepare: (tmp) => {
    db = path.join(tmp, "data", fs.readdirSync(path.join(tmp, "data"), { recursive: true }).find((f) => f.endsWith("app.sqlite")));
    // Every other column of the open cost rows holds a value.
    execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " +
      "c.execute(\"UPDATE cost_profile SET shipping = 60, inbound_shipping = 30, storage = 20, outsourcing = 10, " +
      "shipping_mfn = 120 WHERE COALESCE(valid_to, '') = ''\"); c.commit()", db]);
  }, beforeOpen: (p) => p.route("https://m.media-amazon.com/**", (route) => (/\.missing\.jpg$/.test(route.request().url())
    ? route.fulfill({ status: 404, body: "" }) : route.fulfill({ status: 200, contentType: "image/png", body: PNG }))) });
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const rows = page.locator("#costs-grid tbody tr");
  await rows.nth(1).waitFor();
  // The catalog's pictures arrive after the page was opened, on Amazon's image server, one of
  // them missing there.
  execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " +
    "c.execute(\"UPDATE catalog_item SET image_url = 'https://m.media-amazon.com/images/I/' || asin || " +
    "CASE WHEN asin = (SELECT MIN(s.asin) FROM sku s JOIN product p ON p.product_id = s.product_id " +
    "WHERE p.status <> 'system' AND s.asin IN (SELECT asin FROM catalog_item)) THEN '.missing.jpg' ELSE '.png' END\"); c.commit()", db]);

  // Two SKUs with a cost get a new one in bulk from a later day; FBA送料 left empty.
  const picked = [];
  for (let i = 0; picked.length < 2 && i < await rows.count(); i++) {
    if (!(await rows.nth(i).locator('input[data-col="cogs_incl_tax"]').inputValue())) continue;
    await rows.nth(i).locator(".costs-pick").check();
    picked.push(await rows.nth(i).locator('input[data-col="cogs_incl_tax"]').getAttribute("aria-label"));
  }
  assert.equal(picked.length, 2);
  await page.locator("#costs-day").fill("2099-02-01");
  await page.locator("#costs-bulk-cogs").fill("777");
  await page.getByRole("button", { name: "チェックしたSKUに適用" }).click();
  await page.locator("#costs-message", { hasText: "2件のSKUに 2099/02/01 から適用しました" }).waitFor();
  const got = execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " +
    "print('\\n'.join('|'.join(str(v) for v in r) for r in c.execute(\"SELECT cogs_incl_tax, shipping, inbound_shipping, " +
    "storage, outsourcing, shipping_mfn FROM cost_profile WHERE valid_from = '2099-02-01' ORDER BY sku_id\")))", db])
    .toString().trim().split("\n");
  assert.deepEqual(got, ["777.0|60.0|30.0|20.0|10.0|120.0", "777.0|60.0|30.0|20.0|10.0|120.0"], picked.join(", "));

  // The grid read anew shows the pictures without the page being opened again; a missing one
  // hides and its row stays whole.
  const loaded = page.locator('#costs-grid img[src$=".png"]');
  await loaded.first().scrollIntoViewIfNeeded();
  await eventually("a picture loaded", () => loaded.first().evaluate((i) => i.complete && i.naturalWidth > 0));
  const missing = page.locator('#costs-grid img[src$=".missing.jpg"]');
  await missing.first().scrollIntoViewIfNeeded().catch(() => {});
  await eventually("the missing picture hidden", () => missing.first().evaluate((i) => i.hidden));
  assert.equal(await missing.first().locator("xpath=ancestor::tr").locator("input[data-col]").count(), 7);

  // A SKU without a cost and one whose only cost starts after its first order, given a cost in
  // bulk from a day before that cost, both count from their first order.
  const sql = (code) => execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " + code +
    "; c.commit()", db]).toString().trim();
  const skus = sql("rows = c.execute(\"SELECT s.sku_id, s.seller_sku, MIN(o.biz_date) FROM sku s " +
    "JOIN order_line o ON o.seller_sku = s.seller_sku JOIN product p ON p.product_id = s.product_id WHERE p.status <> 'system' " +
    "GROUP BY s.sku_id ORDER BY s.sku_id LIMIT 2\").fetchall(); " +
    "c.execute('DELETE FROM cost_profile WHERE sku_id IN (?, ?)', (rows[0][0], rows[1][0])); " +
    "c.execute(\"INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, shipping, source, confidence, created_at) " +
    "VALUES (?, '2099-04-01', 400, 0, 'manual', 'exact', 'x')\", (rows[1][0],)); " +
    "print('\\n'.join(r[1] + '|' + r[2] for r in rows))").split("\n").map((l) => l.split("|"));
  assert.equal(skus.length, 2);
  await page.reload();
  await page.locator('.tabs .tab[data-view="conn"]').click();
  await rows.nth(1).waitFor();
  for (const [sku] of skus) await page.locator("#costs-grid").getByLabel(sku + " を選ぶ", { exact: true }).check();
  await page.locator("#costs-day").fill("2099-03-01");
  await page.locator("#costs-bulk-cogs").fill("650");
  await page.getByRole("button", { name: "チェックしたSKUに適用" }).click();
  await page.locator("#costs-message", {
    hasText: "2件のSKUに 2099/03/01 から適用しました（初めて原価を入れた 2件は、最初の注文の日から効かせました）" }).waitFor();
  const [noCost, later] = skus;
  const rowsOf = (sku) => execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " +
    "print(';'.join(r[0] + '|' + str(r[1]) + '|' + str(r[2]) for r in c.execute(\"SELECT valid_from, COALESCE(valid_to, '-'), " +
    "cogs_incl_tax FROM cost_profile c JOIN sku s ON s.sku_id = c.sku_id WHERE s.seller_sku = ? ORDER BY valid_from\", " +
    "(sys.argv[2],))))", db, sku]).toString().trim();
  assert.equal(rowsOf(noCost[0]), noCost[1] + "|-|650.0");
  // the row it lacked ends where its own row starts, which stays as it was
  assert.equal(rowsOf(later[0]), later[1] + "|2099-04-01|650.0;2099-04-01|-|400.0");

  assert.deepEqual(problems.filter((p) => !/status of 404/.test(p)), []);
});

test("the cost grid fits a 1366 px screen and hears of a group renamed", async (t) => {
  const { page, problems } = await shopPage(t, "costfit", [
    "--days", "30", "--groups", "8", "--skus", "30", "--lines-per-day", "20", "--seed", "3"],
    { width: 1366, timezoneId: "America/Los_Angeles" });
  // A shop with groups opens on the dashboard; the cost master is on the settings.
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const grid = page.locator("#costs-grid");
  await grid.locator("tbody tr").first().waitFor();
  // The days the forms start from are Japan's today, whatever the computer's zone.
  const today = new Date(Date.now() + 9 * 3600_000).toISOString().slice(0, 10);
  assert.deepEqual([await page.locator("#costs-day").inputValue(), await page.locator("#fill-day").inputValue()], [today, today]);
  const box = await grid.evaluate((g) => {
    const scroll = g.parentNode;
    const rows = Array.from(g.tBodies[0].rows).map((r) => r.getBoundingClientRect().height);
    const heads = Array.from(g.tHead.rows[0].cells).map((c) => c.getBoundingClientRect().height);
    scroll.scrollTop = 400;
    return { over: scroll.scrollWidth - scroll.clientWidth, row: Math.max(...rows), head: Math.max(...heads),
             stuck: g.tHead.rows[0].cells[1].getBoundingClientRect().top - scroll.getBoundingClientRect().top, scrolled: scroll.scrollTop };
  });
  assert.ok(box.over <= 0, "columns cut off by " + box.over + " px");
  assert.ok(box.row < 64, "a row of " + box.row + " px");
  assert.ok(box.head < 34, "a heading broken over lines: " + box.head + " px");
  assert.ok(box.scrolled > 0 && Math.abs(box.stuck) <= 1, "the heading scrolled away: " + JSON.stringify(box));

  // A group renamed on 設定＞グループ設定: the grid shows the new name without a reload.
  const group = page.locator("#groups-list .groups-group").first();
  await group.waitFor();
  const sku = await group.locator("tr[data-sku]").first().getAttribute("data-sku");
  await group.locator(".groups-name").fill("改名したグループ");
  await group.getByRole("button", { name: "名前を保存" }).click();
  const row = grid.locator("tbody tr", { has: page.locator("td", { hasText: new RegExp("^" + sku + "$") }) });
  await row.locator("td", { hasText: /^改名したグループ$/ }).waitFor();

  // The SKU taken out of its group: the counts say it sold outside any group, at once.
  const counts = page.locator("#costs-counts");
  const outside = async () => Number((/グループに入っていない売れたSKU (\d+)件/.exec(await counts.textContent()) || [0, 0])[1]);
  const before = await outside();
  await group.locator(`tr[data-sku="${sku}"] .groups-pick`).check();
  await page.getByRole("button", { name: "グループから外す" }).click();
  await eventually("the count of SKUs outside a group", async () => (await outside()) === before + 1, 10_000);
  const moved = await grid.locator("tbody tr").first().locator("td").nth(3).textContent();

  // A refused value is named by the column's heading, its bounds written as a seller reads them.
  const storage = page.getByLabel(moved + " 保管料", { exact: true });
  const stored = await storage.inputValue();
  await storage.fill("-5");
  await page.getByRole("button", { name: "原価を保存" }).click();
  await page.locator("#costs-message", { hasText: "保管料 は 0〜1,000,000,000 の範囲で入れてください（いま -5）" }).waitFor();
  // A ticked row is the seller's work under way: a write elsewhere does not redraw it away.
  await storage.fill(stored);
  const tick = grid.locator("tbody tr").nth(1).locator(".costs-pick");
  await tick.check();
  await group.locator(".groups-name").fill("もう一度改名");
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/groups");
  await group.getByRole("button", { name: "名前を保存" }).click();
  await answered;
  await page.waitForTimeout(300);
  assert.equal(await tick.isChecked(), true);
  // The browser logs the refused request itself.
  assert.deepEqual(problems.filter((p) => !/status of 400 \(Bad Request\)/.test(p)), []);
});

test("a write while another screen is open is read into the cost grid only when its screen is shown", async (t) => {
  const { page, problems } = await shopPage(t, "costslater", [
    "--days", "20", "--groups", "2", "--skus", "5", "--lines-per-day", "5", "--seed", "7", "--compute"]);
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const rows = page.locator("#costs-grid tbody tr");
  await rows.first().waitFor();
  const sku = (await rows.first().locator(".costs-pick").getAttribute("aria-label")).replace(/ を選ぶ$/, "");
  const cost = page.getByLabel(sku + " 原価", { exact: true });

  // On the dashboard: a cost saved (as another screen's write would), and the page told of it.
  // Asked to read itself anew while hidden, the grid reads but does not draw.
  await page.getByRole("button", { name: "ダッシュボード" }).click();
  await page.locator("#dash-rows tr").first().waitFor();
  let asked = 0;
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/costs" && r.method() === "GET") asked += 1; });
  const id = await page.evaluate((s) => window.pelkaro.api("/api/costs").then((o) => o.skus.find((k) => k.seller_sku === s).sku_id), sku);
  asked = 0;
  await page.evaluate((skuId) => window.pelkaro.api("/api/costs", { method: "POST",
    body: { sku_ids: [skuId], valid_from: "2000-01-01", cogs_incl_tax: 4321 } }).then(() => window.pelkaro.changed("costs")), id);
  await page.waitForTimeout(500);
  assert.equal(asked, 0, "the hidden grid is not read");

  // Back on 設定: read once, with the saved cost.
  await page.locator('.tabs .tab[data-view="conn"]').click();
  await eventually("the saved cost in the grid", async () => (await cost.inputValue()) === "4321");
  assert.equal(asked, 1);
  assert.deepEqual(problems, []);
});

test("the cost grid and the groups answered while the dashboard is open are drawn when 設定 is shown", async (t) => {
  // Their answers are held until the page has landed on the dashboard, as on a large shop.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const asked = { "/api/costs": 0, "/api/groups": 0 };
  const { page, problems } = await shopPage(t, "costshidden", [
    "--days", "20", "--groups", "2", "--skus", "5", "--lines-per-day", "5", "--seed", "7", "--compute"], {
    beforeOpen: (p) => p.route((u) => u.pathname in asked, async (route) => {
      asked[new URL(route.request().url()).pathname] += 1;
      await held;
      await route.continue();
    }) });
  await eventually("the dashboard", async () => (await page.evaluate(() => document.body.getAttribute("data-view"))) === "dash");
  await page.locator("#dash-rows tr").first().waitFor();
  const answered = Promise.all(Object.keys(asked).map((path) => page.waitForResponse((r) => new URL(r.url()).pathname === path)));
  release();
  await answered;
  await page.waitForTimeout(300);
  assert.equal(await page.locator("#costs-grid tbody tr").count(), 0);
  assert.equal(await page.locator("#groups-list .groups-group").count(), 0);

  await page.locator('.tabs .tab[data-view="conn"]').click();
  await page.locator("#costs-grid tbody tr").first().waitFor();
  await page.locator("#groups-list .groups-group").first().waitFor();
  assert.deepEqual(asked, { "/api/costs": 1, "/api/groups": 1 });
  assert.deepEqual(problems, []);
});

test("on a shop of 5 000 SKUs the screens draw a page of rows and every row stays within reach", async (t) => {
  let newcomers = 0;
  const { page, problems } = await shopPage(t, "costsbig", [
    "--days", "30", "--groups", "200", "--skus", "5000", "--seed", "4", "--compute"], {
    beforeOpen: (p) => p.on("request", (r) => { if (new URL(r.url()).pathname === "/api/groups/newcomers") newcomers += 1; }) });
  const api = (path) => page.evaluate((p) => window.pelkaro.api(p), path);
  const totalOf = async (id) => Number(/全([\d,]+)件/.exec(await page.locator(id).textContent())[1].replace(/,/g, ""));

  // The dashboard: a page of the groups' rows, a group of a later page found by its name.
  await eventually("the dashboard", async () => (await page.evaluate(() => document.body.getAttribute("data-view"))) === "dash");
  await page.locator("#dash-rows tr").first().waitFor();
  await eventually("the rows' count", async () => /全/.test(await page.locator("#dash-page-text").textContent()));
  assert.ok((await totalOf("#dash-page-text")) > 100);
  assert.equal(await page.locator("#dash-rows tr").count(), 100);
  const later = (await page.evaluate(() => window.pelkaro.api("/api/summary?offset=150&limit=1"))).rows[0].name;
  await page.locator("#dash-search").fill(later);
  await page.locator("#dash-rows .dash-name", { hasText: later }).first().waitFor();
  assert.equal(newcomers, 0, "the proposals are asked when their screen opens");

  await page.locator('.tabs .tab[data-view="conn"]').click();
  const grid = page.locator("#costs-grid tbody tr");
  await grid.first().waitFor();
  await page.locator("#groups").scrollIntoViewIfNeeded();
  await eventually("the proposals asked", async () => newcomers === 1);
  await page.locator("#costs").scrollIntoViewIfNeeded();
  assert.equal(await totalOf("#costs-page-text"), (await api("/api/costs?limit=1")).total);
  assert.ok((await totalOf("#costs-page-text")) > 4000);
  assert.equal(await grid.count(), 50);
  assert.ok(await page.locator("#groups-list .groups-group").count() <= 50);
  assert.equal(await totalOf("#groups-page-text"), 200);

  // A value typed on the first page stays while the seller pages on and back.
  const firstSku = (await grid.first().locator(".costs-pick").getAttribute("aria-label")).replace(/ を選ぶ$/, "");
  await page.getByLabel(firstSku + " 保管料", { exact: true }).fill("12");
  await page.locator("#costs-next").click();
  await eventually("the second page", async () => /^51〜100件目/.test(await page.locator("#costs-page-text").textContent()));
  await page.locator("#costs-prev").click();
  await eventually("the first page again", async () => (await page.getByLabel(firstSku + " 保管料", { exact: true }).inputValue()) === "12");
  await page.getByLabel(firstSku + " 保管料", { exact: true }).fill("");

  // SKUs ticked on two pages, one found by a search, take the bulk cost together.
  const far = (await api("/api/costs?offset=4321&limit=1")).skus[0];
  await grid.first().locator(".costs-pick").check();
  await page.locator("#costs-search").fill(far.seller_sku);
  const found = page.locator("#costs-grid tbody tr", { has: page.getByLabel(far.seller_sku + " を選ぶ", { exact: true }) });
  await found.waitFor();
  await found.locator(".costs-pick").check();
  await page.locator("#costs-picked", { hasText: "チェックしたSKU 2件" }).waitFor();
  await page.locator("#costs-bulk-cogs").fill("1234");
  await page.locator("#costs-bulk-save").click();
  await eventually("both costs", async () => {
    const o = await api("/api/costs?limit=5000");
    return o.skus.filter((s) => (s.seller_sku === far.seller_sku || s.seller_sku === firstSku) && s.cogs_incl_tax === 1234).length === 2;
  });
  // Every SKU of the list ticked at once, those of the pages not shown with them.
  await page.locator("#costs-search").fill("");
  await eventually("the whole list", async () => (await totalOf("#costs-page-text")) > 4000);
  const all = await totalOf("#costs-page-text");
  await page.locator("#costs-pick-all").click();
  await page.locator("#costs-picked", { hasText: "チェックしたSKU " + all.toLocaleString("en-US") + "件" }).waitFor();
  assert.deepEqual(problems, []);
});

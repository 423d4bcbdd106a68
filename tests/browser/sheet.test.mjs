// The product sheet in Chromium against a generated shop with computed figures: a group's sheet
// opened at its own address shows its day columns (its latest days in view), month totals and
// figures; a day mark is added, edited and deleted; a sale period is named and its name shows on
// its days; gross sales is split into its SKUs and the ASIN breakdown opens; the next statement is
// never a day gone by, and the notes count the days advertising claimed more orders than were
// placed; the monthly view lists the months with counts as counts and names the groups
// its profit leaves out. A write made elsewhere while the sheet is open shows on it. Any console
// error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and make_shop; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { eventually, picture, shopPage } from "./support.mjs";

test("a seller reads a group's sheet, marks a day, names a sale and opens the monthly view", async (t) => {
  // The last settlement weeks ago, and one group without its profit as if a cost were missing.
  const prepare = (tmp) => execFileSync("python3", ["-c",
    "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); " +
    "c.execute(\"DELETE FROM promo_cost_daily WHERE biz_date > date('now', '-30 day')\"); " +
    "c.execute(\"DELETE FROM daily_metric WHERE metric_id IN ('profit', 'gross_profit') AND product_id = " +
    "(SELECT MIN(product_id) FROM product WHERE status = 'active')\"); " +
    // Advertising that claims more orders on a group's last day than the day had.
    "c.execute(\"INSERT OR REPLACE INTO daily_metric (biz_date, product_id, metric_id, source, value) " +
    "SELECT MAX(biz_date), product_id, 'ad_orders', 'computed', 999 FROM daily_metric WHERE source = 'computed' " +
    "GROUP BY product_id\"); c.commit()",
    path.join(tmp, "data", "profiles", "sheet-e2e", "app.sqlite")]);
  const { page, problems } = await shopPage(t, "sheet", [
    "--days", "40", "--groups", "2", "--skus", "4", "--lines-per-day", "6", "--seed", "11", "--compute"], { prepare });

  // A group of the shop with computed figures, found through the page's own API helper.
  const group = await page.evaluate(async () => {
    for (let id = 1; id <= 5; id++) {
      const r = await window.pelkaro.api("/api/product_range?product_id=" + id);
      if (r.dfrom) return { id, ...r };
    }
    return null;
  });
  assert.ok(group, "a group with computed figures");

  await page.evaluate((id) => { window.location.hash = "#sheet/" + id; }, group.id);
  const sheet = page.locator("#sheet");
  await sheet.waitFor();
  assert.equal(await page.evaluate(() => document.body.getAttribute("data-view")), "sheet");
  const dayHeads = page.locator("#sheet-table thead tr.days th[data-day]");
  await dayHeads.first().waitFor();
  assert.ok((await dayHeads.count()) >= 10, "day columns");
  assert.equal(await page.locator("#sheet-dfrom").inputValue(), group.dfrom);
  assert.equal(await page.locator("#sheet-dto").inputValue(), group.dto);
  // A period wider than the screen opens on its latest days.
  const view = () => page.evaluate(() => {
    const box = document.getElementById("sheet-table").parentNode;
    return { left: box.scrollLeft, width: box.clientWidth, all: box.scrollWidth };
  });
  await eventually("the latest days in view", async () => { const v = await view(); return v.left > 0 && v.left + v.width >= v.all - 1; });
  // There the row names, the band titles and the toggle that shows the folded rows stay in view.
  const outside = await page.evaluate(() => {
    const box = document.getElementById("sheet-table").parentNode.getBoundingClientRect();
    const items = [...document.querySelectorAll("#sheet-table tr.band-head .band-title, #sheet-table tr.band-head .fold, " +
                                                 "#sheet-table tr.metric th.label")];
    return { n: items.length, out: items.filter((e) => { const r = e.getBoundingClientRect(); return r.left < box.left || r.right > box.right; })
      .map((e) => e.textContent) };
  });
  assert.ok(outside.n >= 4, "band titles, toggles and row names");
  assert.deepEqual(outside.out, []);
  // Gross sales has a figure on the first day, and a month total column stands after its last day.
  const sales = page.locator('#sheet-table tr.metric[data-metric="gross_sales"]');
  await sales.waitFor();
  const texts = await sales.locator("td .v").allTextContents();
  assert.ok(texts.some((x) => /^¥[1-9][\d,]*$/.test(x)), "gross sales figures: " + texts.join(" "));
  assert.ok((await page.locator("#sheet-table thead tr.days th.month").count()) >= 1, "a month total");
  assert.match(await page.locator("#sheet-table thead tr.days th.month").first().textContent(), /^\d+月計/);
  // The next statement is never a day gone by.
  const next = /次の支払明細は (\d{4})\/(\d{2})\/(\d{2}) ごろ/.exec(await page.locator("#sheet-notes").textContent());
  assert.ok(next, await page.locator("#sheet-notes").textContent());
  assert.match(await page.locator("#sheet-notes").textContent(), /広告の成果とされた注文が実際の注文より多い日が[1-9]\d*日あります（その日の自然売上件数は0件としています）/);
  const today = new Date(Date.now() + 9 * 3600_000).toISOString().slice(0, 10);
  assert.ok(`${next[1]}-${next[2]}-${next[3]}` >= today, "a statement in the past: " + next[0]);
  await picture(page, "sheet-open");

  // A day mark: added on the first day, edited, then deleted.
  const firstDay = await dayHeads.first().getAttribute("data-day");
  const markCell = page.locator(`#sheet-table thead tr.marks th[data-day="${firstDay}"]`);
  await markCell.locator(".mark-add").click();
  await page.locator("#sheet-mark-form").waitFor();
  await page.locator("#sheet-mark-kind").selectOption("price");
  await page.locator("#sheet-mark-note").fill("値下げした");
  await page.getByRole("button", { name: "目印を保存" }).click();
  await page.locator("#sheet-message", { hasText: "目印を保存しました" }).waitFor();
  const mark = markCell.locator(".day-mark");
  await mark.waitFor();
  assert.equal(await mark.textContent(), "値段変更");
  assert.match(await mark.getAttribute("title"), /値下げした/);

  await mark.click();
  await page.locator("#sheet-mark-title", { hasText: "目印を直す" }).waitFor();
  await page.locator("#sheet-mark-kind").selectOption("memo");
  await page.locator("#sheet-mark-note").fill("在庫が届いた");
  await page.getByRole("button", { name: "目印を保存" }).click();
  await eventually("the edited mark", async () => (await markCell.locator(".day-mark").textContent()) === "メモ");
  assert.match(await markCell.locator(".day-mark").getAttribute("title"), /在庫が届いた/);

  await markCell.locator(".day-mark").click();
  await page.getByRole("button", { name: "目印を消す" }).click();
  await page.locator("#dialog-ok").click();
  await page.locator("#sheet-message", { hasText: "目印を消しました" }).waitFor();
  await eventually("the mark gone", async () => (await markCell.locator(".day-mark").count()) === 0);

  // A sale period named over the first two days shows its name on them.
  const secondDay = await dayHeads.nth(1).getAttribute("data-day");
  await page.locator("#sheet-sale-start").fill(firstDay);
  await page.locator("#sheet-sale-end").fill(secondDay);
  await page.locator("#sheet-sale-name").fill("夏のセール");
  await page.getByRole("button", { name: "名前をつける" }).click();
  await page.locator("#sheet-message", { hasText: /^\d{4}\/\d{2}\/\d{2}〜\d{4}\/\d{2}\/\d{2} を「夏のセール」にしました$/ }).waitFor();
  const saleOn = (d) => page.locator(`#sheet-table thead tr.sales th.sale[data-day="${d}"]`);
  await eventually("the sale's days", async () => (await saleOn(secondDay).count()) === 1);
  for (const d of [firstDay, secondDay]) {
    assert.equal(await saleOn(d).textContent(), "夏のセール");
    assert.match(await saleOn(d).getAttribute("title"), new RegExp(`^夏のセール\n${firstDay} 〜 ${secondDay}`));
  }
  await picture(page, "sheet-marked");

  // Gross sales split into its SKUs, and the ASIN breakdown of the period.
  await sales.locator("button.expand").click();
  const subRows = page.locator('#sheet-table tr.sub[data-parent="gross_sales"]');
  await subRows.first().waitFor();
  assert.ok((await subRows.count()) >= 1, "SKU rows under gross sales");
  assert.equal(await sales.locator("button.expand").textContent(), "▾");
  await page.getByRole("button", { name: "ASIN別の内訳" }).click();
  const asinRows = page.locator("#sheet-asin table tr");
  await asinRows.first().waitFor();
  assert.ok((await asinRows.count()) >= 3, "a header, a row per ASIN and SKU, and the total");
  assert.equal(await asinRows.last().locator("td").first().textContent(), "合計");

  // The monthly view over all groups, with and without discontinued groups.
  await page.getByRole("button", { name: "月ごと" }).click();
  const months = page.locator("#sheet-monthly-table tr.month-row");
  await months.first().waitFor();
  assert.ok((await months.count()) >= 2, "at least two months");
  assert.match(await months.first().locator("th").textContent(), /^\d{4}年\d+月$/);
  // Counts are counts, sources by name; the groups left out of a month's profit are named.
  for (const row of await months.all()) {
    const cells = await row.locator("td").allTextContents();  // source, four amounts, orders, units
    assert.doesNotMatch(cells[0], /^[a-z_]+$/, "a source by its code");
    assert.deepEqual(cells.slice(-2).filter((c) => /¥/.test(c)), [], "a count in yen: " + cells.join(" "));
  }
  const left = page.locator("#sheet-monthly-table tr.left-out").first();
  assert.match(await left.textContent(), /利益に入っていない商品（原価がありません）：.+（売上 ¥[\d,]+・広告費 ¥[\d,]+）/);
  await picture(page, "sheet-monthly");
  // The view is of all groups: the day sheet's period and buttons step aside until it is left.
  for (const id of ["#sheet-dfrom", "#sheet-show", "#sheet-asin-open", "#sheet-name"]) assert.equal(await page.locator(id).isVisible(), false, id);
  assert.equal(await page.locator("#sheet-title").innerText(), "月ごとの数字（全商品）");
  await page.locator("#sheet-monthly-all").uncheck();
  await months.first().waitFor();
  await page.getByRole("button", { name: "日ごとに戻る" }).click();
  await dayHeads.first().waitFor();
  assert.equal(await page.locator("#sheet-show").isVisible(), true);
  assert.match(await page.locator("#sheet-title").innerText(), /^商品の日ごと\s*＞\s*\S/);

  // Back to the list: the first tab's screen, the address without the sheet.
  await page.getByRole("button", { name: "一覧に戻る" }).click();
  await eventually("the list", async () => (await page.evaluate(() => document.body.getAttribute("data-view"))) !== "sheet");
  assert.equal(await page.evaluate(() => window.location.hash), "");
  assert.equal(await sheet.isVisible(), false);

  assert.deepEqual(problems, []);
});

test("a write made elsewhere while a sheet is open shows on it, the breakdown and the place kept", async (t) => {
  const { page, problems, tmp } = await shopPage(t, "sheetw", [
    "--days", "40", "--groups", "2", "--skus", "4", "--lines-per-day", "8", "--seed", "5", "--compute"]);
  const db = path.join(tmp, "data", "profiles", "sheetw-e2e", "app.sqlite");
  const [id, ...skus] = execFileSync("python3", ["-c",
    "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); " +
    "p=c.execute(\"SELECT MIN(product_id) FROM sku WHERE product_id IN (SELECT product_id FROM product WHERE status = 'active')\").fetchone()[0]; " +
    "print(p); [print(r[0]) for r in c.execute('SELECT sku_id FROM sku WHERE product_id = ?', (p,))]", db], { encoding: "utf8" })
    .trim().split("\n").map(Number);
  await page.evaluate((g) => { window.location.hash = "#sheet/" + g; }, id);
  const profit = page.locator('#sheet-table tr.metric[data-metric="profit"] td');
  await profit.first().waitFor();
  // A period asked without its start is refused; asked again whole, the refusal goes.
  const range = [await page.locator("#sheet-dfrom").inputValue(), await page.locator("#sheet-dto").inputValue()];
  await page.locator("#sheet-dfrom").fill("");
  await page.getByRole("button", { name: "表示", exact: true }).click();
  await page.locator("#sheet-message", { hasText: "期間を選んでください" }).waitFor();
  await page.locator("#sheet-dfrom").fill(range[0]);
  await page.getByRole("button", { name: "表示", exact: true }).click();
  await eventually("the refusal gone", async () => (await page.locator("#sheet-message").textContent()) === "");
  await profit.first().waitFor();
  await page.getByRole("button", { name: "ASIN別の内訳" }).click();
  await page.locator("#sheet-asin table").waitFor();
  const before = await profit.allTextContents();
  const place = await page.evaluate(() => { const box = document.getElementById("sheet-table").parentNode; box.scrollLeft = 200; return box.scrollLeft; });
  assert.equal(place, 200);

  // Another part of the page writes a new cost for every SKU of the group, from its last day.
  const last = await page.locator("#sheet-dto").inputValue();
  await page.evaluate(([ids, day]) => window.pelkaro.api("/api/costs", { method: "POST",
    body: { sku_ids: ids, valid_from: day, cogs_incl_tax: "1" } }), [skus, last]);
  await eventually("the new operating profit", async () => (await profit.allTextContents()).join() !== before.join());
  assert.equal(await page.evaluate(() => document.getElementById("sheet-table").parentNode.scrollLeft), place);
  assert.equal(await page.locator("#sheet-asin").isVisible(), true);
  assert.deepEqual(problems, []);
});

// The dashboard in Chromium against a generated, computed shop: the group rows are shown, the
// period changes with a quick range, a card names the groups its total leaves out, and a cost
// entered on 設定＞商品マスタ for the SKUs of a group that had none makes that group's gross profit
// appear where "–" stood. On a new profile: the page's one way of writing figures and dates, and
// the empty trend. Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and make_shop; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { eventually, picture, profilePage, shopPage } from "./support.mjs";

test("a seller reads the dashboard and sees a group's gross profit once its costs are in", async (t) => {
  const { page, problems } = await shopPage(t, "dash", [
    "--days", "40", "--groups", "4", "--skus", "12", "--lines-per-day", "30", "--seed", "9", "--compute"]);
  await page.getByRole("button", { name: "ダッシュボード" }).click();
  const rows = page.locator("#dash-rows tr");
  await rows.first().waitFor();
  assert.ok(await rows.count() >= 1);
  await page.locator("#dash-trend").waitFor();
  await picture(page, "dash-open");

  // The trend by month: the months with only some of their days are drawn pale and named below,
  // and a bar's tooltip speaks of the bars drawn now, not of the days drawn first.
  await page.locator("#dash-unit-month").click();
  await eventually("the pale months named", async () => /^色の薄い棒（\d+月・\d+月）は、その期間の一部の日だけの数字です。$/.test(
    await page.locator("#dash-trend-partial").textContent()));
  const tip = await page.evaluate(() => window.Chart.getChart(document.getElementById("dash-trend"))
    .options.plugins.tooltip.callbacks.label({ parsed: { y: 1200 }, dataIndex: 0 }));
  assert.equal(tip, "¥1,200（途中まで）");
  await page.locator("#dash-unit-day").click();
  await eventually("the days again", async () => await page.locator("#dash-trend-partial").isHidden());

  // The SKUs outside every group: one row each, a SKU that sold and was advertised with both.
  const unmapped = page.locator("#dash-unmapped-list tr");
  await unmapped.first().waitFor();
  const skus = await unmapped.locator("td:first-child").allTextContents();
  assert.deepEqual(skus, [...new Set(skus)], "a SKU is listed once");
  const both = unmapped.filter({ hasText: /\d+個・¥[\d,]+・広告費 ¥[\d,]+/ });
  assert.ok(await both.count() >= 1, "a SKU with sales and advertising shows both in its row");

  // Another period: the heading and the rows follow it.
  const before = await page.locator("#dash-period").textContent();
  await page.getByRole("button", { name: "過去30日" }).click();
  await eventually("the 30-day period", async () => /（30日間）/.test(await page.locator("#dash-period").textContent()));
  assert.notEqual(await page.locator("#dash-period").textContent(), before);
  await rows.first().waitFor();

  // A group whose gross profit cannot be given: one of its SKUs has no cost.
  const gap = page.locator('#dash-rows tr:not(.dash-system)', { has: page.locator('[data-metric="gross_profit"]', { hasText: /^–$/ }) });
  await gap.first().waitFor();
  const group = await gap.first().getAttribute("data-product");
  const groupName = (await gap.first().locator(".dash-name > :first-child").textContent()).trim();
  const costless = await page.evaluate((name) => window.pelkaro.api("/api/costs").then(
    (o) => o.skus.filter((s) => s.group_name === name && !s.ready).map((s) => s.seller_sku)), groupName);
  assert.ok(costless.length >= 1, "the group has a SKU without a cost");
  // The card names the groups its total leaves out and leads to the costs; it shows one current
  // figure, the comparison only the earlier one.
  const card = page.locator("#dash-totals .dash-total", { has: page.locator('[data-metric="gross_profit"]') });
  assert.match(await card.locator(".dash-short").textContent(), new RegExp("数字のない商品.*" + groupName));
  assert.doesNotMatch(await card.textContent(), /集計用の行/);
  for (const prev of await page.locator("#dash-totals .dash-prev").allTextContents()) assert.doesNotMatch(prev, /→/);
  await card.getByRole("button", { name: "原価を入れる" }).click();
  await page.locator("#costs-grid").waitFor();

  // 設定＞商品マスタ: a cost for each of them from before the history.
  for (const sku of costless) await page.getByLabel(sku + " 原価", { exact: true }).fill("300");
  await page.locator("#costs-day").fill("2000-01-01");
  await page.getByRole("button", { name: "原価を保存" }).click();
  await page.locator("#costs-message", { hasText: /反映しました/ }).waitFor();

  // Back on the dashboard the group's gross profit is a figure.
  await page.getByRole("button", { name: "ダッシュボード" }).click();
  const cell = page.locator(`#dash-rows tr[data-product="${group}"] [data-metric="gross_profit"]`);
  await eventually("the gross profit", async () => /^-?¥[\d,]+$/.test((await cell.textContent()).trim()));
  await picture(page, "dash-after-cost");

  // On a wide screen the main column takes the room.
  await page.setViewportSize({ width: 1920, height: 1080 });
  assert.ok((await page.locator("#dash").boundingBox()).width > 1600, "the main column stays narrow");

  // A month before the history and its costs: no table head over no rows, and no profit in it.
  // Its start is chosen first; the answer for that longer period comes back last, and is not drawn.
  await page.route("**/api/summary?*", async (route) => {
    const u = new URL(route.request().url());
    if (u.searchParams.get("dfrom") === "1999-01-01" && u.searchParams.get("dto") !== "1999-01-31") {
      await new Promise((r) => setTimeout(r, 2000));
    }
    await route.continue();
  });
  await page.locator("#dash-from").fill("1999-01-01");
  await page.locator("#dash-to").fill("1999-01-31");
  await page.locator("#dash-to").dispatchEvent("change");
  await eventually("the month before the history", async () => /^1999\/01\/01 〜 1999\/01\/31/.test(await page.locator("#dash-period").textContent()));
  await page.locator("#dash-none").waitFor();
  assert.equal(await page.locator("#dash-table").isVisible(), false);
  assert.match(await page.locator("#dash-profit-from").textContent(), /から計算しています（この期間には利益が出ません）$/);
  await page.waitForTimeout(2500);
  assert.match(await page.locator("#dash-period").textContent(), /^1999\/01\/01 〜 1999\/01\/31/);

  assert.deepEqual(problems, []);
});

test("on a shop of many groups a card names a few of those its total leaves out, and all of them on request", async (t) => {
  const { page, problems } = await shopPage(t, "dashmany", [
    "--days", "40", "--groups", "40", "--skus", "80", "--lines-per-day", "80", "--seed", "9", "--compute"]);
  await page.getByRole("button", { name: "ダッシュボード" }).click();
  await page.getByRole("button", { name: "過去30日" }).click();
  await eventually("the 30-day period", async () => /（30日間）/.test(await page.locator("#dash-period").textContent()));
  const gaps = page.locator("#dash-rows tr", { has: page.locator('[data-metric="gross_profit"]', { hasText: /^–$/ }) });
  await gaps.first().waitFor();
  const names = [];
  for (const row of await gaps.all()) names.push((await row.locator(".dash-name > :first-child").textContent()).trim());
  assert.ok(names.length > 5, "more groups lack a gross profit than the card names at first");

  const note = page.locator("#dash-totals .dash-total", { has: page.locator('[data-metric="gross_profit"]') }).locator(".dash-short");
  const listed = async () => (await note.textContent()).replace(/^数字のない商品（合計に入っていません）：/, "")
    .replace(/ ほか.*$|。原価が.*$/, "").split("・");
  assert.deepEqual(await listed(), names.slice(0, 5));
  // The totals stand in one row, the notes inside their cards.
  const tops = await page.locator("#dash-totals .dash-total").evaluateAll((cards) => cards.map((c) => c.offsetTop));
  assert.equal(new Set(tops).size, 1, "cards in one row: " + tops.join(" "));
  assert.match(await note.textContent(), new RegExp(" ほか" + (names.length - 5) + "商品 すべて表示。"));
  await note.getByRole("button", { name: "すべて表示" }).click();
  assert.deepEqual(await listed(), names);
  assert.equal(await note.getByRole("button", { name: "すべて表示" }).count(), 0);
  await note.getByRole("button", { name: "原価を入れる" }).waitFor();
  assert.deepEqual(problems, []);
});

test("a long sentence about today's sales leaves the header's tabs on one line", async (t) => {
  const error = "sp のトークン取得に失敗 (000): 連携サーバーにつながりません。インターネット接続を確かめてください。";
  const { page, problems } = await shopPage(t, "dashbar", ["--days", "10", "--groups", "2", "--skus", "4", "--seed", "3"], {
    width: 1280,
    beforeOpen: (p) => p.route("**/api/sales/today*", (route) => route.fulfill({ json: { available: false, error } })),
  });
  await page.locator("#dash-today", { hasText: "今日の売上を取れませんでした：" + error }).waitFor();
  const oneLine = await page.locator(".bar .tab").first().evaluate((e) => parseFloat(getComputedStyle(e).lineHeight) || 24);
  for (const box of [page.locator(".bar h1"), ...(await page.locator(".bar .tab").all())]) {
    const h = (await box.boundingBox()).height;
    assert.ok(h < oneLine * 1.6 + 10, (await box.textContent()) + " wraps: " + h);
  }
  assert.deepEqual(problems, []);
});

test("the page writes every figure and sentence one way", async (t) => {
  const { page, problems } = await profilePage(t, "figures");

  const cases = [
    ["yen", [1234.5], "¥1,235"], ["yen", [-1234], "-¥1,234"], ["yen", [-0.4], "¥0"], ["yen", [null], "–"],
    ["yen", ["12"], "¥12"], ["pct", [0.12345], "12.3%"], ["pct", [-0.0001], "0.0%"], ["pct", [0.08, 0], "8%"],
    ["pct", [undefined], "–"], ["num", [-0.2], "0"], ["num", [1234.567, 1], "1,234.6"],
    ["day", ["2026-12-15"], "2026/12/15"], ["day", ["2026-12-15T16:00:00Z"], "2026/12/16"],
    ["when", ["2026-12-15T16:05:00Z"], "2026/12/16 01:05"], ["month", ["2026-09"], "2026年9月"], ["month", [null], ""],
    ["daysIn", ["取得 2026-12-17T20:10:00Z・棚卸 2026-11-30・2026-11 の取引・PK-2026-11"],
      "取得 2026/12/18 05:10・棚卸 2026/11/30・2026年11月 の取引・PK-2026-11"], ["daysIn", [null], ""],
  ];
  const got = await page.evaluate((list) => list.map(([f, args]) => window.pelkaro[f].apply(null, args)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  // A sentence's **marked** words are shown as emphasis, and nothing of it as markup.
  const rich = await page.evaluate((list) => list.map((t) => window.pelkaro.rich(document.createElement("p"), t).innerHTML),
    ["月が増えると**全部の数字が変わります**。", "**<i>x</i>**", "***"]);
  assert.deepEqual(rich, ["月が増えると<strong>全部の数字が変わります</strong>。", "<strong>&lt;i&gt;x&lt;/i&gt;</strong>", "***"]);

  // A new shop has no sales: the trend says so instead of drawing an empty axis.
  await page.getByRole("button", { name: "ダッシュボード" }).click();
  await page.locator("#dash-trend-none").waitFor();
  assert.equal(await page.locator("#dash-trend").isVisible(), false);
  assert.deepEqual(problems, []);
});

test("a shop with data opens on the dashboard, on the period chosen in the settings", async (t) => {
  const { page, problems } = await shopPage(t, "dashopen", [
    "--days", "20", "--groups", "2", "--skus", "4", "--lines-per-day", "5", "--seed", "3", "--compute"], { prepare: (tmp) => {
    const db = fs.readdirSync(path.join(tmp, "data"), { recursive: true }).find((f) => f.endsWith("app.sqlite"));
    execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " +
      "c.execute(\"INSERT OR REPLACE INTO app_setting (key, value) VALUES ('sum_range', 'd7')\"); c.commit()",
      path.join(tmp, "data", db)]);
  } });
  await eventually("the dashboard", async () => (await page.evaluate(() => document.body.getAttribute("data-view"))) === "dash");
  await page.locator("#dash-rows tr").first().waitFor();
  await eventually("the 7-day period", async () => /（7日間）/.test(await page.locator("#dash-period").textContent()));
  assert.match(await page.locator("#dash-range-d7").getAttribute("class"), /primary/);
  assert.deepEqual(problems, []);
});

test("the cards mark what the period cannot give yet, and the trend's days follow the period", async (t) => {
  // The summary as the server gives it, changed by `edit` when one is set.
  let edit = null;
  const { page, problems } = await shopPage(t, "dashgive", [
    "--days", "90", "--groups", "3", "--skus", "6", "--lines-per-day", "20", "--seed", "5", "--compute"], {
    beforeOpen: (p) => p.route((u) => u.pathname === "/api/summary", async (route) => {
      const answer = await route.fetch();
      const s = await answer.json();
      await route.fulfill({ response: answer, json: edit ? edit(s) : s });
    }) });
  await page.getByRole("button", { name: "ダッシュボード" }).click();
  await page.locator("#dash-rows tr").first().waitFor();
  const card = (metric) => page.locator(`#dash-totals [data-metric="${metric}"]`);
  const cases = [
    // Advertising imported up to a day before the period: its cost, the operating profit and ACOS
    // are not given, in the cards and the rows.
    { name: "advertising not yet imported", edit: (s) => ({ ...s, last_ads: "2000-01-01" }),
      gone: ["ad_cost", "profit", "acos_ad"], kept: ["gross_sales", "gross_profit"], note: "広告費は 2000/01/01 までしか取り込まれていません" },
    // No SKU in any group: no product figures, no cost count of nothing.
    { name: "no SKU in a group", edit: (s) => ({ ...s, product_n: 0, cost_ready: 0 }),
      gone: ["gross_profit", "profit"], kept: ["gross_sales"], note: "商品の数字がまだありません",
      ready: /^グループに入ったSKUがまだありません.*設定＞グループ設定 でグループに入れると、原価を入れられます$/ },
  ];
  for (const c of cases) {
    edit = c.edit;
    await page.getByRole("button", { name: "過去7日" }).click();
    await eventually(c.name, async () => (await card(c.gone[0]).textContent()) === "–");
    for (const m of c.gone) assert.equal(await card(m).textContent(), "–", c.name + ": " + m);
    for (const m of c.kept) assert.match(await card(m).textContent(), /¥/, c.name + ": " + m);
    assert.equal(await page.locator(`#dash-rows [data-metric="${c.gone[0]}"]`).filter({ hasNotText: /^–$/ }).count(), 0, c.name);
    await page.locator("#dash-totals .dash-short", { hasText: c.note }).first().waitFor();
    if (c.ready) assert.match(await page.locator("#dash-ready").textContent(), c.ready);
    edit = null;
    await page.getByRole("button", { name: "過去30日" }).click();
    await eventually("the figures again", async () => /¥/.test(await card(c.gone[0]).textContent()));
  }
  assert.doesNotMatch(await page.locator("#dash-ready").textContent(), /0 \/ 0/);

  // The days of the trend end on the period's last day and span the period, 30 days at least.
  const labels = () => page.evaluate(() => window.Chart.getChart(document.getElementById("dash-trend")).data.labels);
  const label = (day) => day.slice(5, 7) + "/" + day.slice(8, 10);
  await page.locator("#dash-prev-period").click();
  await eventually("the period before", async () => (await labels()).slice(-1)[0] === label(await page.locator("#dash-to").inputValue()));
  assert.equal((await labels()).length, 30);
  // The last 30 days end later than the period before: their answer, not the one still shown.
  const before = await page.locator("#dash-to").inputValue();
  await page.getByRole("button", { name: "過去30日" }).click();
  await eventually("the last 30 days", async () => {
    const shownTo = await page.locator("#dash-to").inputValue();
    return shownTo !== before && (await labels()).slice(-1)[0] === label(shownTo);
  });
  const to = await page.locator("#dash-to").inputValue();
  const from = new Date(Date.parse(to + "T00:00:00Z") - 44 * 86400_000).toISOString().slice(0, 10);
  await page.locator("#dash-from").fill(from);
  await page.locator("#dash-from").dispatchEvent("change");
  await eventually("45 days of bars", async () => (await labels()).length === 45 && (await labels())[0] === label(from));
  assert.deepEqual(problems, []);
});

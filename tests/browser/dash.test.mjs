// The dashboard in Chromium against a generated, computed shop: the group rows are shown, the
// period changes with a quick range, and a cost entered on 設定＞商品マスタ for the SKUs of a group
// that had none makes that group's gross profit appear where "–" stood. Any console error of the
// page fails the test.
//   BUILD_DIR (default build/) holds run_app and make_shop; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { eventually, picture, shopPage } from "./support.mjs";

test("a seller reads the dashboard and sees a group's gross profit once its costs are in", async (t) => {
  const { page, problems } = await shopPage(t, "dash", [
    "--days", "40", "--groups", "4", "--skus", "12", "--lines-per-day", "30", "--seed", "9", "--compute"]);
  await page.getByRole("button", { name: "ダッシュボード" }).click();
  const rows = page.locator("#dash-rows tr");
  await rows.first().waitFor();
  assert.ok(await rows.count() >= 1);
  await page.locator("#dash-trend").waitFor();
  await picture(page, "dash-open");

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

  // 設定＞商品マスタ: a cost for each of them from before the history.
  await page.locator('.tab[data-view="conn"]').click();
  for (const sku of costless) await page.getByLabel(sku + " cogs_incl_tax", { exact: true }).fill("300");
  await page.locator("#costs-day").fill("2000-01-01");
  await page.getByRole("button", { name: "原価を保存" }).click();
  await page.locator("#costs-message", { hasText: /反映しました/ }).waitFor();

  // Back on the dashboard the group's gross profit is a figure.
  await page.getByRole("button", { name: "ダッシュボード" }).click();
  const cell = page.locator(`#dash-rows tr[data-product="${group}"] [data-metric="gross_profit"]`);
  await eventually("the gross profit", async () => /^-?¥[\d,]+$/.test((await cell.textContent()).trim()));
  await picture(page, "dash-after-cost");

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

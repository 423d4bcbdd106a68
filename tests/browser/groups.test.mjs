// The group screen (設定＞グループ設定) in Chromium against a generated, computed shop: Amazon's
// pictures linked rather than loaded, a SKU moved into a new named group, the group renamed, the
// SKU taken out again and proposed back among the new SKUs, the emptied group deleted after its
// confirmation, and the proposal applied. Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and make_shop; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { eventually, picture, shopPage } from "./support.mjs";

test("a seller regroups a SKU, renames and deletes the group, and takes the proposal", async (t) => {
  const { page, problems } = await shopPage(t, "groups", [
    "--days", "20", "--groups", "2", "--skus", "5", "--lines-per-day", "5", "--seed", "7", "--compute"], { prepare: (tmp) => {
    // Amazon's pictures sit on another address: the page links to them instead of loading them.
    // (Given to the SKUs outside every group, which the cost grid above does not show.)
    const db = fs.readdirSync(path.join(tmp, "data"), { recursive: true }).find((f) => f.endsWith("app.sqlite"));
    execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " +
      "c.execute(\"UPDATE catalog_item SET image_url = 'https://m.media-amazon.com/images/I/x.jpg' WHERE asin IN " +
      "(SELECT o.asin FROM order_line o WHERE o.seller_sku NOT IN (SELECT seller_sku FROM sku))\"); " +
      // A SKU in a group and one outside every group that sold thousands, to read their counts.
      "c.execute(\"UPDATE order_line SET quantity = 1234 WHERE order_line_id IN (SELECT MIN(order_line_id) FROM order_line " +
      "WHERE order_status <> 'Cancelled' GROUP BY seller_sku IN (SELECT seller_sku FROM sku))\"); c.commit()",
      path.join(tmp, "data", db)]);
  } });
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const groups = page.locator("#groups-list .groups-group");
  await groups.first().waitFor();
  const before = await groups.count();
  assert.ok(before >= 1);
  await picture(page, "groups-1-loaded");
  // Counts are written as the rest of the page writes them.
  const units = await page.locator("#groups-list td.num").allTextContents();
  assert.ok(units.some((u) => /^\d{1,3}(,\d{3})+$/.test(u)), "a count in thousands: " + units.join(" "));
  assert.deepEqual(units.filter((u) => /\d{4}/.test(u)), []);
  const pictures = page.locator('#groups a[href="https://m.media-amazon.com/images/I/x.jpg"]');
  assert.ok((await pictures.count()) >= 1);

  // The first SKU of the first group into a new group with a name.
  const first = groups.first().locator("tbody tr").first();
  const sku = await first.getAttribute("data-sku");
  await first.locator(".groups-pick").check();
  await page.locator("#groups-target").selectOption("");
  await page.locator("#groups-new-name").fill("テスト用グループ");
  await page.getByRole("button", { name: "移動する" }).click();
  await page.locator("#groups-message", { hasText: "1件を「テスト用グループ」に移しました。" }).waitFor();
  // The list is drawn again after the message: wait for the SKU in its new group.
  const made = page.locator("#groups-list .groups-group", { has: page.locator(`tr[data-sku="${sku}"]`) })
    .filter({ has: page.locator('.groups-name[aria-label="グループ名 テスト用グループ"]') });
  await made.waitFor();
  assert.equal(await made.locator(".groups-name").inputValue(), "テスト用グループ");

  // Renamed.
  await made.locator(".groups-name").fill("改名したグループ");
  await made.getByRole("button", { name: "名前を保存" }).click();
  await page.locator("#groups-message", { hasText: "名前を「改名したグループ」にしました。" }).waitFor();
  const renamed = page.locator("#groups-list .groups-group").filter({
    has: page.locator('.groups-name[aria-label="グループ名 改名したグループ"]'),
  });
  await renamed.waitFor();

  // Taken out: the group stays, empty, and the SKU waits among the unassigned.
  await renamed.locator(`tr[data-sku="${sku}"] .groups-pick`).check();
  await page.getByRole("button", { name: "グループから外す" }).click();
  await page.locator("#groups-message", { hasText: "1件をグループから外しました" }).waitFor();
  await page.locator(`#groups-unassigned tr[data-sku="${sku}"]`).waitFor();
  await renamed.getByText("SKUが入っていません。").waitFor();

  // The proposals of the last 90 days offer it back.
  await page.getByRole("button", { name: "新しいSKUの割り当て案を見る（90日）" }).click();
  const offer = page.locator("#groups-proposals li", { hasText: sku });
  await offer.waitFor();
  assert.match(await page.locator("#groups-newcomers-summary").textContent(), /グループに入っていないSKUが \d+件/);
  await picture(page, "groups-2-proposals");

  // The emptied group is deleted after its confirmation.
  await renamed.getByRole("button", { name: "削除" }).click();
  const dialog = page.locator("#dialog");
  await dialog.waitFor();
  assert.match(await page.locator("#dialog-text").textContent(), /「改名したグループ」を削除します。[\s\S]*元に戻せないものはありません。/);
  await page.locator("#dialog-ok").click();
  await page.locator("#groups-message", { hasText: "「改名したグループ」を削除しました。" }).waitFor();
  await eventually("the group gone", async () => (await renamed.count()) === 0, 10_000);

  // Only that SKU's proposal is taken.
  const ticks = page.locator("#groups-proposals .groups-newcomer");
  for (let i = 0; i < (await ticks.count()); i++) {
    const tick = ticks.nth(i);
    if ((await tick.getAttribute("value")) !== sku) await tick.uncheck();
  }
  await page.getByRole("button", { name: "チェックしたSKUを割り当てる" }).click();
  await page.locator("#groups-message", { hasText: /^1件を割り当てました/ }).waitFor();
  await page.locator(`#groups-list tr[data-sku="${sku}"]`).waitFor();
  assert.equal(await page.locator(`#groups-unassigned tr[data-sku="${sku}"]`).count(), 0);
  await picture(page, "groups-3-applied");

  assert.deepEqual(problems, []);
});

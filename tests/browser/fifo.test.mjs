// The cost screen's switch once the old stock has sold (設定＞商品マスタ) in Chromium against a
// generated shop: a changed cost saved with that choice opens the confirmation window of the
// old-price stock, the confirmed counts leave the old cost in the grid with the waiting switch
// beside it, its counts are corrected, and the seller stops it. Any console error fails the test.
//   BUILD_DIR (default build/) holds run_app and make_shop; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { picture, shopPage } from "./support.mjs";

test("a changed cost waits for the old stock to sell, and the seller stops the wait", async (t) => {
  const { page, problems } = await shopPage(t, "fifo", [
    "--days", "20", "--groups", "2", "--skus", "5", "--lines-per-day", "5", "--seed", "11"], { width: 1500 });
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const rows = page.locator("#costs-grid tbody tr");
  await rows.first().waitFor();

  // The first SKU that has a cost: only a cost that changes has old stock to sell.
  const n = await rows.count();
  let at = -1;
  let before = "";
  for (let i = 0; i < n && at < 0; i++) {
    const v = await rows.nth(i).locator('input[data-col="cogs_incl_tax"]').inputValue();
    if (v !== "") { at = i; before = v; }
  }
  assert.ok(at >= 0, "a SKU with a cost");
  const row = rows.nth(at);  // the grid keeps its order when it reloads
  const sku = (await row.locator("td").nth(3).textContent()).trim();
  const changed = String(Math.round(Number(before)) + 200);
  const changedYen = "¥" + Number(changed).toLocaleString("ja-JP");

  await page.getByRole("radio", { name: "古い値段の在庫が売り切れてから切り替える" }).check();
  await row.locator('input[data-col="cogs_incl_tax"]').fill(changed);
  await page.getByRole("button", { name: "原価を保存" }).click();

  // The confirmation window with the count of the shop's latest stock snapshot.
  const box = page.locator("#fifo-dialog");
  await box.waitFor();
  assert.equal(await page.locator("#fifo-title").textContent(), "古い値段の在庫を確かめてください");
  const item = box.locator("tbody tr");
  assert.equal(await item.count(), 1);
  assert.equal((await item.locator("td").first().textContent()).trim(), sku);
  assert.match(await item.textContent(), new RegExp("→ " + changedYen));
  assert.match(await item.textContent(), /\d{4}\/\d{2}\/\d{2} \d{2}:\d{2} に取った在庫の数です/);
  assert.match(await box.getByLabel(sku + " FBA在庫（古い値段）").inputValue(), /^\d+$/);
  // A negative count and a text that is no number (which the field reads as empty) are refused.
  for (const wrong of ["-3", "1e"]) {
    await box.getByLabel(sku + " FBA在庫（古い値段）").fill("");
    await box.getByLabel(sku + " FBA在庫（古い値段）").pressSequentially(wrong);
    await page.getByRole("button", { name: "この数で保存" }).click();
    await page.locator("#fifo-error", { hasText: "古い値段の在庫の数は0以上で入れてください" }).waitFor();
    await page.locator("#fifo-error").evaluate((e) => { e.hidden = true; });  // the next one shows it anew
  }
  await box.getByLabel(sku + " FBA在庫（古い値段）").fill("5000");
  await box.getByLabel(sku + " 自社在庫（古い値段）").fill("20");
  await picture(page, "fifo-confirm");
  await page.getByRole("button", { name: "この数で保存" }).click();
  await page.locator("#costs-message", { hasText: "1件は、古い値段の在庫が売り切れた日に新しい原価へ切り替えます" }).waitFor();
  assert.equal(await box.isHidden(), true);

  // The grid keeps the old cost and shows the waiting switch; units sold since the snapshot
  // count already.
  assert.equal(await row.locator('input[data-col="cogs_incl_tax"]').inputValue(), before);
  const wait = row.locator(".fifo-wait", { hasText: "切り替え待ち：" + changedYen + "へ（古い値段の在庫 残り " });
  await wait.waitFor();
  // Counts are written as the page writes figures (5,020).
  const left = Number(/残り (\d{1,3}(?:,\d{3})+)個/.exec(await wait.textContent())[1].replace(/,/g, ""));
  assert.ok(left <= 5020 && left > 4900, String(left));
  await picture(page, "fifo-waiting");

  // The counts corrected through the same window, which lies above the grid's sticky heading:
  // a press where the heading is meets the window's backdrop, not the heading.
  await row.getByRole("button", { name: "数を直す" }).click();
  await page.locator("#fifo-title", { hasText: "古い値段の在庫の数を直す" }).waitFor();
  assert.equal(await page.locator("#costs-grid thead th").first().evaluate((th) => {
    th.scrollIntoView({ block: "center" });
    const r = th.getBoundingClientRect();
    return document.getElementById("fifo-dialog").contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
  }), true);
  assert.equal(await box.getByLabel(sku + " FBA在庫（古い値段）").inputValue(), "5000");
  await box.getByLabel(sku + " FBA在庫（古い値段）").fill("4000");
  await page.getByRole("button", { name: "この数にする" }).click();
  await page.locator("#costs-message", { hasText: "古い値段の在庫の数を直しました" }).waitFor();
  await row.locator(".fifo-wait", { hasText: "残り " + (left - 1000).toLocaleString("ja-JP") + "個" }).waitFor();

  // Stopped: the cost stays as it is and the wait is gone.
  await row.getByRole("button", { name: "やめる" }).click();
  await page.locator("#dialog-text", { hasText: "切り替え待ちをやめます" }).waitFor();
  await page.locator("#dialog-ok").click();
  await page.locator("#costs-message", { hasText: "切り替えをやめました（原価は今のまま）" }).waitFor();
  assert.equal(await row.locator(".fifo-wait").count(), 0);
  assert.equal(await row.locator('input[data-col="cogs_incl_tax"]').inputValue(), before);

  assert.deepEqual(problems, []);
});

// The first-run guide in Chromium on a new profile: the window with its five steps, the spreadsheet
// question answered, keys saved in the settings heard by the guide and the intake screen at once,
// the guide finished after its confirmation, and closed for good after a reload.
// Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { picture, profilePage } from "./support.mjs";

test("a new seller sees the guide, answers it, finishes it, and it stays closed", async (t) => {
  const { page, problems } = await profilePage(t, "guide");
  const guide = page.locator("#guide");
  await guide.waitFor();
  const steps = guide.locator("#guide-steps li");
  assert.deepEqual(await steps.allTextContents(), ["Excel版から移す", "Amazonと連携", "広告レポートの設定", "取り込み", "原価の入力"]);
  assert.equal(await guide.locator('li[data-key="excel"]').getAttribute("data-state"), "now");
  await picture(page, "guide-1-new");

  await guide.getByRole("button", { name: "使っていなかった" }).click();
  await guide.locator('li[data-key="excel"][data-state="done"]').waitFor();
  assert.equal(await guide.locator('li[data-key="link"]').getAttribute("data-state"), "now");
  await guide.getByRole("button", { name: "連携の設定を開く" }).waitFor();
  assert.match(await guide.locator("#guide-body").textContent(), /足りない項目：.*広告APIクライアントID/);

  // Keys saved in the settings below: the guide and the intake screen hear of it without a reload.
  await page.getByLabel("広告APIクライアントID").fill("ads-client");
  await page.getByLabel("広告APIクライアントシークレット").fill("ads-secret");
  await page.getByLabel("広告APIリフレッシュトークン").fill("ads-refresh");
  await page.locator("#cred-ADS_API_ENDPOINT").fill("https://advertising-api-fe.amazon.com");
  await page.getByLabel("広告プロファイルID").fill("1234567890");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator("#cred-result", { hasText: "保存しました（5項目）。" }).waitFor();
  await guide.locator("#guide-body", { hasText: /足りない項目：(?!.*広告API)/ }).waitFor();
  await page.locator("#intake-missing-text", { hasText: "あと5項目" }).waitFor({ state: "attached" });

  // Finishing asks first; saying no keeps the guide.
  await guide.getByRole("button", { name: "案内を終える" }).click();
  await page.locator("#dialog").getByRole("button", { name: "やめる" }).click();
  assert.equal(await guide.isVisible(), true);
  await guide.getByRole("button", { name: "案内を終える" }).click();
  await page.locator("#dialog").getByRole("button", { name: "終える" }).click();
  await guide.waitFor({ state: "hidden" });

  const answered = page.waitForResponse((r) => r.url().endsWith("/api/setup"));
  await page.reload();
  const body = await (await answered).json();
  assert.deepEqual(body, { done: true });
  await page.locator("#settings").waitFor();
  assert.equal(await guide.isVisible(), false);
  await picture(page, "guide-2-finished");
  assert.deepEqual(problems, []);
});

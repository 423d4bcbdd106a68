// 設定＞アプリの設定 in Chromium on a new profile: two settings changed and still there after a
// reload, and refused values (a number out of range, an empty partner, the background switch on a
// system without scheduled tasks) answered with their sentence beside the field while the stored
// value comes back. Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { launchApp, newPage, picture, profilePage, scratch } from "./support.mjs";

test("a seller changes settings, sees them after a reload, and is told why a value is refused", async (t) => {
  const run = scratch(t, "pelkaro-settings-");
  const { launch } = await launchApp(run.tmp, run.children, "settings-e2e");
  const { browser, page } = await newPage(chromium);
  run.browser = browser;
  const problems = [];
  // The browser logs every refused request as an error; the refusals this test asks for are no problem.
  let refusalsAsked = 0;
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (refusalsAsked > 0 && /status of 400 \(Bad Request\)/.test(m.text())) { refusalsAsked--; return; }
    problems.push("console: " + m.text());
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));

  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  const settings = page.locator("#settings");
  await settings.waitFor();
  const range = settings.getByLabel("アプリを開いたときの期間");
  const units = settings.getByLabel("商品の詳細に販売数を出す");
  const quick = settings.getByLabel("売上の自動更新の間隔");
  assert.equal(await range.inputValue(), "yesterday");
  assert.equal(await units.isChecked(), true);
  assert.equal(await quick.inputValue(), "15");

  await range.selectOption({ label: "過去7日" });
  await page.locator("#settings-message", { hasText: "保存しました。" }).waitFor();
  await units.uncheck();
  await quick.selectOption({ label: "しない" });
  await page.locator("#settings-message", { hasText: "保存しました。" }).waitFor();
  await picture(page, "settings-1-changed");

  await page.reload();
  await settings.waitFor();
  await page.waitForFunction(() => document.querySelector('#settings [data-key="sum_range"]').value === "d7");
  assert.equal(await units.isChecked(), false);
  assert.equal(await quick.inputValue(), "0");

  // Out of range: the sentence beside the field, the stored value back in it.
  const alert = settings.getByLabel("色とお知らせで知らせる残り日数");
  assert.equal(await alert.inputValue(), "15");
  refusalsAsked++;
  await alert.fill("91");
  await alert.press("Tab");
  const errorOf = (key) => settings.locator(`.setting:has([data-key="${key}"]) .settings-error`);
  const error = errorOf("inv_alert_days");
  await error.filter({ hasText: "色とお知らせで知らせる残り日数は 1〜90日で指定してください" }).waitFor();
  await page.waitForFunction(() => document.querySelector('#settings [data-key="inv_alert_days"]').value === "15");
  await picture(page, "settings-2-refused");
  // Not a whole number: the field's range in a sentence, not a malformed request.
  for (const typed of ["1.5", "1e1"]) {
    await alert.fill(typed);
    await alert.press("Tab");
    await error.filter({ hasText: "1〜90の整数で入れてください。" }).waitFor();
    await page.waitForFunction(() => document.querySelector('#settings [data-key="inv_alert_days"]').value === "15");
  }

  // An empty partner is refused as well; the stored one stays.
  const partner = settings.getByLabel("freeeの取引先");
  assert.equal(await partner.inputValue(), "Amazon");
  refusalsAsked++;
  await partner.fill("  ");
  await settings.getByRole("button", { name: "取引先を保存" }).click();
  await errorOf("freee_partner").filter({ hasText: "取引先を入れてください（freeeに書く名前です）" }).waitFor();
  await page.waitForFunction(() => document.querySelector('#settings [data-key="freee_partner"]').value === "Amazon");
  // A partner typed and left is saved as every other setting is, and kept.
  await partner.fill("株式会社テスト商店");
  await partner.press("Tab");
  await page.locator("#settings-message", { hasText: "保存しました。" }).waitFor();
  await page.reload();
  await settings.waitFor();
  await page.waitForFunction(() => document.querySelector('#settings [data-key="freee_partner"]').value === "株式会社テスト商店");

  // The background switch follows the system's schedule, which this system does not have.
  const background = settings.getByLabel("アプリを開いていないときも取り込む（Windows）");
  refusalsAsked++;
  // A click, not check(): the refusal may turn the box off again before check() looks at it.
  await background.click();
  await errorOf("auto_bg").filter({ hasText: "Windows以外では設定できません" }).waitFor();
  await page.waitForFunction(() => !document.querySelector('#settings [data-key="auto_bg"]').checked);

  assert.deepEqual(problems, []);
});

// The settings tab is reached and opened from the keyboard as the other tabs are, and the screen
// writes the server's sentences and choices in the seller's words: dates as the page writes them,
// the journal's way named for what it is.
test("the settings tab opens from the keyboard and the screen speaks in the page's words", async (t) => {
  const { page, problems } = await profilePage(t, "settingswords");
  await page.route("**/api/settings", async (route) => {
    if (route.request().method() !== "GET") return route.continue();
    const answer = await route.fetch();
    const body = await answer.json();
    body.auto_reason = "今日（2026-12-18）はすでに取り込み済み";
    return route.fulfill({ response: answer, json: body });
  });
  await page.reload();
  await page.locator("#settings-auto-reason", { hasText: "今日（2026/12/18）はすでに取り込み済み" }).waitFor({ state: "attached" });
  assert.deepEqual(await page.locator('#settings [data-key="acct_journal_mode"] option').allTextContents(),
                   ["月ごとに1つの仕訳", "入金ごとに1つの仕訳"]);

  await page.locator('.tabs .tab[data-view="dash"]').click();
  await page.waitForFunction(() => document.body.getAttribute("data-view") === "dash");
  await page.locator('.tabs .tab[data-view="dash"]').focus();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-view")), "conn");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.body.getAttribute("data-view") === "conn");
  assert.deepEqual(problems, []);
});

// 会計＞状況＞Excel版から取り込む in a real browser: a workbook of the spreadsheet edition (the fake
// seller's sample, a year old) chosen on a new profile, its preview, the import, its month seen in
// the expense breakdown, and the undo after the page's confirmation. Any console error fails it.
//   BUILD_DIR (default build/) holds run_app and fake_seller; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { appEnv, buildDir, chromiumBrowser, launchAddress, monthText, picture, readOr, scratch, start } from "./support.mjs";

const LIMIT_MS = 60_000;

test("a seller moving from the spreadsheet edition imports a workbook and takes it back out", async (t) => {
  const run = scratch(t, "pelkaro-excel-");
  const { tmp, children } = run;

  const books = path.join(tmp, "books");
  const printed = execFileSync(path.join(buildDir, "fake_seller"), ["--excel-book", books], { encoding: "utf8" });
  const book = printed.trim();
  assert.ok(fs.existsSync(book), printed);
  // The sample's last month: twelve months before this one.
  const now = new Date();
  const last = new Date(Date.UTC(now.getUTCFullYear(), now.getUTCMonth() - 12, 1));
  const lastYm = last.toISOString().slice(0, 7);

  const env = appEnv(tmp);
  const appOut = path.join(tmp, "app.out");
  children.push(start(path.join(buildDir, "run_app"), ["--profile", "excel-e2e"], env, appOut));
  const launch = await launchAddress(tmp, LIMIT_MS);
  const browser = run.browser = await chromiumBrowser(chromium);
  const page = await (await browser.newContext({ locale: "ja-JP", viewport: { width: 1400, height: 900 } })).newPage();
  const problems = [];
  page.on("console", (m) => {
    // The stock valuation of the year view may not be there; its absence is no fault of the page.
    if (m.type() === "error" && !/ledger_stock|404/.test(m.text() + m.location().url)) problems.push("console: " + m.text());
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);

  await page.getByRole("button", { name: "会計", exact: true }).click();
  await page.locator("#excel-state", { hasText: "Excel版の値はありません" }).waitFor();
  await page.locator("#excel-files").setInputFiles(book);
  await page.locator("#excel-preview td", { hasText: monthText(lastYm) }).first().waitFor();
  assert.match(await page.locator("#excel-preview").textContent(), /グループに入るまで控えておく：3件/);
  // The workbook's row says what it holds in words.
  assert.equal(await page.locator("#excel-preview table").first().locator("tr").nth(1).locator("td").nth(1).textContent(),
                   "経費内訳・原価マスタ");
  await picture(page, "excel-1-preview");
  // A choice of seven is refused, and the preview of the one before goes with it.
  await page.locator("#excel-files").setInputFiles(Array(7).fill(book));
  await page.locator("#excel-message", { hasText: "一度に選べるのは 6本までです" }).waitFor();
  assert.equal(await page.locator("#excel-preview").isHidden(), true);
  assert.equal(await page.getByRole("button", { name: "この内容で取り込む" }).isHidden(), true);
  await page.locator("#excel-files").setInputFiles(book);
  await page.locator("#excel-preview td", { hasText: monthText(lastYm) }).first().waitFor();

  await page.getByRole("button", { name: "この内容で取り込む" }).click();
  await page.locator("#excel-message", { hasText: "取り込みました：経費内訳 3か月・行18 3か月・原価の控え 3件" }).waitFor();
  await page.locator("#excel-state", { hasText: "Excel版の値のある月" }).waitFor();
  // The preview shows what is stored now: the months and row 18 already there.
  await page.locator("#excel-preview td", { hasText: "同じ値が入っています" }).first().waitFor();
  assert.equal(await page.locator("#excel-preview td", { hasText: /^入れる$/ }).count(), 0);
  assert.match(await page.locator("#excel-state").textContent(),
               new RegExp("^Excel版の値のある月 \\d{4}年\\d{1,2}月〜" + monthText(lastYm) + "（3か月"));

  // The month in the expense breakdown of its business year, with the workbook's sales.
  const fy = String(last.getUTCFullYear());
  await page.locator(`#acct-year option[value="${fy}"]`).waitFor({ state: "attached" });
  await page.locator("#acct-year").selectOption(fy);
  await page.getByRole("button", { name: "経費内訳" }).click();
  const head = page.locator("#acct-ledger-table tr").first();
  await head.locator("th", { hasText: monthText(lastYm) }).waitFor();
  const headers = await head.locator("th").allTextContents();
  const col = headers.findIndex((h) => h.startsWith(monthText(lastYm)));
  const sales = page.locator('#acct-ledger-table tr[data-id="r02"] td').nth(col);
  assert.equal((await sales.textContent()).trim(), "¥100,000");
  await picture(page, "excel-2-ledger");

  // Taken back out after the page's confirmation.
  await page.getByRole("button", { name: "状況" }).click();
  await page.getByRole("button", { name: "Excel版の値を外す" }).click();
  await page.locator("#dialog-ok").click();
  await page.locator("#excel-message", { hasText: "Excel版の値を外しました（経費内訳 3か月・行18 3か月・原価の控え 3件。" }).waitFor();
  await page.locator("#excel-state", { hasText: "Excel版の値はありません" }).waitFor();

  assert.deepEqual(problems, [], readOr(appOut, ""));
});

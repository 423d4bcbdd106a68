// 会計＞棚卸 in a real browser: a profile linked with the fake seller and filled by a full run
// (the stock ledger of every take day within reach fetched), then the latest month end's stock
// with own stock entered in a cell and a wrong FBA count adjusted, the totals following both and
// staying after a reload. Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and fake_seller; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { appEnv, buildDir, chromiumBrowser, eventually as eventuallyWithin, fakeSeller, launchAddress, linkAccount, picture, readOr, scratch,
         shopPage, start, onlyOwnRuns } from "./support.mjs";

const LIMIT_MS = 90_000;
const eventually = (what, probe) => eventuallyWithin(what, probe, LIMIT_MS);
const PROFILE = "browser-stock";

// The total count of the day's stock as the screen shows it.
async function totalQty(page) {
  const text = await page.locator("#stock-totals").textContent();
  const m = /数 ([\d,]+)個/.exec(text);
  assert.ok(m, text);
  return Number(m[1].replace(/,/g, ""));
}

test("a seller enters own stock and adjusts an FBA count on the stock take", async (t) => {
  const run = scratch(t, "pelkaro-stock-");
  const { tmp, children } = run;

  const fakeEnv = await fakeSeller(tmp, children, LIMIT_MS);
  const env = appEnv(tmp, fakeEnv);
  const appOut = path.join(tmp, "app.out");
  children.push(start(path.join(buildDir, "run_app"), ["--profile", PROFILE], env, appOut));
  const launch = await launchAddress(tmp, LIMIT_MS);
  const browser = run.browser = await chromiumBrowser(chromium);
  const context = await browser.newContext({ locale: "ja-JP", viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("dialog", (d) => { problems.push("browser dialog: " + d.message()); d.dismiss(); });

  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  await page.locator("#link").waitFor();
  // No full run of the launch switch: the one this test waits for is the one its button starts.
  onlyOwnRuns(tmp, PROFILE);
  await linkAccount(page, context);

  await page.getByRole("button", { name: "取り込み", exact: true }).click();
  await page.getByRole("button", { name: "全てを最新に更新" }).click();
  // The stock take opened while the run goes shows what the run fetched once it has ended.
  await page.getByRole("button", { name: "会計", exact: true }).click();
  await page.locator("#acct-views").getByRole("button", { name: "棚卸" }).click();
  await page.locator("#stock-days tr[data-day]").first().waitFor();
  // The latest ended month end is shown, its FBA stock fetched by the run.
  const shown = page.locator("#stock-days tr.on");
  await shown.filter({ hasText: "月次取得済み" }).waitFor({ timeout: LIMIT_MS });
  await eventually("the run's end", () => page.evaluate(() =>
    document.getElementById("intake-fill").classList.contains("done")));
  const first = page.locator("#stock-table tr[data-sku]").first();
  await first.waitFor();
  const sku = await first.getAttribute("data-sku");
  const before = await totalQty(page);
  // The fake seller's SKUs are in no group yet: the caution says where they get a cost.
  await page.locator("#stock-sheet p.warn", { hasText: "設定＞グループ設定 でグループに入れると" }).waitFor();
  await picture(page, "stock-1");

  // Own stock typed into the cell and saved as the seller leaves it. The save writes the cells
  // that changed: every row stays the element it was, the others untouched.
  await page.evaluate(() => document.querySelectorAll("#stock-table tr[data-sku]").forEach((tr) => {
    tr.dataset.seen = "1";
    tr.cells[0].firstChild.seen = true;
  }));
  await first.locator("input.own").fill("7");
  await first.locator("input.own").press("Tab");
  await eventually("the total with own stock", async () => (await totalQty(page)) === before + 7);
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll("#stock-table tr[data-sku]"))
    .filter((tr) => tr.dataset.seen !== "1" || !tr.cells[0].firstChild.seen).length), 0);
  // Focus moved on to the row's next field and stays there.
  assert.equal(await page.evaluate(() => document.activeElement.closest("tr") && document.activeElement.closest("tr").dataset.seen), "1");
  // A wrong entry is refused and the cell shows the stored count again: a text that is no number
  // (which the field reads as empty) clears nothing. A slow answer to a save (a busy machine) must
  // not leave the wrong count in the cell while the refusal is on screen.
  await page.route("**/api/acct/stock/own", async (route) => {
    await new Promise((done) => setTimeout(done, 1500));
    await route.continue();
  });
  for (const wrong of ["1e", "-1", "2.5"]) {
    await first.locator("input.own").fill("");
    await first.locator("input.own").pressSequentially(wrong);
    await first.locator("input.own").press("Tab");
    await page.locator("#acct-message.bad", { hasText: "自社在庫の数は0以上の整数で入れてください" }).waitFor();
    assert.equal(await first.locator("input.own").inputValue(), "7");
    assert.equal(await totalQty(page), before + 7);
  }
  await page.unroute("**/api/acct/stock/own");

  // The ledger count adjusted by 3 more than the ledger says.
  const row = page.locator(`#stock-table tr[data-sku="${sku}"]`);
  await row.getByRole("button", { name: "FBA数を直す" }).click();
  const ledger = Number(await page.locator("#stock-fix-qty").inputValue());
  // An empty count is not taken as 0, and a refusal shows in the window itself.
  const fixError = page.locator("#stock-fix .message.bad");
  await page.locator("#stock-fix-qty").fill("");
  await page.locator("#stock-fix-reason").fill("倉庫で数え直した");
  await page.getByRole("button", { name: "この数にする" }).click();
  await fixError.filter({ hasText: "実際のFBA在庫の数を入れてください" }).waitFor();
  await page.locator("#stock-fix-qty").fill(String(ledger));
  await page.getByRole("button", { name: "この数にする" }).click();
  await fixError.filter({ hasText: "AmazonのFBA在庫と同じです" }).waitFor();
  assert.equal(await totalQty(page), before + 7);
  await page.locator("#stock-fix-qty").fill(String(ledger + 3));
  await page.locator("#stock-fix-reason").fill("倉庫で数え直した");
  await page.getByRole("button", { name: "この数にする" }).click();
  await eventually("the total with the adjustment", async () => (await totalQty(page)) === before + 10);
  await row.getByRole("button", { name: "直しを消す" }).waitFor();
  await picture(page, "stock-2");

  // Both stay after a reload.
  await page.reload();
  await page.getByRole("button", { name: "会計", exact: true }).click();
  await page.locator("#acct-views").getByRole("button", { name: "棚卸" }).click();
  await page.locator(`#stock-table tr[data-sku="${sku}"] input.own`).waitFor();
  assert.equal(await totalQty(page), before + 10);
  assert.equal(await page.locator(`#stock-table tr[data-sku="${sku}"] input.own`).inputValue(), "7");
  // Removing the adjustment asks first; declined, it stays.
  await page.locator(`#stock-table tr[data-sku="${sku}"]`).getByRole("button", { name: "直しを消す" }).click();
  await page.locator("#dialog-text", { hasText: sku + " のFBA在庫の直し（" + (ledger + 3) + "個・倉庫で数え直した）を消します" }).waitFor();
  await page.locator("#dialog-cancel").click();
  assert.equal(await totalQty(page), before + 10);

  // A spot day: the button without a day says what is missing; the first of this month is added
  // and removed again.
  await page.getByRole("button", { name: "臨時の棚卸日を足す" }).click();
  await page.locator("#acct-message.bad", { hasText: "臨時の棚卸日にする日を選んでください" }).waitFor();
  // A day out of reach is refused with the range written as the page writes days.
  await page.locator("#stock-spot-day").fill("2099-01-01");
  await page.getByRole("button", { name: "臨時の棚卸日を足す" }).click();
  await page.locator("#acct-message.bad", { hasText: /^棚卸できるのは 18か月前（\d{4}\/\d{2}\/\d{2}）から 1年先（\d{4}\/\d{2}\/\d{2}）までです$/ }).waitFor();
  const firstOfMonth = (await page.evaluate(() => window.pelkaro.today())).slice(0, 8) + "01";
  await page.locator("#stock-spot-day").fill(firstOfMonth);
  await page.getByRole("button", { name: "臨時の棚卸日を足す" }).click();
  const spot = page.locator(`#stock-days tr[data-day="${firstOfMonth}"]`);
  await spot.filter({ hasText: "臨時" }).waitFor();
  // Its sheet says how its FBA stock comes, not that there is none.
  assert.match(await page.locator("#stock-table").textContent(), /［取り直す］で取ります|棚卸日の2日後から取れます/);
  await spot.getByRole("button", { name: "臨時の棚卸日を消す" }).click();
  await page.locator("#dialog-ok").click();
  await eventually("the spot day gone", async () => (await spot.count()) === 0);

  // 取り直す fetches the day's ledger at once: the day waits, then shows it fetched again, with
  // the own stock and the adjustment still counted.
  await page.locator("#stock-days tr.on").getByRole("button", { name: "取り直す" }).click();
  await page.locator("#acct-message", { hasText: "のFBA在庫の取り直しが終わりました" }).waitFor({ timeout: LIMIT_MS });
  assert.match(await page.locator("#stock-days tr.on").textContent(), /月次取得済み/);
  assert.equal(await totalQty(page), before + 10);

  // At 1024 wide the sheet scrolls sideways in its own box: the page keeps its width and the
  // buttons keep their words on one line.
  await page.setViewportSize({ width: 1024, height: 800 });
  const button = await page.locator("#stock-table tr[data-sku]").first().getByRole("button", { name: "FBA数を直す" }).boundingBox();
  assert.ok(button.height < 40, JSON.stringify(button));
  assert.deepEqual(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth), true);
  await picture(page, "stock-1024");

  // The refused wrong entries are the 400 answers the page meets.
  assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), [], readOr(appOut, ""));
});

test("a seller counts own stock of a SKU that has none at Amazon on the take day", async (t) => {
  let left = "";
  const { page, problems } = await shopPage(t, "stockown", [
    "--days", "40", "--groups", "2", "--skus", "40", "--lines-per-day", "4", "--seed", "11"], { prepare: (tmp) => {
    // The latest month end's ledger, fetched, with every SKU but the last.
    left = execFileSync("python3", ["-c", `
import sqlite3, sys, datetime
con = sqlite3.connect(sys.argv[1])
today = (datetime.datetime.utcnow() + datetime.timedelta(hours=9)).date()
day = (today.replace(day=1) - datetime.timedelta(days=1)).isoformat()
skus = [r[0] for r in con.execute("SELECT seller_sku FROM sku ORDER BY seller_sku")]
con.execute("INSERT INTO stock_take (take_day, ledger_status, ledger_at, updated_at) VALUES (?, 'ok', ?, ?)",
            (day, day + "T03:00:00Z", day + "T03:00:00Z"))
for i, s in enumerate(skus[:-1]):
    con.execute("INSERT INTO stock_ledger (take_day, seller_sku, sellable) VALUES (?, ?, ?)", (day, s, 10 + i))
con.commit()
print(skus[-1])`, path.join(tmp, "data", "profiles", "stockown-e2e", "app.sqlite")], { encoding: "utf8" }).trim();
  } });
  await page.locator("#tab-acct").click();
  await page.locator("#acct-views").getByRole("button", { name: "棚卸" }).click();
  await page.locator("#stock-table tr[data-sku]").first().waitFor();
  assert.equal(await page.locator(`#stock-table tr[data-sku="${left}"]`).count(), 0);
  const before = await totalQty(page);

  const add = page.locator("#stock-own-add");
  await add.getByLabel("自社在庫を足すSKU").fill("NO-SUCH-SKU");
  await add.getByLabel("足す自社在庫の数").fill("2");
  await add.getByRole("button", { name: "自社在庫を足す" }).click();
  await page.locator("#acct-message.bad", { hasText: "NO-SUCH-SKU は商品マスタにありません（SKUを確かめてください）" }).waitFor();

  await add.getByLabel("自社在庫を足すSKU").fill(left);
  await add.getByLabel("足す自社在庫の数").fill("4");
  await add.getByRole("button", { name: "自社在庫を足す" }).click();
  await page.locator(`#stock-table tr[data-sku="${left}"] input.own`).waitFor();
  assert.equal(await page.locator(`#stock-table tr[data-sku="${left}"] input.own`).inputValue(), "4");
  assert.equal(await totalQty(page), before + 4);
  await picture(page, "stock-own-add");

  // Saving a cell at the foot of the long table keeps the seller's place and the focus the Tab
  // moved on to, so that the next cell can be typed at once.
  const own = page.locator(`#stock-table tr[data-sku="${left}"] input.own`);
  await own.scrollIntoViewIfNeeded();
  const scrolled = await page.evaluate(() => window.scrollY);
  assert.ok(scrolled > 0, String(scrolled));
  await own.fill("6");
  await own.press("Tab");
  await eventually("the total with the change", async () => (await totalQty(page)) === before + 6);
  assert.ok(Math.abs((await page.evaluate(() => window.scrollY)) - scrolled) < 100);
  assert.equal(await page.evaluate(() => document.activeElement.closest("tr") && document.activeElement.closest("tr").dataset.sku), left);

  // A drawing that lands while the seller types in the next cell leaves that entry alone: the
  // sheet's answer is held back for a second, the next cell typed meanwhile and then left.
  await page.route(/\/api\/acct\/stock\?day=/, async (route) => {
    await new Promise((r) => setTimeout(r, 1000));
    await route.continue();
  });
  const [a, b] = [0, 1].map((i) => page.locator("#stock-table tr[data-sku]").nth(i).locator("input.own"));
  await a.fill("1");
  await b.click();
  await b.pressSequentially("2");
  await page.waitForTimeout(1500);
  assert.equal(await b.inputValue(), "2");
  await b.press("Tab");
  await eventually("both cells counted", async () => (await totalQty(page)) === before + 9);
  // Another day chosen while the window of a wrong count is open is shown all the same.
  await page.unrouteAll();
  await page.locator("#stock-table tr[data-sku]").first().getByRole("button", { name: "FBA数を直す" }).click();
  const other = page.locator("#stock-days tr[data-day]").first();
  const otherDay = await other.getAttribute("data-day");
  await other.click();
  await page.locator("#stock-sheet h3", { hasText: otherDay.replace(/-/g, "/") + " の在庫" }).waitFor();
  // The refused SKU is the one 400 the page meets.
  assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
});

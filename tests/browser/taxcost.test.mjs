// The cost re-entry after a tax-rate change (設定＞商品マスタ＞原価の入れ直し) in Chromium against a
// generated shop with two open changes from 8 % to 1 %: the grid's count opens the screen, one
// SKU's converted cost is edited and re-entered from the shown day, the other is set aside with
// 入れ直さない, and the profile database holds the new cost and both decisions. Any console error
// of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and make_shop; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { browserPath, buildDir, eventually, picture, readOr, shopPage } from "./support.mjs";

// Runs a short Python program against the profile database (an independent reader and writer).
function sql(db, program) {
  return execFileSync("python3", ["-c", "import sqlite3, sys\ncon = sqlite3.connect(sys.argv[1])\n" + program, db],
                      { encoding: "utf8" }).trim();
}

function findDb(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) { const f = findDb(p); if (f) return f; }
    else if (e.name === "app.sqlite") return p;
  }
  return null;
}

test("a seller re-enters one cost for a new tax rate and sets another aside", async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelkaro-taxcost-"));
  let app = null;
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (app && app.exitCode === null) app.kill("SIGKILL");
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  const opened = path.join(tmp, "opened.txt");
  const opener = path.join(tmp, "browser.sh");
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o700 });
  fs.mkdirSync(path.join(tmp, "home"));
  const env = { ...process.env, SORIMO_DATA_ROOT: path.join(tmp, "data"), HOME: path.join(tmp, "home"), BROWSER: opener, DISPLAY: "" };
  delete env.SORIMO_PROFILE;
  execFileSync(path.join(buildDir, "make_shop"), ["--profile", "taxcost-e2e", "--days", "20", "--groups", "2", "--skus", "4",
                                                  "--lines-per-day", "4", "--seed", "11"], { env, stdio: "ignore" });
  const db = findDb(path.join(tmp, "data"));
  assert.ok(db, "the generated profile has a database");
  // Two SKUs of real groups, each with a cost in force from the past, get an open change.
  const picked = sql(db, `
skus = [r[0] for r in con.execute("SELECT s.sku_id FROM sku s JOIN product p ON p.product_id = s.product_id "
                                  "WHERE p.status <> 'system' ORDER BY s.seller_sku LIMIT 2")]
for sid in skus:
    con.execute("DELETE FROM cost_profile WHERE sku_id = ?", (sid,))
    con.execute("INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, shipping, source, created_at) "
                "VALUES (?, '2020-01-01', 1080, 40, 'manual', '2020-01-01T00:00:00+00:00')", (sid,))
    con.execute("INSERT INTO tax_change (sku_id, old_rate, new_rate, since, lines, days, detected_at) "
                "VALUES (?, 0.08, 0.01, '2020-02-03', 3, 2, '2020-02-10T00:00:00+00:00')", (sid,))
con.commit()
print(",".join(str(s) for s in skus))`).split(",").map(Number);
  assert.equal(picked.length, 2);

  const out = fs.openSync(path.join(tmp, "app.out"), "w");
  app = spawn(path.join(buildDir, "run_app"), ["--profile", "taxcost-e2e"], { env, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  const launch = (await eventually("the launch page", () => readOr(opened, "").split("\n")[0])).trim();

  browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-dev-shm-usage"],
  });
  const page = await (await browser.newContext({ locale: "ja-JP", viewport: { width: 1400, height: 900 } })).newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));

  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const openButton = page.getByRole("button", { name: "税率の変わった原価を入れ直す（2件）" });
  await openButton.click();
  const rows = page.locator("#taxcost-grid tbody tr");
  await rows.nth(1).waitFor();
  assert.equal(await rows.count(), 2);
  assert.match(await page.locator("#taxcost-pair option").first().textContent(), /^8%→1%（2件・2020\/02\/03 から）$/);
  // 1,080 yen at 8 % is 1,010 yen at 1 %; the switch-over waits for the old stock unless told.
  assert.equal(await rows.first().locator(".taxcost-cost").inputValue(), "1010");
  assert.equal(await page.locator('input[name="taxcost-switch"][value="fifo"]').isChecked(), true);
  await picture(page, "taxcost-open");
  // A SKU stays on one line beside its name.
  assert.equal(await rows.first().locator("td").nth(1).evaluate((td) => {
    const range = document.createRange();
    range.selectNodeContents(td);
    return range.getClientRects().length;
  }), 1);
  const from = await page.locator("#taxcost-from").inputValue();
  assert.match(from, /^\d{4}-\d{2}-\d{2}$/);

  // Neither an emptied cost nor an emptied day is sent: an empty cost would be saved as 0.
  await rows.first().locator(".taxcost-cost").fill("");
  await rows.first().locator(".taxcost-pick").check();
  await rows.nth(1).locator(".taxcost-pick").uncheck();
  await page.locator('input[name="taxcost-switch"][value="date"]').check();
  await page.getByRole("button", { name: "チェックした原価を入れ直す" }).click();
  await page.locator("#taxcost-message.bad", { hasText: "の入れ直す原価を入れてください" }).waitFor();
  await page.locator("#taxcost-from").fill("");
  await page.locator("#taxcost-message.bad", { hasText: "新しい原価を使う日を選んでください" }).waitFor();
  // A day before the current costs leaves the rows disabled, the reason's days written as the
  // page writes them.
  await page.locator("#taxcost-from").fill("2019-12-01");
  await eventually("the disabled rows", async () => (await rows.first().getAttribute("title")) ===
    "2020/01/01 からの原価が入っているので、2019/12/01 からは入れ直せません");
  await page.locator("#taxcost-from").fill(from);

  // The first SKU re-entered at an edited cost from the shown day (the rows were read anew).
  await rows.first().locator(".taxcost-cost").fill("1012");
  await rows.first().locator(".taxcost-pick").check();
  await rows.nth(1).locator(".taxcost-pick").uncheck();
  await page.getByRole("button", { name: "チェックした原価を入れ直す" }).click();
  await page.locator("#taxcost-message:not(.bad)").filter({ hasText: /./ }).waitFor();
  await eventually("one row left", async () => (await rows.count()) === 1);
  await page.getByRole("button", { name: "税率の変わった原価を入れ直す（1件）" }).waitFor();

  // The other one set aside: it stays on the list, unticked, with its reason.
  await rows.first().locator(".taxcost-pick").check();
  await page.getByRole("button", { name: "入れ直さない" }).click();
  await page.locator("#taxcost-message", { hasText: "1件を入れ直さないことにしました" }).waitFor();
  await eventually("the skip shown", async () => (await rows.first().getAttribute("title")) === "入れ直さないと決めた SKU です");
  assert.equal(await rows.first().locator(".taxcost-pick").isChecked(), false);
  await picture(page, "taxcost-skipped");

  assert.equal(sql(db, `print(";".join("%d|%s|%s" % r for r in con.execute(
      "SELECT sku_id, status, COALESCE(how, '') FROM tax_change ORDER BY sku_id")))`),
               `${picked[0]}|done|date;${picked[1]}|skip|`);
  assert.equal(sql(db, `print(";".join("%s|%s" % (r[0], r[1]) for r in con.execute(
      "SELECT valid_from, cogs_incl_tax FROM cost_profile WHERE sku_id = ? AND valid_to IS NULL", (${picked[0]},))))`),
               `${from}|1012.0`);
  assert.deepEqual(problems, []);
});

test("with a stale stock count the seller enters it and the re-entry waits for the old stock", async (t) => {
  let db = "";
  const { page, problems } = await shopPage(t, "taxstock", [
    "--days", "20", "--groups", "2", "--skus", "4", "--lines-per-day", "4", "--seed", "11"], { prepare: (tmp) => {
    db = findDb(path.join(tmp, "data"));
    // One SKU with an open change whose last switch came after every stock count taken.
    sql(db, `
sid = con.execute("SELECT s.sku_id FROM sku s JOIN product p ON p.product_id = s.product_id "
                  "WHERE p.status <> 'system' ORDER BY s.seller_sku LIMIT 1").fetchone()[0]
con.execute("DELETE FROM cost_profile WHERE sku_id = ?", (sid,))
con.execute("INSERT INTO cost_profile (sku_id, valid_from, cogs_incl_tax, shipping, source, created_at) "
            "VALUES (?, '2020-01-01', 1080, 40, 'manual', '2020-01-01T00:00:00+00:00')", (sid,))
con.execute("INSERT INTO tax_change (sku_id, old_rate, new_rate, since, lines, days, detected_at) "
            "VALUES (?, 0.08, 0.01, '2020-02-03', 3, 2, '2020-02-10T00:00:00+00:00')", (sid,))
con.execute("INSERT INTO cost_switch (sku_id, cogs_incl_tax, old_cogs, base_at, base_day, status, switch_day, created_at) "
            "VALUES (?, 1080, 1000, '2019-12-01T00:00:00Z', '2019-12-01', 'done', '2020-06-01', '2019-12-01T00:00:00Z')", (sid,))
con.execute("UPDATE inventory_snapshot SET taken_at_utc = '2020-05-01T00:00:00+00:00'")
con.commit()`);
  } });
  await page.locator('.tabs .tab[data-view="conn"]').click();
  await page.getByRole("button", { name: "税率の変わった原価を入れ直す（1件）" }).click();
  const count = page.locator("#taxcost-grid tbody tr .taxcost-fba");
  await count.waitFor();
  assert.equal(await page.locator('input[name="taxcost-switch"][value="fifo"]').isChecked(), true);
  await page.locator("#taxcost-grid tbody tr .taxcost-pick").first().check();
  // Without the count the default choice cannot be saved; with it, it waits for the old stock.
  await page.getByRole("button", { name: "チェックした原価を入れ直す" }).click();
  await page.locator("#taxcost-message.bad", { hasText: "在庫の数が分かりません" }).waitFor();
  await count.fill("3");
  await page.getByRole("button", { name: "チェックした原価を入れ直す" }).click();
  await page.locator("#taxcost-message:not(.bad)", { hasText: "古い値段の在庫が売り切れた日に" }).waitFor();
  assert.equal(sql(db, `print(";".join("%s|%s" % r for r in con.execute(
      "SELECT fba_qty, cogs_incl_tax FROM cost_switch WHERE status = 'waiting'")))`), "3|1010.0");
  // The refusal above is the one 400 the page meets.
  assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
});

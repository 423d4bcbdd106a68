// The 会計 tab in a real browser: the launcher in browser mode on a new profile, the fake seller's
// sample transaction CSV uploaded through the tab (preview, then apply), the month's source set by
// hand, card advertising entered and seen in rows 18 and 19 (the journal sum, which books only
// what Amazon paid out, stays), and a settlement's card.
// Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and fake_seller; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { appEnv, buildDir, chromiumBrowser, eventually, launchAddress, monthText, readOr } from "./support.mjs";

const LIMIT_MS = 60_000;

test("a seller uploads a month's CSV, sets its source and card advertising, and opens a settlement", async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelkaro-acct-"));
  const children = [];
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  const samples = path.join(tmp, "samples");
  execFileSync(path.join(buildDir, "fake_seller"), ["--sample-files", samples]);
  const csv = fs.readdirSync(samples).find((f) => f.endsWith("CustomTransaction.csv"));
  assert.ok(csv, "the sample transaction CSV");

  const env = appEnv(tmp);
  const out = fs.openSync(path.join(tmp, "app.out"), "w");
  children.push(spawn(path.join(buildDir, "run_app"), ["--profile", "acct-e2e"], { env, stdio: ["ignore", out, out] }));
  fs.closeSync(out);
  const launch = await launchAddress(tmp, LIMIT_MS);

  browser = await chromiumBrowser(chromium);
  const page = await (await browser.newContext({ locale: "ja-JP", viewport: { width: 1400, height: 900 } })).newPage();
  const problems = [];
  page.on("console", (m) => {
    // The stock valuation of the year view may not be there; its absence is no fault of the page.
    if (m.type() === "error" && !/ledger_stock|404/.test(m.text() + m.location().url)) problems.push("console: " + m.text());
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);

  // 状況 pressed before the tab's first answer has come waits for it.
  let slow = true;
  await page.route("**/api/acct/status", async (route) => {
    if (slow) { slow = false; await new Promise((r) => setTimeout(r, 1500)); }
    await route.continue();
  });
  await page.getByRole("button", { name: "会計", exact: true }).click();
  await page.locator("#acct").waitFor();
  await page.getByRole("button", { name: "状況" }).click();
  // A new profile's month list says how months come to it.
  await page.locator("#acct-months td", { hasText: "この年の月はまだありません。" }).waitFor();
  for (const [view, box] of [["商品月間売上", "#acct-sku"], ["締め期間", "#acct-settle-list"]]) {
    await page.getByRole("button", { name: view }).click();
    await page.locator(box, { hasText: /まだありません。取り込み の画面で/ }).waitFor();
  }
  // The views without the file field send the seller to 状況, where it is; the breakdown shows no
  // empty table.
  for (const [view, box] of [["商品月間売上", "#acct-sku"], ["会計ソフト入力", "#acct-journal"], ["経費内訳", "#acct-note"]]) {
    await page.getByRole("button", { name: view }).click();
    await page.locator(box, { hasText: "取り込み の画面で注文と精算を取り込むか、状況 の「月次トランザクションCSV」で" }).waitFor();
  }
  assert.equal(await page.locator("#acct-ledger-table tr").count(), 0);
  // The journal files' list of settlements says why it is empty.
  await page.getByRole("button", { name: "会計ソフト入力" }).click();
  await page.locator("#export-settle td", { hasText: "この年の締めはまだありません。" }).waitFor();
  await page.getByRole("button", { name: "状況" }).click();
  await page.locator("#acct-csv").setInputFiles(path.join(samples, csv));
  await page.locator("#acct-csv-apply").waitFor();
  // The file's preview is a table a seller reads: its month, its rows per type and its payouts.
  const preview = page.locator("#acct-csv-preview");
  await preview.locator("table.acct-csv-types tr", { hasText: "注文" }).waitFor();
  assert.match(await preview.locator("p").first().textContent(), /^\d{4}年\d{1,2}月：[\d,]+行・合計 -?¥[\d,]+/);
  assert.ok((await preview.locator("table.acct-csv-payouts tr").count()) >= 2);
  assert.doesNotMatch(await preview.textContent(), /[{}"]|by_type/);
  // A month taken from Amazon's transaction data says so without the interface's name.
  await page.route("**/api/acct/status", async (route) => {
    const answer = await route.fetch();
    const body = await answer.json();
    for (const m of body.months || []) if (m.why === "CSVあり") m.why = "Finances APIで月が確定している";
    return route.fulfill({ response: answer, json: body });
  });
  await page.locator("#acct-csv-apply").click();
  const monthRow = page.locator("#acct-months tr[data-ym]").first();
  await monthRow.waitFor();
  const ym = await monthRow.getAttribute("data-ym");
  await monthRow.locator("td", { hasText: "Amazonの取引データ（自動取得）で月が確定している" }).waitFor();
  assert.doesNotMatch(await page.locator("#acct-months").textContent(), /Finances/);
  await page.unroute("**/api/acct/status");
  // A month without advertising invoices shows no reference figures at all.
  assert.equal((await monthRow.locator("td").nth(5).textContent()).trim(), "");

  // The source set by hand, offered by its name.
  const offered = await monthRow.locator("select option").allTextContents();
  assert.ok(offered.includes("月次トランザクションCSV"), offered.join(","));
  assert.deepEqual(offered.filter((o) => /^(fin|csv|api|excel)$/.test(o)), []);
  await monthRow.locator("select").selectOption("csv");
  await page.locator(`#acct-months tr[data-ym="${ym}"] td`, { hasText: "指定" }).waitFor();

  const ledgerCell = async (id) => {
    await page.getByRole("button", { name: "経費内訳" }).click();
    const cell = page.locator(`#acct-ledger-table tr[data-id="${id}"] td`).nth(2);
    await cell.waitFor();
    return (await cell.textContent()).trim();
  };
  const journalSum = async () => {
    await page.getByRole("button", { name: "会計ソフト入力" }).click();
    const sum = page.locator("#acct-journal-month tr", { hasText: "合計" }).locator("td").nth(1);
    await sum.waitFor();
    return (await sum.textContent()).trim();
  };
  // Row 35 is named by its block, row 7 is a percentage, and no figure reads "-0".
  await ledgerCell("r35");
  assert.equal((await page.locator('#acct-ledger-table tr[data-id="r35"] td').nth(1).textContent()).trim(), "営業利益（Amazon内）");
  assert.match(await ledgerCell("r07"), /^-?[\d,]+\.\d%$/);
  // Percentages stand right-aligned like the yen beside them.
  assert.equal(await page.locator('#acct-ledger-table tr[data-id="r07"] td').nth(2).getAttribute("class"), "num");
  assert.equal(await page.locator('#acct-ledger-table tr[data-id="r02"] td').last().getAttribute("class"), "num");
  const cells = await page.locator("#acct-ledger-table td").allTextContents();
  assert.deepEqual(cells.filter((c) => /^-0(\.0+)?%?$/.test(c.trim())), []);
  const before18 = await ledgerCell("r18");
  const before19 = await ledgerCell("r19");
  const beforeSum = await journalSum();
  const missing = page.locator("#acct-journal p", { hasText: "カードで払った広告費が未入力です" });
  assert.equal(await missing.count(), 1);

  await page.getByRole("button", { name: "状況" }).click();
  const input = page.getByLabel(ym + " のカード広告費");
  await input.fill("12,345");
  await page.locator(`#acct-months tr[data-ym="${ym}"]`).getByRole("button", { name: "保存" }).click();
  await page.waitForFunction((m) => {
    const i = document.querySelector(`#acct-months tr[data-ym="${m}"] input`);
    return i && i.value === "12345";
  }, ym);

  const after18 = await ledgerCell("r18");
  assert.notEqual(after18, before18);
  assert.match(after18, /^-?¥12,345$/);
  assert.equal(await page.locator('#acct-ledger-table tr[data-id="r18"] td').first().textContent(), "18");  // a row number, not yen
  assert.match(await page.locator("#acct-ledger-table tr").first().textContent(), new RegExp(monthText(ym) + "（月次トランザクションCSV）"));
  assert.notEqual(await ledgerCell("r19"), before19);  // the promotion subtotal takes it in
  // The journal books what Amazon paid out: a card payment leaves its sum alone and ends the warning.
  assert.equal(await journalSum(), beforeSum);
  assert.equal(await missing.count(), 0);

  // Units are counts, written and aligned as the page writes figures.
  await page.getByRole("button", { name: "商品月間売上" }).click();
  const units = page.locator("#acct-sku tr").nth(1).locator("td").nth(2);
  await units.waitFor();
  assert.equal(await units.getAttribute("class"), "num");
  assert.match(await units.textContent(), /^[\d,]+$/);

  // A row no payout has paid yet waits as held, named by its source; a second payout of the month
  // moves the rounding between the payouts, which the journal tells by the rows' own names.
  execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=30); ym = sys.argv[2]; " +
    "c.executemany(\"INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, description, m_other, m_total, " +
    "settlement_id, pay_sid) VALUES ('csv', ?, ?, ?, ?, ?, ?, ?, ?, ?)\", [" +
    "(ym, ym, ym + '-20', '調整', '調整金', 300, 300, None, None), (ym, ym, ym + '-21', '調整', '調整金', 500, 500, '77', '77'), " +
    "(ym, ym, ym + '-25', '振込み', '口座への振込み', -500, -500, '77', None)]); c.commit()",
    path.join(tmp, "data", "profiles", "acct-e2e", "app.sqlite"), ym]);
  await journalSum();
  const moved = page.locator("#acct-journal p.muted", { hasText: "入金1" });
  await moved.first().waitFor();
  for (const line of await moved.allTextContents()) {
    assert.match(line, /^\S+ 入金\d+ \S+ -?¥[\d,]+$/);
    assert.doesNotMatch(line, /[a-z]/);
  }

  await page.getByRole("button", { name: "締め期間" }).click();
  const first = page.locator("#acct-settle-list tr.pick").first();
  await first.waitFor();
  await page.locator("#acct-settle-list td", { hasText: "留保中（月次トランザクションCSV）" }).waitFor();
  // A settlement known only from the month's rows has no period to show.
  const period = (await first.locator("td").nth(1).textContent()).trim();
  assert.match(period, /^(\d{4}\/\d{2}\/\d{2}〜\d{4}\/\d{2}\/\d{2})?$/);
  const sid = await first.getAttribute("data-sid");
  await first.click();
  await page.locator("#acct-settle-card h3", { hasText: "締め " + sid }).waitFor();
  assert.doesNotMatch(await page.locator("#acct-settle-card h3").textContent(), /[?]|（〜）/);
  await page.locator("#acct-settle-journal").waitFor();

  // A whole year of months scrolls within the panel; the page itself stays as wide as the window.
  execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=30); y = sys.argv[2][:4]; " +
    "c.executemany(\"INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, m_principal, m_total) " +
    "VALUES ('csv', ?, ?, ?, '注文', 'PK-TEA-001', 1, 1234567, 1234567)\", [(y + '-%02d' % m, y + '-%02d' % m, " +
    "y + '-%02d-10' % m) for m in range(1, 13) if y + '-%02d' % m != sys.argv[2]]); c.commit()",
    path.join(tmp, "data", "profiles", "acct-e2e", "app.sqlite"), ym]);
  await page.getByRole("button", { name: "状況" }).click();
  await page.getByRole("button", { name: "経費内訳" }).click();
  await page.locator("#acct-ledger-table tr").first().locator("th").nth(13).waitFor();
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
            "the year's breakdown runs off the window");

  // An item of Amazon's that no row takes is named in the seller's words, Amazon's name beside them.
  execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=30); " +
    "c.execute(\"INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, description, m_other, m_total) " +
    "VALUES ('csv', ?, ?, ?, 'その他', 'MiscAdjustment/GoodwillCredit', 500, 500)\", (sys.argv[2], sys.argv[2], sys.argv[2] + '-12')); c.commit()",
    path.join(tmp, "data", "profiles", "acct-e2e", "app.sqlite"), ym]);
  await page.getByRole("button", { name: "状況" }).click();
  await page.getByRole("button", { name: "経費内訳" }).click();
  await page.locator("#acct-ledger-extra", { hasText: /その他の調整・Amazonからのお詫びの入金（MiscAdjustment\/GoodwillCredit）/i }).waitFor();

  // Opened anew, the tab shows the latest month that has ended.
  const thisMonth = new Date(Date.now() + 9 * 3600_000).toISOString().slice(0, 7);
  const months = await page.locator("#acct-month option").evaluateAll((os) => os.map((o) => o.value));
  const ended = months.filter((m) => m < thisMonth).sort().pop() || months.sort().pop();
  await page.reload();
  await page.getByRole("button", { name: "会計", exact: true }).click();
  await page.waitForFunction((m) => document.getElementById("acct-month").value === m, ended);

  // At 1024 wide the month's advertising invoice still reads as one word beside the card field.
  execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=30); " +
    "c.execute(\"INSERT INTO ads_invoice (invoice_id, status, invoice_date, amount_ex, tax, amount_incl, fetched_at) " +
    "VALUES ('JP-INV-1', 'PAID_IN_FULL', ?, 82500, 8250, 90750, '2026-01-01T00:00:00+00:00')\", (sys.argv[2] + '-08',)); c.commit()",
    path.join(tmp, "data", "profiles", "acct-e2e", "app.sqlite"), ym]);
  await page.setViewportSize({ width: 1024, height: 900 });
  await page.getByRole("button", { name: "会計", exact: true }).click();
  await page.getByRole("button", { name: "状況" }).click();
  const invoice = page.locator(`#acct-months tr[data-ym="${ym}"] span.muted`, { hasText: "請求書 ¥90,750" });
  await invoice.waitFor();
  assert.equal(await invoice.evaluate((e) => e.getClientRects().length), 1);

  // A write made elsewhere while the tab is shown (here the fiscal year's last month) shows at once.
  const fin = async () => page.locator("#acct-fin").textContent();
  const before = await fin();
  await page.evaluate(() => window.pelkaro.api("/api/settings?acct_close_month=3", { method: "POST" }));
  await eventually("the new closing day", async () => (await fin()) !== before);
  assert.match(await fin(), /決算日 .*3月/);

  // Back to the settings: the accounting screen goes away.
  await page.locator(".tabs .tab", { hasText: "設定" }).click();
  await page.locator("#acct").waitFor({ state: "hidden" });
  await page.locator("#conn").waitFor();

  assert.deepEqual(problems, []);
});

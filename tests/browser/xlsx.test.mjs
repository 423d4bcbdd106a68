// The XLSX copies and the bulk cost fill in a real browser: a made-up shop with one month of
// transactions and a take day, the expense breakdown and the stock sheet written from the 会計 tab
// into the export folder, then on the cost master screen the fill's preview (the month used and
// the months passed over) and the fill of every SKU from a day.
// Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and make_shop; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { browserPath, buildDir, eventually, monthText, picture, readOr } from "./support.mjs";

const pad = (n) => String(n).padStart(2, "0");

test("a seller writes the expense breakdown and the stock sheet, then fills costs from the actuals", async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelkaro-xlsx-"));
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
  const data = path.join(tmp, "data");
  const env = { ...process.env, SORIMO_DATA_ROOT: data, HOME: path.join(tmp, "home"), BROWSER: opener, DISPLAY: "" };
  delete env.SORIMO_PROFILE;
  execFileSync(path.join(buildDir, "make_shop"), ["--profile", "xlsx-e2e", "--days", "75", "--groups", "2", "--skus", "4",
                                                  "--lines-per-day", "5", "--seed", "11"], { env, stdio: "ignore" });

  // Last month, settled through the monthly transaction CSV: inbound shipping and storage; its
  // last day a take day with two SKUs of FBA stock.
  const now = new Date();
  const prev = new Date(now.getFullYear(), now.getMonth() - 1, 1);
  const ym = prev.getFullYear() + "-" + pad(prev.getMonth() + 1);
  const last = new Date(prev.getFullYear(), prev.getMonth() + 1, 0);
  const takeDay = ym + "-" + pad(last.getDate());
  const txn = (desc, amount) =>
    `INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, description, m_other, m_total) ` +
    `VALUES ('csv', 'f', '${ym}', '${ym}-20', 'その他', '${desc}', ${amount}, ${amount});`;
  const sql =
    txn("FBAパートナーキャリアの配送料", -3000) + txn("FBA在庫保管手数料", -1500) +
    `INSERT INTO stock_take (take_day, ledger_status, ledger_at, updated_at) VALUES ('${takeDay}', 'ok', '${takeDay}T15:10:00+00:00', 'x');` +
    `INSERT INTO stock_ledger (take_day, seller_sku, sellable) SELECT '${takeDay}', seller_sku, 3 FROM sku LIMIT 2;`;
  execFileSync("sqlite3", [path.join(data, "profiles", "xlsx-e2e", "app.sqlite"), sql]);

  const out = fs.openSync(path.join(tmp, "app.out"), "w");
  app = spawn(path.join(buildDir, "run_app"), ["--profile", "xlsx-e2e"], { env, stdio: ["ignore", out, out] });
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

  const exportDir = path.join(data, "export");
  const written = () => (fs.existsSync(exportDir) ? fs.readdirSync(exportDir) : []);

  // The expense breakdown of the year.
  await page.getByRole("button", { name: "会計", exact: true }).click();
  await page.locator("#acct-months tr[data-ym]").first().waitFor();
  await page.getByRole("button", { name: "経費内訳" }).click();
  await page.locator("#acct-ledger-table tr").first().waitFor();
  await page.locator('#acct-ledger button[data-sheet="aLedger"]').click();
  const message = page.locator("#xlsx-message");
  await message.filter({ hasText: "経費内訳" }).waitFor();
  assert.match(await message.textContent(), /_経費内訳_\d{8}\.xlsx に書き出しました/);
  assert.ok(written().some((f) => /_経費内訳_\d{8}\.xlsx$/.test(f)), written().join(","));
  // Where it is, and a way to open that folder.
  assert.match(await message.locator(".file-where").textContent(), /^保存した場所：\/.*export$/);
  await message.getByRole("button", { name: "フォルダを開く" }).waitFor();

  // The stock rows: row 41 counts units, rows 42 and 43 are values.
  const filled = (id) => page.locator(`#acct-ledger-table tr[data-id="${id}"] td:nth-child(n+3)`).filter({ hasText: /\d/ });
  await filled("r43").first().waitFor();
  const units = await filled("r41").allTextContents();
  assert.ok(units.length >= 1);
  for (const c of units) assert.match(c.trim(), /^-?[\d,]+$/);
  for (const c of await filled("r43").allTextContents()) assert.match(c.trim(), /^-?¥[\d,]+$/);

  // The stock sheet of the take day, offered as a date.
  await page.locator(`#xlsx-stock-day option[value="${takeDay}"]`).waitFor({ state: "attached" });
  assert.equal(await page.locator(`#xlsx-stock-day option[value="${takeDay}"]`).textContent(), takeDay.replaceAll("-", "/"));
  await page.locator("#xlsx-stock-day").selectOption(takeDay);
  await page.locator('#acct-ledger button[data-sheet="aStock"]').click();
  await message.filter({ hasText: "棚卸在庫" }).waitFor();
  assert.match(await message.textContent(), new RegExp(`${takeDay}_棚卸在庫_\\d{8}\\.xlsx に書き出しました`));
  assert.ok(written().some((f) => f.startsWith(takeDay + "_棚卸在庫_")), written().join(","));
  // The journal's bar shows with its table only.
  assert.equal(await page.locator('.xlsx-bar[data-for="acct-journal"]').isHidden(), true);
  await page.getByRole("button", { name: "会計ソフト入力" }).click();
  await page.locator('.xlsx-bar[data-for="acct-journal"]').waitFor();
  await picture(page, "xlsx-acct");

  // The fill on the cost master screen: the preview, then storage by the average and other costs flat.
  await page.locator(".tabs .tab", { hasText: "設定" }).click();
  await page.locator("#costs-grid tbody tr").first().waitFor();
  await page.locator("#fill-months").selectOption("3");
  await page.locator("#fill-preview").click();
  const win = page.locator("#fill-window");
  await win.filter({ hasText: "使った月: " + monthText(ym) }).waitFor();
  assert.match(await win.textContent(), /^実績 \d{4}年\d{1,2}月〜\d{4}年\d{1,2}月　/);
  assert.match(await win.textContent(), /使わなかった月: \d{4}年\d{1,2}月（取引なし）/);
  const storage = page.locator('#fill-cols tr[data-col="storage"]');
  assert.match(await storage.textContent(), /平均 ¥\d+\/個（1か月/);
  // Other costs have no actuals: only the flat amount is offered.
  const other = page.locator('#fill-cols tr[data-col="outsourcing"] select option');
  assert.deepEqual(await other.allTextContents(), ["入れない", "一律の額"]);
  await storage.locator("select").selectOption("avg");
  await page.locator('#fill-cols tr[data-col="outsourcing"] select').selectOption("flat");
  await page.getByLabel("その他経費 の一律の額").fill("50");
  // The shop's storage is set everywhere already: every SKU gets the new values from the day.
  await page.locator("#fill-target").selectOption("all");
  await picture(page, "xlsx-fill-preview");
  await page.locator("#fill-apply").click();
  const done = page.locator("#fill-message");
  await done.filter({ hasText: "から変更しました" }).waitFor();
  assert.match(await done.textContent(), /^\d+件のSKUを \d{4}\/\d\d\/\d\d から変更しました（保管料 \d+件・その他経費 \d+件）／ /);
  // The grid shows the flat amount afterwards.
  await page.locator('#costs-grid tbody input[data-col="outsourcing"]').first().waitFor();
  await eventually("the filled grid", async () =>
    (await page.locator('#costs-grid tbody input[data-col="outsourcing"]').first().inputValue()) === "50", 30_000);
  await picture(page, "xlsx-fill-done");

  assert.deepEqual(problems, []);
});

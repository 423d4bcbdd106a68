// The journal files of the 会計ソフト入力 view in a real browser: the launcher in browser mode on
// a new profile, the fake seller's sample transaction CSV uploaded through the accounting tab, the
// freee account map confirmed (and heard by the settings screen at once), a month written, the second write blocked, its ledger rows
// forgotten and the month written again, then its settlement marked as entered by hand. Every written file is read back by the independent
// reader. Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and fake_seller; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { buildDir, eventually, launchApp, monthText, newPage, picture, root } from "./support.mjs";

// The file as the independent reader sees it: {bom, crlf, rows}.
function readBack(kind, file) {
  const out = execFileSync("python3", [path.join(root, "tests", "support", "read_journal_file.py"), kind, file]);
  return JSON.parse(out.toString("utf8"));
}

test("a seller writes a month for freee, is stopped the second time, forgets it and writes again", async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelkaro-export-"));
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

  const { launch, data } = await launchApp(tmp, children, "export-e2e");
  let page;
  ({ browser, page } = await newPage(chromium));
  const problems = [];
  page.on("console", (m) => {
    // The stock valuation of the year view may not be there; its absence is no fault of the page.
    if (m.type() === "error" && !/ledger_stock|404/.test(m.text() + m.location().url)) problems.push("console: " + m.text());
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);

  // The seller's month arrives through the tab's CSV upload.
  await page.getByRole("button", { name: "会計", exact: true }).click();
  await page.locator("#acct").waitFor();
  await page.locator("#acct-csv").setInputFiles(path.join(samples, csv));
  await page.locator("#acct-csv-apply").waitFor();
  await page.locator("#acct-csv-apply").click();
  const monthRow = page.locator("#acct-months tr[data-ym]").first();
  await monthRow.waitFor();
  const ym = await monthRow.getAttribute("data-ym");
  // An item the key map does not know, beside an adjustment of the opposite sign so that the
  // month still adds up to its payouts.
  execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=30); " +
    "sid = c.execute(\"SELECT MIN(settlement_id) FROM acct_txn WHERE ym = ? AND txn_type = '振込み'\", (sys.argv[2],)).fetchone()[0]; " +
    "c.executemany(\"INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, description, m_other, m_total, " +
    "settlement_id, pay_sid) VALUES ('csv', 'test', ?, ?, '調整', ?, ?, ?, ?, ?)\", [(sys.argv[2], sys.argv[2] + '-15', d, a, a, " +
    "sid, sid) for d, a in (('謎の調整項目', 300), ('調整金', -300))]); c.commit()",
    path.join(data, "profiles", "export-e2e", "app.sqlite"), ym]);
  await page.locator("#acct-month").selectOption(ym);

  // The export block shows only with the journal view.
  assert.equal(await page.locator("#acct-export").isHidden(), true);
  await page.getByRole("button", { name: "会計ソフト入力" }).click();
  await page.locator("#acct-export").waitFor();
  await page.locator("#export-map tr[data-key]").first().waitFor();
  assert.equal(await page.locator("#export-trial").isHidden(), true);
  // Nothing written yet: the ledger says so instead of showing a bare heading.
  await page.locator("#export-log td", { hasText: "まだ書き出していません。" }).waitFor();
  // Before the map is confirmed the month cannot be written.
  const mapBlock = page.locator("#export-month-result p.export-block", { hasText: "勘定科目と税区分をまだ確かめていません" });
  await mapBlock.waitFor();
  assert.equal(await page.locator("#export-month-write").isDisabled(), true);
  // Its fix names the place the table really is.
  assert.match(await mapBlock.locator("xpath=following-sibling::p[1]").textContent(),
               /^会計＞会計ソフト入力の「会計ソフトへの書き出し」で会計ソフトを freee にして、表を確かめてください/);
  assert.equal(await page.locator("#acct-export h3", { hasText: "会計ソフトへの書き出し" }).count(), 1);

  assert.match(await page.locator("#settings-map").textContent(), /まだ保存していません/);
  await page.getByRole("button", { name: "この内容で決める" }).click();
  await page.locator("#export-map-message", { hasText: "この内容で決めました" }).waitFor();

  // The unknown item holds the month back until the seller gives it a row; a row computed from
  // others is not offered, and the choice can be taken back.
  const unmapped = page.locator("#export-month-result p.export-block", { hasText: "対応の無い項目が 1件" });
  await unmapped.waitFor();
  assert.equal(await page.locator("#export-month-write").isDisabled(), true);
  // The settlement that paid it is held back alike and opens the same list.
  const ticks = page.locator("#export-settle input.export-tick");
  await ticks.first().waitFor();
  for (let i = 0; i < await ticks.count(); i++) await ticks.nth(i).check();
  await page.getByRole("button", { name: "選んだ締めを確かめる" }).click();
  await page.locator("#export-settle-result p.export-block", { hasText: "に対応の無い項目が 1件" }).waitFor();
  await page.locator("#export-settle-result").getByRole("button", { name: "項目ごとに入れる行を選ぶ" }).click();
  await page.locator("#export-unmapped h4", { hasText: /^締め \d+ の、/ }).waitFor();
  await page.locator('#export-unmapped tr[data-key="謎の調整項目"]').waitFor();
  await page.locator("#export-month-result").getByRole("button", { name: "項目ごとに入れる行を選ぶ" }).click();
  await page.locator("#export-unmapped h4", { hasText: monthText(ym) + " の、" }).waitFor();
  const item = page.locator('#export-unmapped tr[data-key="謎の調整項目"]');
  await item.waitFor();
  assert.match(await item.textContent(), /謎の調整項目¥3001件/);
  const choice = page.getByLabel("「謎の調整項目」を入れる行");
  assert.equal(await choice.locator('option[value="r35"], option[value="r19"], option[value="r07"]').count(), 0);
  await choice.selectOption("r29");
  await item.getByRole("button", { name: "この行に入れる" }).click();
  await page.locator("#export-unmapped-message", { hasText: "「謎の調整項目」を「在庫保管料」に入れました" }).waitFor();
  await unmapped.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "「謎の調整項目」の行の指定を取り消す" }).click();
  await page.locator("#export-unmapped-message", { hasText: "行の指定を取り消しました" }).waitFor();
  await unmapped.waitFor();
  await choice.selectOption("r29");
  await item.getByRole("button", { name: "この行に入れる" }).click();
  await unmapped.waitFor({ state: "detached" });
  // The settings screen hears of the confirmed map without a reload.
  await page.locator("#settings-map", { hasText: "freeeの勘定科目の対応は保存済みです。" }).waitFor({ state: "attached" });
  await picture(page, "export-1-preview");
  await eventually("the write button", async () => !(await page.locator("#export-month-write").isDisabled()));
  const dealCount = await page.locator("#export-month-result tr").count() - 1;
  assert.ok(dealCount >= 1, "the month's payouts");

  const exportDir = path.join(data, "export-e2e", "export");
  const findFiles = () => (fs.existsSync(exportDir) ? fs.readdirSync(exportDir) : [])
    .concat(fs.existsSync(path.join(data, "export")) ? fs.readdirSync(path.join(data, "export")) : []);
  const written = async () => {
    await page.locator("#export-month-write").click();
    // The file just written is named with its folder and a way to open it, without the red
    // warning that it is already in the ledger.
    const note = page.locator("#export-month-result .file-note", { hasText: "に書き出しました" });
    await note.waitFor();
    const text = await note.locator("p.message").textContent();
    assert.match(await note.locator(".file-where").textContent(), /^保存した場所：\//);
    await note.getByRole("button", { name: "フォルダを開く" }).waitFor();
    assert.equal(await page.locator("#export-month-result p.export-block").count(), 0);
    assert.equal(await page.locator("#export-month-write").isDisabled(), true);
    assert.match(text, new RegExp("（取引 " + dealCount + "件）"));
    const name = text.split(" に書き出しました")[0];
    const dir = [exportDir, path.join(data, "export")].find((d) => fs.existsSync(path.join(d, name)));
    assert.ok(dir, "the written file " + name + " among " + findFiles().join(", "));
    const file = readBack("freee", path.join(dir, name));
    assert.equal(file.bom, true);
    assert.equal(file.rows[0][0], "収支区分");
    assert.equal(file.rows.filter((r) => r[0] === "収入").length, dealCount);
    return name;
  };
  const first = await written();
  assert.match(first, new RegExp("^freee取引_" + ym + "_入金ごと_\\d{8}\\.csv$"));

  // Looked at again, the month is blocked: every deal is already in the ledger.
  await page.getByRole("button", { name: "状況" }).click();
  await page.getByRole("button", { name: "会計ソフト入力" }).click();
  await page.locator("#export-month-result p.export-block", { hasText: "は書き出し済みです" }).first().waitFor();
  assert.equal(await page.locator("#export-month-result p.export-block").count(), dealCount);
  assert.equal(await page.locator("#export-month-write").isDisabled(), true);
  await page.locator("#export-log tr[data-ref]").nth(dealCount - 1).waitFor();
  assert.equal(await page.locator("#export-log tr[data-ref]").count(), dealCount);
  await picture(page, "export-2-blocked");

  // Forgotten row by row (each confirmed), then written again.
  for (let i = 0; i < dealCount; i++) {
    await page.locator("#export-log tr[data-ref]").first().getByRole("button", { name: "記録を消す" }).click();
    await page.locator("#dialog-ok").click();
    await page.locator("#export-log-message", { hasText: "1件の記録を消しました" }).waitFor();
    await eventually("the ledger row gone", async () => (await page.locator("#export-log tr[data-ref]").count()) === dealCount - 1 - i);
  }
  await eventually("the write button again", async () => !(await page.locator("#export-month-write").isDisabled()));
  assert.equal(await written(), first);
  assert.equal(await page.locator("#export-log tr[data-ref]").count(), dealCount);

  // The month's settlement now overlaps a month export. Its preview offers to forget the month's
  // records in one go, counted right, and looks again with the same tick; without a settlement
  // report its closing day is unknown, and the block offers the mark instead.
  const settleRow = page.locator("#export-settle tr[data-sid]").first();
  await settleRow.locator("td", { hasText: "月ごとと重なる: " + ym }).waitFor();
  for (let i = 0; i < await ticks.count(); i++) await ticks.nth(i).uncheck();
  await settleRow.locator("input.export-tick").check();
  await page.getByRole("button", { name: "選んだ締めを確かめる" }).click();
  const settleResult = page.locator("#export-settle-result");
  await settleResult.locator("p.export-block", { hasText: "と重なります" }).waitFor();
  await settleResult.locator("p.export-block", { hasText: "の締め日が取れません" }).waitFor();
  assert.equal(await settleResult.getByRole("button", { name: "ここまで入力済みにする" }).count(), 1);
  await settleResult.getByRole("button", { name: monthText(ym) + " の「月ごと」の書き出しの記録を消す（" + dealCount + "件）" }).click();
  await page.locator("#dialog-text", { hasText: "件を消します" }).waitFor();
  await page.locator("#dialog-ok").click();
  await page.locator("#export-settle-message", { hasText: dealCount + "件の記録を消しました" }).waitFor();
  await eventually("the month's ledger rows gone", async () => (await page.locator("#export-log tr[data-ref]").count()) === 0);
  await settleResult.locator("p.export-block", { hasText: "の締め日が取れません" }).waitFor();
  assert.equal(await settleResult.locator("p.export-block", { hasText: "と重なります" }).count(), 0);
  assert.equal(await settleRow.locator("input.export-tick").isChecked(), true);
  // Written by month again, the overlap is back for the mark below.
  await eventually("the write button once more", async () => !(await page.locator("#export-month-write").isDisabled()));
  assert.equal(await written(), first);
  await settleRow.locator("td", { hasText: "月ごとと重なる: " + ym }).waitFor();
  await settleRow.getByRole("button", { name: "ここまで入力済みにする" }).click();
  await page.locator("#dialog-text", { hasText: "入力済み（手入力）" }).waitFor();
  await page.locator("#dialog-ok").click();
  await page.locator("#export-settle-message", { hasText: "1件を入力済みにしました" }).waitFor();
  await page.locator("#export-settle tr[data-sid]").first().locator("td", { hasText: "入力済み（手入力）" }).waitFor();
  await eventually("the mark in the ledger", async () => (await page.locator("#export-log tr[data-ref]").count()) === dealCount + 1);
  await picture(page, "export-3-marked");

  // Another tab takes the block away.
  await page.getByRole("button", { name: "状況" }).click();
  await page.locator("#acct-export").waitFor({ state: "hidden" });
  assert.deepEqual(problems, []);
});

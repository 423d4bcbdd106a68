// 設定＞サポート in Chromium: the launcher in browser mode against the fake seller, a stand-in
// for xdg-open on the PATH that records the folders it was asked to show, and the default browser
// replaced by a recorder. The seller writes the report from the settings screen (the page's last
// error carried, the per-launch token masked) and finds the file, opens the folder holding it,
// opens the maker's site and a notice's page through ぺるかろ, and in this development build
// changes the data-source plan in the intake screen's developer panel. Any console error fails.
//   BUILD_DIR (default build/) holds run_app and fake_seller; CHROMIUM (default /usr/bin/chromium);
//   SCREENSHOTS=folder keeps a picture of the page at each step.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { appEnv, buildDir, eventually, fakeSeller, launchAddress, newPage, picture, readOr, scratch, start }
  from "./support.mjs";

test("a seller writes the support report from the settings screen and finds the file", async (t) => {
  const run = scratch(t, "pelkaro-support-");
  const { tmp } = run;
  const fake = await fakeSeller(tmp, run.children);
  const bin = path.join(tmp, "bin");
  const folders = path.join(tmp, "folders.txt");
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${folders}'\n`, { mode: 0o700 });
  const env = appEnv(tmp, { ...fake, PATH: bin + ":" + process.env.PATH });
  const appOut = path.join(tmp, "app.out");
  run.children.push(start(path.join(buildDir, "run_app"), ["--profile", "support-e2e"], env, appOut));
  const launch = await launchAddress(tmp);

  const { browser, page } = await newPage(chromium);
  run.browser = browser;
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("dialog", (d) => { problems.push("browser dialog: " + d.message()); d.dismiss(); });

  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  const support = page.locator("#support");
  await support.waitFor();
  await page.locator("#support-health", { hasText: "プロファイル support-e2e" }).waitFor();
  assert.match(await page.locator("#support-health").textContent(), /注文 0件/);
  // Orders an import wrote show in the section without the page being opened again.
  execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.executemany(" +
    "\"INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, quantity, marketplace_id) " +
    "VALUES (?, '1', 'S', '2026-06-01', 1, 'A1VC38T7YXB528')\", [('503-' + str(i),) for i in range(3)]); c.commit()",
    path.join(env.SORIMO_DATA_ROOT, "profiles", "support-e2e", "app.sqlite")]);
  await page.evaluate(() => window.pelkaro.changed("ingest"));
  await page.locator("#support-health", { hasText: "注文 3件" }).waitFor();

  // The last error the page met, with the per-launch token in it as a logged address would carry it.
  const token = await page.evaluate(() => window.sessionStorage.getItem("pelkaro.token"));
  assert.ok(token);
  await page.evaluate((t) => window.pelkaro.noteError("画面が止まりました http://127.0.0.1:8765/?t=" + t), token);
  await support.getByRole("button", { name: "調査用ファイルを作る" }).click();
  await page.locator("#support-result", { hasText: "調査用ファイルを作りました" }).waitFor();
  const written = await page.locator("#support-path").textContent();
  await picture(page, "support-1-written");
  assert.equal(path.dirname(written), path.join(env.SORIMO_DATA_ROOT, "export"));
  assert.match(path.basename(written), /^ぺるかろ_調査用_\d{8}_\d{6}\.txt$/);
  const text = fs.readFileSync(written, "utf8");
  assert.ok(text.startsWith("\uFEFF"));
  assert.ok(text.includes("画面が止まりました http://127.0.0.1:8765/?t=[伏せ字]"), text.slice(0, 2000));
  assert.ok(!text.includes(token));

  // The folder holding the file, never the file itself.
  await support.getByRole("button", { name: "ファイルのあるフォルダを開く" }).click();
  await page.locator("#support-result", { hasText: "ファイルのあるフォルダを開きました。" }).waitFor();
  const shown = (await eventually("the folder shown", () => readOr(folders, ""))).trim();
  assert.equal(shown, fs.realpathSync(path.join(env.SORIMO_DATA_ROOT, "export")));

  // The maker's site and a notice's page go to the default browser through ぺるかろ.
  const opened = path.join(tmp, "opened.txt");
  await support.getByRole("link", { name: "ぺるかろのサイトを開く" }).click();
  await eventually("the site opened", () => readOr(opened, "").split("\n").includes("https://pelkaro.jp/"));
  // The window stays as it was, so it says where the page went.
  await page.locator("#support-result", { hasText: "ぺるかろのサイトを、いつものブラウザで開きました。" }).waitFor();
  // The notice arrives with the feed; the panel, put away by a press elsewhere, is opened from its bell.
  const notice = page.locator("#notices-dev li", { hasText: "偽のお知らせ: 新しい版があります" });
  await notice.waitFor({ state: "attached", timeout: 60_000 });
  if (await page.locator("#notices-panel").isHidden()) await page.locator("#notices-toggle").click();
  await notice.waitFor();
  await notice.getByRole("link", { name: "くわしく見る" }).click();
  await eventually("the notice's page opened",
                   () => readOr(opened, "").split("\n").includes("https://pelkaro.jp/download"));
  await page.locator("#notices-message", { hasText: "「偽のお知らせ: 新しい版があります」のページを、いつものブラウザで開きました。" }).waitFor();
  assert.equal(page.url().startsWith("http://127.0.0.1:"), true, "the page itself stayed");

  // The developer panel of this development build: the plan's two groups.
  await page.locator('.tabs .tab[data-view="intake"]').click();
  await page.locator("#intake details.dev summary").click();
  const box = page.locator("#plan-box");
  await box.waitFor();
  assert.equal(await page.locator("#plan-sp").inputValue(), "api");
  await page.getByLabel("広告データ").selectOption("file");
  await box.getByRole("button", { name: "取り方を保存" }).click();
  await page.locator("#plan-result", { hasText: "データの取り方を保存しました。" }).waitFor();
  await picture(page, "support-2-plan");
  await page.reload();
  await page.locator('.tabs .tab[data-view="intake"]').click();
  await page.locator("#intake details.dev summary").click();
  await box.waitFor();
  assert.equal(await page.locator("#plan-ads").inputValue(), "file");
  assert.equal(await page.locator("#plan-sp").inputValue(), "api");

  assert.deepEqual(problems, [], readOr(appOut, ""));
});

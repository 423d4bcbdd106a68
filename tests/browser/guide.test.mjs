// The first-run guide in Chromium on a new profile: the window with its five steps, the spreadsheet
// question answered, keys saved in the settings heard by the guide and the intake screen at once,
// the guide finished after its confirmation, and closed for good after a reload.
// Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import path from "node:path";
import { appEnv, buildDir, chromiumBrowser, eventually, fakeSeller, launchAddress, launchApp, linkOnly, newPage, picture, profilePage, scratch, start } from "./support.mjs";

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
  assert.match(await guide.locator("#guide-body").textContent(), /足りない項目：.*広告APIの情報（あと5項目）は空のままでも先へ進めます/);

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

test("the link step ends once the account is linked, the advertising keys left empty, and every screen counts alike", async (t) => {
  const run = scratch(t, "pelkaro-guidelink-");
  const fakeEnv = await fakeSeller(run.tmp, run.children);
  run.children.push(start(path.join(buildDir, "run_app"), ["--profile", "guidelink-e2e"], appEnv(run.tmp, fakeEnv),
                          path.join(run.tmp, "app.out")));
  const launch = await launchAddress(run.tmp);
  run.browser = await chromiumBrowser(chromium);
  const context = await run.browser.newContext({ locale: "ja-JP", viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  const guide = page.locator("#guide");
  await guide.getByRole("button", { name: "使っていなかった" }).click();
  await guide.locator('li[data-key="link"][data-state="now"]').waitFor();
  const adsLeft = "広告APIの情報があと5項目 未登録です（空のままでも取り込めます。広告費だけが入りません）。";
  await page.locator("#cred-dates", { hasText: "Amazonとまだ連携していません" }).waitFor();
  assert.match(await page.locator("#cred-dates").textContent(), new RegExp(adsLeft.replace(/[()（）。]/g, ".")));

  // Linked with the advertising keys left empty, as the form allows.
  await linkOnly(page, context);

  await page.reload();
  await guide.locator('li[data-key="link"][data-state="done"]').waitFor();
  await guide.locator('li[data-key="ingest"][data-state="now"]').waitFor();
  // The settings and the intake screen say the same of the keys still missing.
  await page.locator("#cred-dates", { hasText: "広告APIの情報があと5項目" }).waitFor();
  assert.doesNotMatch(await page.locator("#cred-dates").textContent(), /連携していません|SP-API/);
  await page.locator("#guide-later").click();
  await page.locator('.tabs .tab[data-view="intake"]').click();
  await page.locator("#intake-missing-text", { hasText: adsLeft }).waitFor();
  assert.deepEqual(problems, []);
});

test("a seller who used the spreadsheet edition is taken from the guide to the import of its workbooks", async (t) => {
  const { page, problems } = await profilePage(t, "guidexl");
  const guide = page.locator("#guide");
  // The accounting screen was last left on another of its parts than the one with the import.
  await page.locator('.tabs .tab[data-view="acct"]').click();
  await page.locator("#acct-months td").first().waitFor();
  await page.locator("#acct-views").getByRole("button", { name: "経費内訳" }).click();
  await page.locator('.tabs .tab[data-view="conn"]').click();
  await guide.getByRole("button", { name: "使っていた" }).click();
  await guide.locator('li[data-key="excel"][data-state="done"]').waitFor();
  await page.waitForFunction(() => document.body.getAttribute("data-view") === "acct");
  // The workbook choice in view, once the accounting screen has drawn itself.
  const choice = page.getByLabel("Excel版ぺるかろのファイル（6本まで）");
  await choice.waitFor();
  await page.waitForTimeout(500);
  const [top, bottom] = await choice.evaluate((e) => [e.getBoundingClientRect().top, e.getBoundingClientRect().bottom]);
  assert.ok(top >= 0 && bottom <= 900, "the workbook choice at " + top);
  await picture(page, "guide-3-excel");
  assert.deepEqual(problems, []);
});

test("the first ingest's bar in the guide keeps its progress when the guide redraws itself", async (t) => {
  const { page, problems } = await profilePage(t, "guidebar");
  await page.locator("#guide").waitFor();
  // The guide at a running first ingest of 40%, the progress answered a moment late.
  await page.route("**/api/setup", async (route) => {
    const res = await route.fetch();
    const v = await res.json();
    v.step = "ingest";
    v.running = true;
    v.ingest = { ...v.ingest, state: "running" };
    await route.fulfill({ response: res, json: v });
  });
  await page.route("**/api/ingest/status", async (route) => {
    const res = await route.fetch();
    await new Promise((r) => setTimeout(r, 300));
    await route.fulfill({ response: res, json: { ...(await res.json()), progress: 40 } });
  });
  await page.reload();
  const bar = page.locator("#guide-body [role=progressbar]");
  await page.locator('#guide-body [role=progressbar][aria-valuenow="40"]').waitFor();
  // Two more rounds of the guide: the bar never starts again from nothing.
  const seen = new Set();
  const end = Date.now() + 4500;
  while (Date.now() < end) {
    seen.add(await bar.getAttribute("aria-valuenow").catch(() => "40"));
    await page.waitForTimeout(40);
  }
  assert.deepEqual([...seen], ["40"]);
  assert.deepEqual(problems, []);
});

test("the cost step's button says which screen it opens, and opens it", async (t) => {
  const { page, problems } = await profilePage(t, "guidecost");
  await page.locator("#guide").waitFor();
  let hasSku = false;
  await page.route("**/api/setup", async (route) => {
    const res = await route.fetch();
    const v = await res.json();
    v.step = "cost";
    v.cost = { ready: hasSku ? 1 : 0, total: hasSku ? 3 : 0, missing_n: hasSku ? 2 : 0, has_sku: hasSku, ungrouped_n: 4 };
    await route.fulfill({ response: res, json: v });
  });
  for (const [sku, name, target] of [[false, "グループ設定を開く", "#groups"], [true, "原価を入れる画面を開く", "#costs"]]) {
    hasSku = sku;
    await page.reload();
    await page.locator("#guide").getByRole("button", { name, exact: true }).click();
    await page.waitForTimeout(300);
    const top = await page.locator(target).evaluate((e) => e.getBoundingClientRect().top);
    assert.ok(top >= 0 && top < 450, name + ": " + target + " at " + top);
  }
  assert.deepEqual(problems, []);
});

test("a seller who reads report files finds the steps the guide and the notices name on 設定＞連携", async (t) => {
  const { page, problems, tmp } = await profilePage(t, "guidefiles");
  const guide = page.locator("#guide");
  await guide.getByRole("button", { name: "使っていなかった" }).click();
  await page.locator('.tabs .tab[data-view="intake"]').click();
  await page.locator("#intake details.dev summary").click();
  await page.getByLabel("販売データ（SP-API）").selectOption("file");
  await page.getByLabel("広告データ").selectOption("file");
  await page.getByRole("button", { name: "取り方を保存" }).click();
  await guide.locator('li[data-key="ads"][data-state="now"]').waitFor();
  await guide.getByRole("button", { name: "手順を見る" }).click();
  const steps = page.locator("#conn-files");
  await steps.waitFor();
  assert.equal(await steps.locator("h3").textContent(), "広告レポートの設定とダウンロード");
  const text = await steps.textContent();
  assert.ok(text.includes(path.join(tmp, "home", "Downloads")), text);
  for (const kind of ["注文レポート", "決済レポート", "広告商品レポート（SP）"]) assert.match(text, new RegExp("読めるレポート：.*" + kind));
  const top = await steps.evaluate((e) => e.getBoundingClientRect().top);
  assert.ok(top >= 0 && top < 450, "the steps at " + top);
  // And from there to the folder itself.
  await steps.getByRole("button", { name: "見張っているフォルダを開く" }).click();
  await page.locator("#watch").waitFor();
  await picture(page, "guide-4-files");
  assert.deepEqual(problems, []);
});

// The first ingest's bar in the guide shows the figure the intake screen's bar shows, as it moves,
// even when the guide itself has stopped asking where the run stands.
test("the guide's progress follows the intake screen's", async (t) => {
  const { page, problems } = await profilePage(t, "guideprogress");
  let pct = 10;
  await page.route("**/api/ingest/status", async (route) => {
    const answer = await route.fetch();
    const body = await answer.json();
    return route.fulfill({ response: answer, json: { ...body, running: true, owner: "self", progress: pct, needs_full: false } });
  });
  await page.route("**/api/setup", async (route) => {
    if (route.request().method() !== "GET") return route.continue();
    const answer = await route.fetch();
    const body = await answer.json();
    body.step = "ingest";
    body.running = false;
    body.ingest = { ...body.ingest, state: "running" };
    return route.fulfill({ response: answer, json: body });
  });
  await page.reload();
  const guideBar = page.locator("#guide-body .meter");
  const shown = () => page.evaluate(() => [document.querySelector("#guide-body .meter").getAttribute("aria-valuenow"),
                                           document.getElementById("intake-bar").getAttribute("aria-valuenow")]);
  await guideBar.waitFor();
  await eventually("both bars at 10", async () => (await shown()).join() === "10,10", 20_000);
  pct = 32;
  await eventually("both bars at 32", async () => (await shown()).join() === "32,32", 20_000);
  assert.deepEqual(problems, []);
});

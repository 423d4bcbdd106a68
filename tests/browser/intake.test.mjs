// The intake screen in a real browser: the launcher in browser mode against the fake seller,
// Debian's Chromium (headless) driven by playwright-core. The seller links the account and enters
// the advertising values as on the settings screen, then presses "全てを最新に更新" on the intake
// screen and watches the bar grow and fill, every step end with its outcome and the run appear in
// the job history; while the run driver's command line ingests the same profile, the screen shows
// that process's steps and refuses a start with its sentence. Any console error fails the test.
//   BUILD_DIR (default build/) holds run_app, run_ingest and fake_seller; CHROMIUM (default
//   /usr/bin/chromium); SCREENSHOTS=folder keeps a picture of the page at each step.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { appEnv, buildDir, chromiumBrowser, eventually as eventuallyWithin, fakeSeller, launchAddress, linkAccount, picture,
         profilePage, readOr, shopPage, start, onlyOwnRuns } from "./support.mjs";

const LIMIT_MS = 90_000;
const eventually = (what, probe) => eventuallyWithin(what, probe, LIMIT_MS);
const PROFILE = "browser-intake";

// The step list as [label, mark word, message] rows.
async function stepRows(page) {
  return page.locator("#intake-steps li").evaluateAll((items) => items.map((li) => [
    li.querySelector(".label")?.textContent || "", li.querySelector(".mark")?.textContent || "",
    li.querySelector(".msg")?.textContent || ""]));
}

test("the intake screen runs and follows an ingest in Chromium", async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelkaro-intake-"));
  const children = [];
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  const fakeEnv = await fakeSeller(tmp, children, LIMIT_MS);

  const env = appEnv(tmp, fakeEnv);
  const appOut = path.join(tmp, "app.out");
  children.push(start(path.join(buildDir, "run_app"), ["--profile", PROFILE], env, appOut));
  const launch = await launchAddress(tmp, LIMIT_MS);
  browser = await chromiumBrowser(chromium);
  const context = await browser.newContext({ locale: "ja-JP", viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  // The browser logs every refused request as an error; the refusals this test asks for are no problem.
  let refusalsAsked = 0;
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (refusalsAsked > 0 && /status of 409 \(Conflict\)/.test(m.text())) { refusalsAsked--; return; }
    problems.push("console: " + m.text());
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("dialog", (d) => { problems.push("browser dialog: " + d.message()); d.dismiss(); });

  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  await page.locator("#link").waitFor();
  // The launch switch off, so that the page's patrol does not start the day's full run by itself
  // once the account is linked: the run this test watches is the one its button starts. The
  // order-history repair is marked done, so that no repair run follows the full run and replaces
  // its step list before the test has read it.
  onlyOwnRuns(tmp, PROFILE);

  // The advertising values and the account link, as on the settings screen.
  await linkAccount(page, context);

  await t.test("a full run from the button: the bar grows and fills, every step ends", async () => {
    await page.getByRole("button", { name: "取り込み", exact: true }).click();
    await page.locator("#intake").waitFor();
    assert.ok(await page.locator("#conn").isHidden());
    // Idle: the steps a full run takes, and no run yet.
    await page.locator("#intake-steps li", { hasText: "注文明細" }).waitFor();
    assert.equal(await page.locator("#intake-last-run").textContent(), "まだありません");
    await picture(page, "1-idle");

    // One look during the run lands as the run rewrites its lock record and names another
    // process: the screen keeps its own run's state.
    let faked = 0;
    await page.route("**/api/ingest/status", async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      if (faked === 0 && body.running && body.owner !== "other") {
        faked = 1;
        body.owner = "other";
        body.kind = "";
        delete body.progress;
      }
      await route.fulfill({ response: res, json: body });
    });
    await page.getByRole("button", { name: "全てを最新に更新" }).click();
    const seen = [];
    const flickers = [];
    let running = false;
    await eventually("the run's end", async () => {
      // One look at the bar, its colour and the heading together.
      const [now, done, kind, other, free] = await page.evaluate(() => [
        Number(document.getElementById("intake-bar").getAttribute("aria-valuenow") || "0"),
        document.getElementById("intake-fill").classList.contains("done"),
        document.getElementById("intake-kind").textContent,
        !document.getElementById("intake-owner").hidden,
        !document.getElementById("intake-full").disabled]);
      if (!done && kind === "全てを最新に更新しています") running = true;
      if (!done && running && (other || free)) flickers.push({ other, free, now });
      if (seen.length === 0 || seen[seen.length - 1] !== now) seen.push(now);
      return done && running;
    });
    await picture(page, "2-done");
    await page.unroute("**/api/ingest/status");
    assert.ok(running, "the page showed the run as running");
    assert.equal(faked, 1, "one look named another process");
    assert.deepEqual(flickers, []);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], "the bar never goes back: " + seen);
    assert.equal(seen[seen.length - 1], 100);
    assert.equal(await page.locator("#intake-percent").textContent(), "終わりました");

    const rows = await stepRows(page);
    assert.ok(rows.length >= 5, JSON.stringify(rows));
    for (const [label, mark, message] of rows) {
      assert.match(mark, /^(✓ 完了|！ 注意|× 失敗)$/, label);
      assert.ok(message.length > 0, label + " has its message");
    }
    assert.ok(rows.some(([label]) => label === "注文明細"));
    // The run in the job history, with its outcome word and message.
    const job = page.locator("#intake-jobs tr").first();
    await job.locator("td", { hasText: /^取り込み$/ }).waitFor();
    assert.match(await job.textContent(), /(完了|注意|失敗).*\d+\/\d+ 成功/);
    // The history agrees with the steps: each step that ended with a warning is named in it.
    for (const [label] of rows.filter(([, mark]) => mark === "！ 注意")) {
      assert.match(await job.textContent(), new RegExp("注意: .*" + label.replace(/[()（）]/g, "."), "u"), label);
    }
    await page.locator("#intake-log-box summary").click();
    assert.match(await page.locator("#intake-log").textContent(), /=== 完了 /);

    // The settings screen, read when the profile was still empty, shows the SKUs the run brought.
    await page.locator('.tab[data-view="conn"]').click();
    await page.locator("#groups-counts", { hasText: /グループに入っていないSKU [1-9]\d*件/ }).waitFor();
    assert.equal(await page.locator("#groups-unassigned").getByText("最近動いたSKUは、すべてグループに入っています。").count(), 0);
    await page.locator('.tab[data-view="intake"]').click();
  });

  await t.test("a start while the command line ingests the same profile is refused", async () => {
    // The command line at full waiting time, so that it is still running while the page looks.
    const cliEnv = { ...env, SORIMO_PROFILE: PROFILE };
    delete cliEnv.PELKARO_WAIT_SCALE;
    const cli = start(path.join(buildDir, "run_ingest"), [], cliEnv, path.join(tmp, "cli.out"));
    children.push(cli);
    await page.locator("#intake-owner", { hasText: "別のプロセスが取り込み中です" }).waitFor({ timeout: LIMIT_MS });
    await eventually("the other process's steps", async () =>
      (await stepRows(page)).some(([label, mark]) => label === "注文明細" && mark !== ""));
    await picture(page, "3-other");
    assert.ok(cli.exitCode === null, readOr(path.join(tmp, "cli.out"), ""));
    refusalsAsked = 1;
    await page.getByRole("button", { name: "全てを最新に更新" }).click();
    await page.locator("#intake-refused", { hasText: "すでに取り込みが動いています（別のプロセスで動いている場合も含みます）" }).waitFor();
    await picture(page, "4-refused");
    cli.kill("SIGKILL");
  });

  assert.deepEqual(problems, [], readOr(appOut, ""));
});

test("report files left in the Downloads folder are listed in words, and read once the plan takes them from files", async (t) => {
  const { tmp, page, problems } = await profilePage(t, "files");
  execFileSync(path.join(buildDir, "fake_seller"), ["--sample-files", path.join(tmp, "home", "Downloads")], { stdio: "ignore" });
  await page.locator('.tabs .tab[data-view="intake"]').click();
  const rows = page.locator("#watch-files tr");
  const outcome = (name) => rows.filter({ has: page.locator("td:nth-child(2)", { hasText: name }) }).locator("td:nth-child(4)");

  // Taken by API, the plan's default: the Amazon and advertising reports are passed over, and
  // a file of another program is named as such.
  await page.getByRole("button", { name: "今すぐ見る" }).click();
  await eventually("the files listed", async () => (await rows.count()) >= 8);
  // The counts add up to the files found: those passed over are counted too.
  const counts = /^新しいファイル (\d+)件（取り込み (\d+)件・読まない (\d+)件・あとで (\d+)件・読めない (\d+)件）$/
    .exec(await page.locator("#watch-result").textContent());
  assert.ok(counts, await page.locator("#watch-result").textContent());
  assert.equal(Number(counts[1]), Number(counts[2]) + Number(counts[3]) + Number(counts[4]) + Number(counts[5]));
  for (const word of await page.locator("#watch-files td:nth-child(4)").allTextContents())
    assert.match(word, /^(読めた|読まない|あとで読む|読めなかった)$/);
  assert.equal(await outcome("メモ.txt").textContent(), "読まない");
  assert.match(await rows.filter({ hasText: "メモ.txt" }).textContent(), /このアプリのファイルではありません/);

  // Both groups from files: the reports passed over are read again, by the day's run the page
  // starts once nothing it needs is missing, or else by the next look (asked only while no run
  // holds the intake, which would refuse it).
  await page.locator("#intake details.dev summary").click();
  await page.getByLabel("販売データ（SP-API）").selectOption("file");
  await page.getByLabel("広告データ").selectOption("file");
  await page.getByRole("button", { name: "取り方を保存" }).click();
  await page.locator("#plan-result", { hasText: "データの取り方を保存しました。" }).waitFor();
  await eventually("the order report read", async () => {
    if ((await page.locator("#watch-latest li", { hasText: /注文レポート.*読めた/ }).count()) === 1) return true;
    const running = await page.evaluate(() => window.pelkaro.api("/api/ingest/status").then((s) => !!s.running));
    if (!running && await page.locator("#watch-scan").isEnabled()) await page.locator("#watch-scan").click();
    return false;
  });
  assert.ok((await page.locator("#watch-files td:nth-child(4)", { hasText: /^読めた$/ }).count()) >= 3);
  // The readers' messages write their months and times as the page does (2026年11月, 2026/12/17 20:10).
  const messages = (await page.locator("#watch-files td:nth-child(5)").allTextContents()).join("\n");
  assert.match(messages, /\d{4}年\d{1,2}月 の取引/);
  assert.doesNotMatch(messages, /\d{4}-\d{2}/);
  await picture(page, "files-read");

  // A settlement whose line ends before its amount is taken with what it lost: a caution, not a success.
  const names = ["settlement-id", "settlement-start-date", "settlement-end-date", "deposit-date", "total-amount", "currency",
    "transaction-type", "order-id", "merchant-order-id", "adjustment-id", "shipment-id", "marketplace-name", "amount-type",
    "amount-description", "amount", "fulfillment-id", "posted-date", "posted-date-time", "order-item-code",
    "merchant-order-item-id", "merchant-adjustment-item-id", "sku", "quantity-purchased", "promotion-id"];
  fs.writeFileSync(path.join(tmp, "home", "Downloads", "7001.txt"), [names.join("\t"),
    "7001\t2026-06-01 10:00:00 UTC\t2026-06-11 10:00:00 UTC\t2026-06-13 10:00:00 UTC\t0\tJPY",
    "7001\t\t\t\t\t\tLiquidations\t249-1\t\t\t\tAmazon.co.jp\tLiquidations\tLiquidationsRevenue", ""].join("\r\n"));
  await eventually("the short settlement read", async () => {
    if ((await rows.filter({ hasText: "7001.txt" }).count()) === 1) return true;
    const running = await page.evaluate(() => window.pelkaro.api("/api/ingest/status").then((s) => !!s.running));
    if (!running && await page.locator("#watch-scan").isEnabled()) await page.locator("#watch-scan").click();
    return false;
  });
  assert.equal(await outcome("7001.txt").textContent(), "読めた（注意）");
  assert.equal(await outcome("7001.txt").getAttribute("class"), "bad");
  assert.match(await rows.filter({ hasText: "7001.txt" }).textContent(), /決済 7001 0行 \/ 注意: 決済 7001 の 1行は列が足りない/);
  assert.deepEqual(problems, []);
});

test("the automatic sales refresh keeps the interval chosen on the settings screen, and stops at しない", async (t) => {
  const { page, problems } = await shopPage(t, "quickmin", ["--days", "10", "--groups", "2", "--skus", "4", "--seed", "5"],
                                           { beforeOpen: (p) => p.clock.install() });
  // The refresh's starts are counted and answered here, so that no run holds the shop meanwhile.
  const quick = [];
  await page.route(/\/api\/ingest\?/, (route) => {
    if (/auto=1/.test(route.request().url()) && /only=/.test(route.request().url())) quick.push(route.request().url());
    return route.fulfill({ json: { started: true } });
  });
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const interval = page.locator("#settings").getByLabel("売上の自動更新の間隔");
  // Chooses an interval and waits until the intake screen has read it.
  const choose = async (label) => {
    const read = page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "GET");
    await interval.selectOption({ label });
    await (await read).finished();
    await page.waitForTimeout(300);
  };
  await choose("5分");
  await page.clock.fastForward("05:01");
  await eventually("a refresh after five minutes", () => quick.length === 1);

  await choose("しない");
  await page.clock.fastForward("31:00");
  await page.waitForTimeout(500);
  assert.equal(quick.length, 1, quick.join("\n"));
  assert.deepEqual(problems, []);
});

// The run history in the seller's words: a run whose steps warned is not shown as a plain
// success, and the program's own kinds of runs are named in Japanese.
test("the run history names its runs and their outcome in words", async (t) => {
  const { page, problems } = await profilePage(t, "jobwords");
  const at = "2026-12-18T01:00:00+00:00", end = "2026-12-18T01:05:00+00:00";
  const jobs = [
    { job_id: 4, job_kind: "取り込み", started_at: at, finished_at: end, status: "ok", message: "11/11 成功 / 注意: FBA在庫" },
    { job_id: 3, job_kind: "compute", started_at: at, finished_at: end, status: "ok", message: "120件" },
    { job_id: 2, job_kind: "ingest_orders", started_at: at, finished_at: end, status: "ok", message: "3件" },
    { job_id: 1, job_kind: "取り込み", started_at: at, finished_at: end, status: "ok", message: "11/11 成功" },
  ];
  await page.route("**/api/jobs", (route) => route.fulfill({ json: { jobs } }));
  await page.locator('.tabs .tab[data-view="intake"]').click();
  const rows = page.locator("#intake-jobs tr");
  await rows.nth(3).waitFor();
  const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(2, 4).map((td) => td.textContent + (td.classList.contains("good") ? "+" : ""))));
  assert.deepEqual(cells, [["取り込み", "注意"], ["指標の計算", "完了+"], ["注文の取り込み", "完了+"], ["取り込み", "完了+"]]);
  assert.deepEqual(problems, []);
});

// A page left open while the program was started again: its token is refused. The page says it
// is out of date and asks nothing more, however its screens poll or hear of writes.
test("a page whose token is refused says it is out of date and stops asking", async (t) => {
  const { page } = await profilePage(t, "stale");
  await page.locator('.tabs .tab[data-view="intake"]').click();
  await page.locator("#intake-steps li").first().waitFor();
  let asked = 0;
  await page.route("**/api/**", (route) => {
    asked++;
    return route.fulfill({ status: 401, json: { detail: "ぺるかろの画面から開き直してください。" } });
  });
  await page.evaluate(() => window.pelkaro.changed("ingest"));
  await page.locator("#status", { hasText: "画面の有効期限が切れました。" }).waitFor();
  assert.match(await page.locator("#status").textContent(), /もう読み込みをしません/);
  const once = asked;
  assert.ok(once >= 1);
  for (let i = 0; i < 3; i++) await page.evaluate(() => window.pelkaro.changed("ingest"));
  await page.locator('.tabs .tab[data-view="dash"]').click();
  await page.locator('.tabs .tab[data-view="intake"]').click();
  await page.waitForTimeout(3000);
  assert.equal(asked, once, "requests after the page went stale");
});

test("the intake screen's way to the missing keys opens 設定＞連携 at its top", async (t) => {
  const { page, problems } = await profilePage(t, "intaketoconn");
  await page.locator('.tabs .tab[data-view="intake"]').click();
  const go = page.locator("#intake-missing").getByRole("button", { name: "設定＞連携 を開く" });
  await go.scrollIntoViewIfNeeded();
  await go.click();
  await page.waitForFunction(() => !document.body.getAttribute("data-view") || document.body.getAttribute("data-view") === "conn");
  const top = await page.locator("#conn").evaluate((e) => e.getBoundingClientRect().top);
  assert.ok(top > -2 && top < 450, "設定＞連携 at " + top);
  assert.deepEqual(problems, []);
});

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
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { browserPath, buildDir, eventually as eventuallyWithin, picture, readOr, start } from "./support.mjs";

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

  const envFile = path.join(tmp, "fake.env");
  children.push(start(path.join(buildDir, "fake_seller"), ["--fast", "--env-out", envFile], process.env,
                      path.join(tmp, "fake.out")));
  const fakeEnv = Object.fromEntries(
    (await eventually("the fake seller", () => readOr(envFile, ""))).trim().split("\n").map((l) => {
      const at = l.indexOf("=");
      return [l.slice(0, at), l.slice(at + 1)];
    }));

  const opened = path.join(tmp, "opened.txt");
  const opener = path.join(tmp, "browser.sh");
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o700 });
  fs.mkdirSync(path.join(tmp, "home"));
  fs.mkdirSync(path.join(tmp, "home", "Downloads"));
  const appEnv = {
    ...process.env, ...fakeEnv,
    SORIMO_DATA_ROOT: path.join(tmp, "data"), HOME: path.join(tmp, "home"), BROWSER: opener, DISPLAY: "",
  };
  delete appEnv.SORIMO_PROFILE;
  delete appEnv.XDG_DOWNLOAD_DIR;
  const appOut = path.join(tmp, "app.out");
  children.push(start(path.join(buildDir, "run_app"), ["--profile", PROFILE], appEnv, appOut));
  const launch = (await eventually("the launch page", () => readOr(opened, "").split("\n")[0])).trim();

  browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
  });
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
  const db = path.join(tmp, "data", "profiles", PROFILE, "app.sqlite");
  const set = spawnSync("python3", ["-c",
    "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=30); " +
    "c.execute(\"INSERT OR REPLACE INTO app_setting (key, value) VALUES ('auto_on_start', '0')\"); " +
    "c.execute(\"INSERT OR REPLACE INTO fetch_state (key, last_fetched_on, updated_at) VALUES ('order_hist', 'done', '')\"); " +
    "c.commit()", db]);
  assert.equal(set.status, 0, String(set.stderr));

  // The advertising values and the account link, as on the settings screen.
  await page.getByLabel("広告APIクライアントID").fill("fake-ads-client");
  await page.getByLabel("広告APIクライアントシークレット").fill("fake-ads-secret");
  await page.getByLabel("広告APIリフレッシュトークン").fill("fake-ads-refresh");
  await page.locator("#cred-ADS_API_ENDPOINT").fill("https://advertising-api-fe.amazon.com");
  await page.getByLabel("広告プロファイルID").fill("1234567890");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator("#cred-result", { hasText: "保存しました（5項目）。" }).waitFor();
  await page.getByLabel("別のブラウザで開く（アドレスを表示します）").check();
  await page.getByRole("button", { name: "Amazonと連携" }).click();
  await page.locator("#link-url").waitFor();
  const other = await context.newPage();
  await other.goto(await page.locator("#link-url-text").inputValue());
  await other.getByRole("button", { name: "進む" }).click();
  await other.waitForURL(/\/oauth\/go/);
  await other.getByRole("button", { name: "進む" }).click();
  await other.waitForURL(/\/oauth\/return\/done/);
  await other.close();
  await page.locator("#link-state", { hasText: "連携済み" }).waitFor();

  await t.test("a full run from the button: the bar grows and fills, every step ends", async () => {
    await page.getByRole("button", { name: "取り込み", exact: true }).click();
    await page.locator("#intake").waitFor();
    assert.ok(await page.locator("#conn").isHidden());
    // Idle: the steps a full run takes, and no run yet.
    await page.locator("#intake-steps li", { hasText: "注文明細" }).waitFor();
    assert.equal(await page.locator("#intake-last-run").textContent(), "まだありません");
    await picture(page, "1-idle");

    await page.getByRole("button", { name: "全てを最新に更新" }).click();
    const seen = [];
    let running = false;
    await eventually("the run's end", async () => {
      // One look at the bar, its colour and the heading together.
      const [now, done, kind] = await page.evaluate(() => [
        Number(document.getElementById("intake-bar").getAttribute("aria-valuenow") || "0"),
        document.getElementById("intake-fill").classList.contains("done"),
        document.getElementById("intake-kind").textContent]);
      if (!done && kind === "全てを最新に更新しています") running = true;
      if (seen.length === 0 || seen[seen.length - 1] !== now) seen.push(now);
      return done && running;
    });
    await picture(page, "2-done");
    assert.ok(running, "the page showed the run as running");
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
    await page.locator("#intake-log-box summary").click();
    assert.match(await page.locator("#intake-log").textContent(), /=== 完了 /);
  });

  await t.test("a start while the command line ingests the same profile is refused", async () => {
    // The command line at full waiting time, so that it is still running while the page looks.
    const cliEnv = { ...appEnv, SORIMO_PROFILE: PROFILE };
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

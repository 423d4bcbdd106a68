// The page in a real browser, as a seller first uses it: the launcher in browser mode against the
// fake seller, Debian's Chromium (headless) driven by playwright-core. The page is opened from the
// launch page the launcher hands the browser; credentials are saved and shown masked; an account
// link is started for another browser, walked through the relay's pages and finished; the page
// shows the seller linked; the link is removed through the page's own confirmation. Along the way
// the link panel's harder states: a second start in another tab takes the first tab's address
// away; a tab opened after the link does not repeat its one-time notice; a hand-off whose redeem
// gave up (the relay stopped answering) shows its cause instead of waiting on; the page's own
// 401 to the connection test leaves no waiting text. Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and fake_seller; CHROMIUM (default /usr/bin/chromium);
//   SCREENSHOTS=folder keeps a picture of the page at each step.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { appEnv as makeAppEnv, buildDir, chromiumBrowser, eventually, fakeSeller, launchAddress, picture, profilePage, readOr,
         start } from "./support.mjs";

const LIMIT_MS = 60_000;

test("a seller saves credentials, links the account and unlinks it in Chromium", async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelkaro-browser-"));
  const children = [];
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  // The fake seller, and the variables that point a development build at it.
  const fakeEnv = await fakeSeller(tmp, children, LIMIT_MS, false);

  // The launcher in browser mode; its "browser" records what it was asked to open.
  // The machine's clock is in another zone than Japan's: every time the page shows is Japan time.
  const appEnv = makeAppEnv(tmp, { ...fakeEnv, TZ: "America/Los_Angeles" });
  const appOut = path.join(tmp, "app.out");
  children.push(start(path.join(buildDir, "run_app"), ["--profile", "browser-e2e"], appEnv, appOut));
  const launch = await launchAddress(tmp, LIMIT_MS);
  assert.match(launch, /^file:\/\/.*\/run\/open\.html$/);

  browser = await chromiumBrowser(chromium);
  const context = await browser.newContext({ locale: "ja-JP", viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  // The browser logs every refused request as an error; the one refusal this test asks for is no problem.
  let refusalsAsked = 0;
  let busyAsked = 0;
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (refusalsAsked > 0 && /status of 400 \(Bad Request\)/.test(m.text())) { refusalsAsked--; return; }
    if (busyAsked > 0 && /status of 503 \(Service Unavailable\)/.test(m.text())) { busyAsked--; return; }
    problems.push("console: " + m.text());
  });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));

  // The launch page sends the browser on to the page; the token leaves the address bar.
  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  assert.equal(new URL(page.url()).search, "");
  const link = page.locator("#link");
  await link.waitFor();
  await assert.doesNotReject(page.locator("#link-state", { hasText: "まだ Amazon と連携していません。" }).waitFor());
  assert.match(await page.locator("#about").textContent(), /^ぺるかろ v\d+\.\d+\.\d+（開発版）・プロファイル browser-e2e$/);

  await picture(page, "1-first");
  // A refused save names every field at fault, and stores nothing.
  await page.locator("#cred-SP_API_ENDPOINT").fill("https://sp.example.com");
  await page.locator("#cred-ADS_API_ENDPOINT").fill("https://ads.example.com");
  refusalsAsked = 1;
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator("#cred-result", { hasText: "接続先は Amazon の宛先だけ入れられます。何も保存していません" }).waitFor();
  assert.deepEqual(await page.locator("#cred-groups input.fault").evaluateAll((l) => l.map((i) => i.name)),
                   ["SP_API_ENDPOINT", "ADS_API_ENDPOINT"]);
  await page.locator("#cred-SP_API_ENDPOINT").fill("");
  await page.locator("#cred-ADS_API_ENDPOINT").fill("");
  // A refusal names the field by its label, and the field is marked.
  await page.getByLabel("広告プロファイルID").fill("1".repeat(5000));
  refusalsAsked = 1;
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator("#cred-result", { hasText: "広告プロファイルID の値が長すぎます（4096バイトまで）。何も保存していません。" }).waitFor();
  assert.deepEqual(await page.locator("#cred-groups input.fault").evaluateAll((l) => l.map((i) => i.name)), ["ADS_PROFILE_ID"]);
  await page.getByLabel("広告プロファイルID").fill("");
  await picture(page, "1-refused");

  // Advertising credentials: saved, the secrets shown masked only.
  await page.getByLabel("広告APIクライアントID").fill("fake-ads-client");
  await page.getByLabel("広告APIクライアントシークレット").fill("fake-ads-secret");
  await page.getByLabel("広告APIリフレッシュトークン").fill("fake-ads-refresh");
  await page.locator("#cred-ADS_API_ENDPOINT").fill("https://advertising-api-fe.amazon.com");
  await page.getByLabel("広告プロファイルID").fill("1234567890");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.locator("#cred-result", { hasText: "保存しました（5項目）。" }).waitFor();
  const secret = page.locator("#cred-ADS_CLIENT_SECRET");
  assert.equal(await secret.inputValue(), "");
  assert.equal(await secret.getAttribute("type"), "password");
  const hint = await page.locator("#cred-ADS_CLIENT_SECRET-hint .mask").textContent();
  assert.match(hint, /\*\*\*/);
  assert.ok(!hint.includes("fake-ads-secret"), hint);
  assert.ok(!(await page.content()).includes("fake-ads-refresh"));
  await picture(page, "2-saved");

  // A link for another browser: the page shows the address to copy or open, and a countdown.
  await page.getByLabel("別のブラウザで開く（アドレスを表示します）").check();
  await page.getByRole("button", { name: "Amazonと連携" }).click();
  await page.locator("#link-url").waitFor();
  await page.locator("#link-wait-text", { hasText: "残り" }).waitFor();
  const first = await page.locator("#link-url-text").inputValue();
  await picture(page, "3-waiting");
  assert.equal(await page.locator("#link-open").getAttribute("href"), first);

  // The attempt given up and a second one started, in another tab: the first tab no longer offers
  // the replaced attempt's address.
  const second = await openTab(context, launch);
  await second.getByRole("button", { name: "取り消す" }).click();
  await second.getByLabel("別のブラウザで開く（アドレスを表示します）").check();
  await second.getByRole("button", { name: "Amazonと連携" }).click();
  await second.locator("#link-url").waitFor();
  const address = await second.locator("#link-url-text").inputValue();
  assert.notEqual(address, first);
  await page.locator("#link-url").waitFor({ state: "hidden" });
  await page.locator("#link-wait-text", { hasText: "残り" }).waitFor();
  await second.close();

  // A busy credential file answers the page's polls 503 for a moment: the page says so and keeps
  // watching the attempt, so the link below still reaches it.
  const BUSY = "認証情報のファイルが別の処理で使われています。少しおいてからもう一度お試しください。";
  busyAsked = 2;
  let busyLeft = 2;
  await page.route("**/api/link/status", (route) =>
    busyLeft-- > 0 ? route.fulfill({ status: 503, json: { error: "secrets_busy", message: BUSY } }) : route.fallback());
  await page.locator("#link-message", { hasText: BUSY }).waitFor();
  await page.locator("#link-message", { hasText: BUSY }).waitFor({ state: "hidden" });
  await page.unroute("**/api/link/status");
  await page.locator("#link-wait-text", { hasText: "残り" }).waitFor();

  // The other browser: the relay's start page, its form to the loopback arm, the arm page that
  // moves on to the relay, the consent's form back to the loopback return, the result page.
  const other = await context.newPage();
  // The loopback pages of the application are held to the same rule (the fake relay is not).
  const origin = new URL(page.url()).origin;
  other.on("console", (m) => {
    if (m.type() === "error" && m.location().url.startsWith(origin)) problems.push("loopback page: " + m.text());
  });
  await other.goto(address);
  await other.getByRole("button", { name: "進む" }).click();
  await other.waitForURL(/\/oauth\/go/);
  await other.getByRole("button", { name: "進む" }).click();
  await other.waitForURL(/\/oauth\/return\/done/);
  assert.equal(await other.title(), "連携しました | ぺるかろ");
  await picture(other, "4-done-page");
  await other.close();

  // The page sees the seller linked.
  await page.locator("#link-state", { hasText: "連携済み：見本の店（出品者ID 末尾 0001）・日本" }).waitFor();
  await page.locator("#link-message", { hasText: "連携しました：見本の店（出品者ID 末尾 0001）・日本" }).waitFor();
  await page.locator("#link-wait").waitFor({ state: "hidden" });
  assert.match(await page.locator("#link-dates").textContent(), /連携した日：\d{4}\/\d{2}\/\d{2}/);
  // The header hears of the link without a reload: today's sales, with the time of day in Japan.
  const today = page.locator("#dash-today", { hasText: "今日の売上" });
  await today.waitFor();
  const at = /（\d+件）(\d{2}):(\d{2})時点$/.exec(await today.textContent());
  assert.ok(at, await today.textContent());
  const jst = new Date(Date.now() + 9 * 3600_000);
  const apart = Math.abs(Number(at[1]) * 60 + Number(at[2]) - (jst.getUTCHours() * 60 + jst.getUTCMinutes()));
  assert.ok(Math.min(apart, 1440 - apart) <= 2, "not Japan time: " + at[0]);
  await picture(page, "5-linked");

  // A tab opened after the link shows the link, not the one-time notice again.
  const later = await openTab(context, launch);
  await later.locator("#link-state", { hasText: "連携済み：見本の店（出品者ID 末尾 0001）・日本" }).waitFor();
  assert.equal(await later.locator("#link-message").isHidden(), true, await later.locator("#link-message").textContent());
  await later.close();

  // Unlinking asks in the page, not in a browser dialog; "やめる" keeps the link.
  page.on("dialog", (d) => { problems.push("browser dialog: " + d.message()); d.dismiss(); });
  await page.getByRole("button", { name: "連携を解除" }).click();
  await page.locator("#dialog").waitFor();
  await picture(page, "6-confirm");
  await page.getByRole("button", { name: "やめる" }).click();
  await page.locator("#dialog").waitFor({ state: "hidden" });
  await page.getByRole("button", { name: "連携を解除" }).click();
  await page.getByRole("button", { name: "連携を解除する" }).click();
  await page.locator("#link-state", { hasText: "まだ Amazon と連携していません。" }).waitFor();
  await page.locator("#link-message", { hasText: "連携を解除しました。" }).waitFor();
  assert.equal(await page.locator("#link-dates").textContent(), "");

  // A redeem that gave up without a final state (the relay stopped answering): the attempt stays
  // handed, nothing runs, and the page shows the cause and lets the seller start again.
  const NET = "連携サーバーにつながりません。インターネット接続を確かめて、しばらくしてからもう一度お試しください。";
  const stalled = await context.newPage();
  const handed = { state: "handed", purpose: "link", left: 1200, since: 300, running: false, note: "net", message: NET, attempt: "1" };
  await stalled.route("**/api/credentials", async (route) => {
    const real = await route.fetch();
    const data = await real.json();
    data.link = { ...data.link, linked: false, link: handed };
    await route.fulfill({ response: real, json: data });
  });
  await stalled.route("**/api/link/status", async (route) => {
    const real = await route.fetch();
    await route.fulfill({ response: real, json: { ...(await real.json()), linked: false, link: handed } });
  });
  // The page's own token refused (a restarted program) while the connection test runs.
  await stalled.route("**/api/credentials/test", (route) =>
    route.fulfill({ status: 401, json: { detail: "ぺるかろの画面から開き直してください。" } }));
  await stalled.goto(launch);
  await stalled.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  await stalled.locator("#link-message", { hasText: NET }).waitFor();
  assert.equal(await stalled.locator("#link-wait").isHidden(), true);
  assert.equal(await stalled.getByRole("button", { name: "Amazonと連携" }).isEnabled(), true);
  await stalled.getByRole("button", { name: "接続を試す" }).click();
  await stalled.locator("#status", { hasText: "画面の有効期限が切れました。" }).waitFor();
  assert.equal(await stalled.locator("#cred-result").isHidden(), true, await stalled.locator("#cred-result").textContent());
  await picture(stalled, "8-stalled");
  await stalled.close();

  assert.deepEqual(problems, [], readOr(appOut, ""));
});

// Another tab of the page, opened from the launch page as the seller's browser opens it.
async function openTab(context, launch) {
  const tab = await context.newPage();
  await tab.goto(launch);
  await tab.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  await tab.locator("#link").waitFor();
  return tab;
}

test("the connection test names a missing value by the label the form shows it with", async (t) => {
  const { page, problems } = await profilePage(t, "credtest");
  await page.getByRole("button", { name: "接続を試す" }).click();
  const result = page.locator("#cred-result", { hasText: "広告API：つながりません。" });
  await result.waitFor();
  assert.match(await result.textContent(), /Amazonの認証情報「広告APIの接続先」が登録されていません。/);
  assert.doesNotMatch(await result.textContent(), /[A-Z]+_[A-Z_]+/);
  assert.deepEqual(problems, []);
});

// The cost screen (設定＞商品マスタ) in Chromium against a generated shop: the grid shows every SKU
// of a real group with its counts, a cost changed in the grid is saved from the chosen day and the
// grid shows it after reloading, the cost sheet is written and read back as a preview without
// changes. Any console error of the page fails the test.
//   BUILD_DIR (default build/) holds run_app and make_shop; CHROMIUM (default /usr/bin/chromium).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { appEnv, buildDir, chromiumBrowser, eventually, launchAddress, readOr, shopPage } from "./support.mjs";

const LIMIT_MS = 60_000;

test("a seller changes a cost in the grid and exports the cost sheet", async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelkaro-costs-"));
  let app = null;
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (app && app.exitCode === null) app.kill("SIGKILL");
    fs.rmSync(tmp, { recursive: true, force: true });
  });

  const env = appEnv(tmp);
  execFileSync(path.join(buildDir, "make_shop"), ["--profile", "costs-e2e", "--days", "20", "--groups", "2", "--skus", "5",
                                                  "--lines-per-day", "5", "--seed", "7"], { env, stdio: "ignore" });
  const out = fs.openSync(path.join(tmp, "app.out"), "w");
  app = spawn(path.join(buildDir, "run_app"), ["--profile", "costs-e2e"], { env, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  const launch = await launchAddress(tmp, LIMIT_MS);

  browser = await chromiumBrowser(chromium);
  const page = await (await browser.newContext({ locale: "ja-JP", viewport: { width: 1400, height: 900 } })).newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));

  await page.goto(launch);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/);
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const rows = page.locator("#costs-grid tbody tr");
  await rows.first().waitFor();
  const n = await rows.count();
  assert.ok(n >= 1);
  assert.match(await page.locator("#costs-counts").textContent(), new RegExp(`^原価の入ったSKU \\d+ / ${n}$`));

  // One cost changed from a later day; the others are sent nowhere.
  const first = rows.first();
  const cost = first.locator('input[data-col="cogs_incl_tax"]');
  const before = await cost.inputValue();
  const changed = String(Math.round(Number(before || "0")) + 111);
  await cost.fill(changed);
  await page.locator("#costs-day").fill("2099-01-01");
  await page.getByRole("button", { name: "原価を保存" }).click();
  await page.locator("#costs-message", { hasText: /^1件のSKUを .* から反映しました/ }).waitFor();
  assert.equal(await rows.first().locator('input[data-col="cogs_incl_tax"]').inputValue(), changed);

  // The sheet is written and, read back unchanged, changes nothing.
  await page.getByRole("button", { name: "書き出す" }).click();
  const result = page.locator("#costs-sheet-result", { hasText: "書き出しました" });
  await result.waitFor();
  const written = /: (\/.*?\.xlsx)/.exec(await result.locator("p.message").textContent())[1];
  assert.ok(fs.existsSync(written));
  // Where it is, and a way to open that folder.
  assert.equal((await result.locator(".file-where").textContent()), "保存した場所：" + path.dirname(written));
  await result.getByRole("button", { name: "フォルダを開く" }).waitFor();
  await page.locator("#costs-file").setInputFiles(written);
  await page.locator("#costs-sheet-result", { hasText: "変わるSKU 0件" }).waitFor();
  assert.equal(await page.locator("#costs-apply").isHidden(), true);

  assert.deepEqual(problems, []);
});

// A tiny picture for the fake image server.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

test("the bulk form keeps the columns it does not show, and pictures load or step aside", async (t) => {
  let db = "";
  const { page, problems } = await shopPage(t, "costbulk", [
    "--days", "20", "--groups", "2", "--skus", "5", "--lines-per-day", "5", "--seed", "7"], { prepare: (tmp) => {
    db = path.join(tmp, "data", fs.readdirSync(path.join(tmp, "data"), { recursive: true }).find((f) => f.endsWith("app.sqlite")));
    // Every other column of the open cost rows holds a value; the catalog's pictures sit on
    // Amazon's image server, one of them missing there.
    execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " +
      "c.execute(\"UPDATE cost_profile SET shipping = 60, inbound_shipping = 30, storage = 20, outsourcing = 10, " +
      "shipping_mfn = 120 WHERE COALESCE(valid_to, '') = ''\"); " +
      "c.execute(\"UPDATE catalog_item SET image_url = 'https://m.media-amazon.com/images/I/' || asin || " +
      "CASE WHEN asin = (SELECT MIN(s.asin) FROM sku s JOIN product p ON p.product_id = s.product_id " +
      "WHERE p.status <> 'system' AND s.asin IN (SELECT asin FROM catalog_item)) THEN '.missing.jpg' ELSE '.png' END\"); c.commit()", db]);
  } });
  await page.route("https://m.media-amazon.com/**", (route) => (/\.missing\.jpg$/.test(route.request().url())
    ? route.fulfill({ status: 404, body: "" }) : route.fulfill({ status: 200, contentType: "image/png", body: PNG })));
  await page.reload();
  await page.locator('.tabs .tab[data-view="conn"]').click();
  const rows = page.locator("#costs-grid tbody tr");
  await rows.nth(1).waitFor();

  // The pictures the policy allows load; a missing one hides and its row stays whole.
  const loaded = page.locator('#costs-grid img[src$=".png"]');
  await loaded.first().scrollIntoViewIfNeeded();
  await eventually("a picture loaded", () => loaded.first().evaluate((i) => i.complete && i.naturalWidth > 0));
  const missing = page.locator('#costs-grid img[src$=".missing.jpg"]');
  await missing.first().scrollIntoViewIfNeeded().catch(() => {});
  await eventually("the missing picture hidden", () => missing.first().evaluate((i) => i.hidden));
  assert.equal(await missing.first().locator("xpath=ancestor::tr").locator("input[data-col]").count(), 7);

  // Two SKUs with a cost get a new one in bulk from a later day; FBA送料 left empty.
  const picked = [];
  for (let i = 0; picked.length < 2 && i < await rows.count(); i++) {
    if (!(await rows.nth(i).locator('input[data-col="cogs_incl_tax"]').inputValue())) continue;
    await rows.nth(i).locator(".costs-pick").check();
    picked.push(await rows.nth(i).locator('input[data-col="cogs_incl_tax"]').getAttribute("aria-label"));
  }
  assert.equal(picked.length, 2);
  await page.locator("#costs-day").fill("2099-02-01");
  await page.locator("#costs-bulk-cogs").fill("777");
  await page.getByRole("button", { name: "チェックしたSKUに適用" }).click();
  await page.locator("#costs-message", { hasText: "2件のSKUに 2099-02-01 から適用しました" }).waitFor();
  const got = execFileSync("python3", ["-c", "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " +
    "print('\\n'.join('|'.join(str(v) for v in r) for r in c.execute(\"SELECT cogs_incl_tax, shipping, inbound_shipping, " +
    "storage, outsourcing, shipping_mfn FROM cost_profile WHERE valid_from = '2099-02-01' ORDER BY sku_id\")))", db])
    .toString().trim().split("\n");
  assert.deepEqual(got, ["777.0|60.0|30.0|20.0|10.0|120.0", "777.0|60.0|30.0|20.0|10.0|120.0"], picked.join(", "));

  assert.deepEqual(problems.filter((p) => !/status of 404/.test(p)), []);
});

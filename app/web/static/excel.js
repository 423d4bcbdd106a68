// 会計＞状況＞Excel版から取り込む: up to six workbooks of the spreadsheet edition chosen, what
// would be taken over shown (files with their problems, the months and whose values each shows,
// row 18, the four classes of unit costs), the parts switched, the import, its undo and the state.
(function () {
  "use strict";

  var P = window.pelkaro;
  if (!P) return;

  var MAX_FILES = 6;
  var chosen = [];  // [{name, b64}] of the last choice

  var $ = P.$, el = P.el;
  var yen = P.yen;
  function say(text, bad) {
    var m = $("excel-message");
    m.textContent = text || "";
    m.hidden = !text;
    m.className = "message" + (bad ? " bad" : " good");
  }
  function table(head, rows) {
    var t = el("table", null, "acct");
    var tr = el("tr");
    head.forEach(function (h) { tr.appendChild(el("th", h)); });
    t.appendChild(tr);
    rows.forEach(function (cells) {
      var r = el("tr");
      cells.forEach(function (c) {
        var td = el("td", typeof c === "number" ? yen(c) : c, typeof c === "number" ? "num" : "");
        r.appendChild(td);
      });
      t.appendChild(r);
    });
    return t;
  }

  function loadState() {
    return P.api("/api/acct/excel/state").then(function (s) {
      // The stored months (2025-10) written as the page writes months.
      $("excel-state").textContent = s.text ? P.daysIn(s.text) : "Excel版の値はありません";
      $("excel-undo").hidden = !(s.months.length || s.hold);
    }, function (err) { say(err.message, true); });
  }

  var CLASS = { insert: "原価として入れる", same: "同じ原価が入っています", keep: "ぺるかろの原価のまま", hold: "グループに入るまで控えておく" };
  var USE = { app: "ぺるかろの取引", excel: "Excel版の値" };
  // What a workbook holds: both sheets, the expense breakdown only, or the cost sheet only.
  var KIND = { main: "経費内訳・原価マスタ", year: "経費内訳だけ", cost: "原価マスタだけ" };
  var CARD = { set: "入れる", same: "同じ値が入っています", keep: "入力済みの値のまま" };

  function drawPreview(p) {
    var box = $("excel-preview");
    box.textContent = "";
    box.hidden = false;
    box.appendChild(table(["ファイル", "種類", "月", "原価", "注意"], p.files.map(function (f) {
      if (!f.ok) return [f.name, "読めません", "", "", f.error];
      return [f.name + (f.version ? "（Ver" + f.version + "）" : ""), KIND[f.kind] || f.kind, f.months ? P.month(f.months[0]) + "〜" + P.month(f.months[1]) : "なし",
              f.n_costs + "件", (f.problems || []).join(" ")];
    })));
    (p.problems || []).concat(p.cost_skips || []).forEach(function (w) { box.appendChild(el("p", w, "warn")); });
    if (p.months.length) {
      box.appendChild(el("h4", "経費内訳（" + p.months.length + "か月）"));
      box.appendChild(table(["月", "売上（行2）", "行35", "行18", "表示に使うもの", "前の取り込み"], p.months.map(function (m) {
        return [P.month(m.ym), m.r02, m.r35, m.r18, USE[m.use] + (m.app_source ? "（" + m.app_source + "）" : ""),
                m.existing ? (m.changed ? "値が変わります" : "同じ値") : ""];
      })));
    }
    if (p.card_ads.length) {
      box.appendChild(el("h4", "カード払いの広告費（行18）"));
      box.appendChild(table(["月", "Excel版", "いまの値", ""], p.card_ads.map(function (c) {
        return [P.month(c.ym), c.value, c.app === null ? P.NONE : c.app, CARD[c.action] || c.action];
      })));
    }
    var costs = el("div");
    ["insert", "same", "keep", "hold"].forEach(function (k) {
      var c = p.costs[k];
      if (!c.n) return;
      var d = el("details");
      d.appendChild(el("summary", CLASS[k] + "：" + c.n + "件"));
      d.appendChild(table(["SKU", "品名", "原価", "行", "ファイル"], c.items.map(function (i) {
        return [i.sku, i.name || "", i.cost, String(i.row), i.file];
      })));
      if (c.n > c.items.length) d.appendChild(el("p", "ほか " + (c.n - c.items.length) + "件", "muted"));
      costs.appendChild(d);
    });
    if (costs.childNodes.length) {
      box.appendChild(el("h4", "原価（" + P.day(p.valid_from) + " から）"));
      box.appendChild(costs);
    }
    $("excel-parts").hidden = !p.files.some(function (f) { return f.ok; });
  }

  function readFiles(list) {
    return Promise.all(Array.prototype.map.call(list, function (f) {
      return new Promise(function (resolve, reject) {
        var reader = new FileReader();
        reader.onload = function () {
          var s = String(reader.result);
          resolve({ name: f.name, b64: s.slice(s.indexOf(",") + 1) });
        };
        reader.onerror = function () { reject(new Error("ファイルを読めませんでした")); };
        reader.readAsDataURL(f);
      });
    }));
  }

  // The accounting tab read again, so that its years, months and sources show the import.
  function refreshTab() {
    var tab = $("tab-acct");
    if (tab) tab.click();
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("excel-import") || !P.hasToken) return;
    var tab = $("tab-acct");
    if (tab) tab.addEventListener("click", loadState);
    $("excel-files").addEventListener("change", function () {
      var list = $("excel-files").files;
      say("");
      // What an earlier choice would take over goes with it: a refused choice shows only its refusal.
      chosen = [];
      $("excel-preview").hidden = true;
      $("excel-parts").hidden = true;
      if (!list.length) return;
      if (list.length > MAX_FILES) { say("一度に選べるのは " + MAX_FILES + "本までです", true); return; }
      readFiles(list).then(function (files) {
        chosen = files;
        return P.api("/api/acct/excel/preview", { method: "POST", body: { files: files } }).then(drawPreview);
      }).catch(function (err) { say(err.message, true); });
    });
    $("excel-apply").addEventListener("click", function () {
      var parts = { ledger: $("excel-part-ledger").checked, card_ads: $("excel-part-card").checked, costs: $("excel-part-costs").checked };
      $("excel-apply").disabled = true;
      P.api("/api/acct/excel/apply", { method: "POST", body: { files: chosen, parts: parts } }).then(function (r) {
        drawPreview(r);
        say(r.message);
        refreshTab();
        // The apply answers what it was about to write; the preview read again shows what is stored now.
        return P.api("/api/acct/excel/preview", { method: "POST", body: { files: chosen } }).then(drawPreview, function () {});
      }, function (err) { say(err.message, true); }).then(function () { $("excel-apply").disabled = false; });
    });
    $("excel-undo").addEventListener("click", function () {
      P.ask("Excel版から取り込んだ経費内訳の月、行18の値、原価の控えを外します。商品マスタに入れた原価はそのままです。", "外す").then(function (yes) {
        if (!yes) return;
        P.api("/api/acct/excel/undo", { method: "POST", body: {} }).then(function (r) {
          say(r.message);
          $("excel-preview").hidden = true;
          $("excel-parts").hidden = true;
          refreshTab();
        }, function (err) { say(err.message, true); });
      });
    });
  });
})();

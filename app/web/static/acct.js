// 会計: the status sheet by business year (source override, card advertising, date rule, backfill,
// monthly CSV upload), the expense breakdown by year or by settlement, the journal input and the
// SKU table of a month, and the settlements of a year with one settlement's card and the year end.
(function () {
  "use strict";
  var P = window.pelkaro;
  var $ = function (id) { return document.getElementById(id); };
  var sheet = null;
  var view = "status";
  var csvB64 = "";
  // The month sources by the names a seller knows them by.
  var SOURCE_NAMES = { fin: "Amazonの取引データ（自動取得）", csv: "月次トランザクションCSV", api: "決済レポート", excel: "Excel版" };
  // Amazon's names of a transaction's type and description in the seller's words; Amazon's own
  // name follows as a detail.
  var AMAZON_WORDS = {
    MiscAdjustment: "その他の調整", GoodwillCredit: "Amazonからのお詫びの入金", Adjustment: "調整", Refund: "返金",
    Chargeback: "チャージバック", Retrocharge: "後からの請求", ServiceFee: "サービス料", Subscription: "月額登録料",
    FBAInventoryReimbursement: "FBA在庫の補償", REVERSAL_REIMBURSEMENT: "補償の取り消し", WAREHOUSE_DAMAGE: "倉庫での破損の補償",
    WAREHOUSE_LOST: "倉庫での紛失の補償", CouponRedemptionFee: "クーポンの利用料", LightningDealFee: "タイムセールの手数料",
    DealFee: "セールの手数料", ShippingServices: "配送サービスの料金", PostageBilling: "配送ラベルの料金",
    "other-transaction": "その他の取引"
  };
  // Why a month takes its source, with the source named as this screen names it.
  function whyText(why) { return String(why || "").replace(/Finances ?API/g, SOURCE_NAMES.fin); }
  function amazonItem(key) {
    var words = String(key || "").split("/").map(function (part) { return AMAZON_WORDS[part.trim()]; })
      .filter(function (w) { return w; });
    return (words.length ? words.join("・") : "Amazonの項目") + "（" + key + "）";
  }
  var NO_MONTHS = "この年の月はまだありません。取り込み の画面で注文と精算を取り込むか、下の「月次トランザクションCSV」でAmazonの月次の取引ファイルを読み込むと、月がここに並びます。";
  // The same on the other views, which have no file field: the file is read on 状況.
  var NO_MONTHS_HERE = NO_MONTHS.replace("下の「", "状況 の「");
  function sourceName(k) { return SOURCE_NAMES[k] || k || ""; }

  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function yen(v) { return v === null || v === undefined || v === "" ? "" : P.yen(v); }
  // Cells: a node, a yen figure (a number), a figure written already ({ fig: text }, aligned as
  // the yen figures are) or text.
  function row(cells, head) {
    var tr = el("tr");
    cells.forEach(function (c) {
      var td = el(head ? "th" : "td");
      if (c instanceof Node) td.appendChild(c);
      else if (typeof c === "number") { td.textContent = yen(c); td.className = "num"; }
      else if (c && typeof c === "object" && "fig" in c) { td.textContent = c.fig; td.className = "num"; }
      else td.textContent = c === null || c === undefined ? "" : String(c);
      tr.appendChild(td);
    });
    return tr;
  }
  // A table's one row that says why it is empty and what to do next.
  function emptyRow(text, span) {
    var tr = el("tr");
    var td = el("td", text, "muted");
    td.colSpan = span;
    tr.appendChild(td);
    return tr;
  }
  function say(text, bad) {
    var m = $("acct-message");
    m.textContent = P.daysIn(text);
    m.hidden = !text;
    m.className = "message" + (bad ? " bad" : "");
  }
  function fail(err) { say(err.message, true); }
  function warnList(list) {
    var box = el("div");
    (list || []).forEach(function (w) { box.appendChild(P.rich(el("p", null, "warn"), w)); });
    return box;
  }
  function year() { return Number($("acct-year").value); }
  function month() { return $("acct-month").value; }

  function fillPickers() {
    var ys = $("acct-year"), keep = ys.value;
    ys.textContent = "";
    (sheet.years || []).forEach(function (y) {
      var o = el("option", y.label);
      o.value = y.fy;
      ys.appendChild(o);
    });
    if (!ys.options.length) { var y = Number(P.today().slice(0, 4)); var o = el("option", y + "年"); o.value = y; ys.appendChild(o); }
    if (keep) ys.value = keep;
    // The tab opens on the latest month that has ended (the one a seller books), else the latest.
    var first = !keep && opening();
    if (first) ys.value = String(first.fy);
    if (!ys.value && ys.options.length) ys.value = ys.options[0].value;
    fillMonths(first && first.ym);
  }
  function opening() {
    var now = P.today().slice(0, 7), ended = null, last = null;
    (sheet.months || []).forEach(function (m) {
      if (!last || m.ym > last.ym) last = m;
      if (m.ym < now && (!ended || m.ym > ended.ym)) ended = m;
    });
    return ended || last;
  }
  function fillMonths(chosen) {
    var ms = $("acct-month"), keep = chosen || ms.value;
    ms.textContent = "";
    sheet.months.filter(function (m) { return m.fy === year(); }).forEach(function (m) {
      var o = el("option", P.month(m.ym));
      o.value = m.ym;
      ms.appendChild(o);
    });
    if (keep) ms.value = keep;
    if (!ms.value && ms.options.length) ms.value = ms.options[ms.options.length - 1].value;
  }

  function sourceSelect(m) {
    var s = el("select");
    s.setAttribute("aria-label", m.ym + " の元");
    var auto = el("option", "自動");
    auto.value = "";
    s.appendChild(auto);
    ["fin", "csv", "api", "excel"].forEach(function (k) {
      if (!m.have || !m.have[k]) return;
      var o = el("option", sourceName(k));
      o.value = k;
      s.appendChild(o);
    });
    s.value = m.user_set ? m.source : "";
    s.addEventListener("change", function () {
      P.api("/api/acct/source", { method: "POST", body: { ym: m.ym, source: s.value || null } }).then(shown, fail);
    });
    return s;
  }
  function cardAds(m) {
    var box = el("span");
    if (m.frozen) { box.textContent = yen(m.card_ads); return box; }
    var input = el("input");
    input.type = "text";
    input.size = 8;
    input.value = m.card_ads === null ? "" : String(m.card_ads);
    input.setAttribute("aria-label", m.ym + " のカード広告費");
    var save = el("button", "保存");
    save.type = "button";
    save.addEventListener("click", function () {
      P.api("/api/acct/manual", { method: "POST", body: { ym: m.ym, key: "card_ads", value: input.value } }).then(shown, fail);
    });
    box.appendChild(input);
    box.appendChild(save);
    var c = m.card_ads_api;
    if (c && c.amount !== null) {
      var hint = el("span", " 請求書 " + yen(c.amount), "muted");
      hint.style.whiteSpace = "nowrap";  // never 請求 on one line and 書 on the next
      box.appendChild(hint);
      if (c.safe) {
        var use = el("button", "使う");
        use.type = "button";
        use.addEventListener("click", function () { input.value = String(c.amount); save.click(); });
        box.appendChild(use);
      } else if (c.why) box.appendChild(el("span", " " + c.why, "warn"));
    }
    return box;
  }
  // The advertising of the month as the invoices give it, with and without tax; nothing when
  // there is none.
  function adsRef(m) {
    var none = function (v) { return v === null || v === undefined; };
    return none(m.ads_ref) && none(m.ads_ref_ex) ? "" : yen(m.ads_ref) + " ／ " + yen(m.ads_ref_ex);
  }
  function drawStatus() {
    var t = $("acct-months");
    t.textContent = "";
    t.appendChild(row(["月", "元", "理由", "入金", "カード広告費（行18）", "広告費の参考（税込／税抜）", "注意"], true));
    var months = sheet.months.filter(function (m) { return m.fy === year(); });
    if (!months.length) t.appendChild(emptyRow(NO_MONTHS, 7));
    months.forEach(function (m) {
      var tr = row([P.month(m.ym), sourceSelect(m), whyText(m.why) + (m.api_full ? "（決済レポート " + P.day(m.api_from) + "〜" + P.day(m.api_to) + "）" : ""),
        m.payouts + "件", cardAds(m), adsRef(m), warnList(m.warnings)]);
      tr.dataset.ym = m.ym;
      t.appendChild(tr);
    });
    $("acct-rule").value = sheet.date_rule;
    $("acct-fin").textContent = "Finances の取得: " + (sheet.fin_fetched_at ? P.day(sheet.fin_fetched_at) : "まだ") +
      "・次は " + P.day(sheet.fin_next_due) + "・決算日 " + sheet.close_text;
  }
  function shown(s) {
    sheet = s;
    say("");
    fillPickers();
    drawStatus();
  }

  function ledgerTable(columns, rows, valueOf) {
    var t = $("acct-ledger-table");
    t.textContent = "";
    t.appendChild(row(["行", "項目"].concat(columns.map(function (c) { return c.label; })).concat(["年計", "比率"]), true));
    rows.forEach(function (r) {
      // Row 7 is the gross margin, a ratio; row 35 has neither key nor label, only its block.
      var ratio = r.id === "r07";
      var cells = [String(r.row), r.c || r.b || r.block].concat(columns.map(function (c) {
        var x = valueOf(r, c.key);
        return ratio && typeof x === "number" ? { fig: P.pct(x) } : x;
      }));
      cells.push(r.annual === null ? "" : r.annual);
      cells.push(r.ratio === null || r.ratio === undefined ? "" : { fig: P.pct(r.ratio) });
      var tr = row(cells);
      tr.dataset.id = r.id;
      t.appendChild(tr);
    });
  }
  function drawLedger() {
    // Emptied first, so that nothing of another year or grouping stays on screen while loading.
    $("acct-ledger-table").textContent = "";
    if ($("acct-by-settle").checked) {
      return P.api("/api/acct/settlement_ledger?year=" + year()).then(function (v) {
        $("acct-note").textContent = v.n_settlements + "件の締め（" + v.label + "）";
        ledgerTable(v.columns.map(function (c) { return { key: c.key, label: c.label || c.sid }; }), v.rows,
          function (r, k) { var x = r.values[k]; return x === null || x === undefined ? "" : x; });
        $("acct-ledger-extra").textContent = "";
      }, fail);
    }
    return P.api("/api/acct/ledger?year=" + year()).then(function (v) {
      $("acct-note").textContent = v.months.length ? v.calendar_note : NO_MONTHS_HERE;
      $("acct-ledger-extra").textContent = "";
      if (!v.months.length) return;
      var cols = v.months.map(function (m) { return { key: m, label: P.month(m) + (v.sources[m] ? "（" + sourceName(v.sources[m]) + "）" : "") }; });
      ledgerTable(cols, v.rows, function (r, k) { var x = r.values[k]; return x === null || x === undefined ? "" : x; });
      var un = [];
      Object.keys(v.unmapped).forEach(function (m) {
        v.unmapped[m].forEach(function (u) { un.push(P.month(m) + " " + amazonItem(u.key) + " " + yen(u.amount)); });
      });
      $("acct-ledger-extra").textContent = un.length ? "対応の無い項目: " + un.join("、") : "";
      // The stock rows come afterwards: valuing stock takes a while.
      P.api("/api/acct/ledger_stock?year=" + year()).then(function (s) {
        Object.keys((s && s.stock) || {}).forEach(function (m) {
          ["r41", "r42", "r43"].forEach(function (id) {
            var tr = document.querySelector('#acct-ledger-table tr[data-id="' + id + '"]');
            var i = v.months.indexOf(m);
            var x = s.stock[m] && s.stock[m][id];
            if (tr && i >= 0 && x !== null && x !== undefined) {
              // Row 41 counts units; the other two are values.
              tr.children[2 + i].textContent = id === "r41" ? P.num(x) : yen(x);
              tr.children[2 + i].className = "num";
            }
          });
        });
      }, function () { /* no stock valuation: the rows stay empty */ });
    }, fail);
  }

  function drawJournal() {
    $("acct-journal").textContent = "";
    if (!month()) { $("acct-journal").textContent = NO_MONTHS_HERE; return; }
    return P.api("/api/acct/journal?ym=" + month()).then(function (j) {
      var box = $("acct-journal");
      box.textContent = "";
      box.appendChild(warnList(j.warnings));
      if (j.monthly) {
        var t = el("table", null, "acct");
        t.id = "acct-journal-month";
        t.appendChild(row(["項目", P.month(month())], true));
        j.monthly.rows.forEach(function (r) { t.appendChild(row([r.label, r.value])); });
        t.appendChild(row(["合計", j.monthly.sum]));
        box.appendChild(t);
        (j.payouts || []).forEach(function (p) {
          var pt = el("table", null, "acct");
          pt.appendChild(row(["入金" + p.n + "（" + P.day(p.date) + "）", p.amount], true));
          p.rows.forEach(function (r) { pt.appendChild(row([r.label, r.value])); });
          box.appendChild(pt);
        });
        // The rounding moved between the payouts, by the rows' own names.
        var labels = {};
        [j.monthly].concat(j.payouts || []).forEach(function (b) { b.rows.forEach(function (r) { labels[r.key] = r.label; }); });
        (j.log || []).forEach(function (a) {
          box.appendChild(el("p", a.step + " 入金" + a.block + " " + (labels[a.key] || a.key) + " " + yen(a.delta), "muted"));
        });
      }
    }, fail);
  }

  function drawSku() {
    $("acct-sku").textContent = "";
    if (!month()) { $("acct-sku").appendChild(el("p", NO_MONTHS_HERE, "muted")); return; }
    return P.api("/api/acct/sku?ym=" + month()).then(function (v) {
      var box = $("acct-sku");
      box.textContent = "";
      if (v.note) box.appendChild(el("p", v.note, "muted"));
      var t = el("table", null, "acct");
      t.appendChild(row(["SKU", "商品名", "数量", "売上", "原価", "粗利", "利益"], true));
      (v.items || []).forEach(function (r) {
        t.appendChild(row([r.sku, r.name, { fig: P.num(r.qty) }, r.sales, r.cost_total === null ? "" : r.cost_total, r.gross === null ? "" : r.gross,
          r.profit === null || r.profit === undefined ? "" : r.profit]));
      });
      if (v.totals) t.appendChild(row(["合計", "", { fig: P.num(v.totals.qty || 0) }, v.totals.sales || 0, v.totals.cost_total || 0, v.totals.gross || 0, v.totals.profit || 0]));
      box.appendChild(t);
      (v.unallocated || []).forEach(function (u) { box.appendChild(el("p", u.label + " " + yen(u.amount) + "（" + u.why + "）", "muted")); });
      (v.estimates || []).forEach(function (e) { box.appendChild(el("p", e.label + " 見積り " + yen(e.est) + "・実際 " + yen(e.actual), "muted")); });
    }, fail);
  }

  // A settlement's period, or nothing while neither end is known (one known only from its rows).
  function span(s) { return s.start || s.end ? P.day(s.start) + "〜" + P.day(s.end) : ""; }
  function settlementCard(sid) {
    return P.api("/api/acct/settlement?sid=" + encodeURIComponent(sid)).then(function (s) {
      var box = $("acct-settle-card");
      box.textContent = "";
      box.appendChild(el("h3", "締め " + s.sid + (span(s) ? "（" + span(s) + (s.period_est ? "・推定" : "") + "）" : "")));
      box.appendChild(el("p", "確定額 " + yen(s.amount) + "・入金 " + (s.deposit ? P.day(s.deposit) : "まだ")));
      box.appendChild(warnList(s.warnings));
      var t = el("table", null, "acct");
      t.id = "acct-settle-journal";
      s.journal.rows.forEach(function (r) { t.appendChild(row([r.label, r.value])); });
      t.appendChild(row(["合計", s.journal.sum]));
      t.appendChild(row(["売掛金", s.journal.receivable]));
      box.appendChild(t);
    }, fail);
  }
  function drawSettle() {
    var y = year();
    ["acct-settle-list", "acct-settle-card", "acct-year-end"].forEach(function (id) { $(id).textContent = ""; });
    P.api("/api/acct/settlements?year=" + y).then(function (l) {
      var t = $("acct-settle-list");
      t.textContent = "";
      t.appendChild(row(["決済番号", "期間", "入金日", "確定額", "注意"], true));
      if (!l.settlements.length) {
        t.appendChild(emptyRow("この年の決済はまだありません。取り込み の画面で精算（決済レポート）を取り込むと、ここに並びます。", 5));
      }
      l.settlements.forEach(function (s) {
        var tr = row([s.sid, span(s), P.day(s.deposit), s.amount, warnList(s.warnings)]);
        tr.className = "pick";
        tr.dataset.sid = s.sid;
        tr.addEventListener("click", function () { settlementCard(s.sid); });
        t.appendChild(tr);
      });
      var u = l.unsettled || {};
      Object.keys(u).forEach(function (k) { if (u[k].n) t.appendChild(row(["留保中（" + sourceName(k) + "）", "", "", u[k].amount, u[k].n + "行"])); });
    }, fail);
    P.api("/api/acct/year_end?year=" + y).then(function (c) {
      var box = $("acct-year-end");
      box.textContent = "";
      box.appendChild(el("h3", "期末の売掛金（" + P.day(c.end) + "）"));
      box.appendChild(warnList(c.warnings));
      if (c.journal) {
        var t = el("table", null, "acct");
        c.journal.rows.forEach(function (r) { t.appendChild(row([r.label, r.value])); });
        t.appendChild(row(["売掛金", c.journal.receivable]));
        (c.paid_in || []).forEach(function (p) { t.appendChild(row([p.sid ? "締め " + p.sid + "（" + P.day(p.end) + "）" : "締め前", p.amount])); });
        box.appendChild(t);
      }
    }, fail);
  }

  // Views of the tab drawn by their own scripts: P.acctViews[name](context) fills #acct-{name}.
  function draw() {
    var extra = P.acctViews || {};
    ["status", "ledger", "journal", "sku", "settle"].concat(Object.keys(extra)).forEach(function (k) {
      if ($("acct-" + k)) $("acct-" + k).hidden = k !== view;
    });
    document.querySelectorAll("#acct-views button").forEach(function (b) { b.className = b.dataset.view === view ? "primary" : ""; });
    if (extra[view]) extra[view]({ year: year(), month: month(), say: say, fail: fail });
    else if (view === "status") { if (sheet) drawStatus(); }
    else if (view === "ledger") drawLedger();
    else if (view === "journal") drawJournal();
    else if (view === "sku") drawSku();
    else drawSettle();
  }

  // What the chosen monthly transaction CSV holds (or, once taken in, held): its month, its rows
  // per type and its payouts.
  function csvPreview(r) {
    var box = $("acct-csv-preview");
    box.textContent = "";
    box.hidden = false;
    box.appendChild(el("p", P.month(r.ym) + "：" + P.num(r.rows) + "行・合計 " + P.yen(r.total) +
      (r.replaces ? "（この月の前の取り込み " + P.num(r.replaces) + "行と入れ替えます）" : "")));
    var types = el("table", null, "acct acct-csv-types");
    types.appendChild(row(["種類", "行数"], true));
    Object.keys(r.by_type || {}).forEach(function (k) { types.appendChild(row([k, P.num(r.by_type[k]) + "行"])); });
    box.appendChild(types);
    if ((r.payouts || []).length) {
      var pays = el("table", null, "acct acct-csv-payouts");
      pays.appendChild(row(["入金日", "金額", "内容"], true));
      r.payouts.forEach(function (x) { pays.appendChild(row([P.day(x.date), P.yen(Math.abs(x.amount)), x.text || ""])); });
      box.appendChild(pays);
    } else {
      box.appendChild(el("p", "この月の入金はありません。", "muted"));
    }
    (r.notes || []).concat(r.warnings || []).forEach(function (n) { box.appendChild(el("p", n, "muted")); });
  }

  function readCsv(apply) {
    return P.api("/api/acct/import_csv", { method: "POST", body: { b64: csvB64, apply: apply } }).then(function (r) {
      csvPreview(r);
      $("acct-csv-apply").hidden = apply;
      if (apply) { say(r.message || "取り込みました"); return P.api("/api/acct/status").then(shown); }
    }, fail);
  }

  // The tab bar: the body's data-view names the screen shown (the style sheet hides the others).
  function mark(view) {
    document.body.setAttribute("data-view", view);
    document.querySelectorAll(".tabs .tab").forEach(function (t) {
      var on = (t.getAttribute("data-view") || "conn") === view;
      t.classList.toggle("on", on);
      if (on) t.setAttribute("aria-current", "page");
      else t.removeAttribute("aria-current");
    });
  }
  function open() {
    mark("acct");
    return P.api("/api/acct/status").then(function (s) { shown(s); draw(); }, fail);
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("acct") || !P || !P.hasToken) return;
    document.querySelectorAll(".tabs .tab").forEach(function (t) {
      if (t.id === "tab-acct") t.addEventListener("click", open);
      else t.addEventListener("click", function () { mark(t.getAttribute("data-view") || "conn"); });
    });
    document.querySelectorAll("#acct-views button").forEach(function (b) {
      b.addEventListener("click", function () { view = b.dataset.view; draw(); });
    });
    $("acct-year").addEventListener("change", function () { fillMonths(); draw(); });
    $("acct-month").addEventListener("change", draw);
    $("acct-by-settle").addEventListener("change", drawLedger);
    $("acct-rule-save").addEventListener("click", function () {
      P.api("/api/acct/date_rule", { method: "POST", body: { rule: $("acct-rule").value } }).then(function (r) {
        say(r.settlements + "件の決済を作り直しました（" + r.rows + "行）");
        return P.api("/api/acct/status").then(shown);
      }, fail);
    });
    $("acct-backfill").addEventListener("click", function () {
      P.api("/api/acct/backfill", { method: "POST", body: {} }).then(function (r) {
        say("次の取り込みで " + r.months + "か月分（" + r.edge + " から）を取りに行きます");
      }, fail);
    });
    $("acct-csv").addEventListener("change", function () {
      var f = $("acct-csv").files[0];
      if (!f) return;
      var reader = new FileReader();
      reader.onload = function () {
        var s = String(reader.result);
        csvB64 = s.slice(s.indexOf(",") + 1);
        readCsv(false);
      };
      reader.readAsDataURL(f);
    });
    $("acct-csv-apply").addEventListener("click", function () { readCsv(true); });
    // A write made elsewhere while the tab is shown (a run that ends, a setting saved) shows here at
    // once, in the view the seller has open; the tab's own writes read it themselves, and a view
    // drawn by its own script (the stock take) hears of writes itself, so as not to redraw it
    // under the seller's typing.
    P.onChanged(function (topics) {
      if (document.body.getAttribute("data-view") !== "acct") return;
      if (topics.every(function (t) { return /^(acct|export)\//.test(t); })) return;
      P.api("/api/acct/status").then(function (s) { shown(s); if (!(P.acctViews || {})[view]) draw(); }, fail);
    });
  });
})();

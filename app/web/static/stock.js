// 会計＞棚卸: the business year's take days with their fetch state, one day's stock with its
// valuation, the own stock kept outside Amazon (typed per SKU, saved with the count the screen
// read), the adjustment of a wrong FBA ledger count, spot days and a new fetch of a day's ledger.
(function () {
  "use strict";

  var P = window.pelkaro;
  if (!P) return;

  var picked = "";  // the take day shown
  var ctx = null;   // the tab's context of the last draw
  var shownDays = [];  // the take days of the last draw

  var $ = P.$, el = P.el;
  function num(v) { return P.num(v, Number(v) % 1 ? 2 : 0); }
  var yen = P.yen;
  function td(text, cls) { return el("td", text, cls); }
  function button(text, onClick, cls) {
    var b = el("button", text, cls);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  var LEDGER_STATE = { ok: "取得済み", waiting: "待ち", pending: "待ち", throttled: "混雑で待ち", error: "失敗", gave_up: "あきらめました" };
  function ledgerText(d) {
    if (d.ledger_status === "ok") return "取得済み（" + P.day(d.ledger_at) + "）";
    if (d.ledger_status) return LEDGER_STATE[d.ledger_status] || d.ledger_status;
    if (d.too_old) return "取れません（18か月より前）";
    return d.ended ? "まだ" : "棚卸日の前";
  }

  function say(text, bad) { if (ctx) ctx.say(P.daysIn(text), bad); }
  function fail(err) { say(err.message, true); }

  // The month's stock as a bar (its count, and its cost where costs exist) beside the figures, so
  // that the year's rise and fall is seen at a glance.
  function stockCell(s, most) {
    var cell = td("", "stock-amount");
    if (!s || s.r41 === undefined) { cell.textContent = P.NONE; return cell; }
    var bar = el("span", null, "stock-bar");
    var basis = most.cost > 0 ? Number(s.r42 || 0) / most.cost : Number(s.r41 || 0) / Math.max(most.qty, 1);
    bar.style.width = Math.round(120 * basis) + "px";
    cell.appendChild(bar);
    cell.appendChild(el("span", num(s.r41) + "個" + (most.cost > 0 ? "・" + yen(s.r42) : "")));
    return cell;
  }

  function drawDays(box, y, stock) {
    var most = { qty: 0, cost: 0 };
    Object.keys(stock).forEach(function (ym) {
      most.qty = Math.max(most.qty, Number(stock[ym].r41 || 0));
      most.cost = Math.max(most.cost, Number(stock[ym].r42 || 0));
    });
    var t = el("table", null, "acct");
    t.id = "stock-days";
    var head = el("tr");
    ["棚卸日", "種類", "FBA在庫（台帳）", "出品側の在庫", "自社在庫", "月末の在庫", ""].forEach(function (h) { head.appendChild(el("th", h)); });
    t.appendChild(head);
    y.days.forEach(function (d) {
      var tr = el("tr", null, "pick" + (d.day === picked ? " on" : ""));
      tr.dataset.day = d.day;
      tr.appendChild(td(P.day(d.day)));
      tr.appendChild(td(d.spot ? "臨時" : "月次"));
      tr.appendChild(td(ledgerText(d), d.ledger_status && d.ledger_status !== "ok" ? "warn" : ""));
      tr.appendChild(td(d.snap_at ? P.day(d.snap_at) : P.NONE));
      tr.appendChild(td(d.own_n ? num(d.own_n) + "件" : P.NONE, "num"));
      var month = stock[d.ym];
      tr.appendChild(stockCell(!d.spot && month && month.day === d.day ? month : null, most));
      var acts = td("");
      if (d.ended && !d.too_old) {
        acts.appendChild(button("取り直す", function (ev) { ev.stopPropagation(); refetch(d.day); }));
      }
      if (d.spot) {
        acts.appendChild(button("臨時の棚卸日を消す", function (ev) { ev.stopPropagation(); removeSpot(d.day); }));
      }
      tr.appendChild(acts);
      tr.addEventListener("click", function () { picked = d.day; drawAll(true); });
      t.appendChild(tr);
    });
    box.appendChild(t);

    var add = el("div", null, "buttons");
    var input = el("input");
    input.type = "date";
    input.id = "stock-spot-day";
    input.setAttribute("aria-label", "臨時の棚卸日");
    add.appendChild(input);
    add.appendChild(button("臨時の棚卸日を足す", function () {
      if (!input.value) { say("臨時の棚卸日にする日を選んでください", true); input.focus(); return; }
      P.api("/api/acct/stock/spot", { method: "POST", body: { day: input.value } }).then(function (r) {
        picked = r.day;
        say(r.added ? P.day(r.day) + " を臨時の棚卸日にしました" : P.day(r.day) + " はもう棚卸日です");
        drawAll(true);
      }, fail);
    }));
    box.appendChild(add);
    if (y.orphans && y.orphans.length) {
      box.appendChild(el("p", "棚卸日でなくなった日に自社在庫が残っています: " + y.orphans.map(P.day).join("、") +
        "（臨時の棚卸日にすると表で見られます）", "warn"));
    }
  }

  // Marks the day for a new fetch and starts a run of that step alone; the table shows the day
  // anew once the run has ended (or, when the run cannot start, the next run fetches it).
  function refetch(day) {
    P.api("/api/acct/stock/refetch", { method: "POST", body: { day: day } }).then(function () {
      drawAll();
      return P.api("/api/ingest?only=stocktake", { method: "POST" }).then(function () {
        say(P.day(day) + " のFBA在庫を取り直しています。終わると表に出ます");
        return runEnd().then(function () {
          return Promise.all([drawAll(), P.api("/api/acct/stock/days?year=" + ctx.year)]).then(function (both) {
            var d = both[1].days.filter(function (x) { return x.day === day; })[0];
            if (d && d.ledger_status === "ok") say(P.day(day) + " のFBA在庫の取り直しが終わりました");
            else say(P.day(day) + " のFBA在庫を取り直せませんでした（" + (d ? ledgerText(d) : "棚卸日にありません") +
                     "）。取り込み の記録で理由を見られます", true);
          });
        });
      }, function (err) {
        say(err.message + "（" + P.day(day) + " のFBA在庫は次の取り込みで取り直します）", true);
      });
    }, fail);
  }
  // Resolves once no ingest run is going any more.
  function runEnd() {
    return new Promise(function (resolve) {
      function look() {
        P.api("/api/ingest/status").then(function (s) {
          if (s.running) window.setTimeout(look, 1000); else resolve();
        }, function () { window.setTimeout(look, 3000); });
      }
      window.setTimeout(look, 500);
    });
  }
  function removeSpot(day) {
    P.ask(P.day(day) + " の臨時の棚卸日を消します。その日の在庫の数と自社在庫も消えます。", "消す").then(function (yes) {
      if (!yes) return;
      P.api("/api/acct/stock/spot", { method: "POST", body: { day: day, remove: true } }).then(function () {
        if (picked === day) picked = "";
        drawAll(true);
      }, fail);
    });
  }

  // Saves a SKU's own stock with the count the screen showed (`was`); another window's change in
  // between reads the table anew, any other refusal goes to `refuse`.
  function saveOwn(day, sku, qty, was, refuse) {
    P.api("/api/acct/stock/own", { method: "POST", body: { day: day, sku: sku, qty: qty, was: was } }).then(function (a) {
      say(a.sku + " の自社在庫を " + num(a.qty) + "個にしました");
      drawAll();
    }, function (err) {
      if (err.status === 409) { say(err.message + "（表を読み直しました）", true); drawAll(); }
      else refuse(err.message);
    });
  }

  // The own-stock cell: saved as the seller leaves it, with the count the screen read. The row it
  // stands in carries the SKU's latest figures (`tr.row`), which a redraw brings up to date.
  function stored(tr) { var r = tr.row; return r && r.own ? String(r.own) : ""; }
  function ownCell(day, tr) {
    var cell = td("", "num");
    var input = el("input");
    input.type = "number";
    input.min = "0";
    input.step = "1";
    input.value = stored(tr);
    input.className = "own";
    input.setAttribute("aria-label", "自社在庫 " + tr.row.sku);
    function refuse(text) {
      input.value = stored(tr);  // the cell keeps showing what is stored
      input.dataset.drawn = input.value;
      say(text, true);
    }
    input.addEventListener("change", function () {
      // A text that is no number reads as empty here, which would clear the stored count; a count
      // that is no whole number of 0 or more is refused at once, so that the cell never shows it
      // while the answer is on its way.
      var v = input.value.trim();
      if (input.validity.badInput || (v !== "" && !/^\d+$/.test(v))) { refuse("自社在庫の数は0以上の整数で入れてください"); return; }
      saveOwn(day, tr.row.sku, input.value, tr.row.own, refuse);
    });
    cell.appendChild(input);
    return cell;
  }

  // Own stock of a SKU the day's table does not list (none of it at Amazon on that day).
  function ownAdd(day, rows) {
    var line = el("div", null, "buttons");
    line.id = "stock-own-add";
    line.appendChild(el("span", "表に無い商品の自社在庫: "));
    var sku = el("input");
    sku.type = "text";
    sku.setAttribute("aria-label", "自社在庫を足すSKU");
    sku.placeholder = "SKU";
    var qty = el("input");
    qty.type = "number"; qty.min = "1"; qty.step = "1";
    qty.className = "own";
    qty.setAttribute("aria-label", "足す自社在庫の数");
    qty.placeholder = "数";
    line.appendChild(sku);
    line.appendChild(qty);
    line.appendChild(button("自社在庫を足す", function () {
      var code = sku.value.trim();
      if (!code) { say("自社在庫を足すSKUを入れてください", true); sku.focus(); return; }
      if (rows().some(function (r) { return r.sku === code; })) { say(code + " は表にあります。表の自社在庫の欄に入れてください", true); return; }
      if (qty.validity.badInput || !/^\d+$/.test(qty.value.trim()) || Number(qty.value) <= 0) {
        say("自社在庫の数は1以上の整数で入れてください", true); qty.focus(); return;
      }
      saveOwn(day, code, qty.value, 0, function (text) { say(text, true); });
    }));
    return line;
  }

  function fixDialog(day, r) {
    var box = $("stock-fix");
    box.textContent = "";
    box.hidden = false;
    box.appendChild(el("h4", r.sku + " のFBA在庫を直す"));
    box.appendChild(el("p", "台帳の数は " + num(r.ledger) + "個です。実際の数と理由を入れてください。台帳の数が同じ続きの月末にもさかのぼって効きます。", "muted"));
    var qty = el("input");
    qty.type = "number";
    qty.min = "0";
    qty.id = "stock-fix-qty";
    qty.setAttribute("aria-label", "実際のFBA在庫の数");
    qty.value = r.fix_qty !== null && r.fix_qty !== undefined ? String(r.fix_qty) : String(r.ledger);
    var reason = el("input");
    reason.type = "text";
    reason.id = "stock-fix-reason";
    reason.maxLength = 300;
    reason.setAttribute("aria-label", "直す理由");
    reason.value = r.fix_reason || "";
    var row = el("div", null, "buttons");
    row.appendChild(el("label", "数 ")).appendChild(qty);
    row.appendChild(el("label", "理由 ")).appendChild(reason);
    box.appendChild(row);
    // Refusals show in the window, beside the fields they are about.
    var err = el("p", "", "message bad");
    err.setAttribute("role", "alert");
    err.hidden = true;
    box.appendChild(err);
    function refuse(text) { err.textContent = P.daysIn(text); err.hidden = false; }
    var acts = el("div", null, "buttons");
    acts.appendChild(button("この数にする", function () {
      // An empty field (or a text that is no number, which reads as empty) would be taken as 0.
      if (qty.validity.badInput || !qty.value.trim()) { refuse("実際のFBA在庫の数を入れてください（無いときは 0）"); return; }
      P.api("/api/acct/stock/fix", { method: "POST", body: { day: day, sku: r.sku, fba_qty: qty.value, reason: reason.value } }).then(function (f) {
        box.hidden = true;
        held = false;
        say(f.sku + " を " + num(f.fba_qty) + "個にしました（台帳 " + num(f.ledger_was) + "個・" + P.day(f.from_day) + " から）");
        drawAll();
      }, function (e) { refuse(e.message); });
    }, "primary"));
    acts.appendChild(button("やめる", function () {
      box.hidden = true;
      if (held) { held = false; drawAll(); }
    }));
    box.appendChild(acts);
    qty.focus();
  }

  // Removes the adjustment of the day once the seller has confirmed it: its count and reason
  // were typed by hand and are gone with it.
  function clearFix(sku, day, qty, reason) {
    var body = { sku: sku };
    if (day) body.day = day;
    P.ask(sku + " のFBA在庫の直し（" + num(qty) + "個・" + (reason || "理由なし") + "）を消します。台帳の数に戻ります。", "直しを消す").then(function (yes) {
      if (!yes) return;
      P.api("/api/acct/stock/fix/clear", { method: "POST", body: body }).then(function (r) {
        say(r.removed ? sku + " の直しを消しました" : sku + " に消す直しはありません");
        drawAll(true);
      }, fail);
    });
  }

  var COLS = [
    ["sku", "SKU"], ["name", "商品名"], ["sellable", "販売可"], ["unsellable", "販売不可"], ["transit", "移動中"],
    ["working", "受付中"], ["shipped", "出荷済み"], ["receiving", "受領中"], ["own", "自社在庫"], ["qty", "数"],
    ["cost", "原価"], ["cost_total", "原価の合計"], ["cost_ex", "税抜"], ["sell", "売価"], ["sell_total", "売価の合計"], ["fix", ""]];

  // Why a take day shows no stock, and how it comes.
  function emptyText(day, st) {
    if (st.ledger_status === "ok") return "この日の在庫はありません";
    var d = shownDays.filter(function (x) { return x.day === day; })[0] || {};
    if (d.too_old) return "この日のFBA在庫はありません（18か月より前の日は、もう取れません）";
    if (!d.ended) return "この日のFBA在庫は、棚卸日の2日後から取れます";
    return "この日のFBA在庫はまだ取っていません。取り込み の［全てを最新に更新］か、上の表の［取り直す］で取ります";
  }

  // The facts, totals and cautions above the day's table.
  function drawHead(box, v) {
    var day = v.day;
    var st = v.state || {};
    box.appendChild(el("h3", P.day(day) + " の在庫"));
    var facts = [];
    facts.push("FBA在庫: " + (st.ledger_status === "ok" ? "取得済み（" + P.day(st.ledger_at) + "）" : (LEDGER_STATE[st.ledger_status] || "まだ")));
    if (st.ledger_note) facts.push(st.ledger_note);
    facts.push("出品側の在庫: " + (st.snap_at ? P.day(st.snap_at) : "情報なし"));
    box.appendChild(el("p", facts.join("　"), "muted"));

    var tot = v.totals || {};
    var sum = el("p", null, "stock-totals");
    sum.id = "stock-totals";
    sum.textContent = "数 " + num(tot.qty) + "個　原価の合計 " + yen(tot.cost_total) + "（税抜 " + yen(tot.cost_ex) +
      "）　売価の合計 " + yen(tot.sell_total);
    box.appendChild(sum);
    var cautions = [];
    if (tot.nocost_n) cautions.push("原価の無い商品が " + num(tot.nocost_n) + "件（" + num(tot.nocost_qty) + "個）あります。黄色の行です（原価は 設定＞商品マスタ で入れます）");
    if (tot.rate_guess_n) cautions.push("税率を推定した商品が " + num(tot.rate_guess_n) + "件あります");
    if (tot.unregistered_n) cautions.push("商品マスタに無い商品が " + num(tot.unregistered_n) + "件あります（設定＞グループ設定 でグループに入れると、商品マスタで原価を入れられます）");
    if (tot.fix_n) cautions.push("直したFBA在庫が " + num(tot.fix_n) + "件（合わせて " + num(tot.fix_qty) + "個）あります");
    cautions.forEach(function (c) { box.appendChild(el("p", c, "warn")); });

    (v.stale || []).forEach(function (s) {
      var p = el("p", s.sku + ": 直したときの台帳の数は " + num(s.was) + "個でしたが、いまは " + num(s.now) +
        "個です。直し（" + num(s.fba_qty) + "個・" + (s.reason || "理由なし") + "）はこの日には効いていません。", "warn");
      p.appendChild(button("この直しを消す", function () { clearFix(s.sku, day, s.fba_qty, s.reason); }));
      box.appendChild(p);
    });
  }

  // ---- The day's table: a page of rows at a time, found by SKU or name, each row kept on a
  // redraw and only its changed cells written. ----

  var PAGE = 200;
  var sheet = { day: "", q: "", from: 0, v: null };  // the day drawn, the seller's search and page
  var MONEY = { cost: true, cost_total: true, cost_ex: true, sell: true, sell_total: true };

  function found() {
    var rows = (sheet.v && sheet.v.rows) || [];
    var words = sheet.q.toLowerCase().split(/\s+/).filter(Boolean);
    if (!words.length) return rows;
    return rows.filter(function (r) {
      var hay = (r.sku + "\n" + (r.name || "")).toLowerCase();
      return words.every(function (w) { return hay.indexOf(w) >= 0; });
    });
  }

  function cellText(k, r) {
    if (k === "sku") return r.sku;
    if (k === "name") return r.unregistered ? "（商品マスタに無し）" : (r.name || "");
    if (k === "sellable" && r.fix) return num(r.fix_qty) + "（台帳 " + num(r.ledger) + "）";
    return MONEY[k] ? yen(r[k]) : num(r[k]);
  }
  function cellTitle(k, r) {
    if (k === "sellable" && r.fix) return r.fix_reason || "";
    if (k === "cost" && r.cost_flag === "legacy") return "表計算版の原価";
    if (k === "cost" && r.cost_flag === "before") return "棚卸日より後に入れた原価のうち最初のもの";
    if (k === "sell" && r.sell_flag === "last") return "最後に売れた日（" + P.day(r.sell_day) + "）の値段";
    return "";
  }

  // Writes the row's figures into its cells where they differ from what they show.
  function fillRow(tr, r, day) {
    tr.row = r;
    var cls = r.cost === null ? "nocost" : "";
    if (tr.className !== cls) tr.className = cls;
    COLS.forEach(function (c, i) {
      var k = c[0], cell = tr.cells[i];
      if (k === "own") {
        var inp = cell.firstChild;
        // A count being typed stays as the seller has it.
        if (document.activeElement === inp && inp.value !== inp.dataset.drawn) return;
        if (inp.value !== stored(tr)) inp.value = stored(tr);
        inp.dataset.drawn = inp.value;
        return;
      }
      if (k === "fix") {
        var has = r.fix ? "1" : "0";
        if (cell.dataset.fix === has) return;
        cell.dataset.fix = has;
        P.clear(cell);
        cell.appendChild(button("FBA数を直す", function () { fixDialog(day, tr.row); }));
        if (r.fix) cell.appendChild(button("直しを消す", function () { clearFix(tr.row.sku, day, tr.row.fix_qty, tr.row.fix_reason); }));
        return;
      }
      var t = cellText(k, r);
      if (cell.textContent !== t) cell.textContent = t;
      var title = cellTitle(k, r);
      if (cell.title !== title) cell.title = title;
      if (k === "cost") cell.classList.toggle("guess", !!r.rate_guess);
    });
  }
  function newRow(day, r) {
    var tr = el("tr");
    tr.dataset.sku = r.sku;
    tr.row = r;
    COLS.forEach(function (c) {
      var k = c[0];
      if (k === "own") tr.appendChild(ownCell(day, tr));
      else tr.appendChild(td("", k === "sku" || k === "name" || k === "fix" ? "" : "num"));
    });
    fillRow(tr, r, day);
    return tr;
  }

  // The table's page: the rows already drawn are kept (their changed cells written), the others
  // drawn anew.
  function drawRows() {
    var t = $("stock-table");
    if (!t) return;
    var v = sheet.v, day = v.day;
    var list = found();
    if (sheet.from >= list.length) sheet.from = Math.max(0, Math.floor((list.length - 1) / PAGE) * PAGE);
    var page = list.slice(sheet.from, sheet.from + PAGE);
    var body = t.tBodies[0];
    var kept = {};
    Array.prototype.forEach.call(body.rows, function (tr) { if (tr.dataset.sku) kept[tr.dataset.sku] = tr; });
    var same = body.rows.length === page.length && page.every(function (r, i) { return body.rows[i].dataset.sku === r.sku; });
    if (same) page.forEach(function (r, i) { fillRow(body.rows[i], r, day); });
    else {
      var rows = page.map(function (r) {
        var tr = kept[r.sku];
        if (tr) { fillRow(tr, r, day); return tr; }
        return newRow(day, r);
      });
      P.clear(body);
      rows.forEach(function (tr) { body.appendChild(tr); });
    }
    if (!(v.rows || []).length || !list.length) {
      var none = el("tr");
      var c = td(!(v.rows || []).length ? emptyText(day, v.state || {}) : "「" + sheet.q + "」に当たる商品はありません");
      c.colSpan = COLS.length;
      none.appendChild(c);
      body.appendChild(none);
    }
    var pager = $("stock-pager");
    pager.hidden = (v.rows || []).length <= PAGE && !sheet.q;
    $("stock-page-text").textContent = list.length ? num(sheet.from + 1) + "〜" + num(sheet.from + page.length) + "件目（全" + num(list.length) + "件）" : "";
    $("stock-prev").disabled = sheet.from === 0;
    $("stock-next").disabled = sheet.from + PAGE >= list.length;
  }

  function pagerLine() {
    var line = el("div", null, "buttons");
    line.id = "stock-pager";
    var q = el("input");
    q.type = "search";
    q.id = "stock-search";
    q.placeholder = "SKUか商品名で探す";
    q.setAttribute("aria-label", "SKUか商品名で探す");
    q.value = sheet.q;
    q.addEventListener("input", function () { sheet.q = q.value.trim(); sheet.from = 0; drawRows(); });
    line.appendChild(q);
    var prev = button("前へ", function () { sheet.from = Math.max(0, sheet.from - PAGE); drawRows(); });
    prev.id = "stock-prev";
    var next = button("次へ", function () { sheet.from += PAGE; drawRows(); });
    next.id = "stock-next";
    line.appendChild(prev);
    line.appendChild(el("span", "", "muted")).id = "stock-page-text";
    line.appendChild(next);
    return line;
  }

  function drawSheet(box, v) {
    var head = el("div");
    head.id = "stock-head";
    drawHead(head, v);
    box.appendChild(head);
    box.appendChild(pagerLine());
    var t = el("table", null, "acct");
    t.id = "stock-table";
    var hr = t.createTHead().insertRow();
    COLS.forEach(function (c) { hr.appendChild(el("th", c[1])); });
    t.createTBody();
    // A table wider than the screen scrolls sideways in its own box.
    var wide = el("div", null, "stock-wide");
    wide.appendChild(t);
    box.appendChild(wide);
    box.appendChild(ownAdd(v.day, function () { return (sheet.v && sheet.v.rows) || []; }));
    var fix = el("div", null, "stock-fix block");
    fix.id = "stock-fix";
    fix.hidden = true;
    box.appendChild(fix);
    drawRows();
  }

  // The day's sheet: drawn anew for another day, else its head redrawn and its rows brought up
  // to date in place.
  function showSheet(box, v) {
    var div = $("stock-sheet");
    if (!v) { if (div) div.parentNode.removeChild(div); sheet.v = null; return; }
    if (sheet.day !== v.day) { sheet.q = ""; sheet.from = 0; }
    sheet.day = v.day;
    sheet.v = v;
    if (div && div.dataset.day === v.day) {
      var head = $("stock-head");
      P.clear(head);
      drawHead(head, v);
      drawRows();
      return;
    }
    if (div) div.parentNode.removeChild(div);
    div = el("div");
    div.id = "stock-sheet";
    div.dataset.day = v.day;
    box.appendChild(div);
    drawSheet(div, v);
  }

  // A field or button of the screen told apart from the others: its row and its name.
  function place(e) {
    var tr = e.closest("tr");
    return (tr ? (tr.dataset.sku || tr.dataset.day || "") : "") + "\n" + e.tagName + "\n" +
      (e.getAttribute("aria-label") || e.textContent);
  }

  // Whether the seller is amid an entry the drawing would throw away: a field typed in and not
  // yet left, or the window of a wrong FBA count open. The screen is then drawn once the field
  // is left or the window closed (its save draws anyway).
  var held = false;
  function editing(box) {
    var typing = document.activeElement;
    var fix = $("stock-fix");
    if (fix && !fix.hidden) { held = true; return true; }
    // The search of the day's table is no entry: the rows it finds are drawn as it is typed.
    if (!typing || typing.tagName !== "INPUT" || typing.id === "stock-search" || !box.contains(typing) ||
        typing.value === typing.dataset.drawn) return false;
    if (!held) {
      held = true;
      typing.addEventListener("blur", function () { held = false; drawAll(); }, { once: true });
    }
    return true;
  }

  var draws = 0;  // the latest drawing; an earlier one whose answers come later draws nothing
  // `now`: the seller asked for this drawing (another day, the tab shown), which an entry amid
  // does not hold back.
  function drawAll(now) {
    var box = $("acct-stock");
    // Before the tab's years arrive there is no year to ask for; the tab draws again then.
    if (!box || !ctx || !ctx.year) return Promise.resolve();
    var mine = ++draws;
    return Promise.all([P.api("/api/acct/stock/days?year=" + ctx.year),
                        P.api("/api/acct/ledger_stock?year=" + ctx.year)]).then(function (both) {
      if (mine !== draws) return;
      var y = both[0];
      var known = y.days.some(function (d) { return d.day === picked; });
      if (!known) picked = y.default || (y.days.length ? y.days[0].day : "");
      var sheet = picked ? P.api("/api/acct/stock?day=" + encodeURIComponent(picked)) : Promise.resolve(null);
      return sheet.then(function (v) {
        if (mine !== draws) return;
        // Drawn in one go once every answer is in, so that the page keeps its length (and the
        // seller's place in a long table), and the field the seller was in has the focus again.
        if (!now && editing(box)) return;
        held = false;
        var focused = document.activeElement && box.contains(document.activeElement) ? place(document.activeElement) : null;
        shownDays = y.days;
        var days = $("stock-days-box");
        if (!days || days.parentNode !== box) {
          box.textContent = "";
          days = el("div");
          days.id = "stock-days-box";
          box.appendChild(days);
        }
        P.clear(days);
        drawDays(days, y, both[1].stock || {});
        showSheet(box, v);
        if (focused) {
          var again = Array.prototype.filter.call(box.querySelectorAll("input, button"), function (e) {
            return place(e) === focused;
          })[0];
          if (again) again.focus({ preventScroll: true });
        }
        box.querySelectorAll("input").forEach(function (i) { i.dataset.drawn = i.value; });
      });
    }).catch(fail);
  }

  P.acctViews.stock = function (context) {
    ctx = context;
    return drawAll(true);
  };

  // A run that has ended wrote the counts shown here: the screen, when shown, reads them anew.
  P.onChanged(function (topics) {
    var box = $("acct-stock");
    if (topics.indexOf("ingest") < 0 || !box || box.hidden || !P.onScreen("acct")) return;
    drawAll();
  });
})();

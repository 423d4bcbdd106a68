// ダッシュボード: the summary of a chosen period (a row per product group with the comparison
// period and the pairs beside it, totals that say how many groups lack a figure), today's sales in
// the header, the sales trend, the SKUs that belong to no group and the product tabs. A figure
// that cannot be given is shown as "–", never as 0.
(function () {
  "use strict";

  var P = window.pelkaro;
  var NONE = P.NONE;
  var RANGES = [["today", "今日"], ["yesterday", "昨日"], ["d7", "過去7日"], ["d30", "過去30日"]];
  var CMPS = [["auto", "自動"], ["day", "前の期間"], ["month", "前月"], ["year", "前年"]];
  // The figures of a row: metric, heading, unit.
  var COLS = [
    ["gross_sales", "売上", "yen"], ["orders", "件数", "count"], ["gross_profit", "粗利", "yen"],
    ["ad_cost", "広告費", "yen"], ["profit", "営業利益", "yen"], ["acos_ad", "ACOS", "pct"]
  ];
  var RATE_OF = { gross_profit: "gross_margin", profit: "profit_margin" };
  var UNITS = [["day", "日"], ["month", "月"], ["year", "年"]];
  // Writes after which today's sales are asked of Amazon anew: the account or its keys changed.
  var ACCOUNT_CHANGED = { link: true, "link/unlink": true, credentials: true, "credentials/reset_unreadable": true };

  var state = { dfrom: "", dto: "", cmp: "auto", retired: true, range: "", unit: "day" };
  var trendPoints = [];
  var chart = null;
  var loaded = false;
  var products = [];
  var tabs = [];
  var sales30 = {};
  // The rows show a page at a time, found by name or ASIN; the page and the search stay while the
  // period changes.
  var PAGE = 100;
  var rowsView = { offset: 0, q: "" };
  var lastSummary = null;

  var $ = P.$, el = P.elc, clear = P.clear;
  function has(v) { return v !== null && v !== undefined; }

  var num = P.num;
  function fmt(v, unit) {
    if (!has(v)) return NONE;
    if (unit === "yen") return P.yen(v);
    if (unit === "pct") return P.pct(v);
    return num(v);
  }
  function change(cur, prev) {
    if (!has(cur) || !has(prev) || prev === 0) return "";
    var r = (cur - prev) / Math.abs(prev) * 100;
    var t = num(r, 1);
    return (t.charAt(0) === "-" || t === num(0, 1) ? "" : "+") + t + "%";
  }

  // Business dates in Japan time.
  var jstToday = P.today;
  function addDays(day, n) {
    var d = new Date(day + "T00:00:00Z");
    d.setUTCDate(d.getUTCDate() + n);
    return d.toISOString().slice(0, 10);
  }
  function daysBetween(a, b) { return Math.round((new Date(b + "T00:00:00Z") - new Date(a + "T00:00:00Z")) / 86400000); }

  function pickRange(key) {
    var t = jstToday();
    var y = addDays(t, -1);
    state.range = key;
    if (key === "today") { state.dfrom = t; state.dto = t; state.cmp = "auto"; }
    else if (key === "yesterday") { state.dfrom = y; state.dto = y; state.cmp = "auto"; }
    else if (key === "d7") { state.dfrom = addDays(y, -6); state.dto = y; state.cmp = "day"; }
    else { state.dfrom = addDays(y, -29); state.dto = y; state.cmp = "day"; }
    $("dash-cmp").value = state.cmp;
    load();
  }
  // Moves the period by its own length (a run of days is then compared with the days before it).
  function shift(dir) {
    if (!state.dfrom || !state.dto) return;
    var n = daysBetween(state.dfrom, state.dto) + 1;
    state.dfrom = addDays(state.dfrom, dir * n);
    state.dto = addDays(state.dto, dir * n);
    if (n > 1 && state.cmp === "auto") state.cmp = "day";
    state.range = "";
    $("dash-cmp").value = state.cmp;
    load();
  }

  function say(text, bad) {
    var m = $("dash-message");
    m.textContent = text;
    m.className = bad ? "message bad" : "message";
    m.hidden = !text;
  }

  function query() {
    var q = [];
    if (state.dfrom) q.push("dfrom=" + encodeURIComponent(state.dfrom));
    if (state.dto) q.push("dto=" + encodeURIComponent(state.dto));
    q.push("cmp=" + encodeURIComponent(state.cmp));
    q.push("include_retired=" + (state.retired ? "1" : "0"));
    return "/api/summary?" + q.join("&");
  }
  function windowed() {
    var q = ["offset=" + rowsView.offset, "limit=" + PAGE];
    if (rowsView.q) q.push("q=" + encodeURIComponent(rowsView.q));
    return query() + "&" + q.join("&");
  }

  // Only the answer to the latest question is drawn: a period changed twice in a row (its start,
  // then its end) may have its first, longer answer come back last.
  var asked = 0;
  function load() {
    say("");
    var mine = ++asked;
    return P.api(windowed()).then(function (s) {
      if (mine !== asked) return;
      // A page past the end (fewer rows in this period) shows the last one instead.
      if (s.window && !s.rows.length && rowsView.offset > 0 && s.window.total > 0) {
        rowsView.offset = Math.floor((s.window.total - 1) / PAGE) * PAGE;
        return load();
      }
      render(s);
    },
      function (err) { if (mine === asked) say(err.message, true); });
  }

  function figureCell(tr, m, prev, key, unit) {
    var td = el("td", "num");
    var main = el("div", "dash-fig", fmt(m[key], unit));
    main.setAttribute("data-metric", key);
    td.appendChild(main);
    if (RATE_OF[key] && has(m[RATE_OF[key]])) td.appendChild(el("div", "dash-rate", fmt(m[RATE_OF[key]], "pct")));
    if (prev && has(prev[key])) {
      td.appendChild(el("div", "dash-prev", fmt(prev[key], unit) + " " + change(m[key], prev[key])));
    }
    tr.appendChild(td);
  }

  // The rows a total leaves out for want of a figure, by name; a profit figure is missing for want
  // of a cost, so the note leads to the cost master. On a large shop the first few names stand for
  // the rest, which one button shows.
  var SHORT_NAMES = 5;
  function lacking(rows, key) {
    return rows.filter(function (r) { return r.metrics && !has(r.metrics[key]); }).map(function (r) { return r.name; });
  }
  function shortNote(s, key) {
    var names = lacking(s.rows, key);
    // The rows of the page stand for those of every page: the count is the totals'.
    var all = Number((s.totals_short || {})[key] || 0) + Number((s.totals_short_sys || {})[key] || 0);
    var whole = !s.window || s.window.total <= s.rows.length;
    var count = whole ? names.length : Math.max(all, names.length);
    var lead = "数字のない商品（合計に入っていません）：";
    var box = el("div", "dash-short", lead + names.slice(0, SHORT_NAMES).join("・"));
    if (count > Math.min(SHORT_NAMES, names.length)) {
      var rest = count - Math.min(SHORT_NAMES, names.length);
      box.appendChild(document.createTextNode(" ほか" + num(rest) + "商品 "));
      var more = el("button", "link-button", "すべて表示");
      more.type = "button";
      more.addEventListener("click", function () {
        var every = whole ? Promise.resolve(s.rows) : P.api(query()).then(function (o) { return o.rows; });
        every.then(function (rows) {
          box.firstChild.textContent = lead + lacking(rows, key).join("・");
          if (more.parentNode) { box.removeChild(more.previousSibling); box.removeChild(more); }
        }, function (err) { say(err.message, true); });
      });
      box.appendChild(more);
    }
    if (key === "gross_profit" || key === "profit") {
      box.appendChild(document.createTextNode("。原価が入っていないSKUがあります "));
      var go = el("button", "link-button", "原価を入れる");
      go.type = "button";
      go.addEventListener("click", function () {
        var tab = document.querySelector('.tabs .tab[data-view="conn"]');
        if (tab) tab.click();
        if ($("costs")) $("costs").scrollIntoView({ block: "start" });
      });
      box.appendChild(go);
    }
    return box;
  }

  // The figures the period cannot give yet: advertising past its last imported day (and what
  // depends on it), and the profit of a shop without any product figures.
  var ADS_BOUND = ["ad_cost", "profit", "acos_ad"];
  function unknown(s) {
    var out = {};
    if (s.last_ads && s.dto > s.last_ads) ADS_BOUND.forEach(function (k) { out[k] = true; });
    if (!s.product_n) { out.gross_profit = true; out.profit = true; }
    return out;
  }
  function without(m, gone) {
    if (!m) return m;
    var out = {};
    Object.keys(m).forEach(function (k) { out[k] = gone[k] || gone[{ gross_margin: "gross_profit", profit_margin: "profit" }[k]] ? null : m[k]; });
    return out;
  }

  function pager(s) {
    var total = s.window ? s.window.total : s.rows.length;
    var to = rowsView.offset + s.rows.length;
    $("dash-page").hidden = total <= PAGE && !rowsView.q && rowsView.offset === 0;
    $("dash-page-text").textContent = total ? num(rowsView.offset + 1) + "〜" + num(to) + "件目（全" + num(total) + "件）" :
      (rowsView.q ? "「" + rowsView.q + "」に当たる商品はありません" : "");
    $("dash-page-prev").disabled = rowsView.offset === 0;
    $("dash-page-next").disabled = to >= total;
  }
  function pagerLine() {
    var line = el("div", "buttons dash-page");
    line.id = "dash-page";
    line.hidden = true;
    line.appendChild(P.searchField("dash-search", "商品名かASINで探す",
      function (text) { rowsView.q = text; rowsView.offset = 0; load(); }));
    function btn(id, text, fn) { var b = el("button", "", text); b.type = "button"; b.id = id; b.addEventListener("click", fn); line.appendChild(b); }
    btn("dash-page-prev", "前へ", function () { rowsView.offset = Math.max(0, rowsView.offset - PAGE); load(); });
    var at = el("span", "muted");
    at.id = "dash-page-text";
    line.appendChild(at);
    btn("dash-page-next", "次へ", function () { rowsView.offset += PAGE; load(); });
    var table = $("dash-table").parentNode;
    table.parentNode.insertBefore(line, table);
  }

  function render(s) {
    loaded = true;
    lastSummary = s;
    var gone = unknown(s);
    var totals = without(s.totals, gone);
    // The page opens on the default day; it is 昨日 or 今日 when it falls on one of them.
    var t = jstToday();
    var on = state.range || (s.dfrom && s.dfrom === s.dto ? (s.dfrom === t ? "today" : s.dfrom === addDays(t, -1) ? "yesterday" : "") : "");
    RANGES.forEach(function (r) { $("dash-range-" + r[0]).classList.toggle("primary", on === r[0]); });
    if (s.dfrom) { state.dfrom = s.dfrom; state.dto = s.dto; }
    $("dash-from").value = s.dfrom || "";
    $("dash-to").value = s.dto || "";
    var head = $("dash-period");
    if (!s.dfrom) {
      head.textContent = "まだ計算された数字がありません。取り込みが終わると、ここに商品ごとの数字が出ます。";
      clear($("dash-rows"));
      $("dash-table").hidden = true;
      $("dash-totals").hidden = true;
      ["dash-missing", "dash-profit-from", "dash-ad-note", "dash-ready"].forEach(function (id) { $(id).hidden = true; });
      return;
    }
    head.textContent = P.day(s.dfrom) + (s.dto !== s.dfrom ? " 〜 " + P.day(s.dto) : "") + "（" + s.days + "日間）・" +
      s.prev_label + "：" + P.day(s.prev_from) + (s.prev_to !== s.prev_from ? " 〜 " + P.day(s.prev_to) : "");

    // Totals with the counts of groups that lack a figure, and the pairs under the comparison.
    var tot = $("dash-totals");
    clear(tot);
    tot.hidden = false;
    COLS.forEach(function (c) {
      var box = el("div", "dash-total");
      box.appendChild(el("div", "muted", c[1]));
      var v = el("div", "dash-total-value", fmt(totals[c[0]], c[2]));
      v.setAttribute("data-metric", c[0]);
      box.appendChild(v);
      if (RATE_OF[c[0]] && has(totals[RATE_OF[c[0]]])) box.appendChild(el("div", "dash-rate", fmt(totals[RATE_OF[c[0]]], "pct")));
      if (gone[c[0]]) {
        box.appendChild(el("div", "dash-short", ADS_BOUND.indexOf(c[0]) >= 0 && s.last_ads && s.dto > s.last_ads ?
          "広告費は " + P.day(s.last_ads) + " までしか取り込まれていません" : "商品の数字がまだありません"));
        tot.appendChild(box);
        return;
      }
      if ((s.totals_short || {})[c[0]] || (s.totals_short_sys || {})[c[0]]) box.appendChild(shortNote(s, c[0]));
      var pair = (s.prev_pair || {})[c[0]];
      if (pair !== undefined) {
        if (pair === null) box.appendChild(el("div", "dash-prev", s.prev_label + " " + NONE));
        else {
          // The card shows one current figure: the comparison names the earlier one and the change.
          var line = s.prev_label + " " + fmt(pair[1], c[2]) + " " + change(pair[0], pair[1]);
          if (pair[2]) line += "（比べられない商品 " + pair[2] + " を除く）";
          box.appendChild(el("div", "dash-prev", line));
        }
      } else if (s.prev_totals && has(s.prev_totals[c[0]])) {
        box.appendChild(el("div", "dash-prev", s.prev_label + " " + fmt(s.prev_totals[c[0]], c[2]) + " " +
          change(s.totals[c[0]], s.prev_totals[c[0]])));
      }
      tot.appendChild(box);
    });
    if (s.prev_cut) tot.appendChild(el("p", "muted dash-wide", "広告費の比較は " + P.day(s.prev_cut) + " までの同じ日数どうしです。"));

    var body = $("dash-rows");
    clear(body);
    var open = typeof window.openProductSheet === "function";
    s.rows.forEach(function (r) {
      var tr = el("tr", r.status === "system" ? "dash-system" : "");
      tr.setAttribute("data-product", r.product_id);
      var imgTd = el("td", "dash-img");
      var img = r.image ? P.picture(r.image, 40) : null;
      if (img) imgTd.appendChild(img);
      tr.appendChild(imgTd);
      var name = el("td", "dash-name");
      var label = el(open ? "button" : "span", open ? "link-button" : "", r.name);
      if (open) {
        label.type = "button";
        label.addEventListener("click", function () { window.openProductSheet(r.product_id); });
      }
      name.appendChild(label);
      if (r.status === "discontinued") name.appendChild(el("span", "badge", "取扱終了"));
      if (r.asin) {
        var a = el("a", "dash-amazon", "Amazon");
        a.href = "https://www.amazon.co.jp/dp/" + encodeURIComponent(r.asin);
        a.target = "_blank";
        a.rel = "noopener noreferrer";
        name.appendChild(a);
      }
      if (r.note) name.appendChild(el("div", "muted", r.note));
      tr.appendChild(name);
      var m = without(r.metrics, gone);
      COLS.forEach(function (c) { figureCell(tr, m, r.prev, c[0], c[2]); });
      body.appendChild(tr);
    });
    $("dash-none").hidden = s.rows.length > 0 || !!rowsView.q;
    $("dash-table").hidden = !s.rows.length;
    pager(s);
    if (state.unit === "day") drawTrend();
    $("dash-retired").textContent = s.retired_n ? "取扱終了 " + s.retired_n + "件" : "";

    var missing = $("dash-missing");
    missing.hidden = !s.missing.length;
    missing.textContent = s.missing.length ? s.missing.join("・") + "は、この期間の終わりまでまだ入っていません。" : "";
    var pf = $("dash-profit-from");
    pf.hidden = !s.profit_from;
    pf.textContent = s.profit_from ? "利益は " + P.day(s.profit_from) + " から計算しています" +
      (!s.profit_partial ? "" : s.dto < s.profit_from ? "（この期間には利益が出ません）" : "（この期間の前半は利益が出ません）") : "";
    var note = $("dash-ad-note");
    note.hidden = !s.ad_note;
    note.textContent = s.ad_note || "";
    var ready = $("dash-ready");
    // A shop without SKUs in groups has no costs to count: it is told where SKUs get one.
    ready.hidden = false;
    ready.textContent = s.product_n ? P.costCount(s.cost_ready, s.product_n, s.ungrouped_n) :
      "グループに入ったSKUがまだありません" + (s.ungrouped_n ? "（グループに入っていない売れたSKU " + num(s.ungrouped_n) + "件）" : "") +
      "。設定＞グループ設定 でグループに入れると、原価を入れられます";
  }

  // `fresh`: asked past the server's short cache, after the account or its keys changed.
  function loadToday(fresh) {
    var box = $("dash-today");
    P.api("/api/sales/today" + (fresh ? "?force=1" : "")).then(function (t) {
      if (t.available) {
        box.textContent = "今日の売上 " + fmt(t.sales, "yen") + "（" + num(t.orders) + "件）" + t.at + "時点";
        box.className = "dash-today";
        box.hidden = false;
      } else if (t.error) {
        box.textContent = "今日の売上を取れませんでした：" + P.plain(t.error);
        box.className = "dash-today bad";
        box.hidden = false;
      } else {
        box.hidden = true;
      }
    }, function () { box.hidden = true; });
  }

  var trendAsked = 0;
  function loadTrend() {
    var mine = ++trendAsked;
    P.api("/api/trend?unit=" + state.unit + "&n=" + (state.unit === "day" ? DAY_BARS : state.unit === "month" ? 24 : 10))
      .then(function (t) {
        if (mine !== trendAsked) return;  // a later choice of bars is on its way
        trendAnswer = t;
        drawTrend();
      }, function (err) { say(err.message, true); });
  }
  // Bars of days end on the chosen period's last day and span the period (30 days at least).
  var DAY_BARS = 90;
  var trendAnswer = null;
  function trendShown(t) {
    if (t.unit !== "day" || !state.dto) return t.points;
    var span = Math.min(DAY_BARS, Math.max(30, state.dfrom ? daysBetween(state.dfrom, state.dto) + 1 : 30));
    var after = addDays(state.dto, -span);
    return t.points.filter(function (p) { return p.key <= state.dto && p.key > after; });
  }
  function drawTrend() {
    var t = trendAnswer;
    if (!t) return;
    var points = trendShown(t);
    t = { points: points };
    (function () {
        UNITS.forEach(function (u) { $("dash-unit-" + u[0]).classList.toggle("primary", state.unit === u[0]); });
        var canvas = $("dash-trend");
        var none = $("dash-trend-none");
        // A chart of nothing but zeros would draw an axis of ¥0 and ¥1: the sentence says it instead.
        var any = t.points.some(function (p) { return has(p.value) && p.value !== 0; });
        none.hidden = any;
        canvas.parentNode.hidden = !any;
        if (typeof window.Chart !== "function") {
          none.hidden = false;
          none.textContent = "グラフの部品が見つかりません。";
          return;
        }
        var data = {
          labels: t.points.map(function (p) { return p.label; }),
          datasets: [{
            label: "売上",
            data: t.points.map(function (p) { return p.value; }),
            // A period with data for only part of it is drawn lighter.
            backgroundColor: t.points.map(function (p) { return p.partial ? "rgba(194, 65, 12, 0.3)" : "rgba(194, 65, 12, 0.85)"; })
          }]
        };
        // The pale bars are named under the chart; the tooltip reads the points drawn now.
        var partial = t.points.filter(function (p) { return p.partial && has(p.value); }).map(function (p) { return p.label; });
        $("dash-trend-partial").hidden = !any || !partial.length;
        $("dash-trend-partial").textContent = "色の薄い棒（" + partial.join("・") + "）は、その期間の一部の日だけの数字です。";
        trendPoints = t.points;
        if (chart) { chart.data = data; chart.update(); return; }
        chart = new window.Chart(canvas, {
          type: "bar",
          data: data,
          options: {
            animation: false,
            responsive: true,
            maintainAspectRatio: false,
            plugins: { legend: { display: false },
              tooltip: { callbacks: { label: function (c) { return fmt(c.parsed.y, "yen") + (trendPoints[c.dataIndex] && trendPoints[c.dataIndex].partial ? "（途中まで）" : ""); } } } },
            scales: { y: { beginAtZero: true, ticks: { precision: 0, callback: function (v) { return fmt(v, "yen"); } } } }
          }
        });
    })();
  }

  function loadUnmapped() {
    P.api("/api/unmapped").then(function (u) {
      var box = $("dash-unmapped");
      var list = $("dash-unmapped-list");
      clear(list);
      // One row a SKU (and ASIN): one that sold and was advertised shows both, with the later of its days.
      var rows = [], byKey = {};
      function rowOf(sku, asin, name, last) {
        var key = sku + "\t" + (asin || "");
        var r = byKey[key];
        if (!r) { r = byKey[key] = { sku: sku, name: name, parts: [], last: last }; rows.push(r); }
        if (!r.name) r.name = name;
        if (last && (!r.last || last > r.last)) r.last = last;
        return r;
      }
      u.sales.forEach(function (s) { rowOf(s.seller_sku, s.asin, s.name, s.last).parts.push(num(s.qty) + "個・" + P.yen(s.revenue)); });
      u.ads.forEach(function (a) { rowOf(a.seller_sku, a.asin, a.name, a.last).parts.push("広告費 " + P.yen(a.cost)); });
      rows = rows.map(function (r) { return [r.sku, r.name, r.parts.join("・"), r.last]; });
      box.hidden = rows.length === 0;
      rows.forEach(function (r) {
        var tr = el("tr");
        r.forEach(function (v, i) { tr.appendChild(el("td", "", i === 3 ? P.day(v) : (v || ""))); });
        list.appendChild(tr);
      });
    }, function (err) { say(err.message, true); });
  }

  // Product tabs: the saved order first, then the other groups by their sort order.
  function orderedProducts() {
    var byId = {};
    products.forEach(function (p) { byId[p.product_id] = p; });
    var out = [];
    tabs.forEach(function (id) { if (byId[id]) { out.push(byId[id]); delete byId[id]; } });
    products.forEach(function (p) { if (byId[p.product_id]) out.push(p); });
    return out;
  }
  function drawTabs() {
    var box = $("dash-tabs");
    clear(box);
    var list = orderedProducts();
    var open = typeof window.openProductSheet === "function";
    list.forEach(function (p, i) {
      var li = el("li", "dash-tab");
      li.setAttribute("data-product", p.product_id);
      var name = el(open ? "button" : "span", open ? "link-button" : "", p.display_name);
      if (open) { name.type = "button"; name.addEventListener("click", function () { window.openProductSheet(p.product_id); }); }
      li.appendChild(name);
      li.appendChild(el("span", "muted", "30日 " + P.yen(sales30[String(p.product_id)] || 0)));
      var up = el("button", "small", "↑");
      up.type = "button";
      up.title = "前へ";
      up.disabled = i === 0;
      up.addEventListener("click", function () { move(list, i, -1); });
      var down = el("button", "small", "↓");
      down.type = "button";
      down.title = "後ろへ";
      down.disabled = i === list.length - 1;
      down.addEventListener("click", function () { move(list, i, 1); });
      li.appendChild(up);
      li.appendChild(down);
      box.appendChild(li);
    });
  }
  function saveTabs(ids) {
    return P.api("/api/product_tabs", { method: "POST", body: { tabs: ids } }).then(function (r) {
      tabs = r.tabs;
      drawTabs();
    }, function (err) { say(err.message, true); });
  }
  function move(list, i, d) {
    var ids = list.map(function (p) { return p.product_id; });
    var j = i + d;
    var t = ids[i]; ids[i] = ids[j]; ids[j] = t;
    saveTabs(ids);
  }
  function rankTabs() {
    var ids = orderedProducts().map(function (p) { return p.product_id; });
    ids.sort(function (a, b) { return (sales30[String(b)] || 0) - (sales30[String(a)] || 0) || a - b; });
    saveTabs(ids);
  }
  function loadProducts() {
    Promise.all([P.api("/api/products"), P.api("/api/product_sales")]).then(function (r) {
      products = r[0].products;
      tabs = r[0].tabs;
      sales30 = r[1].sales;
      drawTabs();
    }, function (err) { say(err.message, true); });
  }

  var opened = false;
  function openDash() {
    // The first opening shows the period the seller chose in the settings (sum_range).
    if (!opened && !state.dfrom && !state.range) {
      opened = true;
      P.api("/api/settings").then(function (st) {
        if (!state.dfrom && !state.range && RANGES.some(function (r) { return r[0] === st.sum_range; })) pickRange(st.sum_range);
        else load();
      }, function () { load(); });
    } else {
      load();
    }
    loadToday();
    loadTrend();
    loadUnmapped();
    loadProducts();
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("dash") || !P || !P.hasToken) return;
    var ranges = $("dash-ranges");
    RANGES.forEach(function (r) {
      var b = el("button", "", r[1]);
      b.type = "button";
      b.id = "dash-range-" + r[0];
      b.addEventListener("click", function () { pickRange(r[0]); });
      ranges.appendChild(b);
    });
    var cmp = $("dash-cmp");
    CMPS.forEach(function (c) { var o = el("option", "", c[1]); o.value = c[0]; cmp.appendChild(o); });
    cmp.addEventListener("change", function () { state.cmp = cmp.value; load(); });
    $("dash-prev-period").addEventListener("click", function () { shift(-1); });
    $("dash-next-period").addEventListener("click", function () { shift(1); });
    function dates() {
      var a = $("dash-from").value, b = $("dash-to").value;
      if (!a || !b) return;
      state.dfrom = a; state.dto = b; state.range = "";
      load();
    }
    $("dash-from").addEventListener("change", dates);
    $("dash-to").addEventListener("change", dates);
    $("dash-retired-box").addEventListener("change", function () { state.retired = $("dash-retired-box").checked; load(); });
    UNITS.forEach(function (u) {
      var b = $("dash-unit-" + u[0]);
      b.addEventListener("click", function () { state.unit = u[0]; loadTrend(); });
    });
    $("dash-rank").addEventListener("click", rankTabs);
    pagerLine();
    var tab = $("tab-dash");
    tab.addEventListener("click", function () {
      document.body.setAttribute("data-view", "dash");
      openDash();
    });
    loadToday();
    if (document.body.getAttribute("data-view") === "dash") openDash();
    else landOnDash();
    // Another screen's write shows here at once; a hidden dashboard reads anew when opened.
    P.onChanged(function (topics) {
      var keys = topics.some(function (t) { return ACCOUNT_CHANGED[t]; });
      if (keys) loadToday(true);
      if (document.body.getAttribute("data-view") !== "dash") return;
      load();
      loadTrend();
      loadUnmapped();
      loadProducts();
    });
  });

  // A shop with product groups opens on the dashboard instead of the settings; the first-run
  // guide, when still going, stays on top of it. A screen the seller opened meanwhile stays.
  function landOnDash() {
    var touched = false;
    document.addEventListener("click", function (ev) {
      if (ev.target && ev.target.closest && ev.target.closest(".tabs .tab")) touched = true;
    }, true);
    var view = document.body.getAttribute("data-view");
    if (window.location.hash || (view && view !== "conn")) return;
    P.api("/api/products").then(function (r) {
      var still = document.body.getAttribute("data-view");
      if (touched || window.location.hash || (still && still !== "conn")) return;
      if ((r.products || []).length) $("tab-dash").click();
    }, function () { /* the settings stay */ });
  }

  window.pelkaroDash = { reload: function () { return loaded ? load() : Promise.resolve(); } };
})();

// The product sheet: one group day by day (a row per metric in folding bands, a column per day
// and a total column after each month's last shown day), its sale names and day marks, the stock
// column, the ASIN breakdown, and the monthly view over all groups. Opened by the dashboard's group
// rows through window.openProductSheet(id), or directly at the address #sheet/<id>.
(function () {
  "use strict";
  var P = window.pelkaro;
  var $ = function (id) { return document.getElementById(id); };
  var WEEK = ["日", "月", "火", "水", "木", "金", "土"];

  var state = { id: null, sheet: null, folded: {}, open: {}, breakdown: null, range: null, asin: null };

  var el = P.el;
  function say(text, bad) {
    var m = $("sheet-message");
    m.textContent = P.daysIn(text);
    m.className = "message" + (bad ? " bad" : " good");
    m.hidden = !text;
  }
  function fail(e) { say(e && e.message ? e.message : String(e), true); }

  // A figure as the sheet shows it: yen and counts as whole numbers, rates as percents, "–" for none.
  function figure(s, id, v) {
    if (v === null || v === undefined || (typeof v === "number" && !isFinite(v))) return P.NONE;
    if (s.pct.indexOf(id) >= 0) return P.pct(v);
    if (s.money.indexOf(id) >= 0) return P.yen(v);
    return P.num(v, Math.round(v * 100) % 100 ? 2 : 0);
  }
  // The first day of the settlement cycle that is not past: the last statement may be weeks old.
  function upcoming(next, every) {
    var today = P.today();
    var d = new Date(next + "T00:00:00Z");
    var step = Number(every) > 0 ? Number(every) : 14;
    while (d.toISOString().slice(0, 10) < today) d.setUTCDate(d.getUTCDate() + step);
    return d.toISOString().slice(0, 10);
  }
  function dayLabel(d) {
    var t = new Date(d + "T00:00:00");
    return Number(d.slice(5, 7)) + "/" + Number(d.slice(8, 10)) + "(" + WEEK[t.getDay()] + ")";
  }
  function inlineRate(s, id) { return s.inline_rate[id] || null; }
  function kindOf(s, key) {
    for (var i = 0; i < s.mark_kinds.length; i++) if (s.mark_kinds[i].key === key) return s.mark_kinds[i];
    return { key: key, label: key, color: "#888" };
  }
  function labelOf(s, id) { return s.labels[id] || id; }

  // The columns in display order: each shown day, and each month's total after its "after" day.
  function columns(s) {
    var byAfter = {};
    s.months.forEach(function (m) { if (m.after) byAfter[m.after] = m; });
    var cols = [];
    s.days.forEach(function (d) {
      cols.push({ day: d });
      if (byAfter[d]) cols.push({ month: byAfter[d] });
    });
    return cols;
  }

  function freshMark(s, id) {
    var key = s.metric_fresh[id];
    var f = key && s.fresh[key];
    var span = el("span", "", "fresh fresh-" + (f ? f.shape : "none"));
    if (f) span.title = f.label + "：" + f.note;
    return span;
  }

  function valueCell(s, id, col, rowData) {
    var td = el("td", "", "num");
    var v, shortN = 0, rate = inlineRate(s, id), rv = null;
    if (col.day) {
      v = rowData ? rowData[col.day] : (s.data[id] || {})[col.day];
      if (rate && !rowData) rv = (s.data[rate] || {})[col.day];
      if (s.sale[col.day]) td.classList.add("in-sale");
    } else {
      td.classList.add("month");
      v = rowData ? rowData["m:" + col.month.key] : col.month.data[id];
      if (rate && !rowData) rv = col.month.data[rate];
      if (!rowData) shortN = col.month.short[id] || 0;
    }
    // A SKU row leaves out its days without sales rather than showing them as missing.
    td.appendChild(el("span", rowData && (v === undefined || v === null) ? "" : figure(s, id, v), "v"));
    if (rate && rv !== null && rv !== undefined) td.appendChild(el("span", figure(s, rate, rv), "rate"));
    if (shortN) {
      var sh = el("span", "欠" + shortN + "日", "short");
      sh.title = col.month.label + "のうち" + shortN + "日は、この数字がまだ入っていないか欠けています";
      td.appendChild(sh);
    }
    return td;
  }

  function headRows(s, cols, thead) {
    var names = el("tr", "", "days");
    names.appendChild(el("th", "指標", "corner"));
    var sales = el("tr", "", "sales");
    sales.appendChild(el("th", "セール", "corner"));
    var marks = el("tr", "", "marks");
    marks.appendChild(el("th", "目印", "corner"));
    cols.forEach(function (c) {
      if (c.month) {
        var th = el("th", c.month.label, "month");
        if (c.month.running) { th.appendChild(el("span", "途中", "running")); th.title = "この月はまだ終わっていません"; }
        names.appendChild(th);
        sales.appendChild(el("th", "", "month"));
        marks.appendChild(el("th", "", "month"));
        return;
      }
      var dth = el("th", dayLabel(c.day));
      dth.dataset.day = c.day;
      names.appendChild(dth);
      var sth = el("th", s.sale[c.day] || "", s.sale[c.day] ? "sale" : "");
      sth.dataset.day = c.day;
      if (s.sale_note[c.day]) sth.title = s.sale_note[c.day];
      sales.appendChild(sth);
      var mth = el("th", "", "mark-cell");
      mth.dataset.day = c.day;
      (s.marks[c.day] || []).forEach(function (m) {
        var k = kindOf(s, m.kind);
        var b = el("button", k.label, "day-mark");
        b.type = "button";
        b.style.background = k.color;
        b.title = k.label + (m.product_id === null ? "（全商品）" : "") + (m.note ? "：" + m.note : "");
        b.dataset.markId = m.mark_id;
        b.addEventListener("click", function (ev) { ev.stopPropagation(); markForm(c.day, m); });
        mth.appendChild(b);
      });
      var add = el("button", "＋", "mark-add");
      add.type = "button";
      add.title = P.day(c.day) + " に目印を付ける";
      add.setAttribute("aria-label", P.day(c.day) + " に目印を付ける");
      add.addEventListener("click", function () { markForm(c.day, null); });
      mth.appendChild(add);
      marks.appendChild(mth);
    });
    thead.appendChild(names);
    thead.appendChild(sales);
    thead.appendChild(marks);
  }

  function breakdownRows(s, id, cols, tbody) {
    var b = state.breakdown;
    if (!b || !b.metrics || !b.metrics[id]) return;
    var part = b.metrics[id];
    var names = {};
    (b.series || []).forEach(function (x) { names[x.key || (x.asin || "") + "|" + x.seller_sku] = x; });
    var rows = [];
    (part.keys || Object.keys(part.data || {})).forEach(function (key) {
      var x = names[key] || {};
      rows.push({ label: (x.seller_sku || key) + (x.item_name ? " " + x.item_name : ""), data: part.data[key] || {} });
    });
    if (part.rest && Object.keys(part.rest).length)
      rows.push({ label: "その他（" + (part.rest_count || 0) + "件）", data: part.rest });
    rows.forEach(function (r) {
      var tr = el("tr", "", "sub");
      tr.dataset.parent = id;
      tr.appendChild(el("th", r.label, "sub-label"));
      var data = {};
      Object.keys(r.data).forEach(function (d) {
        data[d] = r.data[d];
        var mk = "m:" + d.slice(0, 7);
        data[mk] = (data[mk] || 0) + r.data[d];
      });
      cols.forEach(function (c) { tr.appendChild(valueCell(s, id, c, data)); });
      tbody.appendChild(tr);
    });
  }

  function toggleBreakdown(id) {
    if (state.open[id]) { delete state.open[id]; draw(); return; }
    var s = state.sheet;
    var have = state.breakdown && state.breakdown.dfrom === s.dfrom && state.breakdown.dto === s.dto;
    if (have) { state.open[id] = true; draw(); return; }
    P.api("/api/breakdown/daily?product_id=" + s.product_id + "&dfrom=" + s.dfrom + "&dto=" + s.dto).then(function (b) {
      state.breakdown = b;
      state.open[id] = true;
      draw();
    }, fail);
  }

  function draw() {
    var s = state.sheet;
    var table = $("sheet-table");
    table.textContent = "";
    if (!s.days.length) {
      $("sheet-empty").hidden = false;
      return;
    }
    $("sheet-empty").hidden = true;
    var cols = columns(s);
    var thead = el("thead");
    headRows(s, cols, thead);
    table.appendChild(thead);
    s.bands.forEach(function (band) {
      var tbody = el("tbody", "", "band");
      var folded = band.fold && state.folded[band.title] !== false;
      var head = el("tr", "", "band-head");
      var th = el("th");
      th.colSpan = cols.length + 1;
      // The title and its toggle stay at the left edge however far the days scroll.
      var title = el("span", band.title, "band-title");
      th.appendChild(title);
      if (band.fold) {
        var t = el("button", folded ? "すべて表示" : "たたむ", "link-button fold");
        t.type = "button";
        t.addEventListener("click", function () { state.folded[band.title] = !folded; draw(); });
        title.appendChild(t);
      }
      head.appendChild(th);
      tbody.appendChild(head);
      band.metrics.forEach(function (id) {
        if (folded && band.key.indexOf(id) < 0) return;
        var tr = el("tr", "", "metric");
        tr.dataset.metric = id;
        var lab = el("th", "", "label");
        lab.appendChild(freshMark(s, id));
        lab.appendChild(el("span", labelOf(s, id)));
        if (s.expandable.indexOf(id) >= 0 && s.detail_n > 0) {
          var ex = el("button", state.open[id] ? "▾" : "▸", "expand");
          ex.type = "button";
          ex.title = "ASIN・SKUごとに分けて見る（" + s.detail_n + "件）";
          ex.setAttribute("aria-label", labelOf(s, id) + "をSKUごとに分ける");
          ex.addEventListener("click", function () { toggleBreakdown(id); });
          lab.appendChild(ex);
        }
        tr.appendChild(lab);
        cols.forEach(function (c) { tr.appendChild(valueCell(s, id, c)); });
        tbody.appendChild(tr);
        if (state.open[id]) breakdownRows(s, id, cols, tbody);
      });
      table.appendChild(tbody);
    });
  }

  function freshLegend(s) {
    var box = $("sheet-fresh");
    box.textContent = "";
    Object.keys(s.fresh).forEach(function (k) {
      var f = s.fresh[k];
      var item = el("span", "", "legend");
      item.appendChild(el("span", "", "fresh fresh-" + f.shape));
      item.appendChild(document.createTextNode(f.label));
      item.title = f.note;
      box.appendChild(item);
    });
    var notes = [];
    if (s.ad_note) notes.push(s.ad_note);
    if (s.ad_over) notes.push("広告の成果とされた注文が実際の注文より多い日が" + s.ad_over + "日あります（その日の自然売上件数は0件としています）");
    if (s.profit_from) notes.push("利益は " + P.day(s.profit_from) + " から計算しています");
    var settle = s.source_last && s.source_last.settle;
    if (settle && settle.next) notes.push("次の支払明細は " + P.day(upcoming(settle.next, settle.every)) + " ごろ");
    $("sheet-notes").textContent = notes.join("　");
  }

  function stockColumn(s) {
    var box = $("sheet-stock");
    box.textContent = "";
    function table(title, st, own) {
      if (!st) return;
      box.appendChild(el("h3", title, "sub"));
      if (!st.taken_at) { box.appendChild(el("p", "まだ在庫を取り込んでいません", "muted")); return; }
      box.appendChild(el("p", P.day(st.taken_at) + " 時点・直近" + st.window + "日の売れ方から", "muted"));
      var t = el("table", "", "stock");
      var hr = el("tr");
      ["SKU", "在庫", "残り日数"].concat(own ? ["状態"] : []).forEach(function (h) { hr.appendChild(el("th", h)); });
      t.appendChild(hr);
      var rows = Object.keys(st.skus || {}).map(function (k) { return [k, st.skus[k]]; });
      if (st.product) rows.unshift(["合計", st.product]);
      rows.forEach(function (r) {
        var tr = el("tr", "", r[1].alert ? "alert" : "");
        tr.appendChild(el("td", r[0]));
        tr.appendChild(el("td", String(r[1].qty), "num"));
        tr.appendChild(el("td", r[1].days === null || r[1].days === undefined ? P.NONE : Math.floor(r[1].days) + "日", "num"));
        if (own) tr.appendChild(el("td", r[1].status || ""));
        t.appendChild(tr);
      });
      box.appendChild(t);
    }
    if (s.inv_show !== "own") table("FBA在庫", s.stock, false);
    if (s.own_stock) table("自社在庫", s.own_stock, true);
  }

  function shown(s) {
    state.sheet = s;
    $("sheet-dfrom").value = s.dfrom;
    $("sheet-dto").value = s.dto;
    $("sheet-sale-start").value = $("sheet-sale-start").value || s.dfrom;
    $("sheet-sale-end").value = $("sheet-sale-end").value || s.dto;
    freshLegend(s);
    stockColumn(s);
    draw();
  }

  function load() {
    var dfrom = $("sheet-dfrom").value, dto = $("sheet-dto").value;
    if (!dfrom || !dto) { say("期間を選んでください", true); return Promise.resolve(); }
    return P.api("/api/daily?product_id=" + state.id + "&dfrom=" + dfrom + "&dto=" + dto).then(shown, fail);
  }

  // A new period opens on its latest days, the columns a seller reads first; a reload after a mark
  // or a sale name keeps the place.
  function loadLatest() {
    say("");
    return load().then(function () {
      var box = $("sheet-table").parentNode;
      box.scrollLeft = box.scrollWidth;
      asinAgain();
    });
  }

  // The group's name and Amazon page from the product list.
  function describe(id) {
    $("sheet-name").textContent = "商品 " + id;
    $("sheet-amazon").hidden = true;
    return P.api("/api/products").then(function (r) {
      (r.products || []).forEach(function (p) {
        if (String(p.product_id) !== String(id)) return;
        $("sheet-name").textContent = p.display_name;
        if (p.asin) {
          $("sheet-amazon").href = "https://www.amazon.co.jp/dp/" + encodeURIComponent(p.asin);
          $("sheet-amazon").hidden = false;
        }
      });
    }, function () { /* the name stays the id */ });
  }

  function showView() {
    document.body.setAttribute("data-view", "sheet");
    document.querySelectorAll(".tabs .tab").forEach(function (t) {
      t.classList.remove("on");
      t.removeAttribute("aria-current");
    });
  }

  // Opens the sheet of one group; `period` ({dfrom, dto}) absent: the group's whole computed range.
  function openProductSheet(groupId, period) {
    state.id = Number(groupId);
    state.open = {};
    state.breakdown = null;
    state.asin = null;
    showView();
    say("");
    showMonthly(false);
    $("sheet-asin").hidden = true;
    $("sheet-table").textContent = "";
    if (window.location.hash !== "#sheet/" + state.id) window.history.replaceState(null, "", "#sheet/" + state.id);
    var named = describe(state.id);
    var ranged = period && period.dfrom && period.dto ? Promise.resolve(period)
      : P.api("/api/product_range?product_id=" + state.id);
    return Promise.all([named, ranged]).then(function (r) {
      var range = r[1];
      if (!range.dfrom) {
        state.sheet = null;
        $("sheet-empty").hidden = false;
        return;
      }
      $("sheet-dfrom").value = range.dfrom;
      $("sheet-dto").value = range.dto;
      return loadLatest();
    }, fail);
  }

  // --- day marks ---------------------------------------------------------------------------------
  function markForm(day, m) {
    var s = state.sheet;
    var box = $("sheet-mark-form");
    var kind = $("sheet-mark-kind");
    if (!kind.options.length) {
      s.mark_kinds.forEach(function (k) {
        var o = el("option", k.label);
        o.value = k.key;
        kind.appendChild(o);
      });
    }
    box.dataset.markId = m ? m.mark_id : "";
    $("sheet-mark-title").textContent = (m ? "目印を直す" : "目印を付ける") + "（" + P.day(day) + "）";
    $("sheet-mark-day").value = day;
    kind.value = m ? m.kind : s.mark_kinds[0].key;
    $("sheet-mark-note").value = m ? m.note : "";
    $("sheet-mark-all").checked = m ? m.product_id === null : false;
    $("sheet-mark-all").disabled = !!m;
    $("sheet-mark-delete").hidden = !m;
    box.hidden = false;
    $("sheet-mark-note").focus();
  }
  function markDone(text) {
    $("sheet-mark-form").hidden = true;
    say(text);
    return load();
  }
  function saveMark() {
    var box = $("sheet-mark-form");
    var body = { kind: $("sheet-mark-kind").value, note: $("sheet-mark-note").value, biz_date: $("sheet-mark-day").value };
    if (box.dataset.markId) body.mark_id = Number(box.dataset.markId);
    else if ($("sheet-mark-all").checked) body.all_products = true;
    else body.product_id = state.id;
    P.api("/api/marks/save", { method: "POST", body: body }).then(function (m) {
      return markDone(P.day(m.biz_date) + " の目印を保存しました");
    }, fail);
  }
  function deleteMark() {
    var id = Number($("sheet-mark-form").dataset.markId);
    P.ask("この目印を消しますか？", "消す").then(function (yes) {
      if (!yes) return;
      P.api("/api/marks/delete", { method: "POST", body: { mark_id: id } }).then(function () {
        return markDone("目印を消しました");
      }, fail);
    });
  }

  // --- sale names ----------------------------------------------------------------------------------
  function nameSale() {
    var body = { start: $("sheet-sale-start").value, end: $("sheet-sale-end").value, name: $("sheet-sale-name").value };
    P.api("/api/sale/name", { method: "POST", body: body }).then(function (r) {
      say(r.message);
      return load();
    }, fail);
  }

  // --- ASIN breakdown --------------------------------------------------------------------------------
  // An open breakdown follows the period and the data shown above it.
  function asinAgain() {
    if ($("sheet-asin").hidden) return;
    $("sheet-asin").hidden = true;
    asinBreakdown();
  }

  function asinBreakdown() {
    var s = state.sheet;
    if (!s) return;
    var box = $("sheet-asin");
    if (!box.hidden) { box.hidden = true; return; }
    P.api("/api/breakdown?product_id=" + s.product_id + "&dfrom=" + s.dfrom + "&dto=" + s.dto).then(function (b) {
      box.textContent = "";
      box.appendChild(el("h3", "ASIN・SKUごとの売上（" + P.day(s.dfrom) + " 〜 " + P.day(s.dto) + "）", "sub"));
      var t = el("table", "", "stock");
      var hr = el("tr");
      ["ASIN", "SKU", "商品名", "売上", "個数", "定期便"].forEach(function (h) { hr.appendChild(el("th", h)); });
      t.appendChild(hr);
      (b.rows || []).forEach(function (r) {
        var tr = el("tr");
        tr.appendChild(el("td", r.asin || P.NONE));
        tr.appendChild(el("td", r.seller_sku));
        tr.appendChild(el("td", r.item_name || ""));
        tr.appendChild(el("td", P.yen(r.revenue || 0), "num"));
        tr.appendChild(el("td", P.num(r.units), "num"));
        tr.appendChild(el("td", P.pct(r.sns_rate), "num"));
        t.appendChild(tr);
      });
      var tot = el("tr", "", "total");
      tot.appendChild(el("td", "合計"));
      tot.appendChild(el("td", ""));
      tot.appendChild(el("td", ""));
      tot.appendChild(el("td", P.yen(b.total || 0), "num"));
      tot.appendChild(el("td", P.num(b.units || 0), "num"));
      tot.appendChild(el("td", ""));
      t.appendChild(tot);
      box.appendChild(t);
      box.hidden = false;
    }, fail);
  }

  // --- monthly view ----------------------------------------------------------------------------------
  var MONTHLY = ["gross_sales", "gross_profit", "profit", "ad_cost", "orders", "units_sold"];
  var COUNTS = { orders: true, units_sold: true };
  var SOURCES = { computed: "計算", excel_import: "Excel版" };
  function monthlyFigure(id, v) { return COUNTS[id] ? P.num(v) : P.yen(v); }
  function monthly() {
    var all = $("sheet-monthly-all").checked;
    return P.api("/api/monthly?include_discontinued=" + (all ? "true" : "false")).then(function (r) {
      var label = r.labels || {};
      var t = $("sheet-monthly-table");
      t.textContent = "";
      var hr = el("tr");
      hr.appendChild(el("th", "月"));
      hr.appendChild(el("th", "取り込み元"));
      MONTHLY.forEach(function (id) { hr.appendChild(el("th", label[id] || id)); });
      var head = el("thead");
      head.appendChild(hr);
      t.appendChild(head);
      var body = el("tbody");
      Object.keys(r.months).sort().reverse().forEach(function (ym) {
        Object.keys(r.months[ym]).forEach(function (src) {
          var tr = el("tr", "", "month-row");
          tr.dataset.month = ym;
          tr.appendChild(el("th", P.month(ym)));
          tr.appendChild(el("td", SOURCES[src] || src, "muted"));
          MONTHLY.forEach(function (id) { tr.appendChild(el("td", monthlyFigure(id, r.months[ym][src][id]), "num")); });
          body.appendChild(tr);
        });
        var out = (r.left_out || {})[ym];
        if (out && out.length) {
          var lr = el("tr", "", "left-out");
          lr.appendChild(el("td", ""));
          var cell = el("td", "利益に入っていない商品（原価がありません）：" + out.map(function (x) {
            return x.name + "（売上 " + P.yen(x.gross_sales || 0) + "・広告費 " + P.yen(x.ad_cost || 0) + "）";
          }).join("、"), "muted");
          cell.colSpan = MONTHLY.length + 1;
          lr.appendChild(cell);
          body.appendChild(lr);
        }
        var b = r.buckets[ym];
        if (!b) return;
        Object.keys(b).forEach(function (pid) {
          var x = b[pid];
          var tr = el("tr", "", "bucket");
          tr.appendChild(el("td", ""));
          var name = el("td", x.name, "muted");
          name.colSpan = 1;
          tr.appendChild(name);
          var vals = { gross_sales: x.gross_sales, ad_cost: x.ad_cost, orders: x.orders };
          MONTHLY.forEach(function (id) {
            var v = vals[id];
            tr.appendChild(el("td", v === null || v === undefined ? "" : monthlyFigure(id, v), "num muted"));
          });
          body.appendChild(tr);
        });
      });
      t.appendChild(body);
      $("sheet-monthly-note").textContent = "広告費は税込（" + r.ad_tax_pct + "%）" +
        (r.profit_from ? "。利益は " + P.day(r.profit_from) + " から" : "");
    }, fail);
  }
  // The monthly view is of all groups: its heading says so, and the day sheet's group, period and
  // buttons step aside.
  function showMonthly(on) {
    $("sheet-title").firstChild.textContent = on ? "月ごとの数字（全商品）" : "商品の日ごと";
    $("sheet-title").querySelector(".crumb").hidden = on;
    $("sheet-name").hidden = on;
    $("sheet-monthly").hidden = !on;
    $("sheet-main").hidden = on;
    ["sheet-show", "sheet-monthly-open", "sheet-asin-open"].forEach(function (id) { $(id).hidden = on; });
    ["sheet-dfrom", "sheet-dto"].forEach(function (id) { $(id).parentNode.hidden = on; });
    say("");
    if (on) return monthly();
  }

  function fromHash() {
    var m = /^#sheet\/(\d+)$/.exec(window.location.hash);
    if (m && (state.id !== Number(m[1]) || document.body.getAttribute("data-view") !== "sheet")) openProductSheet(m[1]);
  }

  window.openProductSheet = openProductSheet;

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("sheet") || !P || !P.hasToken) return;
    $("sheet-show").addEventListener("click", function () { state.open = {}; state.breakdown = null; loadLatest(); });
    $("sheet-back").addEventListener("click", function () {
      var first = document.querySelector(".tabs .tab[data-view]");
      if (first) first.click();
    });
    $("sheet-mark-save").addEventListener("click", saveMark);
    $("sheet-mark-delete").addEventListener("click", deleteMark);
    $("sheet-mark-cancel").addEventListener("click", function () { $("sheet-mark-form").hidden = true; });
    $("sheet-sale-save").addEventListener("click", nameSale);
    $("sheet-asin-open").addEventListener("click", asinBreakdown);
    $("sheet-monthly-open").addEventListener("click", function () { showMonthly(true); });
    $("sheet-monthly-close").addEventListener("click", function () { showMonthly(false); });
    $("sheet-monthly-all").addEventListener("change", monthly);
    window.addEventListener("hashchange", fromHash);
    // A write made elsewhere while the sheet is open (a run that ends, say) shows here at once, in
    // the place the seller was reading; the sheet's own marks and sale names read it themselves.
    P.onChanged(function (topics) {
      if (document.body.getAttribute("data-view") !== "sheet" || !state.id) return;
      if (topics.every(function (t) { return /^(marks|sale)\//.test(t); })) return;
      var monthlyShown = !$("sheet-monthly").hidden;
      if (monthlyShown) monthly();
      if (state.sheet) load().then(asinAgain);
      else if (!monthlyShown) openProductSheet(state.id);
    });
    // Another screen chosen from the tab bar: the address no longer names the sheet.
    new MutationObserver(function () {
      if (document.body.getAttribute("data-view") !== "sheet" && /^#sheet\//.test(window.location.hash))
        window.history.replaceState(null, "", window.location.pathname + window.location.search);
    }).observe(document.body, { attributes: true, attributeFilter: ["data-view"] });
    fromHash();
  });
})();

// 設定＞商品マスタ: the cost grid. Each edited row keeps the values the page loaded (`base`) and
// the cost and waiting switch it showed, so a save never overwrites what changed meanwhile.
(function () {
  "use strict";

  var P = window.pelkaro;
  var COLS = ["cogs_incl_tax", "shipping", "shipping_mfn", "inbound_shipping", "storage", "outsourcing"];
  // The grid's headings, which name each field for a screen reader as well.
  var LABELS = { cogs_incl_tax: "原価", shipping: "FBA送料", shipping_mfn: "自己配送料", inbound_shipping: "納品送料",
                 storage: "保管料", outsourcing: "その他経費" };
  var loaded = [];
  // The grid shows a page of the SKUs at a time, in the seller's order and search; what the seller
  // typed or ticked is kept by SKU across pages until it is saved.
  var PAGE = 50;
  var view = { offset: 0, sort: "", desc: false, q: "" };
  var total = 0;   // the SKUs that match the search
  var edits = {};  // sku_id -> { s: the row as loaded, vals: { col: typed value } }
  var picks = {};  // sku_id -> true for a ticked SKU
  var SORTS = [["", "グループ順"], ["seller_sku", "SKU"], ["item_name", "商品名"], ["cogs_incl_tax", "原価"],
               ["cost_from", "適用開始"], ["pack_qty", "入数"]];

  function $(id) { return document.getElementById(id); }
  function say(text, bad) {
    var m = $("costs-message");
    m.textContent = P.daysIn(text);
    m.hidden = !text;
    m.classList.toggle("bad", !!bad);
  }
  function shown(v) { return v === null || v === undefined ? "" : String(v); }
  function cell(tr, child) { var td = document.createElement("td"); if (child) td.appendChild(child); tr.appendChild(td); return td; }
  function text(s) { return document.createTextNode(shown(s)); }

  function render(o) {
    loaded = o.skus || [];
    $("costs-counts").textContent = P.costCount(o.ready, o.total, o.ungrouped_n);
    var flags = [];
    if (o.need_mfn) flags.push("自己配送料が未入力のSKU " + o.need_mfn + "件");
    if (o.need_ship) flags.push("FBA送料が必要なSKU " + o.need_ship + "件");
    if (o.tax_open) flags.push("税率の変わった原価の入れ直し " + o.tax_open + "件");
    $("costs-flags").textContent = flags.join("・");
    document.dispatchEvent(new CustomEvent("pelkaro:costs", { detail: o }));
    var body = $("costs-grid").tBodies[0];
    body.textContent = "";
    loaded.forEach(function (s, i) {
      var tr = document.createElement("tr");
      tr.dataset.index = String(i);
      var pick = document.createElement("input");
      pick.type = "checkbox";
      pick.className = "costs-pick";
      pick.checked = !!picks[s.sku_id];
      pick.addEventListener("change", function () {
        if (pick.checked) picks[s.sku_id] = true; else delete picks[s.sku_id];
        drawPicked();
      });
      pick.setAttribute("aria-label", s.seller_sku + " を選ぶ");
      cell(tr, pick);
      cell(tr, text(s.group_name));
      cell(tr, s.image_url ? P.picture(s.image_url, 32) : null);
      cell(tr, text(s.seller_sku));
      cell(tr, text(s.item_name));
      COLS.forEach(function (c) {
        var inp = document.createElement("input");
        inp.type = "number"; inp.min = "0"; inp.step = "any";
        inp.dataset.col = c;
        inp.value = typed(s, c, shown(s[c]));
        inp.addEventListener("input", function () { keep(s, c, inp.value); });
        inp.setAttribute("aria-label", s.seller_sku + " " + LABELS[c]);
        var td = cell(tr, inp);
        if (c === "shipping_mfn" && s.need_mfn) td.classList.add("warn");
        if (c === "shipping" && s.need_ship) td.classList.add("warn");
      });
      var pack = document.createElement("input");
      pack.type = "number"; pack.min = "1"; pack.max = "1000"; pack.step = "1";
      pack.dataset.col = "pack_qty";
      pack.value = typed(s, "pack_qty", String(s.pack_qty));
      pack.addEventListener("input", function () { keep(s, "pack_qty", pack.value); });
      pack.setAttribute("aria-label", s.seller_sku + " 入数");
      cell(tr, pack);
      cell(tr, text(s.cost_from ? P.day(s.cost_from) : "未設定"));
      if (P.costSwitch) P.costSwitch.cell(cell(tr, null), s, load, say);  // fifo.js
      else cell(tr, text(s["switch"] ? "切り替え待ち " + P.yen(s["switch"].cogs) + "（残り " + s["switch"].left + "）" : ""));
      body.appendChild(tr);
    });
    drawPager();
  }

  // What the seller typed into a SKU's field, else what the page loaded.
  function typed(s, c, dflt) {
    var e = edits[s.sku_id];
    return e && e.vals[c] !== undefined ? e.vals[c] : dflt;
  }
  function keep(s, c, value) {
    var e = edits[s.sku_id] || (edits[s.sku_id] = { s: s, vals: {} });
    e.vals[c] = value;
  }

  // ---- Search, order and pages ----
  function drawPager() {
    var to = Math.min(total, view.offset + loaded.length);
    $("costs-page-text").textContent = total ? P.num(view.offset + 1) + "〜" + P.num(to) + "件目（全" + P.num(total) + "件）" :
      (view.q ? "「" + view.q + "」に当たるSKUはありません" : "");
    $("costs-prev").disabled = view.offset === 0;
    $("costs-next").disabled = view.offset + PAGE >= total;
    $("costs-pick-all").textContent = (view.q ? "検索に当たる" : "すべての") + P.num(total) + "件をチェック";
    drawPicked();
  }
  function drawPicked() {
    var n = Object.keys(picks).length;
    $("costs-picked").textContent = n ? "チェックしたSKU " + P.num(n) + "件" : "";
    $("costs-pick-none").hidden = !n;
  }
  function tools() {
    var line = document.createElement("div");
    line.className = "buttons costs-tools";
    line.id = "costs-tools";
    line.appendChild(P.searchField("costs-search", "SKU・商品名・グループで探す",
      function (text) { view.q = text; view.offset = 0; load(); }));
    var sort = document.createElement("select");
    sort.id = "costs-sort";
    sort.setAttribute("aria-label", "並び順");
    SORTS.forEach(function (o) { var opt = document.createElement("option"); opt.value = o[0]; opt.textContent = o[1]; sort.appendChild(opt); });
    sort.addEventListener("change", function () { view.sort = sort.value; view.offset = 0; load(); });
    line.appendChild(sort);
    var desc = document.createElement("label");
    var box = document.createElement("input");
    box.type = "checkbox"; box.id = "costs-desc";
    box.addEventListener("change", function () { view.desc = box.checked; view.offset = 0; load(); });
    desc.appendChild(box);
    desc.appendChild(document.createTextNode(" 逆順"));
    line.appendChild(desc);
    function btn(id, label, fn) {
      var b = document.createElement("button");
      b.type = "button"; b.id = id; b.textContent = label;
      b.addEventListener("click", fn);
      line.appendChild(b);
      return b;
    }
    btn("costs-prev", "前へ", function () { view.offset = Math.max(0, view.offset - PAGE); load(); });
    var at = document.createElement("span");
    at.id = "costs-page-text"; at.className = "muted";
    line.appendChild(at);
    btn("costs-next", "次へ", function () { view.offset += PAGE; load(); });
    btn("costs-pick-all", "すべてをチェック", pickAll);
    btn("costs-pick-none", "チェックを外す", function () { picks = {}; load(); });
    var n = document.createElement("span");
    n.id = "costs-picked"; n.className = "muted";
    line.appendChild(n);
    var grid = $("costs-grid");
    grid.parentNode.parentNode.insertBefore(line, grid.parentNode);
  }
  // Ticks every SKU the search finds, on every page.
  var MOST = 5000;  // the most rows the server gives in one answer
  function pickAll() {
    function from(offset) {
      return P.api(address(offset, MOST)).then(function (o) {
        (o.skus || []).forEach(function (s) { picks[s.sku_id] = true; });
        if (o.window && offset + MOST < o.window.total) return from(offset + MOST);
      });
    }
    from(0).then(function () {
      $("costs-grid").querySelectorAll(".costs-pick").forEach(function (c) { c.checked = true; });
      drawPicked();
    }, function (err) { say(err.message, true); });
  }
  function address(offset, limit) {
    var q = ["offset=" + offset, "limit=" + limit];
    if (view.sort) q.push("sort=" + encodeURIComponent(view.sort), "desc=" + (view.desc ? "1" : "0"));
    if (view.q) q.push("q=" + encodeURIComponent(view.q));
    return "/api/costs?" + q.join("&");
  }

  // An answer read while another screen is shown waits there to be drawn.
  var later = P.whenShown("conn");
  function draw(o) { $("costs").hidden = false; render(o); }
  var asked = 0;
  function load() {
    var mine = ++asked;
    return P.api(address(view.offset, PAGE)).then(function (o) {
      if (mine !== asked) return;  // a later page or search is on its way
      total = o.window ? o.window.total : (o.skus || []).length;
      // A page past the end (rows gone meanwhile) shows the last one instead.
      if (!(o.skus || []).length && view.offset > 0 && total > 0) { view.offset = Math.floor((total - 1) / PAGE) * PAGE; return load(); }
      later.draw(function () { draw(o); });
    }, function (err) { say(err.message, true); });
  }

  // The rows the seller changed, on any page, each with what the page loaded.
  function changedRows(day) {
    var rows = [];
    var packChanged = false;
    Object.keys(edits).forEach(function (id) {
      var e = edits[id], s = e.s;
      var row = { sku_id: s.sku_id, valid_from: day, base: {} };
      var changed = false;
      if (e.vals.pack_qty !== undefined && e.vals.pack_qty !== String(s.pack_qty)) {
        row.pack_qty = e.vals.pack_qty; changed = true; packChanged = true;
      }
      COLS.forEach(function (c) {
        var v = e.vals[c] !== undefined ? e.vals[c] : shown(s[c]);
        row[c] = v;
        row.base[c] = shown(s[c]);
        if (v !== shown(s[c])) changed = true;
      });
      if (!changed) return;
      if (s.ready) {
        row.expect_cogs = s["switch"] ? s["switch"].cogs : s.cogs_incl_tax;
        row.expect_wait = s["switch"] ? s["switch"].id : 0;
      }
      rows.push(row);
    });
    return { rows: rows, packChanged: packChanged };
  }

  function save() {
    var day = $("costs-day").value;
    var c = changedRows(day);
    if (!c.rows.length) { say("変更がありません", true); return; }
    var go = c.packChanged ? P.ask("入数を変えると、全期間の数字を計算し直します。よろしいですか？", "保存する") : Promise.resolve(true);
    go.then(function (yes) {
      if (!yes) return;
      var send = P.costSwitch ? P.costSwitch.send(c.rows) : P.api("/api/costs/rows", { method: "POST", body: { rows: c.rows } });
      return send.then(function (r) {
        if (!r) return;  // the seller closed the confirmation window
        edits = {};
        return load().then(function () { say(r.message, false); });
      }, function (err) { say(err.message, true); });
    });
  }

  function bulk() {
    var ids = Object.keys(picks).map(Number);
    // Only the columns the seller filled in are sent: every other column of each SKU keeps its
    // value in force.
    var body = { sku_ids: ids, valid_from: $("costs-day").value };
    if ($("costs-bulk-cogs").value !== "") body.cogs_incl_tax = $("costs-bulk-cogs").value;
    if ($("costs-bulk-shipping").value !== "") body.shipping = $("costs-bulk-shipping").value;
    if (body.cogs_incl_tax === undefined && body.shipping === undefined) { say("原価かFBA送料を入れてください", true); return; }
    P.api("/api/costs", { method: "POST", body: body }).then(function (r) {
      P.changed("costs");
      picks = {};
      return load().then(function () { say(r.message, false); });
    }, function (err) { say(err.message, true); });
  }

  function exportSheet() {
    P.api("/api/costs/export", { method: "POST", body: {} }).then(function (r) {
      var out = $("costs-sheet-result");
      out.textContent = "";
      out.appendChild(P.fileNote("書き出しました（" + r.rows + "件）: " + r.path +
        (r.renamed ? "。同じ名前のファイルが開かれていたので、別の名前にしました" : ""), r));
      out.hidden = false;
    }, function (err) { say(err.message, true); });
  }

  var pending = null;  // the chosen file as base64, until it is applied

  function readFile(file) {
    return new Promise(function (resolve, reject) {
      var r = new FileReader();
      r.onload = function () { var s = String(r.result); resolve(s.slice(s.indexOf(",") + 1)); };
      r.onerror = function () { reject(new Error("ファイルを読めませんでした")); };
      r.readAsDataURL(file);
    });
  }

  function showPreview(r) {
    var list = $("costs-preview");
    list.textContent = "";
    function item(t, cls) { var li = document.createElement("li"); li.textContent = t; if (cls) li.className = cls; list.appendChild(li); }
    (r.changes || []).forEach(function (c) { item(c.seller_sku + "：" + c.what); });
    (r.skipped || []).forEach(function (t) { item(t, "muted"); });
    (r.notes || []).forEach(function (t) { item(t, "muted"); });
    var out = $("costs-sheet-result");
    out.textContent = r.message ? r.message : "変わるSKU " + r.rows + "件（入れなかった行 " + (r.skipped || []).length + "件）";
    out.hidden = false;
    $("costs-apply").hidden = !(r.rows > 0);
  }

  function importSheet(apply) {
    if (!pending) return;
    var body = { b64: pending, valid_from: $("costs-day").value, apply: apply };
    P.api("/api/costs/import", { method: "POST", body: body }).then(function (r) {
      showPreview(r);
      if (apply) { pending = null; $("costs-apply").hidden = true; load(); }
    }, function (err) { say(err.message, true); });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("costs") || !P || !P.hasToken) return;
    $("costs-export").addEventListener("click", exportSheet);
    $("costs-file").addEventListener("change", function () {
      var f = $("costs-file").files[0];
      if (!f) return;
      readFile(f).then(function (b64) { pending = b64; importSheet(false); }, function (err) { say(err.message, true); });
    });
    $("costs-apply").addEventListener("click", function () { importSheet(true); });
    $("costs-day").value = P.today();
    tools();
    $("costs-save").addEventListener("click", save);
    $("costs-bulk-save").addEventListener("click", bulk);
    document.addEventListener("pelkaro:costs-reload", load);
    P.reloadCosts = load;  // other panels of the screen redraw the grid after writing
    // Data written elsewhere (groups, costs, an ingest) shows at once, unless the seller is at work
    // in the grid: edited values, ticked rows or a field in use stay as they are. While another
    // screen is open the grid is read anew only when its screen is shown again: on a large shop it
    // is thousands of rows, and every write or ingest would read and draw them unseen.
    function reread() {
      var grid = $("costs-grid");
      if (changedRows("").rows.length || Object.keys(picks).length || grid.contains(document.activeElement)) return;
      load();
    }
    P.onChanged(function () { later.reread(reread); });
    load();
  });
})();

"use strict";

// 設定＞商品マスタ: 原価の入れ直し. After a change of the consumption-tax rate the seller re-enters
// the tax-inclusive costs of one pair of rates at once: the open pairs with their counts, the day
// the new costs apply from, one row per SKU with its current and converted cost (editable), ticks,
// reasons on hover and disabled rows. Saving goes through the cost grid's save with the pair and
// the switch-over choice (by default after the old stock has sold); 入れ直さない records a skip.
// Opened from the grid's count of open changes, and by window.pelkaro.taxcost() from elsewhere.
(function () {
  var P = window.pelkaro;
  var state = null;   // the last preview answer
  var stock = {};     // sku_id -> FIFO preview item

  function $(id) { return document.getElementById(id); }
  function pct(r) { return P.pct(r, 0); }
  function yen(v) { return v === null || v === undefined ? "" : P.yen(v); }
  function say(text, bad) {
    var m = $("taxcost-message");
    m.textContent = P.daysIn(text || "");
    m.hidden = !text;
    m.classList.toggle("bad", !!bad);
  }
  function td(tr, child) {
    var c = document.createElement("td");
    if (typeof child === "string") c.textContent = child;
    else if (child) c.appendChild(child);
    tr.appendChild(c);
    return c;
  }
  var NO_DAY = "新しい原価を使う日を選んでください";
  function pairKey(o, n) { return String(o) + ">" + String(n); }

  function renderPairs(o) {
    var sel = $("taxcost-pair");
    sel.textContent = "";
    (o.pairs || []).forEach(function (p) {
      var opt = document.createElement("option");
      opt.value = pairKey(p.old, p["new"]);
      opt.textContent = pct(p.old) + "→" + pct(p["new"]) + "（" + P.num(p.n) + "件・" + P.day(p.since) + " から）";
      sel.appendChild(opt);
    });
    if (o.old !== null && o["new"] !== null) sel.value = pairKey(o.old, o["new"]);
    sel.disabled = !(o.pairs || []).length;
  }

  function stockText(id) {
    var it = stock[id];
    if (!it) return "";
    if (it.fba === null || it.fba === undefined) return "在庫の数が分かりません";
    return "FBA " + P.num(it.fba) + "個";
  }

  function renderRows(o) {
    var body = $("taxcost-grid").tBodies[0];
    body.textContent = "";
    (o.rows || []).forEach(function (r, i) {
      var tr = document.createElement("tr");
      tr.dataset.index = String(i);
      var reason = P.daysIn(r.reason || "");
      if (reason) tr.title = reason;
      if (r.disabled) tr.classList.add("muted");
      var tick = document.createElement("input");
      tick.type = "checkbox";
      tick.className = "taxcost-pick";
      tick.checked = !!r.checked;
      tick.disabled = !!r.disabled;
      tick.setAttribute("aria-label", r.seller_sku + " を入れ直す");
      td(tr, tick);
      td(tr, r.seller_sku);
      td(tr, r.name);
      td(tr, yen(r.cogs) + (r.wait ? "（切り替え待ち " + yen(r.wait.cogs) + "）" : ""));
      var cost = document.createElement("input");
      cost.type = "number"; cost.min = "0"; cost.step = "any";
      cost.className = "taxcost-cost";
      cost.value = String(r.new_cogs);
      cost.disabled = !!r.disabled;
      cost.setAttribute("aria-label", r.seller_sku + " 入れ直す原価");
      td(tr, cost);
      var it = stock[r.sku_id];
      if (it && (it.fba === null || it.fba === undefined) && !r.disabled) {
        // The stock taken is older than the last switch: the seller gives the count of old-price
        // units at Amazon, so that the default choice (wait for the old stock) can be saved.
        var count = document.createElement("input");
        count.type = "number"; count.min = "0"; count.step = "1";
        count.className = "taxcost-fba";
        count.setAttribute("aria-label", r.seller_sku + " 古い値段の在庫の数");
        var cellBox = td(tr, count);
        cellBox.appendChild(document.createTextNode(" 個（在庫の数が分からないので、いまの数を入れてください）"));
      } else {
        td(tr, stockText(r.sku_id));
      }
      td(tr, reason).className = "muted";
      body.appendChild(tr);
    });
    var none = !(o.rows || []).length;
    $("taxcost-empty").hidden = !none;
    $("taxcost-save").disabled = none;
    $("taxcost-skip").disabled = none;
  }

  // The old-price stock of the shown SKUs, for the switch-over choice; a failure only leaves the
  // column empty.
  function loadStock(o) {
    stock = {};
    var ids = (o.rows || []).filter(function (r) { return !r.disabled; }).map(function (r) { return r.sku_id; });
    if (!ids.length) return Promise.resolve();
    return P.api("/api/costs/switch/preview", { method: "POST", body: { sku_ids: ids } }).then(function (a) {
      (a.items || []).forEach(function (it) { stock[it.sku_id] = it; });
    }, function () {});
  }

  function preview(body) {
    say("");
    return P.api("/api/costs/tax/preview", { method: "POST", body: body }).then(function (o) {
      state = o;
      $("taxcost-from").value = o.from;
      renderPairs(o);
      return loadStock(o).then(function () { renderRows(o); });
    }, function (err) { say(err.message, true); });
  }

  function chosen() {
    var out = [];
    Array.prototype.forEach.call($("taxcost-grid").tBodies[0].rows, function (tr) {
      var pick = tr.querySelector(".taxcost-pick");
      var cost = tr.querySelector(".taxcost-cost");
      if (pick.checked && !pick.disabled)
        out.push({ row: state.rows[Number(tr.dataset.index)], cost: cost.value,
                   blank: cost.validity.badInput || !cost.value.trim(),
                   fba: tr.querySelector(".taxcost-fba") ? tr.querySelector(".taxcost-fba").value : null });
    });
    return out;
  }

  function save() {
    if (!state || state.old === null) return;
    var picked = chosen();
    if (!picked.length) { say("入れ直す SKU にチェックを入れてください", true); return; }
    // An empty field (or a text that is no number, which reads as empty) would be saved as 0.
    var blank = picked.filter(function (p) { return p.blank; })[0];
    if (blank) { say(blank.row.seller_sku + " の入れ直す原価を入れてください", true); return; }
    var day = $("taxcost-from").value;
    if (!day) { say(NO_DAY, true); return; }
    var fifo = document.querySelector('input[name="taxcost-switch"]:checked').value === "fifo";
    var counts = {};
    var rows = picked.map(function (p) {
      var r = p.row;
      var row = { sku_id: r.sku_id, valid_from: day, cogs_incl_tax: p.cost, base: { cogs_incl_tax: String(r.cogs) } };
      Object.keys(r.cols).forEach(function (c) {
        var v = r.cols[c] === null || r.cols[c] === undefined ? "" : String(r.cols[c]);
        row[c] = v;
        row.base[c] = v;
      });
      row.expect_cogs = r.wait ? r.wait.cogs : r.cogs;
      row.expect_wait = r.wait ? r.wait.id : 0;
      var it = stock[r.sku_id];
      if (it) {
        var fba = it.fba;
        if (p.fba !== null) fba = p.fba === "" ? null : Number(p.fba);
        counts[String(r.sku_id)] = { fba: fba, own: 0, at: p.fba !== null && p.fba !== "" ? new Date().toISOString() : it.taken_at };
      }
      return row;
    });
    var body = { rows: rows, tax: { old: state.old, "new": state["new"] } };
    if (fifo) body["switch"] = { how: "fifo", counts: counts };
    return P.api("/api/costs/rows", { method: "POST", body: body }).then(function (a) {
      document.dispatchEvent(new CustomEvent("pelkaro:costs-reload"));
      return preview({ old: state.old, "new": state["new"], from: day }).then(function () { say(P.daysIn(a.message), false); });
    }, function (err) { say(err.message, true); });
  }

  function skip() {
    if (!state || state.old === null) return;
    var ids = chosen().map(function (p) { return p.row.sku_id; });
    if (!ids.length) { say("入れ直さない SKU にチェックを入れてください", true); return; }
    return P.api("/api/costs/tax/skip", { method: "POST", body: { sku_ids: ids, old: state.old, "new": state["new"] } })
      .then(function (a) {
        document.dispatchEvent(new CustomEvent("pelkaro:costs-reload"));
        var from = $("taxcost-from").value;
        return preview({ old: state.old, "new": state["new"], from: from }).then(function () {
          say(P.num(a.skipped) + "件を入れ直さないことにしました", false);
        });
      }, function (err) { say(err.message, true); });
  }

  function open() {
    $("taxcost").hidden = false;
    $("taxcost").scrollIntoView({ block: "start" });
    return preview({});
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("taxcost") || !P || !P.hasToken) return;
    P.taxcost = open;
    document.addEventListener("pelkaro:costs", function (ev) {
      var n = (ev.detail && ev.detail.tax_open) || 0;
      $("taxcost-open").hidden = !n;
      $("taxcost-open").textContent = "税率の変わった原価を入れ直す（" + P.num(n) + "件）";
    });
    $("taxcost-open").addEventListener("click", open);
    $("taxcost-close").addEventListener("click", function () { $("taxcost").hidden = true; });
    $("taxcost-pair").addEventListener("change", function () {
      var p = $("taxcost-pair").value.split(">");
      preview({ old: Number(p[0]), "new": Number(p[1]), from: $("taxcost-from").value });
    });
    $("taxcost-from").addEventListener("change", function () {
      if (!state || state.old === null) return;
      if (!$("taxcost-from").value) { say(NO_DAY, true); return; }
      preview({ old: state.old, "new": state["new"], from: $("taxcost-from").value });
    });
    $("taxcost-save").addEventListener("click", save);
    $("taxcost-skip").addEventListener("click", skip);
  });
})();

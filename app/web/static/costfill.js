// 実績から一括入力 on the cost master screen: the averages of the chosen closed months (which months
// were used and which were passed over, and why), a way of filling per column (the average, one
// flat amount, or not at all), the day and the SKUs to fill, then the fill itself.
(function () {
  "use strict";

  var P = window.pelkaro;
  var COLS = ["inbound_shipping", "storage", "shipping_mfn", "outsourcing"];
  var MODES = [["skip", "入れない"], ["avg", "実績の平均"], ["flat", "一律の額"]];

  var $ = P.$, el = P.el;
  function yen(v) { return v === null || v === undefined ? P.NONE : P.yen(v); }
  function say(text, bad) {
    var m = $("fill-message");
    m.textContent = P.daysIn(text);
    m.hidden = !text;
    m.className = "message" + (bad ? " bad" : " good");
  }

  // What the column's figures say in one line.
  function figures(col, it) {
    if (it.kind === "avg_all")
      return "平均 " + yen(it.avg) + "/個（" + it.months + "か月・" + P.num(it.units) + "個、月ごと " +
        yen(it.lo) + "〜" + yen(it.hi) + "）・空欄 " + it.n_empty + " / " + it.n_all;
    if (it.kind === "avg_sku")
      return "配送ラベル " + it.labels + "件・実績のあるSKU " + it.n_data + "（うち空欄 " + it.n_data_empty +
        "）・自己配送のSKU " + it.n_self + "・空欄 " + it.n_empty + " / " + it.n_all;
    return "Amazon の実績はありません・空欄 " + it.n_empty + " / " + it.n_all;
  }

  function render(p) {
    var w = p.window;
    var used = w.used.length ? w.used.map(P.month).join("・") : "なし";
    var skipped = w.skipped.map(function (s) { return P.month(s.ym) + "（" + s.why + "）"; }).join("・");
    var win = $("fill-window");
    win.textContent = "実績 " + P.month(w.from) + "〜" + P.month(w.to) + "　使った月: " + used + (skipped ? "　使わなかった月: " + skipped : "") +
      "　原価の入ったSKU " + p.ready + (p.no_cost ? "（原価の無い " + p.no_cost + "件は入れません）" : "");
    win.hidden = false;
    var t = $("fill-cols");
    t.textContent = "";
    var head = el("tr");
    ["項目", "入れ方", "一律の額", "実績"].forEach(function (h) { head.appendChild(el("th", h)); });
    t.appendChild(head);
    COLS.forEach(function (col) {
      var it = p.items[col];
      var tr = el("tr");
      tr.dataset.col = col;
      tr.appendChild(el("td", it.label));
      var sel = el("select");
      sel.setAttribute("aria-label", it.label + " の入れ方");
      MODES.forEach(function (m) {
        if (m[0] === "avg" && it.kind === "flat") return;
        var o = el("option", m[1]);
        o.value = m[0];
        sel.appendChild(o);
      });
      var td = el("td");
      td.appendChild(sel);
      tr.appendChild(td);
      var flat = el("input");
      flat.type = "number";
      flat.min = "0";
      flat.step = "any";
      flat.setAttribute("aria-label", it.label + " の一律の額");
      td = el("td");
      td.appendChild(flat);
      tr.appendChild(td);
      tr.appendChild(el("td", figures(col, it), "muted"));
      t.appendChild(tr);
    });
    t.hidden = false;
    $("fill-go").hidden = false;
  }

  function preview() {
    say("");
    return P.api("/api/costs/fill", { method: "POST", body: { apply: false, months: Number($("fill-months").value) } })
      .then(render, function (err) { say(err.message, true); });
  }

  function apply() {
    var cols = {};
    document.querySelectorAll("#fill-cols tr[data-col]").forEach(function (tr) {
      var mode = tr.querySelector("select").value;
      var c = { mode: mode };
      if (mode === "flat") c.flat = tr.querySelector("input").value;
      cols[tr.dataset.col] = c;
    });
    var body = { apply: true, months: Number($("fill-months").value), valid_from: $("fill-day").value,
                 target: $("fill-target").value, cols: cols };
    $("fill-apply").disabled = true;
    P.api("/api/costs/fill", { method: "POST", body: body }).then(function (r) {
      $("fill-apply").disabled = false;
      say(r.message);
      if (P.reloadCosts) P.reloadCosts();
    }, function (err) {
      $("fill-apply").disabled = false;
      say(err.message, true);
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("fill") || !P || !P.hasToken) return;
    $("fill-day").value = P.today();
    $("fill-preview").addEventListener("click", preview);
    $("fill-apply").addEventListener("click", apply);
  });
})();

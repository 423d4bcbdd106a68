// 設定＞商品マスタ: switching a changed cost once the stock bought at the old price has sold.
// The seller chooses, for the grid's save, between "from the day" and "once the old stock has
// sold"; with the latter a confirmation window shows the old-price stock of each SKU whose cost
// changed (FBA from the latest stock snapshot, the seller's own stock as entered) and sends the
// counts with the save. The grid shows each waiting switch with its actions and recent switches.
(function () {
  "use strict";

  var P = window.pelkaro;
  if (!P) return;

  var $ = P.$, el = P.el;
  var yen = P.yen;
  function has(v) { return v !== null && v !== undefined && v !== ""; }

  var when = P.when;

  function fifoChosen() {
    var r = document.querySelector('input[name="costs-how"][value="fifo"]');
    return !!(r && r.checked);
  }

  // A count typed by the seller: null when empty, else a whole number of 0 or more; undefined
  // for anything else (also a text that is no number, which the field reads as empty).
  function count(input) {
    if (input.validity.badInput) return undefined;
    var t = input.value.trim();
    if (t === "") return null;
    if (!/^\d+$/.test(t)) return undefined;
    return Number(t);
  }

  // The hints under an item's FBA count.
  function hints(item) {
    var out = [];
    if (has(item.stale_before)) {
      out.push("取ってある在庫は前の切り替え（" + P.day(item.stale_before) + "）の日までのものなので使いません。いまの数を入れてください");
    } else if (has(item.taken_at)) {
      out.push(when(item.taken_at) + " に取った在庫の数です");
    } else {
      out.push("取ってある在庫がありません。いまの数を入れてください");
    }
    if (has(item.reserved_unsplit) && item.reserved_unsplit > 0)
      out.push("ファイルの在庫は予約分を分けられないので、予約中の " + P.num(item.reserved_unsplit) + "個は数えていません（倉庫間の移動中の分があれば足してください）");
    if (has(item.reserved_customer) && item.reserved_customer > 0)
      out.push("注文で引き当て中の " + P.num(item.reserved_customer) + "個は、もう売れた分なので数えていません");
    if (has(item.inbound) && item.inbound > 0)
      out.push("納品中の " + P.num(item.inbound) + "個は、新しい値段の在庫として数えていません");
    if (item.waiting)
      out.push("切り替え待ちがあります。数を入れ直すと置き換わります（数え始めは " + when(item.waiting.base_at) + " のまま）");
    return out;
  }

  // The confirmation window over preview items. `costs` maps SKU id to the new cost (save) or is
  // null (counts of a waiting switch). Resolves with {id: {fba, own, at}}, or null when closed.
  function confirmCounts(items, costs) {
    var box = $("fifo-dialog");
    var body = $("fifo-table").tBodies[0];
    var err = $("fifo-error");
    var ok = $("fifo-ok");
    var no = $("fifo-cancel");
    var editing = !costs;
    $("fifo-title").textContent = editing ? "古い値段の在庫の数を直す" : "古い値段の在庫を確かめてください";
    ok.textContent = editing ? "この数にする" : "この数で保存";
    body.textContent = "";
    err.hidden = true;
    var inputs = [];
    items.forEach(function (item) {
      var tr = document.createElement("tr");
      tr.appendChild(el("td", item.seller_sku));
      var w = item.waiting;
      var now = has(item.cogs) ? yen(item.cogs) : P.NONE;
      var next = editing ? (w ? yen(w.cogs_incl_tax) : P.NONE) : yen(costs[item.sku_id]);
      tr.appendChild(el("td", now + " → " + next));
      var fbaCell = el("td");
      var fba = el("input");
      fba.type = "number"; fba.min = "0"; fba.step = "1";
      fba.setAttribute("aria-label", item.seller_sku + " FBA在庫（古い値段）");
      var fbaStart = w ? w.fba_qty : item.fba;  // a waiting switch keeps its counting start
      fba.value = has(fbaStart) ? String(fbaStart) : "";
      fbaCell.appendChild(fba);
      var ul = el("ul", null, "fifo-hints");
      hints(item).forEach(function (h) { ul.appendChild(el("li", h)); });
      fbaCell.appendChild(ul);
      tr.appendChild(fbaCell);
      var own = el("input");
      own.type = "number"; own.min = "0"; own.step = "1";
      own.setAttribute("aria-label", item.seller_sku + " 自社在庫（古い値段）");
      own.value = w ? String(w.own_qty) : "0";
      var ownCell = el("td");
      ownCell.appendChild(own);
      tr.appendChild(ownCell);
      tr.appendChild(el("td", has(item.eta) ? P.day(item.eta) + " ごろ" : P.NONE));
      body.appendChild(tr);
      inputs.push({ item: item, fba: fba, own: own });
    });
    var before = document.activeElement;
    box.hidden = false;
    if (inputs.length) inputs[0].fba.focus();
    return new Promise(function (resolve) {
      function done(answer) {
        box.hidden = true;
        ok.removeEventListener("click", onOk);
        no.removeEventListener("click", onNo);
        document.removeEventListener("keydown", onKey);
        if (before && before.focus) before.focus();
        resolve(answer);
      }
      function onOk() {
        var counts = {};
        for (var i = 0; i < inputs.length; i++) {
          var f = count(inputs[i].fba), o = count(inputs[i].own);
          if (f === undefined || o === undefined) {
            err.textContent = "古い値段の在庫の数は0以上で入れてください";
            err.hidden = false;
            return;
          }
          counts[inputs[i].item.sku_id] = { fba: f, own: o === null ? 0 : o, at: inputs[i].item.taken_at || null };
        }
        done(counts);
      }
      function onNo() { done(null); }
      function onKey(ev) { if (ev.key === "Escape") done(null); }
      ok.addEventListener("click", onOk);
      no.addEventListener("click", onNo);
      document.addEventListener("keydown", onKey);
    });
  }

  function preview(ids) {
    return P.api("/api/costs/switch/preview", { method: "POST", body: { sku_ids: ids } }).then(function (r) { return r.items || []; });
  }

  // The grid's save. With the FIFO choice the rows whose cost changed pass the window first;
  // resolves with the save's answer, or null when the seller closed the window.
  function send(rows) {
    if (!fifoChosen()) return P.api("/api/costs/rows", { method: "POST", body: { rows: rows } });
    var costs = {};
    var ids = [];
    rows.forEach(function (r) {
      if (r.expect_cogs === undefined || !r.base) return;  // a first cost has no old stock
      if (Number(r.cogs_incl_tax || 0) === Number(r.base.cogs_incl_tax || 0)) return;
      costs[r.sku_id] = Number(r.cogs_incl_tax || 0);
      ids.push(r.sku_id);
    });
    var counts = ids.length ? preview(ids).then(function (items) { return confirmCounts(items, costs); }) : Promise.resolve({});
    return counts.then(function (c) {
      if (c === null) return null;
      return P.api("/api/costs/rows", { method: "POST", body: { rows: rows, "switch": { how: "fifo", counts: c } } });
    });
  }

  function act(body, then) {
    return P.api("/api/costs/switch", { method: "POST", body: body }).then(function (r) { then(P.daysIn(r.message), false); },
      function (e) { then(P.daysIn(e.message), true); });
  }

  // The grid's switch column for one SKU: a waiting switch with its actions, else the latest
  // recent switch.
  function cell(td, s, reload, say) {
    var w = s["switch"];
    function after(message, bad) { return reload().then(function () { say(message, bad); }); }
    if (w) {
      var line = "切り替え待ち：" + yen(w.cogs) + "へ（古い値段の在庫 残り " + P.num(w.left) + "個";
      if (w.eta) line += "・売り切れの見込み " + P.day(w.eta);
      td.appendChild(el("div", line + "）", "fifo-wait"));
      var buttons = el("div", null, "fifo-actions");
      var fix = el("button", "数を直す");
      fix.type = "button";
      fix.addEventListener("click", function () {
        preview([s.sku_id]).then(function (items) { return confirmCounts(items, null); }).then(function (c) {
          if (!c || !c[s.sku_id]) return;
          return act({ sku_id: s.sku_id, action: "edit", fba: c[s.sku_id].fba, own: c[s.sku_id].own }, after);
        }, function (e) { say(P.daysIn(e.message), true); });
      });
      var now = el("button", "今日から切り替える");
      now.type = "button";
      now.addEventListener("click", function () {
        P.ask(s.seller_sku + " の原価を、今日から " + yen(w.cogs) + " にします。古い値段の在庫が残っていても切り替えます。", "今日から切り替える")
          .then(function (yes) { if (yes) return act({ sku_id: s.sku_id, action: "now" }, after); });
      });
      var stop = el("button", "やめる");
      stop.type = "button";
      stop.addEventListener("click", function () {
        P.ask(s.seller_sku + " の切り替え待ちをやめます。原価は今のまま（" + yen(w.old) + "）です。", "切り替えをやめる")
          .then(function (yes) { if (yes) return act({ sku_id: s.sku_id, action: "cancel" }, after); });
      });
      [fix, now, stop].forEach(function (b) { buttons.appendChild(b); });
      td.appendChild(buttons);
      return;
    }
    var d = s.switched;
    if (d && d.day) {
      var t = P.day(d.day) + " から " + yen(d.cogs) + "に切り替えました";
      if (has(d.blend)) t += "（" + P.day(d.day) + " だけ混ぜて " + yen(d.blend) + "）";
      td.appendChild(el("div", t, "muted"));
    }
  }

  P.costSwitch = { send: send, cell: cell };
})();

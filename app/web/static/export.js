// The 会計ソフト入力 view's journal files: the account map of the chosen package (saved as the
// seller leaves a field), the month's preview and write, the settlement list of the business year
// with its ticks, preview, write and "ここまで入力済みにする", and the export ledger with its release.
// It shows itself beside the month's journal input whenever the accounting tab shows that view.
(function () {
  "use strict";

  var P = window.pelkaro;
  var $ = function (id) { return document.getElementById(id); };
  var shownMonth = null;

  var el = P.el;
  function yen(v) { return v === null || v === undefined ? "" : P.yen(v); }
  function soft() { return $("export-soft").value; }
  function base() { return "/api/export/" + soft() + "/"; }
  function month() { return $("acct-month") ? $("acct-month").value : ""; }
  function year() { return $("acct-year") ? Number($("acct-year").value) : 0; }
  function post(path, body) { return P.api(base() + path, { method: "POST", body: body }); }

  function say(box, text, bad) {
    var m = $(box);
    m.textContent = text || "";
    m.hidden = !text;
    m.className = "message" + (bad ? " bad" : "");
  }
  function failIn(box) { return function (err) { say(box, err.message, true); }; }
  function button(text, onClick) {
    var b = el("button", text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }
  // A table's one row that says why it is empty.
  function emptyRow(t, text, span) {
    var tr = el("tr");
    var td = el("td", text, "muted");
    td.colSpan = span;
    tr.appendChild(td);
    t.appendChild(tr);
  }

  // Blocks (with their fixes) and warnings of a built export. A month held back by items without
  // a ledger row offers the list where the seller gives each its row.
  function checks(built) {
    var box = el("div");
    (built.blocks || []).forEach(function (b) {
      var p = P.rich(el("p", null, "message bad export-block"), b.text);
      box.appendChild(p);
      if (b.fix) box.appendChild(P.rich(el("p", null, "muted"), b.fix));
      var of = b.code !== "unmapped" ? null : b.sid ? { sid: b.sid } : built.ym ? { ym: built.ym } : null;
      if (of) box.appendChild(button("項目ごとに入れる行を選ぶ", function () { openUnmapped(of); }));
      // A settlement over months written by month: their records, forgotten in one go.
      if (b.code === "mixed_unit" && b.refs && b.refs.length) {
        box.appendChild(button(b.months.map(P.month).join("・") + " の「月ごと」の書き出しの記録を消す（" + b.refs.length + "件）",
          function () { forgetMonths(b); }));
      }
      // A settlement without its closing day is entered by hand and marked here.
      var at = b.code === "no_date" && list ? rowOf(b.sid) : -1;
      if (at >= 0 && list.rows[at].markable) {
        box.appendChild(button("ここまで入力済みにする", function () { markUpTo(at); }));
      }
    });
    (built.warnings || []).forEach(function (w) { box.appendChild(P.rich(el("p", null, "muted export-warning"), w)); });
    return box;
  }
  function deals(built) {
    var t = el("table", null, "acct");
    var head = el("tr");
    ["管理番号", "内容", "発生日", "金額"].forEach(function (h) { head.appendChild(el("th", h)); });
    t.appendChild(head);
    (built.deals || []).forEach(function (d) {
      var tr = el("tr");
      tr.appendChild(el("td", d.ref));
      tr.appendChild(el("td", d.label));
      tr.appendChild(el("td", d.issue));
      tr.appendChild(el("td", yen(d.amount), "num"));
      t.appendChild(tr);
    });
    return t;
  }

  // --- the account map ----------------------------------------------------------------------

  function mapRowsOf(tr) {
    var out = {};
    out[tr.dataset.key] = {
      account: tr.querySelector(".export-account").value,
      sub: tr.querySelector(".export-sub") ? tr.querySelector(".export-sub").value : "",
      tax: tr.querySelector(".export-tax").value,
    };
    return out;
  }
  function savedNote(at) { $("export-saved").textContent = at ? "決めた日: " + P.day(at) : "まだ決めていません"; }

  function drawMap() {
    return P.api(base() + "map").then(function (v) {
      $("export-trial").hidden = !v.trial;
      savedNote(v.saved_at);
      var t = $("export-map");
      t.textContent = "";
      var head = el("tr");
      ["項目", "勘定科目"].concat(v.has_sub ? ["補助科目"] : []).concat(["税区分", ""]).forEach(function (h) {
        head.appendChild(el("th", h));
      });
      t.appendChild(head);
      v.rows.forEach(function (r) {
        var tr = el("tr");
        tr.dataset.key = r.key;
        tr.appendChild(el("td", r.label));
        var acc = el("input", null, "export-account");
        acc.value = r.account;
        acc.placeholder = r.default_account || "";
        acc.setAttribute("aria-label", r.label + " の勘定科目");
        var td = el("td");
        td.appendChild(acc);
        tr.appendChild(td);
        if (v.has_sub) {
          var sub = el("input", null, "export-sub");
          sub.value = r.sub;
          sub.setAttribute("aria-label", r.label + " の補助科目");
          td = el("td");
          td.appendChild(sub);
          tr.appendChild(td);
        }
        var tax = el("select", null, "export-tax");
        tax.setAttribute("aria-label", r.label + " の税区分");
        [""].concat(r.taxes).forEach(function (name) {
          var o = el("option", name || "（未設定）");
          o.value = name;
          tax.appendChild(o);
        });
        tax.value = r.tax;
        td = el("td");
        td.appendChild(tax);
        tr.appendChild(td);
        tr.appendChild(el("td", r.hint || "", "muted"));
        // Saved as the seller leaves a field.
        tr.querySelectorAll("input, select").forEach(function (f) {
          f.addEventListener("change", function () {
            post("map", { rows: mapRowsOf(tr) }).then(function (a) { savedNote(a.saved_at); }, failIn("export-map-message"));
          });
        });
        t.appendChild(tr);
      });
    }, failIn("export-map-message"));
  }

  function confirmMap() {
    var rows = {};
    $("export-map").querySelectorAll("tr[data-key]").forEach(function (tr) {
      var one = mapRowsOf(tr);
      rows[tr.dataset.key] = one[tr.dataset.key];
    });
    return post("map", { rows: rows }).then(function (a) {
      savedNote(a.saved_at);
      say("export-map-message", "この内容で決めました");
      return Promise.all([previewMonth(), drawSettle()]);
    }, failIn("export-map-message"));
  }

  // --- items without a ledger row -------------------------------------------------------------

  // The list sits under the month's or the settlements' result, whichever block opened it.
  function unmappedBox(of) {
    var box = $("export-unmapped");
    var after = $(of.sid ? "export-settle-result" : "export-month-result");
    if (!box) {
      box = el("div", null, "export-unmapped");
      box.id = "export-unmapped";
    }
    if (box.previousElementSibling !== after) after.insertAdjacentElement("afterend", box);
    return box;
  }

  function openUnmapped(of) {
    var q = of.sid ? "sid=" + encodeURIComponent(of.sid) : "ym=" + encodeURIComponent(of.ym);
    return P.api("/api/acct/unmapped?" + q).then(function (v) { drawUnmapped(v, ""); },
      failIn(of.sid ? "export-settle-message" : "export-month-message"));
  }

  function mapPost(path, body) {
    return P.api("/api/acct/" + path, { method: "POST", body: body }).then(function (v) {
      drawUnmapped(v, v.message);
      P.changed("acct");
      return body.sid ? previewSettle() : previewMonth();
    }, function (err) { say("export-unmapped-message", err.message, true); });
  }

  function drawUnmapped(v, message) {
    var of = v.sid ? { sid: v.sid } : { ym: v.ym };
    var box = unmappedBox(of);
    box.textContent = "";
    box.dataset.ym = v.ym || "";
    box.appendChild(el("h4", (v.sid ? "締め " + v.sid : P.month(v.ym)) + " の、経費内訳のどの行に入るか分からない項目"));
    var msg = el("p", "", "message");
    msg.id = "export-unmapped-message";
    box.appendChild(msg);
    say("export-unmapped-message", message || "", false);
    if (!v.items.length) {
      box.appendChild(el("p", "この月には、入る行の分からない項目はありません。", "muted"));
    } else {
      box.appendChild(el("p", "それぞれの項目を入れる行を選んでください。同じ項目は、ほかの月でも同じ行に入ります。", "muted"));
      var t = el("table", null, "acct");
      var head = el("tr");
      ["項目", "金額", "件数", "入れる行", ""].forEach(function (h) { head.appendChild(el("th", h)); });
      t.appendChild(head);
      v.items.forEach(function (it) {
        var tr = el("tr");
        tr.dataset.key = it.key;
        tr.appendChild(el("td", it.text));
        tr.appendChild(el("td", P.yen(it.amount), "num"));
        tr.appendChild(el("td", it.count + "件", "num"));
        var sel = el("select");
        sel.setAttribute("aria-label", "「" + it.text + "」を入れる行");
        var none = el("option", "選んでください");
        none.value = "";
        sel.appendChild(none);
        var group = null, block = "";
        v.rows.forEach(function (r) {
          if (!group || r.block !== block) {
            block = r.block;
            group = el("optgroup");
            group.label = r.block;
            sel.appendChild(group);
          }
          var o = el("option", r.row + "行 " + r.label);
          o.value = r.id;
          group.appendChild(o);
        });
        var td = el("td");
        td.appendChild(sel);
        tr.appendChild(td);
        var go = el("button", "この行に入れる");
        go.type = "button";
        go.addEventListener("click", function () {
          if (!sel.value) { say("export-unmapped-message", "入れる行を選んでください", true); return; }
          mapPost("account_map", { ym: v.ym, sid: v.sid, key: it.key, row_id: sel.value });
        });
        td = el("td");
        td.appendChild(go);
        tr.appendChild(td);
        t.appendChild(tr);
      });
      box.appendChild(t);
    }
    if (v.chosen.length) {
      box.appendChild(el("h4", "これまでに選んだ行"));
      var list = el("ul");
      v.chosen.forEach(function (c) {
        var li = el("li", "「" + c.key + "」→ " + c.label + " ");
        var undo = el("button", "取り消す");
        undo.type = "button";
        undo.setAttribute("aria-label", "「" + c.key + "」の行の指定を取り消す");
        undo.addEventListener("click", function () { mapPost("account_map/undo", { ym: v.ym, sid: v.sid, key: c.key }); });
        li.appendChild(undo);
        list.appendChild(li);
      });
      box.appendChild(list);
    }
  }

  // --- the month ----------------------------------------------------------------------------

  function previewMonth() {
    var box = $("export-month-result");
    box.textContent = "";
    $("export-month-write").disabled = true;
    say("export-month-message", "");
    var items = $("export-unmapped");
    if (items && items.dataset.ym !== month()) items.textContent = "";
    if (!month()) return Promise.resolve();
    return post("preview", { ym: month(), unit: $("export-unit").value }).then(function (b) {
      box.textContent = "";
      box.appendChild(checks(b));
      box.appendChild(deals(b));
      $("export-month-write").disabled = (b.blocks || []).length > 0;
    }, failIn("export-month-message"));
  }

  // After a write the page says where the file is; the preview is not drawn again, since it would
  // now warn that the file just written is already in the ledger.
  function writeMonth() {
    return post("write", { ym: month(), unit: $("export-unit").value }).then(function (w) {
      say("export-month-message", "");
      say("export-log-message", "");
      var box = $("export-month-result");
      box.textContent = "";
      box.appendChild(P.fileNote(w.message, w));
      $("export-month-write").disabled = true;
      P.changed("export");
      return Promise.all([drawSettle(), drawLog()]);
    }, failIn("export-month-message"));
  }

  // --- settlements --------------------------------------------------------------------------

  var list = null, digest = "";

  function rowOf(sid) {
    for (var i = 0; list && i < list.rows.length; i++) if (list.rows[i].sid === sid) return i;
    return -1;
  }

  function ticked() {
    var out = [];
    $("export-settle").querySelectorAll("input.export-tick:checked").forEach(function (c) { out.push(c.value); });
    return out;
  }

  function drawSettle() {
    var kept = $("export-settle").querySelector("input.export-tick") ? ticked() : [];
    $("export-settle-result").textContent = "";
    $("export-settle-write").disabled = true;
    digest = "";
    if (!year()) return Promise.resolve();
    return P.api(base() + "settle?year=" + year()).then(function (l) {
      list = l;
      var t = $("export-settle");
      t.textContent = "";
      var head = el("tr");
      ["", "締め期間", "入金日", "確定額", "状態", ""].forEach(function (h) { head.appendChild(el("th", h)); });
      t.appendChild(head);
      if (!l.rows.length) emptyRow(t, "この年の締めはまだありません。取り込み の画面で精算（決済レポート）を取り込むと、ここに並びます。", 6);
      l.rows.forEach(function (r, i) {
        var tr = el("tr");
        tr.dataset.sid = r.sid;
        var td = el("td");
        if (r.exportable) {
          var c = el("input", null, "export-tick");
          c.type = "checkbox";
          c.value = r.sid;
          c.checked = kept.indexOf(r.sid) >= 0;
          c.setAttribute("aria-label", r.label + " を選ぶ");
          td.appendChild(c);
        }
        tr.appendChild(td);
        tr.appendChild(el("td", r.label));
        tr.appendChild(el("td", P.day(r.deposit)));
        tr.appendChild(el("td", yen(r.amount), "num"));
        var state = r.state_label + (r.changed ? "（額が " + yen(r.changed.was) + " から " + yen(r.changed.now) + " に）" : "") +
          (r.behind ? "（飛ばしています）" : "") + (r.mixed.length ? "（月ごとと重なる: " + r.mixed.join("・") + "）" : "");
        tr.appendChild(el("td", state, r.behind || r.mixed.length ? "warn" : null));
        td = el("td");
        if (r.markable) {
          var b = el("button", "ここまで入力済みにする");
          b.type = "button";
          b.addEventListener("click", function () { markUpTo(i); });
          td.appendChild(b);
        }
        tr.appendChild(td);
        t.appendChild(tr);
      });
      $("export-settle-note").textContent = l.label + (l.prev_todo ? "　前の年度に書き出し待ちが " + l.prev_todo + "件あります" : "");
    }, failIn("export-settle-message"));
  }

  function markUpTo(i) {
    var targets = list.rows.slice(0, i + 1).filter(function (r) { return r.markable; });
    var sids = targets.map(function (r) { return r.sid; });
    var text = "次の締め期間を「入力済み（手入力）」にします。会計ソフトへ手で入れてあるものだけにしてください。\n" +
      targets.map(function (r) { return r.label; }).join("、");
    return P.ask(text, "入力済みにする").then(function (ok) {
      if (!ok) return;
      return post("settle/done", { year: year(), sid: list.rows[i].sid, sids: sids }).then(function (a) {
        say("export-settle-message", a.marked + "件を入力済みにしました");
        say("export-log-message", "");
        return Promise.all([drawSettle(), drawLog(), previewMonth()]);
      }, failIn("export-settle-message"));
    });
  }

  function previewSettle(keepMessage) {
    var box = $("export-settle-result");
    box.textContent = "";
    if (keepMessage !== true) say("export-settle-message", "");
    return post("settle/preview", { year: year(), sids: ticked() }).then(function (b) {
      box.appendChild(checks(b));
      box.appendChild(deals(b));
      box.appendChild(el("p", "合計 " + yen(b.total), "muted"));
      digest = b.digest;
      $("export-settle-write").disabled = (b.blocks || []).length > 0;
    }, failIn("export-settle-message"));
  }

  function writeSettle() {
    return post("settle/write", { year: year(), sids: ticked(), digest: digest }).then(function (w) {
      P.changed("export");
      return Promise.all([drawSettle(), drawLog()]).then(function () {
        var box = $("export-settle-result");
        box.textContent = "";
        box.appendChild(P.fileNote(w.message, w));
      });
    }, failIn("export-settle-message"));
  }

  // --- the ledger ---------------------------------------------------------------------------

  function drawLog() {
    return P.api(base() + "log").then(function (l) {
      var t = $("export-log");
      t.textContent = "";
      var head = el("tr");
      ["管理番号", "月", "入れ方", "金額", "書き出した日", "ファイル", ""].forEach(function (h) { head.appendChild(el("th", h)); });
      t.appendChild(head);
      var units = { month: "月まとめ", payout: "入金ごと", settlement: "締め期間ごと" };
      if (!l.rows.length) emptyRow(t, "まだ書き出していません。書き出すと、ここに残ります。", 7);
      l.rows.forEach(function (r) {
        var tr = el("tr");
        tr.dataset.ref = r.ref;
        tr.appendChild(el("td", r.ref));
        tr.appendChild(el("td", P.month(r.ym)));
        tr.appendChild(el("td", (units[r.unit] || r.unit) + (r.how === "manual" ? "（手入力）" : "")));
        tr.appendChild(el("td", yen(r.amount), "num"));
        tr.appendChild(el("td", P.day(r.written_at)));
        tr.appendChild(el("td", r.file ? r.file.split(/[\\/]/).pop() : ""));
        var td = el("td");
        var b = el("button", "記録を消す");
        b.type = "button";
        b.addEventListener("click", function () { forget(r.ref); });
        td.appendChild(b);
        tr.appendChild(td);
        t.appendChild(tr);
      });
    }, failIn("export-log-message"));
  }

  // The month records a settlement overlaps, all at once; the settlements' preview again.
  function forgetMonths(b) {
    var months = b.months.map(P.month).join("・");
    var text = months + " の「月ごと」の書き出しの記録 " + b.refs.length + "件を消します。会計ソフトに入れた分を先に会計ソフト側で消してください" +
      "（残したままだと、締め期間ごとの書き出しで二重になります）\n" + b.refs.join("、");
    return P.ask(text, "記録を消す").then(function (ok) {
      if (!ok) return;
      return post("forget", { refs: b.refs }).then(function (a) {
        return Promise.all([drawLog(), previewMonth(), drawSettle()]).then(function () {
          say("export-log-message", "");
          say("export-settle-message", a.removed + "件の記録を消しました");
          return ticked().length ? previewSettle(true) : null;
        });
      }, failIn("export-settle-message"));
    });
  }

  function forget(ref) {
    var text = ref + " の書き出しの記録を消します。会計ソフトに入れていないときだけ消してください（入れてあると、次の書き出しで二重になります）";
    return P.ask(text, "記録を消す").then(function (ok) {
      if (!ok) return;
      return post("forget", { ref: ref }).then(function (a) {
        say("export-log-message", a.removed + "件の記録を消しました");
        return Promise.all([drawLog(), previewMonth(), drawSettle()]);
      }, failIn("export-log-message"));
    });
  }

  // --- showing --------------------------------------------------------------------------------

  function drawAll() {
    ["export-map-message", "export-month-message", "export-settle-message", "export-log-message"].forEach(function (b) { say(b, ""); });
    return Promise.all([drawMap(), previewMonth(), drawSettle(), drawLog()]);
  }

  // Shown exactly when the tab shows its journal view; drawn again when it appears or the month
  // or the year changes.
  function sync() {
    var journal = $("acct-journal");
    var on = !!journal && !journal.hidden && document.body.getAttribute("data-view") === "acct";
    $("acct-export").hidden = !on;
    if (on && shownMonth !== month() + "|" + year()) {
      shownMonth = month() + "|" + year();
      drawAll();
    }
    if (!on) shownMonth = null;
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("acct-export") || !P || !P.hasToken) return;
    var watch = new MutationObserver(sync);
    watch.observe($("acct-journal"), { attributes: true, attributeFilter: ["hidden"] });
    watch.observe(document.body, { attributes: true, attributeFilter: ["data-view"] });
    ["acct-month", "acct-year"].forEach(function (id) { $(id).addEventListener("change", sync); });
    $("export-soft").addEventListener("change", drawAll);
    $("export-unit").addEventListener("change", previewMonth);
    $("export-map-confirm").addEventListener("click", confirmMap);
    $("export-month-write").addEventListener("click", writeMonth);
    $("export-settle-preview").addEventListener("click", previewSettle);
    $("export-settle-write").addEventListener("click", writeSettle);
    // The package chosen on the settings screen is the one shown first.
    P.api("/api/settings").then(function (st) {
      var sel = $("export-soft");
      if (st && st.acct_software && sel.querySelector('option[value="' + st.acct_software + '"]') && sel.value !== st.acct_software) {
        sel.value = st.acct_software;
        if (shownMonth !== null) drawAll();
      }
    }, function () { /* the default stays */ }).then(sync);
  });
})();

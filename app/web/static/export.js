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

  // Blocks (with their fixes) and warnings of a built export.
  function checks(built) {
    var box = el("div");
    (built.blocks || []).forEach(function (b) {
      var p = P.rich(el("p", null, "message bad export-block"), b.text);
      box.appendChild(p);
      if (b.fix) box.appendChild(P.rich(el("p", null, "muted"), b.fix));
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

  // --- the month ----------------------------------------------------------------------------

  function previewMonth() {
    var box = $("export-month-result");
    box.textContent = "";
    $("export-month-write").disabled = true;
    say("export-month-message", "");
    if (!month()) return Promise.resolve();
    return post("preview", { ym: month(), unit: $("export-unit").value }).then(function (b) {
      box.textContent = "";
      box.appendChild(checks(b));
      box.appendChild(deals(b));
      $("export-month-write").disabled = (b.blocks || []).length > 0;
    }, failIn("export-month-message"));
  }

  function writeMonth() {
    return post("write", { ym: month(), unit: $("export-unit").value }).then(function (w) {
      say("export-month-message", w.message);
      say("export-log-message", "");
      return Promise.all([previewMonth().then(function () { say("export-month-message", w.message); }), drawSettle(), drawLog()]);
    }, failIn("export-month-message"));
  }

  // --- settlements --------------------------------------------------------------------------

  var list = null, digest = "";

  function ticked() {
    var out = [];
    $("export-settle").querySelectorAll("input.export-tick:checked").forEach(function (c) { out.push(c.value); });
    return out;
  }

  function drawSettle() {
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
      l.rows.forEach(function (r, i) {
        var tr = el("tr");
        tr.dataset.sid = r.sid;
        var td = el("td");
        if (r.exportable) {
          var c = el("input", null, "export-tick");
          c.type = "checkbox";
          c.value = r.sid;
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

  function previewSettle() {
    var box = $("export-settle-result");
    box.textContent = "";
    say("export-settle-message", "");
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
      return Promise.all([drawSettle(), drawLog()]).then(function () { say("export-settle-message", w.message); });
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
      l.rows.forEach(function (r) {
        var tr = el("tr");
        tr.dataset.ref = r.ref;
        tr.appendChild(el("td", r.ref));
        tr.appendChild(el("td", r.ym));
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

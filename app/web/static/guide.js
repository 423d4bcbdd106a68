// The first-run guide: one window at the top of the page for a new user, with the five steps and
// their states, the spreadsheet and advertising questions, the way to the account link, the start
// of the first ingest with its progress bar, the unit costs still missing, and the button that
// finishes the guide after a confirmation. Where the user stands is asked of GET /api/setup.
(function () {
  "use strict";

  var P = window.pelkaro;
  var LATER = "pelkaro-guide-later";  // closed for this browser session
  var timer = null;
  var shownPct = 0;  // the intake screen's progress of a run going on, where a redrawn bar starts

  var $ = P.$, el = P.el;
  function button(text, onClick, primary) {
    var b = el("button", text, primary ? "primary" : "");
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }
  function buttons() {
    var row = el("div", null, "buttons");
    Array.prototype.slice.call(arguments).forEach(function (b) { row.appendChild(b); });
    return row;
  }
  function say(text) {
    $("guide-message").textContent = text || "";
    $("guide-message").hidden = !text;
  }
  function later() {
    try { return window.sessionStorage.getItem(LATER) === "1"; } catch (e) { return false; }
  }
  function poll(ms) {
    if (timer) window.clearTimeout(timer);
    timer = ms ? window.setTimeout(load, ms) : null;
  }
  // Opens the screen `view` and scrolls to the section `id`; when another part of the screen is
  // shown in its place, the button `part` of the screen's own bar shows it first.
  function goTo(view, id, part) {
    var tab = document.querySelector('.tabs .tab[data-view="' + view + '"]');
    if (tab) tab.click();
    var button = part ? document.querySelector(part) : null;
    if (button && $(id) && !$(id).offsetParent) button.click();
    var target = $(id);
    if (target) target.scrollIntoView({ block: "start" });
  }

  function post(body) {
    say("");
    return P.api("/api/setup", { method: "POST", body: body }).then(function (v) {
      if (body.start && v.started === false) say("いま取り込みが動いています。終わるまでお待ちください。");
      draw(v);
      return v;
    }, function (err) { say(err.message); });
  }

  function meter(pct) {
    var box = el("div", null, "meter");
    box.setAttribute("role", "progressbar");
    box.setAttribute("aria-label", "最初の取り込みの進み具合");
    box.setAttribute("aria-valuemin", "0");
    box.setAttribute("aria-valuemax", "100");
    box.setAttribute("aria-valuenow", String(pct));
    var fill = el("div", null, "meter-fill");
    fill.style.width = pct + "%";
    box.appendChild(fill);
    return box;
  }

  var STEP_BODY = {
    excel: function (v, body) {
      body.appendChild(el("p", "ぺるかろのExcel版を使っていましたか？"));
      if (v.excel.months || v.excel.hold)
        body.appendChild(el("p", "Excel版から " + v.excel.months + "か月分・原価の控え " + v.excel.hold + "件 を移してあります。", "muted"));
      body.appendChild(buttons(
        // A seller who used it is taken to where its numbers are moved over.
        button("使っていた", function () {
          post({ excel: "yes" }).then(function (v) {
            if (v) goTo("acct", "excel-import", '#acct-views button[data-view="status"]');
          });
        }, true),
        button("使っていなかった", function () { post({ excel: "no" }); })));
      body.appendChild(el("p", "使っていた方は、会計＞状況 の「Excel版から取り込む」で数字を移せます。", "muted"));
    },
    link: function (v, body) {
      if (v.link.unreadable) {
        body.appendChild(el("p", "認証情報のファイルを読めません。設定＞連携 でやり直してください。"));
      } else if (v.link.relay_todo) {
        body.appendChild(el("p", "Amazonのアカウントと、まだ連携していません。設定＞連携 の［Amazonと連携］から進めてください。"));
      } else {
        body.appendChild(el("p", "接続の設定で、まだ入っていない項目があります。"));
      }
      if (v.link.key_labels.length) body.appendChild(el("p", "足りない項目：" + v.link.key_labels.join("・"), "muted"));
      if ((v.link.ads_labels || []).length)
        body.appendChild(el("p", "広告APIの情報（あと" + v.link.ads_labels.length + "項目）は空のままでも先へ進めます。広告費だけが入りません。", "muted"));
      body.appendChild(buttons(button("連携の設定を開く", function () { goTo("conn", "conn"); }, true)));
    },
    ads: function (v, body) {
      body.appendChild(el("p", "広告レポートを「ダウンロード」フォルダに置くように設定しましたか？"));
      body.appendChild(buttons(
        button("設定した", function () { post({ ads: "done" }); }, true),
        button("広告は出していない", function () { post({ ads: "none" }); }),
        button("手順を見る", function () { goTo("conn", "conn-files"); })));
    },
    ingest: function (v, body) {
      var st = v.ingest;
      if (st.state === "running") {
        body.appendChild(el("p", "取り込んでいます。終わるまで、このままお待ちください。"));
        // The bar starts where the run stands and then moves with the intake screen's bar.
        body.appendChild(meter(shownPct));
        P.api("/api/ingest/status").then(function (s) {
          if (typeof s.progress === "number") show(Math.max(0, Math.min(100, s.progress)));
        }, function () { /* the next round asks again */ });
        return;
      }
      body.appendChild(el("p", st.sp_api ? "注文・精算・在庫などを、はじめて取り込みます（少し時間がかかります）。" :
        "「ダウンロード」フォルダに置いたレポートを取り込みます。"));
      if (st.interrupted) body.appendChild(el("p", "前回の取り込みは途中で止まりました。もう一度始めてください。", "muted"));
      if (st.message) body.appendChild(el("p", st.message, st.state === "failed" ? "message bad" : "muted"));
      body.appendChild(buttons(button("最初の取り込みを始める", function () { post({ start: true }); }, true)));
    },
    cost: function (v, body) {
      var c = v.cost;
      if (c.has_sku) body.appendChild(el("p", "原価がまだ入っていないSKUが " + c.missing_n + "件 あります（" + c.ready + "／" + c.total + "件 入力済み）。"));
      else body.appendChild(el("p", "まず設定＞グループ設定 でSKUをグループに入れてから、原価を入れます。"));
      if (c.ungrouped_n) body.appendChild(el("p", "最近90日に売れて、グループに入っていないSKUが " + c.ungrouped_n + "件 あります。", "muted"));
      body.appendChild(buttons(c.has_sku ? button("原価を入れる画面を開く", function () { goTo("conn", "costs"); }, true) :
        button("グループ設定を開く", function () { goTo("conn", "groups"); }, true)));
    }
  };

  function draw(v) {
    var box = $("guide");
    if (!v || v.done || later()) {
      box.hidden = true;
      poll(0);
      return;
    }
    var list = $("guide-steps");
    list.textContent = "";
    v.steps.forEach(function (s) {
      var li = el("li", s.label, s.state);
      li.dataset.key = s.key;
      li.dataset.state = s.state;
      if (s.state === "now") li.setAttribute("aria-current", "step");
      list.appendChild(li);
    });
    var body = $("guide-body");
    body.textContent = "";
    var fill = STEP_BODY[v.step];
    if (fill) fill(v, body);
    box.hidden = false;
    // A running ingest is followed until it ends.
    poll(v.running ? 2000 : 0);
  }

  function load() {
    return P.api("/api/setup").then(draw, function (err) { say(err.message); });
  }

  function show(pct) {
    shownPct = pct;
    var bar = document.querySelector("#guide-body .meter");
    if (!bar) return;
    bar.firstChild.style.width = pct + "%";
    bar.setAttribute("aria-valuenow", String(pct));
  }
  function follow(ev) { show(ev.detail.done ? 0 : ev.detail.pct); }

  function finish() {
    P.ask("はじめての設定の案内を終えます。あとから開き直すことはできません（設定はいつでも 設定 の画面で変えられます）。", "終える")
      .then(function (yes) { if (yes) return post({ finish: true }); });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("guide") || !P || !P.hasToken) return;
    $("guide-later").addEventListener("click", function () {
      try { window.sessionStorage.setItem(LATER, "1"); } catch (e) { /* storage off: closed until the next draw */ }
      $("guide").hidden = true;
      poll(0);
    });
    $("guide-finish").addEventListener("click", finish);
    // A write anywhere else on the page can move a step; the guide's own answers are drawn already.
    document.addEventListener("pelkaro:progress", follow);
    P.onChanged(function (topics) { if (topics.some(function (t) { return t !== "setup"; })) load(); });
    load();
  });
})();

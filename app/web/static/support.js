// 設定＞サポート: the report for the maker's support (written into the export folder with the
// page's last error, its folder opened from here), the maker's site opened in the default
// browser, and in development builds the data-source plan in the intake screen's developer panel.
(function () {
  "use strict";

  var P = window.pelkaro;
  var MODE_LABEL = { api: "APIで取る", file: "ダウンロードしたファイルを読む" };
  var GROUP_ID = { sp: "plan-sp", ads: "plan-ads" };
  var written = "";  // the report file last written

  function $(id) { return document.getElementById(id); }
  function say(box, text, bad, good) {
    box.textContent = text || "";
    box.hidden = !text;
    box.className = "message" + (bad ? " bad" : good ? " good" : "");
  }
  function withCommas(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ","); }

  function writeReport() {
    var button = $("support-report");
    button.disabled = true;
    say($("support-result"), "調査用ファイルを作っています…");
    return P.api("/api/support/report", { method: "POST", body: { last_error: P.lastError() } }).then(function (r) {
      written = r.path;
      $("support-path").textContent = r.path;
      $("support-written").hidden = false;
      say($("support-result"), "調査用ファイルを作りました。お問い合わせのときに添えてください。", false, true);
    }, function (err) {
      say($("support-result"), err.message, true);
    }).then(function () { button.disabled = false; });
  }

  function openFolder() {
    if (!written) return;
    P.api("/api/open_folder", { method: "POST", body: { path: written } }).then(function () {
      say($("support-result"), "ファイルのあるフォルダを開きました。", false, true);
    }, function (err) {
      say($("support-result"), err.message, true);
    });
  }

  // A page of the maker's site, opened by ぺるかろ in the default browser (a web view does not
  // always hand links on).
  function openSite(ev) {
    ev.preventDefault();
    P.api("/api/open_external", { method: "POST", body: { url: ev.currentTarget.href } }).then(function () {
      say($("support-result"), "ぺるかろのサイトを、いつものブラウザで開きました。", false, true);
    }, function (err) {
      say($("support-result"), err.message, true);
    });
  }

  function showHealth(h) {
    var parts = ["プロファイル " + h.profile, "データベース " + h.db + "（" + withCommas(h.db_size) + " バイト）",
                 "注文 " + withCommas(h.orders) + "件"];
    $("support-health").textContent = parts.join("　");
    if (h.others && h.others.length) {
      $("support-others").textContent = "注文があるほかのプロファイル：" + h.others.map(function (o) {
        return o.profile + "（" + withCommas(o.orders) + "件）";
      }).join("、");
      $("support-others").hidden = false;
    } else {
      $("support-others").hidden = true;
    }
  }

  // --- the developer panel: the data-source plan ---------------------------------------------

  function showPlan(p) {
    Object.keys(GROUP_ID).forEach(function (g) {
      var select = $(GROUP_ID[g]);
      if (!select.options.length) {
        p.modes.forEach(function (m) {
          var o = document.createElement("option");
          o.value = m;
          o.textContent = MODE_LABEL[m] || m;
          select.appendChild(o);
        });
      }
      select.value = p.plan[g];
    });
    $("plan-box").hidden = false;
  }

  function savePlan() {
    var plan = {};
    Object.keys(GROUP_ID).forEach(function (g) { plan[g] = $(GROUP_ID[g]).value; });
    P.api("/api/plan", { method: "POST", body: { plan: plan } }).then(function () {
      return P.api("/api/plan").then(showPlan).then(function () {
        say($("plan-result"), "データの取り方を保存しました。次の取り込みから使われます。", false, true);
      });
    }, function (err) {
      say($("plan-result"), err.message, true);
    });
  }

  window.addEventListener("error", function (ev) { if (P) P.noteError(ev.message); });
  window.addEventListener("unhandledrejection", function (ev) {
    if (P) P.noteError(ev.reason && ev.reason.message ? ev.reason.message : String(ev.reason));
  });

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("support") || !P || !P.hasToken) return;
    $("support-report").addEventListener("click", writeReport);
    $("support-folder").addEventListener("click", openFolder);
    $("support-site").addEventListener("click", openSite);
    $("plan-save").addEventListener("click", savePlan);
    $("support").hidden = false;
    P.api("/api/health").then(function (h) {
      showHealth(h);
      if (!h.release) return P.api("/api/plan").then(showPlan);
    }, function () { /* the section works without these lines */ });
    // The data's size and count after any write, an import's above all.
    var health = P.whenShown("conn");
    P.onChanged(function () {
      health.reread(function () { P.api("/api/health").then(showHealth, function () { /* as it was */ }); });
    });
  });
})();

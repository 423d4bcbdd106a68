// 設定＞アプリの設定: every user setting read in one call and each saved as soon as it changes (the
// automatic intake, the display, the stock, the accounting and the support switches). A refused
// value shows its sentence beside its field and the screen reloads what is stored.
(function () {
  "use strict";

  var P = window.pelkaro;

  function $(id) { return document.getElementById(id); }
  function fields() { return Array.prototype.slice.call(document.querySelectorAll("#settings [data-key]")); }
  function errorOf(input) { return input.closest(".setting").querySelector(".settings-error"); }
  function clearErrors() {
    document.querySelectorAll("#settings .settings-error").forEach(function (e) { e.textContent = ""; e.hidden = true; });
  }
  function say(text, bad) {
    var m = $("settings-message");
    m.textContent = text || "";
    m.hidden = !text;
    m.classList.toggle("bad", !!bad);
  }

  function fillChoices() {
    var month = document.querySelector('#settings [data-key="acct_close_month"]');
    for (var m = 1; m <= 12; m++) month.appendChild(new Option(m + "月", String(m)));
    var day = document.querySelector('#settings [data-key="acct_close_day"]');
    day.appendChild(new Option("末日", "0"));
    for (var d = 1; d <= 28; d++) day.appendChild(new Option(d + "日", String(d)));
  }

  function draw(s) {
    fields().forEach(function (input) {
      var v = s[input.dataset.key];
      if (input.type === "checkbox") input.checked = !!v;
      else input.value = input.dataset.stored = v === null || v === undefined ? "" : String(v);
    });
    $("settings-last-success").textContent = s.last_success ? P.day(s.last_success) : "まだありません";
    $("settings-auto-reason").textContent = P.daysIn(s.auto_reason || "");
    $("settings-map").textContent = s.freee_map_saved ? "freeeの勘定科目の対応は保存済みです。" : "freeeの勘定科目の対応は、まだ保存していません（会計＞会計ソフト入力）。";
    $("settings-notice-none").hidden = !!s.notice_available;
    // Own stock comes only through the API.
    var own = !(s.plan && s.plan.sp === "file");
    document.querySelectorAll('#settings [data-key="inv_show"] option').forEach(function (o) { o.disabled = !own && o.value !== "fba"; });
    $("settings").hidden = false;
  }

  function load() { return P.api("/api/settings").then(draw); }
  // Shows what another screen wrote, but never under the seller's hands.
  function reread(topics) {
    if (topics.every(function (t) { return t.indexOf("settings") === 0; })) return;
    if ($("settings").contains(document.activeElement)) return;
    load().then(null, function () { /* the screen keeps what it shows */ });
  }

  function save(input) {
    var key = input.dataset.key;
    var value;
    if (input.type === "checkbox") value = input.checked ? "1" : "0";
    else value = String(input.value).trim() === "" && input.type === "number" ? null : input.value;
    clearErrors();
    say("");
    if (value === null) return load();
    // A number field takes whole numbers only (1.5 or 1e1 would be refused as a malformed request).
    if (input.type === "number" && !/^\d+$/.test(String(value).trim())) {
      var bad = errorOf(input);
      bad.textContent = input.min + "〜" + input.max + "の整数で入れてください。";
      bad.hidden = false;
      return load();
    }
    var row = input.closest(".setting");
    var wait = row.querySelector(".settings-wait");
    row.classList.add("wait");
    input.disabled = true;
    if (wait) wait.hidden = false;
    return P.api("/api/settings?" + encodeURIComponent(key) + "=" + encodeURIComponent(value), { method: "POST" })
      .then(function (s) {
        draw(s);
        say("保存しました。");
      }, function (err) {
        var e = errorOf(input);
        e.textContent = err.message;
        e.hidden = false;
        return load();
      })
      .catch(function (err) { say(err.message, true); })
      .then(function () {
        row.classList.remove("wait");
        input.disabled = false;
        if (wait) wait.hidden = true;
      });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("settings") || !P || !P.hasToken) return;
    fillChoices();
    fields().forEach(function (input) {
      if (input.dataset.key === "freee_partner") {
        // Saved as it is left, on Enter or by its button, as every other setting is saved when
        // changed; a text already stored is not sent twice.
        var savePartner = function () { if (!input.disabled && input.value !== input.dataset.stored) save(input); };
        input.addEventListener("keydown", function (ev) { if (ev.key === "Enter") savePartner(); });
        input.addEventListener("change", savePartner);
        $("settings-partner-save").addEventListener("click", savePartner);
        return;
      }
      input.addEventListener("change", function () { save(input); });
    });
    P.onChanged(reread);
    load().catch(function (err) { say(err.message, true); });
  });
})();

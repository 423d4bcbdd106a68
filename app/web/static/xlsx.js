// The "Excelに書き出す" buttons of the accounting tab: each writes the table being looked at (the
// year, month, settlement or take day chosen on the tab) as an XLSX file into the export folder and
// shows the answer's message. Whether a table goes by month or by settlement is the server's
// setting, the same one the tables are read with.
(function () {
  "use strict";

  var P = window.pelkaro;
  function $(id) { return document.getElementById(id); }
  if (!$("acct") || !P || !P.hasToken) return;

  function say(text, bad) {
    var m = $("xlsx-message");
    m.textContent = text || "";
    m.hidden = !text;
    m.className = "message" + (bad ? " bad" : " good");
  }

  var sid = "";  // the settlement last opened on the tab (the tables per settlement need it)

  // The period of the table the button belongs to.
  function payload(sheet) {
    var body = { sheet: sheet, year: Number($("acct-year").value) };
    var ym = $("acct-month").value;
    if (ym) body.ym = ym;
    if (sid) body.sid = sid;
    if (sheet === "aStock") body.day = $("xlsx-stock-day").value;
    return body;
  }

  function write(button) {
    var sheet = button.dataset.sheet;
    if (sheet === "aStock" && !$("xlsx-stock-day").value) { say("棚卸日がありません", true); return; }
    button.disabled = true;
    say("");
    P.api("/api/acct/export", { method: "POST", body: payload(sheet) }).then(function (r) {
      button.disabled = false;
      say("");
      var m = $("xlsx-message");
      m.appendChild(P.fileNote(r.message, r));
      m.hidden = false;
      m.className = "";
    }, function (err) {
      button.disabled = false;
      say(err.message, true);
    });
  }

  // The take days of the chosen year, the latest ended one chosen.
  function loadDays() {
    var y = Number($("acct-year").value);
    var sel = $("xlsx-stock-day");
    if (!y) return;
    P.api("/api/acct/stock/days?year=" + y).then(function (d) {
      var keep = sel.value;
      sel.textContent = "";
      (d.days || []).forEach(function (x) {
        var o = document.createElement("option");
        o.value = x.day;
        o.textContent = P.day(x.day);
        sel.appendChild(o);
      });
      var pick = keep || d["default"] || "";
      if (pick && sel.querySelector('option[value="' + pick + '"]')) sel.value = pick;
    }, function () { sel.textContent = ""; });
  }

  // A bar above a table the tab redraws shows while its table shows.
  function follow(bar) {
    var target = $(bar.dataset["for"]);
    if (!target) return;
    var sync = function () { bar.hidden = target.hidden; };
    new MutationObserver(sync).observe(target, { attributes: true, attributeFilter: ["hidden"] });
    sync();
  }

  document.querySelectorAll("#acct button.xlsx").forEach(function (b) {
    b.addEventListener("click", function () { write(b); });
  });
  document.querySelectorAll("#acct .xlsx-bar").forEach(follow);
  $("acct-year").addEventListener("change", loadDays);
  $("acct-settle-list").addEventListener("click", function (ev) {
    var tr = ev.target.closest && ev.target.closest("tr[data-sid]");
    if (tr) sid = tr.dataset.sid;
  });
  new MutationObserver(function () { if (!$("acct-ledger").hidden) loadDays(); })
    .observe($("acct-ledger"), { attributes: true, attributeFilter: ["hidden"] });
})();

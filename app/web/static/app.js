// The page of ぺるかろ. The per-launch token arrives once in the address (?t=...); it is kept
// for this tab only, taken out of the address bar, and sent in the x-token header afterwards.
(function () {
  "use strict";

  var KEY = "pelkaro.token";

  function takeToken() {
    var url = new URL(window.location.href);
    var t = url.searchParams.get("t");
    if (t) {
      try { window.sessionStorage.setItem(KEY, t); } catch (e) { /* storage off: memory only */ }
      url.searchParams.delete("t");
      window.history.replaceState(null, "", url.pathname + url.search + url.hash);
      return t;
    }
    try { return window.sessionStorage.getItem(KEY) || ""; } catch (e) { return ""; }
  }

  var token = takeToken();

  // Calls a route of the local API; resolves with the JSON answer, rejects with its `detail`.
  function api(path, options) {
    var opts = options || {};
    var headers = { "x-token": token };
    var init = { method: opts.method || "GET", headers: headers, cache: "no-store" };
    if (opts.body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(opts.body);
    }
    return fetch(path, init).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (res.ok) return data;
        var detail = data && typeof data.detail === "string" ? data.detail : "通信に失敗しました（" + res.status + "）";
        if (res.status === 401) detail = "画面の有効期限が切れました。ぺるかろを開き直してください。";
        var err = new Error(detail);
        err.status = res.status;
        err.data = data;
        throw err;
      });
    });
  }

  window.pelkaro = { api: api };

  document.addEventListener("DOMContentLoaded", function () {
    var build = document.getElementById("build");
    if (build) build.textContent = window.BUILD || "-";
    var status = document.getElementById("status");
    if (!status) return;
    if (token) {
      status.textContent = "ようこそ。";
    } else {
      status.textContent = "ぺるかろの画面から開いてください。";
      status.className = "status bad";
    }
  });
})();

// The connection settings panel: the stored credentials (secrets only masked), saving and
// testing them, the way out of an unreadable credential file, and the account link of the relay
// mode (start, status once a second while a link runs, cancel, unlink).
(function () {
  "use strict";

  var LIVE = { opened: true, armed: true, handed: true };
  // Keys the account link owns in the relay mode; the save refuses them there.
  var LINK_OWNED = { LWA_CLIENT_ID: true, LWA_CLIENT_SECRET: true, SP_API_REFRESH_TOKEN: true };
  var GROUP_NAMES = { sp: "SP-API（販売データ）", ads: "広告API" };

  var shown = {};       // key -> value shown in the form (non-secret keys)
  var polling = null;
  var mode = "";

  function $(id) { return document.getElementById(id); }
  function api(path, options) { return window.pelkaro.api(path, options); }
  // The sentence of a refusal: the link routes answer `message`, the others `detail`.
  function why(err) {
    if (err && err.data && typeof err.data.message === "string" && err.data.message) return err.data.message;
    return err && err.message ? err.message : "うまくいきませんでした。";
  }
  function say(el, text, bad) {
    el.textContent = text || "";
    el.hidden = !text;
    el.className = bad ? "message bad" : "message";
  }
  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function renderGroups(data) {
    var box = $("cred-groups");
    box.textContent = "";
    shown = {};
    ["sp", "ads"].forEach(function (group) {
      var items = (data.groups[group] || []).filter(function (it) {
        return !(mode === "relay" && LINK_OWNED[it.key]);
      });
      if (!items.length) return;
      box.appendChild(el("h4", {}, GROUP_NAMES[group] || group));
      items.forEach(function (it) {
        var row = el("div", { "class": "field" });
        var id = "cred-" + it.key;
        row.appendChild(el("label", { "for": id }, it.label));
        var cell = el("div");
        var input = el("input", { id: id, name: it.key, type: it.secret ? "password" : "text", spellcheck: "false" });
        if (it.secret) {
          input.placeholder = it.set ? "保存済み（変えるときだけ入れてください）" : "未登録";
        } else {
          input.value = it.value || "";
          input.placeholder = it["default"] ? "例：" + it["default"] : "";
          shown[it.key] = it.value || "";
        }
        input.disabled = data.unreadable;
        cell.appendChild(input);
        if (it.secret && it.set) cell.appendChild(el("span", { "class": "set" }, " " + it.value));
        row.appendChild(cell);
        box.appendChild(row);
      });
    });
    var dates = [];
    if (data.saved_at) dates.push("最後に保存：" + data.saved_at.slice(0, 10));
    if (data.sp_secret) dates.push("SP-APIのシークレットの期限（目安）：" + data.sp_secret.due_on);
    if (data.missing && data.missing.length) dates.push("未登録：" + data.missing.length + "項目");
    $("cred-dates").textContent = dates.join("　");
    $("cred-save").disabled = data.unreadable;
    $("cred-test").disabled = data.unreadable;
  }

  function renderLink(v) {
    var box = $("link");
    if (!v) { box.hidden = true; return; }
    box.hidden = false;
    var a = v.link;
    var running = !!(a && (LIVE[a.state] || a.running));
    var state;
    if (v.linked) {
      state = "連携済み：" + (v.store_name ? v.store_name + "（出品者ID 末尾 " + v.seller_tail + "）" : "出品者ID 末尾 " + v.seller_tail) + "・" + v.marketplace;
    } else {
      state = "まだ Amazon と連携していません。";
    }
    if (running) state += "（連携の途中です。ブラウザで Amazon の画面を進めてください）";
    $("link-state").textContent = state;
    var dates = [];
    if (v.linked_on) dates.push("連携した日：" + v.linked_on);
    if (v.reauth) dates.push("連携の更新期限（年1回）：" + v.reauth.due_on);
    $("link-dates").textContent = dates.join("　");
    var msg = "";
    var bad = false;
    if (!v.port_ok) { msg = v.port_msg; bad = true; }
    else if (a && a.message) { msg = a.message; bad = a.state !== "done"; }
    else if (v.relink) { msg = "Amazonとの連携が切れています。［連携し直す］を押してください。"; bad = true; }
    else if (v.reauth_due) { msg = "Amazonとの連携の更新（年1回）の時期です。［連携を更新する］を押してください。"; }
    say($("link-message"), msg, bad);
    var start = $("link-start");
    start.textContent = v.linked ? "連携し直す" : "Amazonと連携";
    start.hidden = v.linked && !v.relink;
    start.disabled = running || !v.port_ok;
    $("link-reauth").hidden = !v.linked || v.relink;
    $("link-reauth").disabled = running || !v.port_ok;
    $("link-cancel").hidden = !running;
    $("link-unlink").hidden = !v.linked;
    if (!running) $("link-url").hidden = true;
    if (running && !polling) polling = window.setInterval(pollLink, 1000);
    if (!running && polling) { window.clearInterval(polling); polling = null; }
  }

  function pollLink() {
    return api("/api/link/status").then(function (v) {
      var wasLinked = $("link").dataset.linked === "1";
      $("link").dataset.linked = v.linked ? "1" : "0";
      renderLink(v);
      if (v.linked && !wasLinked) load();
    }, function (err) {
      if (polling) { window.clearInterval(polling); polling = null; }
      say($("link-message"), why(err), true);
    });
  }

  function load() {
    return api("/api/credentials").then(function (data) {
      mode = data.mode;
      $("conn").hidden = false;
      $("conn-unreadable").hidden = !data.unreadable;
      if (data.unreadable) {
        $("conn-unreadable-text").textContent =
          "認証情報のファイルを読めません（パソコンやユーザーが変わったか、ファイルが壊れています）。下のボタンで、読めないファイルをよけて空から始められます。";
      }
      renderGroups(data);
      if (data.mode === "relay" && data.link) {
        $("link").dataset.linked = data.link.linked ? "1" : "0";
        renderLink(data.link);
      } else {
        renderLink(null);
      }
    }, function (err) {
      $("conn").hidden = false;
      say($("cred-result"), why(err), true);
    });
  }

  function startLink(purpose) {
    var open = !$("link-other-browser").checked;
    say($("link-message"), "");
    return api("/api/link/start", { method: "POST", body: { purpose: purpose, open: open } }).then(function (r) {
      if (r.url) {
        $("link-url-text").textContent = r.url;
        $("link-url").hidden = false;
      } else if (r.opened === false) {
        say($("link-message"), "ブラウザを開けませんでした。［別のブラウザで開く］を選んで、もう一度お試しください。", true);
      }
      return pollLink();
    }, function (err) { say($("link-message"), why(err), true); });
  }

  function saveCredentials(ev) {
    ev.preventDefault();
    var body = {};
    Array.prototype.forEach.call($("cred-groups").querySelectorAll("input"), function (input) {
      var v = input.value.trim();
      if (input.type === "password") {
        if (v) body[input.name] = v;
      } else if (v !== (shown[input.name] || "")) {
        body[input.name] = v;
      }
    });
    return api("/api/credentials", { method: "POST", body: body }).then(function (r) {
      var text = r.saved ? "保存しました（" + r.saved + "項目）。" : "変わったところはありませんでした。";
      if (r.missing && r.missing.length) text += "まだ " + r.missing.length + "項目 未登録です。";
      return load().then(function () { say($("cred-result"), text); });
    }, function (err) { say($("cred-result"), why(err), true); });
  }

  function testCredentials() {
    say($("cred-result"), "確かめています…");
    return api("/api/credentials/test", { method: "POST", body: {} }).then(function (r) {
      var lines = [];
      if (r.sp) {
        lines.push(r.sp.ok
          ? "SP-API：つながりました（" + r.sp.marketplaces.map(function (m) { return m.name || m.id; }).join("・") + "）"
          : "SP-API：つながりません（" + r.sp.error + "）");
      }
      if (r.ads) {
        lines.push(r.ads.ok
          ? "広告API：つながりました（プロファイル " + r.ads.profiles.length + "件）"
          : "広告API：つながりません（" + r.ads.error + "）");
      }
      if (!lines.length) lines.push("API でつなぐデータはありません。");
      var bad = (r.sp && !r.sp.ok) || (r.ads && !r.ads.ok);
      say($("cred-result"), lines.join("\n"), bad);
    }, function (err) { say($("cred-result"), why(err), true); });
  }

  function post(path, then) {
    return api(path, { method: "POST", body: {} }).then(then, function (err) { say($("link-message"), why(err), true); });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("conn")) return;
    $("cred").addEventListener("submit", saveCredentials);
    $("cred-test").addEventListener("click", testCredentials);
    $("link-start").addEventListener("click", function () { startLink("link"); });
    $("link-reauth").addEventListener("click", function () { startLink("reauth"); });
    $("link-cancel").addEventListener("click", function () { post("/api/link/cancel", pollLink); });
    $("link-unlink").addEventListener("click", function () {
      if (!window.confirm("Amazonとの連携を解除します。よろしいですか？")) return;
      post("/api/link/unlink", function (r) { return load().then(function () { say($("link-message"), r.message); }); });
    });
    $("conn-reset").addEventListener("click", function () {
      api("/api/credentials/reset_unreadable", { method: "POST", body: {} }).then(function (r) {
        return load().then(function () {
          say($("cred-result"), r.moved ? "読めないファイルを " + r.to + " としてよけました。入れ直してください。" : "ファイルは読めました。何もしていません。");
        });
      }, function (err) { say($("cred-result"), why(err), true); });
    });
    load();
  });
})();

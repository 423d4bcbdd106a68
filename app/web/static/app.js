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

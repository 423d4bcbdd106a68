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
  // The last error sentence the page met, which the support report carries.
  var lastError = "";
  function noteError(text) { if (text) lastError = String(text); }
  var EXPIRED = "画面の有効期限が切れました。ぺるかろをもう一度起動すると、画面が開き直ります。";

  // The sentence a seller reads: an error's kind name in front ("MissingSecret: ...") is left out.
  function plain(text) {
    var s = String(text === undefined || text === null ? "" : text);
    for (var i = 0; i < 3; i++) {
      var m = /^[A-Za-z_][A-Za-z0-9_.]*: (?=\S)/.exec(s);
      if (!m) break;
      s = s.slice(m[0].length);
    }
    return s;
  }

  // Calls a route of the local API; resolves with the JSON answer, rejects with an Error whose
  // message is the answer's sentence (`message` of the link routes, `detail` of the others).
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
        var detail = "";
        if (data && typeof data.message === "string" && data.message) detail = data.message;
        else if (data && typeof data.detail === "string" && data.detail) detail = data.detail;
        if (!detail) detail = "ぺるかろとの通信がうまくいきませんでした（" + res.status + "）。もう一度お試しください。";
        if (res.status === 401) detail = EXPIRED;
        var err = new Error(plain(detail));
        err.status = res.status;
        err.data = data;
        noteError(err.message);
        throw err;
      });
    }, function () {
      var err = new Error("ぺるかろにつながりません。ぺるかろが終わっていないか確かめて、もう一度起動してください。");
      err.status = 0;
      noteError(err.message);
      throw err;
    });
  }

  // A date as 2026/12/15 (Japan time for a time of day).
  function day(value) {
    if (!value) return "";
    var s = String(value);
    var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
    if (m) return m[1] + "/" + m[2] + "/" + m[3];
    var d = new Date(s);
    if (isNaN(d.getTime())) return s;
    var parts = {};
    new Intl.DateTimeFormat("ja-JP", { timeZone: "Asia/Tokyo", year: "numeric", month: "2-digit", day: "2-digit" })
      .formatToParts(d).forEach(function (p) { parts[p.type] = p.value; });
    return parts.year + "/" + parts.month + "/" + parts.day;
  }

  // An in-page confirmation in Japanese; resolves true when the seller chose `ok`.
  function ask(text, ok) {
    var box = document.getElementById("dialog");
    var yes = document.getElementById("dialog-ok");
    var no = document.getElementById("dialog-cancel");
    var before = document.activeElement;
    document.getElementById("dialog-text").textContent = text;
    yes.textContent = ok || "OK";
    box.hidden = false;
    no.focus();
    return new Promise(function (resolve) {
      function done(answer) {
        box.hidden = true;
        yes.removeEventListener("click", onYes);
        no.removeEventListener("click", onNo);
        document.removeEventListener("keydown", onKey);
        if (before && before.focus) before.focus();
        resolve(answer);
      }
      function onYes() { done(true); }
      function onNo() { done(false); }
      function onKey(ev) { if (ev.key === "Escape") done(false); }
      yes.addEventListener("click", onYes);
      no.addEventListener("click", onNo);
      document.addEventListener("keydown", onKey);
    });
  }

  // The screens' element helpers: an element by its id, and a new element with its text and class.
  function byId(id) { return document.getElementById(id); }
  function make(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }

  window.pelkaro = { api: api, plain: plain, day: day, ask: ask, hasToken: !!token, acctViews: {},
                     noteError: noteError, lastError: function () { return lastError; }, $: byId, el: make };

  document.addEventListener("DOMContentLoaded", function () {
    var status = document.getElementById("status");
    if (!token) {
      status.textContent = "この画面は、ぺるかろを起動すると開きます。ぺるかろをもう一度起動してください。";
      status.className = "status bad";
      return;
    }
    status.hidden = true;
    api("/api/about").then(function (a) {
      var about = document.getElementById("about");
      about.textContent = "ぺるかろ v" + a.version + "（" + a.edition + "）・プロファイル " + a.profile;
    }, function (err) {
      if (err.status === 401) {
        status.textContent = EXPIRED;
        status.className = "status bad";
        status.hidden = false;
      }
    });
  });
})();

// Settings > link: the account link of the relay mode (start, its progress once a second, cancel,
// unlink), the stored credentials (secrets only masked), saving and testing them, and the way out
// of an unreadable credential file.
(function () {
  "use strict";

  var LIVE = { opened: true, armed: true, handed: true };
  // Keys the account link owns in the relay mode; the save refuses them there.
  var LINK_OWNED = { LWA_CLIENT_ID: true, LWA_CLIENT_SECRET: true, SP_API_REFRESH_TOKEN: true };
  var GROUPS = {
    sp: "SP-API（注文・精算・在庫などの販売データ）",
    ads: "広告API（広告の費用と成果）"
  };
  var GROUP_NOTES = {
    sp_direct: "自分で登録したアプリで SP-API に直接つなぐときの値です。5項目すべてが要ります。",
    sp_relay: "販売データは上の［Amazonと連携］でつなぎます。ここは日本のマーケットプレイスなら、［既定の値を入れる］で入る値のままで構いません。",
    ads: "広告のデータを取り込むときだけ、5項目すべてを入れます。使わないなら空のままで構いません。"
  };
  // Where each value is found.
  var HINTS = {
    LWA_CLIENT_ID: "セラーセントラルの［アプリとサービス］→［アプリの開発］で、アプリの「LWA認証情報」にあります（amzn1.application-oa2-client. で始まります）。",
    LWA_CLIENT_SECRET: "同じ「LWA認証情報」のクライアントシークレットです。180日ごとに新しくなります。",
    SP_API_REFRESH_TOKEN: "［アプリの開発］でアプリを自分のアカウントに承認すると表示されます（Atzr| で始まります）。",
    SP_API_ENDPOINT: "日本の出品者は https://sellingpartnerapi-fe.amazon.com です。",
    SP_API_MARKETPLACE_ID: "日本（amazon.co.jp）は A1VC38T7YXB528 です。",
    ADS_CLIENT_ID: "Amazon Ads の API に登録した Login with Amazon のセキュリティプロファイルの「クライアントID」です。",
    ADS_CLIENT_SECRET: "同じセキュリティプロファイルの「クライアントシークレット」です。",
    ADS_REFRESH_TOKEN: "広告の API へのアクセスを承認したときに受け取るリフレッシュトークンです（Atzr| で始まります）。",
    ADS_API_ENDPOINT: "日本の広告アカウントは https://advertising-api-fe.amazon.com です。",
    ADS_PROFILE_ID: "広告の API の「プロファイル」一覧にある、日本のアカウントの番号です。"
  };

  var P = window.pelkaro;
  var shown = {};       // key -> value shown in the form (non-secret keys)
  var items = [];       // the credential items shown, in order
  var polling = null;
  var mode = "";
  var about = null;
  var linkNotice = null; // {text, bad, key}: a result of the seller's own action, until the view moves on
  // The page's other tabs hear of a link started, cancelled or removed here and look at once: a tab
  // that saw no attempt under way has stopped asking.
  var linkChannel = "BroadcastChannel" in window ? new BroadcastChannel("pelkaro-link") : null;
  function tellOtherTabs() { if (linkChannel) linkChannel.postMessage("link"); }
  var lastView = null;
  var addressOf = null;  // the attempt whose start address the panel offers
  var watched = {};      // attempts this tab saw under way
  var DONE_SEEN = "pelkaro.linkDoneSeen"; // the last finished attempt whose notice a tab has shown

  // The one-time "連携しました" notice: in a tab that watched the attempt, and else in the first tab
  // that sees it finished.
  function doneNoticeShown(a) {
    var seen = null;
    try { seen = window.localStorage.getItem(DONE_SEEN); } catch (e) { seen = null; }
    var show = !!watched[a.attempt] || seen !== a.attempt;
    if (show) { try { window.localStorage.setItem(DONE_SEEN, a.attempt); } catch (e) { /* storage off */ } }
    watched[a.attempt] = show;  // stays shown in this tab until the view moves on
    return show;
  }

  function $(id) { return document.getElementById(id); }
  function api(path, options) { return P.api(path, options); }
  function say(el, text, bad, good) {
    el.textContent = text || "";
    el.hidden = !text;
    el.className = "message" + (bad ? " bad" : good ? " good" : "");
  }
  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function expired(err) {
    if (err && err.status === 401) {
      var s = $("status");
      s.textContent = err.message;
      s.className = "status bad";
      s.hidden = false;
      return true;
    }
    return false;
  }

  // --- connection settings ---------------------------------------------------------------------

  function renderGroups(data) {
    var box = $("cred-groups");
    box.textContent = "";
    shown = {};
    items = [];
    var missing = {};
    (data.missing || []).forEach(function (k) { missing[k] = true; });
    var counted = 0;
    ["sp", "ads"].forEach(function (group) {
      var list = (data.groups[group] || []).filter(function (it) {
        return !(mode === "relay" && LINK_OWNED[it.key]);
      });
      if (!list.length) return;
      var set = el("fieldset", { "class": "group" });
      set.appendChild(el("legend", {}, GROUPS[group] || group));
      var note = group === "ads" ? GROUP_NOTES.ads : mode === "relay" ? GROUP_NOTES.sp_relay : GROUP_NOTES.sp_direct;
      set.appendChild(el("p", { "class": "group-note" }, note));
      list.forEach(function (it) {
        items.push(it);
        var row = el("div", { "class": "field" });
        var id = "cred-" + it.key;
        row.appendChild(el("label", { "for": id }, it.label));
        var cell = el("div", { "class": "cell" });
        var line = el("div", { "class": "line" });
        var input = el("input", { id: id, name: it.key, type: it.secret ? "password" : "text", spellcheck: "false",
                                  autocomplete: "off", "aria-describedby": id + "-hint" });
        if (it.secret) {
          if (it.set) input.placeholder = "変えるときだけ入れてください";
        } else {
          input.value = it.value || "";
          shown[it.key] = it.value || "";
        }
        input.disabled = data.unreadable;
        input.addEventListener("input", function () { input.classList.remove("fault"); input.removeAttribute("aria-invalid"); });
        line.appendChild(input);
        if (it.set) {
          line.appendChild(el("span", { "class": "badge saved" }, "保存済み"));
        } else if (missing[it.key]) {
          line.appendChild(el("span", { "class": "badge missing" }, "未登録"));
          counted++;
        }
        if (!it.set && it["default"] && !data.unreadable) {
          var fill = el("button", { type: "button", "class": "link-button" }, "既定の値を入れる");
          fill.addEventListener("click", function () { input.value = it["default"]; input.focus(); });
          line.appendChild(fill);
        }
        cell.appendChild(line);
        var hint = el("div", { "class": "hint", id: id + "-hint" });
        if (it.secret && it.set) {
          hint.appendChild(el("span", { "class": "mask" }, it.value));
          hint.appendChild(document.createTextNode("　"));
        }
        hint.appendChild(document.createTextNode(HINTS[it.key] || ""));
        cell.appendChild(hint);
        row.appendChild(cell);
        set.appendChild(row);
      });
      box.appendChild(set);
    });
    var dates = [];
    // With nothing stored (a set-aside file, a fresh start) an old save date would mislead.
    var anySet = items.some(function (it) { return it.set; });
    if (data.saved_at && anySet) dates.push("最後に保存した日：" + P.day(data.saved_at));
    if (data.sp_secret && data.sp_secret.due_on) dates.push("SP-APIのクライアントシークレットの期限（目安）：" + P.day(data.sp_secret.due_on));
    if (counted) dates.push("未登録：" + counted + "項目");
    $("cred-dates").textContent = dates.join("　");
    $("cred-save").disabled = data.unreadable;
    $("cred-test").disabled = data.unreadable;
  }

  // Marks every field that a refusal names (by label or key); answers how many were marked.
  function markFaults(text) {
    var n = 0;
    items.forEach(function (it) {
      var input = $("cred-" + it.key);
      if (!input) return;
      var named = text.indexOf(it.label) >= 0 || new RegExp("(^|[^A-Z_])" + it.key + "([^A-Z_]|$)").test(text);
      input.classList.toggle("fault", named);
      if (named) { input.setAttribute("aria-invalid", "true"); n++; } else { input.removeAttribute("aria-invalid"); }
    });
    var first = $("cred-groups").querySelector("input.fault");
    if (first) first.focus();
    return n;
  }

  function clearFaults() {
    Array.prototype.forEach.call($("cred-groups").querySelectorAll("input.fault"), function (i) {
      i.classList.remove("fault");
      i.removeAttribute("aria-invalid");
    });
  }

  function saveCredentials(ev) {
    ev.preventDefault();
    clearFaults();
    var body = {};
    Array.prototype.forEach.call($("cred-groups").querySelectorAll("input"), function (input) {
      var v = input.value.trim();
      if (input.type === "password") {
        if (v) body[input.name] = v;
      } else if (v !== (shown[input.name] || "")) {
        body[input.name] = v;
      }
    });
    say($("cred-result"), "保存しています…");
    return api("/api/credentials", { method: "POST", body: body }).then(function (r) {
      var text = r.saved ? "保存しました（" + r.saved + "項目）。" : "変わったところはありませんでした。";
      return load().then(function () {
        var left = $("cred-dates").textContent.match(/未登録：(\d+)項目/);
        if (left) text += "まだ " + left[1] + "項目 未登録です。";
        say($("cred-result"), text, false, !!r.saved);
      });
    }, function (err) {
      if (expired(err)) { say($("cred-result"), ""); return; }
      markFaults(err.message);
      say($("cred-result"), err.message, true);
    });
  }

  // One group's test result as a line, with Amazon's own answer folded away.
  function testLine(name, r, okText) {
    var p = el("p");
    if (r.ok) {
      p.textContent = name + "：つながりました" + okText;
      return p;
    }
    var err = String(r.error || "");
    var http = /^HTTP (\d{3}) ?([\s\S]*)$/.exec(err);
    if (http) {
      p.textContent = name + "：つながりません（Amazon が " + http[1] + " を返しました。入れた値を確かめてください）";
      if (http[2]) {
        var d = el("details");
        d.appendChild(el("summary", {}, "Amazon の答え"));
        d.appendChild(el("code", {}, http[2]));
        p.appendChild(d);
      }
    } else {
      p.textContent = name + "：つながりません。" + P.plain(err);
    }
    return p;
  }

  function testCredentials() {
    var out = $("cred-result");
    say(out, "確かめています…");
    return api("/api/credentials/test", { method: "POST", body: {} }).then(function (r) {
      out.textContent = "";
      var any = false;
      if (r.sp) {
        any = true;
        var names = (r.sp.marketplaces || []).map(function (m) { return m.name || m.id; }).join("・");
        out.appendChild(testLine("SP-API", r.sp, names ? "（" + names + "）" : ""));
      }
      if (r.ads) {
        any = true;
        out.appendChild(testLine("広告API", r.ads, "（プロファイル " + (r.ads.profiles || []).length + "件）"));
      }
      if (!any) out.appendChild(el("p", {}, "今のプランでは、API でつなぐデータはありません。"));
      var bad = (r.sp && !r.sp.ok) || (r.ads && !r.ads.ok);
      out.hidden = false;
      out.className = "message" + (bad ? " bad" : " good");
    }, function (err) { say(out, expired(err) ? "" : err.message, true); });
  }

  // --- account link ----------------------------------------------------------------------------

  function minutes(left) {
    var s = Math.max(0, Math.floor(left || 0));
    var m = Math.floor(s / 60);
    return (m ? m + "分" : "") + (s % 60) + "秒";
  }

  function viewKey(v) {
    var a = v && v.link;
    return a ? [a.state, a.purpose, a.note, a.message].join("|") : "none";
  }

  function renderLink(v) {
    var box = $("link");
    if (!v) { box.hidden = true; stopPolling(); return; }
    box.hidden = false;
    lastView = v;
    var a = v.link;
    var live = !!(a && (LIVE[a.state] || a.running));
    // A hand-off whose redeem gave up without a final state (the relay stopped answering): the
    // attempt stays open, but nothing is being done; its message says what to do.
    var stalled = !!(a && live && !a.running && a.state === "handed" && a.note && a.message);
    var running = live && !stalled;
    if (a && running) watched[a.attempt] = true;
    var state = $("link-state");
    if (v.linked) {
      state.textContent = "連携済み：" + (v.store_name ? v.store_name + "（出品者ID 末尾 " + v.seller_tail + "）" : "出品者ID 末尾 " + v.seller_tail) + "・" + v.marketplace;
      state.className = "state linked";
    } else {
      state.textContent = "まだ Amazon と連携していません。";
      state.className = "state";
    }
    var dates = [];
    if (v.linked && v.linked_on) dates.push("連携した日：" + P.day(v.linked_on));
    if (v.linked && v.reauth && v.reauth.due_on) dates.push("連携の更新期限（年1回）：" + P.day(v.reauth.due_on));
    $("link-dates").textContent = dates.join("　");

    $("link-wait").hidden = !running;
    if (running) {
      var step = a.state === "handed" ? "Amazon での承認を受け取りました。仕上げています…" :
        a.state === "armed" ? "Amazon の画面で承認してください。" : "ブラウザで Amazon の画面を進めてください。";
      $("link-wait-text").textContent = step + "（残り " + minutes(a.left) + "）";
    }
    // Only the live attempt's own address is offered: another start (in this tab or another) replaced it.
    if (!running || !a || a.attempt !== addressOf) $("link-url").hidden = true;

    // A newer result replaces the seller's own notice (a cancel, a failed start).
    if (linkNotice && linkNotice.key !== viewKey(v)) linkNotice = null;
    var msg = "";
    var bad = false;
    var good = false;
    if (!v.port_ok) { msg = v.port_msg; bad = true; }
    else if (linkNotice) { msg = linkNotice.text; bad = linkNotice.bad; }
    else if (a && a.message && (a.state !== "done" || doneNoticeShown(a))) {
      msg = a.message;
      good = a.state === "done";
      bad = !good;
      // A link attempt that ran out or failed leaves an earlier link as it was.
      if (bad && v.linked) msg = "今回の連携は終わりませんでした：" + msg + "\nこれまでの連携は、そのまま使えます。";
    }
    else if (v.relink) { msg = "Amazonとの連携が切れています。［連携し直す］を押してください。"; bad = true; }
    else if (v.reauth_due) { msg = "Amazonとの連携の更新（年1回）の時期です。［連携を更新する］を押してください。"; }
    say($("link-message"), msg, bad, good);

    var start = $("link-start");
    start.textContent = v.linked ? "連携し直す" : "Amazonと連携";
    start.hidden = v.linked && !v.relink;
    start.disabled = running || !v.port_ok;
    $("link-reauth").hidden = !v.linked || v.relink;
    $("link-reauth").disabled = running || !v.port_ok;
    $("link-cancel").hidden = !live;
    $("link-unlink").hidden = !v.linked;
    $("link-unlink").disabled = running;
    if (live) startPolling(); else stopPolling();
  }

  function startPolling() { if (!polling) polling = window.setInterval(pollLink, 1000); }
  function stopPolling() { if (polling) { window.clearInterval(polling); polling = null; } }

  function pollLink() {
    return api("/api/link/status").then(function (v) {
      var wasLinked = !!(lastView && lastView.linked);
      renderLink(v);
      // A link or an unlink changes what the settings show: an older save result no longer holds.
      if (v.linked !== wasLinked) { say($("cred-result"), ""); loadCredentials(); }
    }, function (err) {
      stopPolling();
      if (!expired(err)) say($("link-message"), err.message, true);
    });
  }

  function notice(text, bad) {
    linkNotice = { text: text, bad: !!bad, key: viewKey(lastView) };
  }

  function startLink(purpose) {
    var open = !$("link-other-browser").checked;
    linkNotice = null;
    say($("link-message"), "");
    $("link-start").disabled = true;
    return api("/api/link/start", { method: "POST", body: { purpose: purpose, open: open } }).then(function (r) {
      tellOtherTabs();
      addressOf = null;
      if (r.url) {
        $("link-url-text").value = r.url;
        $("link-open").href = r.url;
        // The address belongs to the attempt that the next status shows under way.
        return api("/api/link/status").then(function (v) {
          addressOf = v.link ? v.link.attempt : null;
          renderLink(v);
          if (!$("link-wait").hidden && addressOf) $("link-url").hidden = false;
        }, function (err) { if (!expired(err)) say($("link-message"), err.message, true); });
      } else if (r.opened === false) {
        return pollLink().then(function () {
          notice("ブラウザを開けませんでした。［別のブラウザで開く］を選んで、もう一度お試しください。", true);
          renderLink(lastView);
        });
      }
      return pollLink();
    }, function (err) {
      if (expired(err)) return;
      return pollLink().then(function () { notice(err.message, true); renderLink(lastView); });
    });
  }

  function copyAddress() {
    var input = $("link-url-text");
    var done = function () { $("link-copy").textContent = "コピーしました"; };
    input.select();
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(input.value).then(done, function () {
        if (document.execCommand && document.execCommand("copy")) done();
      });
    } else if (document.execCommand && document.execCommand("copy")) {
      done();
    }
    window.setTimeout(function () { $("link-copy").textContent = "コピー"; }, 2000);
  }

  function cancelLink() {
    return api("/api/link/cancel", { method: "POST", body: {} }).then(function () {
      tellOtherTabs();
      return pollLink().then(function () { notice("連携を取り消しました。"); renderLink(lastView); });
    }, function (err) { if (!expired(err)) say($("link-message"), err.message, true); });
  }

  function unlink() {
    return P.ask("Amazonとの連携を解除します。販売データの取り込みは、連携し直すまで止まります。よろしいですか？", "連携を解除する").then(function (yes) {
      if (!yes) return;
      return api("/api/link/unlink", { method: "POST", body: {} }).then(function (r) {
        tellOtherTabs();
        return load().then(function () { notice(r.message); renderLink(lastView); });
      }, function (err) { if (!expired(err)) say($("link-message"), err.message, true); });
    });
  }

  // --- the whole panel ---------------------------------------------------------------------------

  function guide(data) {
    if (data.mode === "relay") {
      return "販売データ（SP-API）は［Amazonと連携］でつなぎます。広告のデータも取り込むときは、下の「広告API」に値を入れて保存してください。";
    }
    return "このプロファイルは SP-API に直接つなぎます。下の「SP-API」の5項目を入れて保存し、［接続を試す］で確かめてください。広告のデータも取り込むときは「広告API」も入れます。";
  }

  function loadCredentials() {
    return api("/api/credentials").then(function (data) {
      mode = data.mode;
      $("conn").hidden = false;
      $("conn-guide").textContent = guide(data);
      $("conn-unreadable").hidden = !data.unreadable;
      if (data.unreadable) {
        $("conn-unreadable-text").textContent =
          "認証情報のファイルを読めません（パソコンやユーザーが変わったか、ファイルが壊れています）。下のボタンで、読めないファイルをよけて空から始められます。";
      }
      renderGroups(data);
      return data;
    }, function (err) {
      if (expired(err)) return null;
      $("conn").hidden = false;
      say($("cred-result"), err.message, true);
      return null;
    });
  }

  function load() {
    return loadCredentials().then(function (data) {
      if (!data) return;
      if (data.mode === "relay" && data.link) renderLink(data.link);
      else renderLink(null);
    });
  }

  function resetUnreadable() {
    return P.ask("読めない認証情報のファイルを別の名前でよけて、空から始めます。よろしいですか？", "よけて、やり直す").then(function (yes) {
      if (!yes) return;
      return api("/api/credentials/reset_unreadable", { method: "POST", body: {} }).then(function (r) {
        return load().then(function () {
          var where = about && about.folder ? "プロファイルのフォルダ（" + about.folder + "）に " : "";
          say($("cred-result"), r.moved ? "読めないファイルを " + where + r.to + " としてよけました。値を入れ直してください。" :
            "ファイルは読めました。何もしていません。", false, r.moved);
        });
      }, function (err) { if (!expired(err)) say($("cred-result"), err.message, true); });
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("conn") || !P.hasToken) return;
    $("cred").addEventListener("submit", saveCredentials);
    $("cred-test").addEventListener("click", testCredentials);
    $("link-start").addEventListener("click", function () { startLink("link"); });
    $("link-reauth").addEventListener("click", function () { startLink("reauth"); });
    if (linkChannel) linkChannel.onmessage = function () { pollLink(); };
    $("link-cancel").addEventListener("click", cancelLink);
    $("link-unlink").addEventListener("click", unlink);
    $("link-copy").addEventListener("click", copyAddress);
    $("conn-reset").addEventListener("click", resetUnreadable);
    api("/api/about").then(function (a) { about = a; }, function () { about = null; });
    load();
  });
})();

// The intake screen: starts ingest runs, follows the running one (bar, steps, log), shows the
// job history and the watched folder, and drives the page's periodic runs.
(function () {
  "use strict";

  var P = window.pelkaro;
  var QUICK_ONLY = "orders,inventory,compute";
  var QUICK_AUTO_MIN = 15;  // minutes between automatic sales refreshes; 0 = never
  var POLL_RUNNING_MS = 1000;
  var POLL_IDLE_MS = 15000;
  var KIND_WORDS = {
    full: "全てを最新に更新しています",
    quick: "売上を更新しています",
    acct: "会計のデータを取り込んでいます",
    old: "古い注文を取り直しています",
    partial: "一部を取り込んでいます"
  };
  var MARKS = {
    "待機": ["・", "待機", "st-wait"],
    "実行中": ["▶", "実行中", "st-run"],
    ok: ["✓", "完了", "st-ok"],
    warn: ["！", "注意", "st-warn"],
    error: ["×", "失敗", "st-error"]
  };
  var JOB_WORDS = { ok: "完了", warn: "注意", error: "失敗" };

  var pollTimer = null;
  var wasRunning = false;
  var fullAsked = false;
  var lastStatus = null;

  function $(id) { return document.getElementById(id); }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  // A time as 12/15 09:30 in Japan time; a date as 2026/12/15.
  function when(value) {
    if (!value) return "";
    var d = new Date(String(value));
    if (isNaN(d.getTime()) || /^\d{4}-\d{2}-\d{2}$/.test(String(value))) return P.day(value);
    var parts = {};
    new Intl.DateTimeFormat("ja-JP", { timeZone: "Asia/Tokyo", year: "numeric", month: "2-digit", day: "2-digit",
      hour: "2-digit", minute: "2-digit", hourCycle: "h23" })
      .formatToParts(d).forEach(function (p) { parts[p.type] = p.value; });
    return parts.year + "/" + parts.month + "/" + parts.day + " " + parts.hour + ":" + parts.minute;
  }

  function showView(view) {
    document.body.setAttribute("data-view", view);
    Array.prototype.forEach.call(document.querySelectorAll(".tabs .tab[data-view]"), function (t) {
      var on = t.getAttribute("data-view") === view;
      t.classList.toggle("on", on);
      if (on) t.setAttribute("aria-current", "page");
      else t.removeAttribute("aria-current");
    });
    if (view === "intake") refresh();
  }

  function setBar(pct, done) {
    var p = Math.max(0, Math.min(100, pct));
    $("intake-fill").style.width = p + "%";
    $("intake-fill").classList.toggle("done", !!done);
    $("intake-bar").setAttribute("aria-valuenow", String(p));
    $("intake-percent").textContent = done ? "終わりました" : p + "%";
  }

  function renderSteps(list, live) {
    var box = $("intake-steps");
    clear(box);
    (list || []).forEach(function (s) {
      var li = el("li");
      li.setAttribute("data-key", s.key);
      li.appendChild(el("span", "label", s.label));
      if (live) {
        var m = MARKS[s.status] || ["", s.status, ""];
        li.className = m[2];
        li.appendChild(el("span", "mark", m[0] + " " + m[1]));
        li.appendChild(el("span", "msg", s.message || ""));
        li.appendChild(el("span", "sec", typeof s.sec === "number" ? s.sec.toFixed(1) + "秒" : ""));
      }
      box.appendChild(li);
    });
  }

  function renderStatus(s) {
    lastStatus = s;
    var live = s.running || (s.steps && s.steps.length > 0 && !!s.started_at);
    var mine = s.running && s.owner !== "other";
    $("intake-full").disabled = mine;
    $("intake-quick").disabled = mine;
    $("intake-run").hidden = !live;
    if (s.running) {
      var words = KIND_WORDS[s.run_kind] || "取り込んでいます";
      $("intake-kind").textContent = words;
      $("intake-owner").hidden = s.owner !== "other";
      $("intake-owner").textContent = s.owner === "other" ?
        "別のプロセスが取り込み中です（" + (s.kind || "準備中") + "）。終わるまで、この画面からは始められません。" : "";
      setBar(typeof s.progress === "number" ? s.progress : 0, false);
    } else if (live) {
      $("intake-kind").textContent = "前回の取り込み（" + when(s.started_at) + "）";
      $("intake-owner").hidden = true;
      setBar(100, true);
    }
    $("intake-error").hidden = !s.error;
    $("intake-error").textContent = s.error ? P.plain(s.error) : "";
    $("intake-steps-title").textContent = live ? "段ごとの結果" : "取り込む内容";
    renderSteps(live ? s.steps : s.steps_all, live);
    var log = s.owner === "other" ? [] : (s.log || []);
    $("intake-log-box").hidden = log.length === 0;
    $("intake-log").textContent = log.join("\n");

    $("intake-idle").hidden = !!s.running;
    var last = s.last_run;
    $("intake-last-run").textContent = last ?
      when(last.started_at) + "　" + (JOB_WORDS[last.status] || "途中") + (last.message ? "　" + last.message : "") :
      "まだありません";
    $("intake-last-order").textContent = s.last_order ? when(s.last_order) + " まで" : "—";
    $("intake-last-ads").textContent = s.last_ads ? P.day(s.last_ads) + " まで" : "—";
    $("intake-last-cost").textContent = s.last_cost ? P.day(s.last_cost) + " まで" : "—";
    $("intake-ad-note").hidden = !s.ad_note;
    $("intake-ad-note").textContent = s.ad_note || "";
    var missing = s.missing_keys || [];
    $("intake-missing").hidden = missing.length === 0;
    $("intake-missing-text").textContent = missing.length === 1 && missing[0] === "?" ?
      "認証情報のファイルを読めません。設定＞連携 で確かめてください。" :
      "Amazonの認証情報が、あと" + missing.length + "項目 登録されていません。";
  }

  function renderJobs(data) {
    var body = $("intake-jobs");
    clear(body);
    var jobs = (data && data.jobs) || [];
    $("intake-jobs-none").hidden = jobs.length > 0;
    jobs.forEach(function (j) {
      var tr = el("tr");
      tr.appendChild(el("td", "", when(j.started_at)));
      tr.appendChild(el("td", "", j.finished_at ? when(j.finished_at) : "—"));
      tr.appendChild(el("td", "", j.job_kind));
      tr.appendChild(el("td", j.status === "ok" ? "good" : j.status ? "bad" : "", JOB_WORDS[j.status] || (j.finished_at ? j.status : "実行中")));
      tr.appendChild(el("td", "", j.message || ""));
      body.appendChild(tr);
    });
  }

  function renderFolder(f) {
    if (!f) return;
    $("watch-dir").textContent = f.dir;
    $("watch-default").textContent = f["default"] ? "ダウンロードフォルダ（既定）" : "指定したフォルダ";
    $("watch-exists").textContent = f.exists ? "あります" : "見つかりません";
    $("watch-exists").className = f.exists ? "badge saved" : "badge missing";
    $("watch-last").textContent = f.last_at ? when(f.last_at) : "まだ見ていません";
    var kinds = f.kinds || {};
    $("watch-handlers").textContent = (f.handlers || []).map(function (k) { return kinds[k] || k; }).join("、");
    var latest = $("watch-latest");
    clear(latest);
    Object.keys(f.latest || {}).forEach(function (k) {
      var rec = f.latest[k] || {};
      if (!rec.ok && !rec.error) return;
      var parts = [kinds[k] || k];
      if (rec.ok) parts.push("読めた " + when(rec.ok.taken_at) + "（" + rec.ok.name + "）");
      if (rec.error) parts.push("読めなかった " + when(rec.error.taken_at) + "：" + (rec.error.message || ""));
      latest.appendChild(el("li", "", parts.join("　")));
    });
    if (!latest.firstChild) latest.appendChild(el("li", "muted", "まだありません"));
    var files = $("watch-files");
    clear(files);
    (f.files || []).forEach(function (r) {
      var tr = el("tr");
      tr.appendChild(el("td", "", when(r.taken_at)));
      tr.appendChild(el("td", "", r.name));
      tr.appendChild(el("td", "", r.kind ? (kinds[r.kind] || r.kind) : "—"));
      tr.appendChild(el("td", r.status === "error" ? "bad" : r.status === "ok" ? "good" : "", r.status));
      tr.appendChild(el("td", "", r.message || ""));
      files.appendChild(tr);
    });
  }

  function loadJobs() { return P.api("/api/jobs").then(renderJobs, function () {}); }
  function loadFolder() { return P.api("/api/files/state").then(renderFolder, function () {}); }

  function schedule(ms) {
    if (pollTimer) window.clearTimeout(pollTimer);
    pollTimer = window.setTimeout(poll, ms);
  }

  function poll() {
    return P.api("/api/ingest/status").then(function (s) {
      renderStatus(s);
      if (wasRunning && !s.running) {
        loadJobs();
        loadFolder();
      }
      wasRunning = !!s.running;
      if (!s.running && s.needs_full === true && !fullAsked) {
        fullAsked = true;
        start("?auto=1", true);
      }
      schedule(s.running ? POLL_RUNNING_MS : POLL_IDLE_MS);
    }, function () { schedule(POLL_IDLE_MS); });
  }

  function refresh() {
    poll();
    loadJobs();
    loadFolder();
  }

  // Starts a run; an automatic one keeps its refusal to itself.
  function start(query, automatic) {
    if (!automatic) $("intake-refused").hidden = true;
    return P.api("/api/ingest" + query, { method: "POST" }).then(function () {
      wasRunning = true;
      schedule(150);
    }, function (err) {
      if (automatic) return;
      $("intake-refused").textContent = err.message;
      $("intake-refused").hidden = false;
      poll();
    });
  }

  function scan() {
    $("watch-scan").disabled = true;
    return P.api("/api/files/scan", { method: "POST" }).then(function (r) {
      var c = r.result || {};
      var box = $("watch-result");
      box.className = "message good";
      box.textContent = "新しいファイル " + (c.found || 0) + "件（取り込み " + (c.taken || 0) + "件・あとで " + (c.later || 0) +
        "件・読めない " + (c.errors || 0) + "件）";
      box.hidden = false;
      renderFolder(r);
    }, function (err) {
      var box = $("watch-result");
      box.className = "message bad";
      box.textContent = err.message;
      box.hidden = false;
    }).then(function () { $("watch-scan").disabled = false; });
  }

  function changeFolder() {
    var box = $("watch-dir-result");
    return P.api("/api/files/dir", { method: "POST", body: { dir: $("watch-dir-input").value } }).then(function (f) {
      box.className = "message good";
      box.textContent = "見張るフォルダを " + f.dir + " にしました。";
      box.hidden = false;
      renderFolder(f);
    }, function (err) {
      box.className = "message bad";
      box.textContent = err.message;
      box.hidden = false;
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("intake") || !P.hasToken) return;
    Array.prototype.forEach.call(document.querySelectorAll(".tabs .tab[data-view]"), function (t) {
      t.addEventListener("click", function () { showView(t.getAttribute("data-view")); });
    });
    $("intake-to-conn").addEventListener("click", function () { showView("conn"); });
    $("intake-full").addEventListener("click", function () { start("", false); });
    $("intake-quick").addEventListener("click", function () { start("?only=" + QUICK_ONLY, false); });
    $("watch-scan").addEventListener("click", scan);
    $("watch-dir-save").addEventListener("click", changeFolder);
    refresh();
    if (QUICK_AUTO_MIN > 0) {
      window.setInterval(function () {
        if (lastStatus && lastStatus.running) return;
        start("?only=" + QUICK_ONLY + "&auto=1", true);
      }, QUICK_AUTO_MIN * 60 * 1000);
    }
  });
})();

// 設定＞商品マスタ: the cost grid. Each edited row keeps the values the page loaded (`base`) and
// the cost and waiting switch it showed, so a save never overwrites what changed meanwhile.
(function () {
  "use strict";

  var P = window.pelkaro;
  var COLS = ["cogs_incl_tax", "shipping", "shipping_mfn", "inbound_shipping", "storage", "outsourcing"];
  var loaded = [];

  function $(id) { return document.getElementById(id); }
  function say(text, bad) {
    var m = $("costs-message");
    m.textContent = text;
    m.hidden = !text;
    m.classList.toggle("bad", !!bad);
  }
  function shown(v) { return v === null || v === undefined ? "" : String(v); }
  function cell(tr, child) { var td = document.createElement("td"); if (child) td.appendChild(child); tr.appendChild(td); return td; }
  function text(s) { return document.createTextNode(shown(s)); }

  function render(o) {
    loaded = o.skus || [];
    $("costs-counts").textContent = "原価の入ったSKU " + o.ready + " / " + o.total;
    var flags = [];
    if (o.need_mfn) flags.push("自己配送料が未入力のSKU " + o.need_mfn + "件");
    if (o.need_ship) flags.push("FBA送料が必要なSKU " + o.need_ship + "件");
    if (o.tax_open) flags.push("税率の変わった原価の入れ直し " + o.tax_open + "件");
    $("costs-flags").textContent = flags.join("・");
    document.dispatchEvent(new CustomEvent("pelkaro:costs", { detail: o }));
    var body = $("costs-grid").tBodies[0];
    body.textContent = "";
    loaded.forEach(function (s, i) {
      var tr = document.createElement("tr");
      tr.dataset.index = String(i);
      var pick = document.createElement("input");
      pick.type = "checkbox";
      pick.className = "costs-pick";
      pick.setAttribute("aria-label", s.seller_sku + " を選ぶ");
      cell(tr, pick);
      cell(tr, text(s.group_name));
      var img = null;
      if (s.image_url) { img = document.createElement("img"); img.src = s.image_url; img.alt = ""; img.width = 32; img.height = 32; }
      cell(tr, img);
      cell(tr, text(s.seller_sku));
      cell(tr, text(s.item_name));
      COLS.forEach(function (c) {
        var inp = document.createElement("input");
        inp.type = "number"; inp.min = "0"; inp.step = "any";
        inp.dataset.col = c;
        inp.value = shown(s[c]);
        inp.setAttribute("aria-label", s.seller_sku + " " + c);
        var td = cell(tr, inp);
        if (c === "shipping_mfn" && s.need_mfn) td.classList.add("warn");
        if (c === "shipping" && s.need_ship) td.classList.add("warn");
      });
      var pack = document.createElement("input");
      pack.type = "number"; pack.min = "1"; pack.max = "1000"; pack.step = "1";
      pack.dataset.col = "pack_qty";
      pack.value = String(s.pack_qty);
      pack.setAttribute("aria-label", s.seller_sku + " 入数");
      cell(tr, pack);
      cell(tr, text(s.cost_from || "未設定"));
      if (P.costSwitch) P.costSwitch.cell(cell(tr, null), s, load, say);  // fifo.js
      else cell(tr, text(s["switch"] ? "切り替え待ち " + s["switch"].cogs + "円（残り " + s["switch"].left + "）" : ""));
      body.appendChild(tr);
    });
  }

  function load() {
    return P.api("/api/costs").then(function (o) { $("costs").hidden = false; render(o); },
      function (err) { say(err.message, true); });
  }

  // The rows the seller changed, each with what the page loaded.
  function changedRows(day) {
    var rows = [];
    var packChanged = false;
    Array.prototype.forEach.call($("costs-grid").tBodies[0].rows, function (tr) {
      var s = loaded[Number(tr.dataset.index)];
      var row = { sku_id: s.sku_id, valid_from: day, base: {} };
      var changed = false;
      tr.querySelectorAll("input[data-col]").forEach(function (inp) {
        var c = inp.dataset.col;
        if (c === "pack_qty") {
          if (inp.value !== String(s.pack_qty)) { row.pack_qty = inp.value; changed = true; packChanged = true; }
          return;
        }
        row[c] = inp.value;
        row.base[c] = shown(s[c]);
        if (inp.value !== shown(s[c])) changed = true;
      });
      if (!changed) return;
      if (s.ready) {
        row.expect_cogs = s["switch"] ? s["switch"].cogs : s.cogs_incl_tax;
        row.expect_wait = s["switch"] ? s["switch"].id : 0;
      }
      rows.push(row);
    });
    return { rows: rows, packChanged: packChanged };
  }

  function save() {
    var day = $("costs-day").value;
    var c = changedRows(day);
    if (!c.rows.length) { say("変更がありません", true); return; }
    var go = c.packChanged ? P.ask("入数を変えると、全期間の数字を計算し直します。よろしいですか？", "保存する") : Promise.resolve(true);
    go.then(function (yes) {
      if (!yes) return;
      var send = P.costSwitch ? P.costSwitch.send(c.rows) : P.api("/api/costs/rows", { method: "POST", body: { rows: c.rows } });
      return send.then(function (r) {
        if (!r) return;  // the seller closed the confirmation window
        return load().then(function () { say(r.message, false); });
      }, function (err) { say(err.message, true); });
    });
  }

  function bulk() {
    var ids = [];
    Array.prototype.forEach.call($("costs-grid").tBodies[0].rows, function (tr) {
      if (tr.querySelector(".costs-pick").checked) ids.push(loaded[Number(tr.dataset.index)].sku_id);
    });
    var body = { sku_ids: ids, valid_from: $("costs-day").value, cogs_incl_tax: $("costs-bulk-cogs").value,
                 shipping: $("costs-bulk-shipping").value };
    P.api("/api/costs", { method: "POST", body: body }).then(function (r) {
      return load().then(function () { say(r.message, false); });
    }, function (err) { say(err.message, true); });
  }

  function exportSheet() {
    P.api("/api/costs/export", { method: "POST", body: {} }).then(function (r) {
      var out = $("costs-sheet-result");
      out.textContent = "書き出しました（" + r.rows + "件）: " + r.path + "（フォルダ: " + r.dir + "）" +
        (r.renamed ? "。同じ名前のファイルが開かれていたので、別の名前にしました" : "");
      out.hidden = false;
    }, function (err) { say(err.message, true); });
  }

  var pending = null;  // the chosen file as base64, until it is applied

  function readFile(file) {
    return new Promise(function (resolve, reject) {
      var r = new FileReader();
      r.onload = function () { var s = String(r.result); resolve(s.slice(s.indexOf(",") + 1)); };
      r.onerror = function () { reject(new Error("ファイルを読めませんでした")); };
      r.readAsDataURL(file);
    });
  }

  function showPreview(r) {
    var list = $("costs-preview");
    list.textContent = "";
    function item(t, cls) { var li = document.createElement("li"); li.textContent = t; if (cls) li.className = cls; list.appendChild(li); }
    (r.changes || []).forEach(function (c) { item(c.seller_sku + "：" + c.what); });
    (r.skipped || []).forEach(function (t) { item(t, "muted"); });
    (r.notes || []).forEach(function (t) { item(t, "muted"); });
    var out = $("costs-sheet-result");
    out.textContent = r.message ? r.message : "変わるSKU " + r.rows + "件（入れなかった行 " + (r.skipped || []).length + "件）";
    out.hidden = false;
    $("costs-apply").hidden = !(r.rows > 0);
  }

  function importSheet(apply) {
    if (!pending) return;
    var body = { b64: pending, valid_from: $("costs-day").value, apply: apply };
    P.api("/api/costs/import", { method: "POST", body: body }).then(function (r) {
      showPreview(r);
      if (apply) { pending = null; $("costs-apply").hidden = true; load(); }
    }, function (err) { say(err.message, true); });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("costs") || !P || !P.hasToken) return;
    $("costs-export").addEventListener("click", exportSheet);
    $("costs-file").addEventListener("change", function () {
      var f = $("costs-file").files[0];
      if (!f) return;
      readFile(f).then(function (b64) { pending = b64; importSheet(false); }, function (err) { say(err.message, true); });
    });
    $("costs-apply").addEventListener("click", function () { importSheet(true); });
    var now = new Date();
    $("costs-day").value = now.getFullYear() + "-" + String(now.getMonth() + 1).padStart(2, "0") + "-" +
      String(now.getDate()).padStart(2, "0");
    $("costs-save").addEventListener("click", save);
    $("costs-bulk-save").addEventListener("click", bulk);
    document.addEventListener("pelkaro:costs-reload", load);
    P.reloadCosts = load;  // other panels of the screen redraw the grid after writing
    load();
  });
})();

// 会計: the status sheet by business year (source override, card advertising, date rule, backfill,
// monthly CSV upload), the expense breakdown by year or by settlement, the journal input and the
// SKU table of a month, and the settlements of a year with one settlement's card and the year end.
(function () {
  "use strict";
  var P = window.pelkaro;
  var $ = function (id) { return document.getElementById(id); };
  var sheet = null;
  var view = "status";
  var csvB64 = "";

  function el(tag, text, cls) {
    var e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function yen(v) {
    if (v === null || v === undefined) return "";
    return Math.round(Number(v)).toLocaleString("ja-JP");
  }
  function row(cells, head) {
    var tr = el("tr");
    cells.forEach(function (c) {
      var td = el(head ? "th" : "td");
      if (c instanceof Node) td.appendChild(c);
      else if (typeof c === "number") { td.textContent = yen(c); td.className = "num"; }
      else td.textContent = c === null || c === undefined ? "" : String(c);
      tr.appendChild(td);
    });
    return tr;
  }
  function say(text, bad) {
    var m = $("acct-message");
    m.textContent = text || "";
    m.hidden = !text;
    m.className = "message" + (bad ? " bad" : "");
  }
  function fail(err) { say(err.message, true); }
  function warnList(list) {
    var box = el("div");
    (list || []).forEach(function (w) { box.appendChild(el("p", w, "warn")); });
    return box;
  }
  function year() { return Number($("acct-year").value); }
  function month() { return $("acct-month").value; }

  function fillPickers() {
    var ys = $("acct-year"), keep = ys.value;
    ys.textContent = "";
    (sheet.years || []).forEach(function (y) {
      var o = el("option", y.label);
      o.value = y.fy;
      ys.appendChild(o);
    });
    if (!ys.options.length) { var o = el("option", new Date().getFullYear() + "年"); o.value = new Date().getFullYear(); ys.appendChild(o); }
    if (keep) ys.value = keep;
    if (!ys.value && ys.options.length) ys.value = ys.options[0].value;
    fillMonths();
  }
  function fillMonths() {
    var ms = $("acct-month"), keep = ms.value;
    ms.textContent = "";
    sheet.months.filter(function (m) { return m.fy === year(); }).forEach(function (m) {
      var o = el("option", m.ym);
      o.value = m.ym;
      ms.appendChild(o);
    });
    if (keep) ms.value = keep;
    if (!ms.value && ms.options.length) ms.value = ms.options[ms.options.length - 1].value;
  }

  function sourceSelect(m) {
    var s = el("select");
    s.setAttribute("aria-label", m.ym + " の元");
    var auto = el("option", "自動");
    auto.value = "";
    s.appendChild(auto);
    ["fin", "csv", "api", "excel"].forEach(function (k) {
      if (!m.have || !m.have[k]) return;
      var o = el("option", k);
      o.value = k;
      s.appendChild(o);
    });
    s.value = m.user_set ? m.source : "";
    s.addEventListener("change", function () {
      P.api("/api/acct/source", { method: "POST", body: { ym: m.ym, source: s.value || null } }).then(shown, fail);
    });
    return s;
  }
  function cardAds(m) {
    var box = el("span");
    if (m.frozen) { box.textContent = yen(m.card_ads); return box; }
    var input = el("input");
    input.type = "text";
    input.size = 8;
    input.value = m.card_ads === null ? "" : String(m.card_ads);
    input.setAttribute("aria-label", m.ym + " のカード広告費");
    var save = el("button", "保存");
    save.type = "button";
    save.addEventListener("click", function () {
      P.api("/api/acct/manual", { method: "POST", body: { ym: m.ym, key: "card_ads", value: input.value } }).then(shown, fail);
    });
    box.appendChild(input);
    box.appendChild(save);
    var c = m.card_ads_api;
    if (c && c.amount !== null) {
      var hint = el("span", " 請求書 " + yen(c.amount) + "円", "muted");
      box.appendChild(hint);
      if (c.safe) {
        var use = el("button", "使う");
        use.type = "button";
        use.addEventListener("click", function () { input.value = String(c.amount); save.click(); });
        box.appendChild(use);
      } else if (c.why) box.appendChild(el("span", " " + c.why, "warn"));
    }
    return box;
  }
  function drawStatus() {
    var t = $("acct-months");
    t.textContent = "";
    t.appendChild(row(["月", "元", "理由", "入金", "カード広告費（行18）", "広告費の参考（税込／税抜）", "注意"], true));
    sheet.months.filter(function (m) { return m.fy === year(); }).forEach(function (m) {
      var tr = row([m.ym, sourceSelect(m), m.why + (m.api_full ? "（決済レポート " + (m.api_from || "") + "〜" + (m.api_to || "") + "）" : ""),
        m.payouts + "件", cardAds(m), yen(m.ads_ref) + " ／ " + yen(m.ads_ref_ex), warnList(m.warnings)]);
      tr.dataset.ym = m.ym;
      t.appendChild(tr);
    });
    $("acct-rule").value = sheet.date_rule;
    $("acct-fin").textContent = "Finances の取得: " + (sheet.fin_fetched_at ? P.day(sheet.fin_fetched_at) : "まだ") +
      "・次は " + P.day(sheet.fin_next_due) + "・決算日 " + sheet.close_text;
  }
  function shown(s) {
    sheet = s;
    say("");
    fillPickers();
    drawStatus();
  }

  function ledgerTable(columns, rows, valueOf) {
    var t = $("acct-ledger-table");
    t.textContent = "";
    t.appendChild(row(["行", "項目"].concat(columns.map(function (c) { return c.label; })).concat(["年計", "比率"]), true));
    rows.forEach(function (r) {
      var cells = [r.row, r.c || r.b].concat(columns.map(function (c) { return valueOf(r, c.key); }));
      cells.push(r.annual === null ? "" : r.annual);
      cells.push(r.ratio === null || r.ratio === undefined ? "" : (r.ratio * 100).toFixed(1) + "%");
      var tr = row(cells);
      tr.dataset.id = r.id;
      t.appendChild(tr);
    });
  }
  function drawLedger() {
    // Emptied first, so that nothing of another year or grouping stays on screen while loading.
    $("acct-ledger-table").textContent = "";
    if ($("acct-by-settle").checked) {
      return P.api("/api/acct/settlement_ledger?year=" + year()).then(function (v) {
        $("acct-note").textContent = v.n_settlements + "件の締め（" + v.label + "）";
        ledgerTable(v.columns.map(function (c) { return { key: c.key, label: c.label || c.sid }; }), v.rows,
          function (r, k) { var x = r.values[k]; return x === null || x === undefined ? "" : x; });
        $("acct-ledger-extra").textContent = "";
      }, fail);
    }
    return P.api("/api/acct/ledger?year=" + year()).then(function (v) {
      $("acct-note").textContent = v.calendar_note;
      var cols = v.months.map(function (m) { return { key: m, label: m + "（" + (v.sources[m] || "") + "）" }; });
      ledgerTable(cols, v.rows, function (r, k) { var x = r.values[k]; return x === null || x === undefined ? "" : x; });
      var un = [];
      Object.keys(v.unmapped).forEach(function (m) {
        v.unmapped[m].forEach(function (u) { un.push(m + " " + u.key + " " + yen(u.amount) + "円"); });
      });
      $("acct-ledger-extra").textContent = un.length ? "対応の無い項目: " + un.join("、") : "";
      // The stock rows come afterwards: valuing stock takes a while.
      P.api("/api/acct/ledger_stock?year=" + year()).then(function (s) {
        Object.keys((s && s.stock) || {}).forEach(function (m) {
          ["r41", "r42", "r43"].forEach(function (id) {
            var tr = document.querySelector('#acct-ledger-table tr[data-id="' + id + '"]');
            var i = v.months.indexOf(m);
            var x = s.stock[m] && s.stock[m][id];
            if (tr && i >= 0 && x !== null && x !== undefined) { tr.children[2 + i].textContent = yen(x); tr.children[2 + i].className = "num"; }
          });
        });
      }, function () { /* no stock valuation: the rows stay empty */ });
    }, fail);
  }

  function drawJournal() {
    $("acct-journal").textContent = "";
    if (!month()) { $("acct-journal").textContent = "月がありません"; return; }
    return P.api("/api/acct/journal?ym=" + month()).then(function (j) {
      var box = $("acct-journal");
      box.textContent = "";
      box.appendChild(warnList(j.warnings));
      if (j.monthly) {
        var t = el("table", null, "acct");
        t.id = "acct-journal-month";
        t.appendChild(row(["項目", month()], true));
        j.monthly.rows.forEach(function (r) { t.appendChild(row([r.label, r.value])); });
        t.appendChild(row(["合計", j.monthly.sum]));
        box.appendChild(t);
        (j.payouts || []).forEach(function (p) {
          var pt = el("table", null, "acct");
          pt.appendChild(row(["入金" + p.n + "（" + P.day(p.date) + "）", p.amount], true));
          p.rows.forEach(function (r) { pt.appendChild(row([r.label, r.value])); });
          box.appendChild(pt);
        });
        (j.log || []).forEach(function (a) { box.appendChild(el("p", a.step + " 入金" + a.block + " " + a.key + " " + a.delta, "muted")); });
      }
    }, fail);
  }

  function drawSku() {
    $("acct-sku").textContent = "";
    if (!month()) return;
    return P.api("/api/acct/sku?ym=" + month()).then(function (v) {
      var box = $("acct-sku");
      box.textContent = "";
      if (v.note) box.appendChild(el("p", v.note, "muted"));
      var t = el("table", null, "acct");
      t.appendChild(row(["SKU", "商品名", "数量", "売上", "原価", "粗利", "利益"], true));
      (v.items || []).forEach(function (r) {
        t.appendChild(row([r.sku, r.name, String(r.qty), r.sales, r.cost_total === null ? "" : r.cost_total, r.gross === null ? "" : r.gross,
          r.profit === null || r.profit === undefined ? "" : r.profit]));
      });
      if (v.totals) t.appendChild(row(["合計", "", String(v.totals.qty || 0), v.totals.sales || 0, v.totals.cost_total || 0, v.totals.gross || 0, v.totals.profit || 0]));
      box.appendChild(t);
      (v.unallocated || []).forEach(function (u) { box.appendChild(el("p", u.label + " " + yen(u.amount) + "円（" + u.why + "）", "muted")); });
      (v.estimates || []).forEach(function (e) { box.appendChild(el("p", e.label + " 見積り " + yen(e.est) + "円・実際 " + yen(e.actual) + "円", "muted")); });
    }, fail);
  }

  function settlementCard(sid) {
    return P.api("/api/acct/settlement?sid=" + encodeURIComponent(sid)).then(function (s) {
      var box = $("acct-settle-card");
      box.textContent = "";
      box.appendChild(el("h3", "締め " + s.sid + "（" + (s.start || "?") + "〜" + (s.end || "?") + (s.period_est ? "・推定" : "") + "）"));
      box.appendChild(el("p", "確定額 " + yen(s.amount) + "円・入金 " + (s.deposit ? P.day(s.deposit) : "まだ")));
      box.appendChild(warnList(s.warnings));
      var t = el("table", null, "acct");
      t.id = "acct-settle-journal";
      s.journal.rows.forEach(function (r) { t.appendChild(row([r.label, r.value])); });
      t.appendChild(row(["合計", s.journal.sum]));
      t.appendChild(row(["売掛金", s.journal.receivable]));
      box.appendChild(t);
    }, fail);
  }
  function drawSettle() {
    var y = year();
    ["acct-settle-list", "acct-settle-card", "acct-year-end"].forEach(function (id) { $(id).textContent = ""; });
    P.api("/api/acct/settlements?year=" + y).then(function (l) {
      var t = $("acct-settle-list");
      t.textContent = "";
      t.appendChild(row(["決済番号", "期間", "入金日", "確定額", "注意"], true));
      l.settlements.forEach(function (s) {
        var tr = row([s.sid, (s.start || "") + "〜" + (s.end || ""), s.deposit || "", s.amount, warnList(s.warnings)]);
        tr.className = "pick";
        tr.dataset.sid = s.sid;
        tr.addEventListener("click", function () { settlementCard(s.sid); });
        t.appendChild(tr);
      });
      var u = l.unsettled || {};
      Object.keys(u).forEach(function (k) { if (u[k].n) t.appendChild(row(["留保中（" + k + "）", "", "", u[k].amount, u[k].n + "行"])); });
    }, fail);
    P.api("/api/acct/year_end?year=" + y).then(function (c) {
      var box = $("acct-year-end");
      box.textContent = "";
      box.appendChild(el("h3", "期末の売掛金（" + c.end + "）"));
      box.appendChild(warnList(c.warnings));
      if (c.journal) {
        var t = el("table", null, "acct");
        c.journal.rows.forEach(function (r) { t.appendChild(row([r.label, r.value])); });
        t.appendChild(row(["売掛金", c.journal.receivable]));
        (c.paid_in || []).forEach(function (p) { t.appendChild(row([p.sid ? "締め " + p.sid + "（" + (p.end || "") + "）" : "締め前", p.amount])); });
        box.appendChild(t);
      }
    }, fail);
  }

  // Views of the tab drawn by their own scripts: P.acctViews[name](context) fills #acct-{name}.
  function draw() {
    var extra = P.acctViews || {};
    ["status", "ledger", "journal", "sku", "settle"].concat(Object.keys(extra)).forEach(function (k) {
      if ($("acct-" + k)) $("acct-" + k).hidden = k !== view;
    });
    document.querySelectorAll("#acct-views button").forEach(function (b) { b.className = b.dataset.view === view ? "primary" : ""; });
    if (extra[view]) extra[view]({ year: year(), month: month(), say: say, fail: fail });
    else if (view === "status") drawStatus();
    else if (view === "ledger") drawLedger();
    else if (view === "journal") drawJournal();
    else if (view === "sku") drawSku();
    else drawSettle();
  }

  function readCsv(apply) {
    return P.api("/api/acct/import_csv", { method: "POST", body: { b64: csvB64, apply: apply } }).then(function (r) {
      var pre = $("acct-csv-preview");
      pre.hidden = false;
      pre.textContent = JSON.stringify(r, null, 1);
      $("acct-csv-apply").hidden = apply;
      if (apply) { say(r.message || "取り込みました"); return P.api("/api/acct/status").then(shown); }
    }, fail);
  }

  // The tab bar: the body's data-view names the screen shown (the style sheet hides the others).
  function mark(view) {
    document.body.setAttribute("data-view", view);
    document.querySelectorAll(".tabs .tab").forEach(function (t) {
      var on = (t.getAttribute("data-view") || "conn") === view;
      t.classList.toggle("on", on);
      if (on) t.setAttribute("aria-current", "page");
      else t.removeAttribute("aria-current");
    });
  }
  function open() {
    mark("acct");
    return P.api("/api/acct/status").then(function (s) { shown(s); draw(); }, fail);
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("acct") || !P || !P.hasToken) return;
    document.querySelectorAll(".tabs .tab").forEach(function (t) {
      if (t.id === "tab-acct") t.addEventListener("click", open);
      else t.addEventListener("click", function () { mark(t.getAttribute("data-view") || "conn"); });
    });
    document.querySelectorAll("#acct-views button").forEach(function (b) {
      b.addEventListener("click", function () { view = b.dataset.view; draw(); });
    });
    $("acct-year").addEventListener("change", function () { fillMonths(); draw(); });
    $("acct-month").addEventListener("change", draw);
    $("acct-by-settle").addEventListener("change", drawLedger);
    $("acct-rule-save").addEventListener("click", function () {
      P.api("/api/acct/date_rule", { method: "POST", body: { rule: $("acct-rule").value } }).then(function (r) {
        say(r.settlements + "件の決済を作り直しました（" + r.rows + "行）");
        return P.api("/api/acct/status").then(shown);
      }, fail);
    });
    $("acct-backfill").addEventListener("click", function () {
      P.api("/api/acct/backfill", { method: "POST", body: {} }).then(function (r) {
        say("次の取り込みで " + r.months + "か月分（" + r.edge + " から）を取りに行きます");
      }, fail);
    });
    $("acct-csv").addEventListener("change", function () {
      var f = $("acct-csv").files[0];
      if (!f) return;
      var reader = new FileReader();
      reader.onload = function () {
        var s = String(reader.result);
        csvB64 = s.slice(s.indexOf(",") + 1);
        readCsv(false);
      };
      reader.readAsDataURL(f);
    });
    $("acct-csv-apply").addEventListener("click", function () { readCsv(true); });
  });
})();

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
  var lack = "";        // the sentence on the missing keys, as every screen says it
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
      s.className = "status bad stale";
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
    lack = P.lackText(data.missing);
    if (lack) dates.push(lack);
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
        if (lack) text += lack;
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
      p.textContent = name + "：つながりません。" + labelled(P.plain(err));
    }
    return p;
  }

  // A sentence that names a credential by its key (「ADS_API_ENDPOINT」) names it by the label the
  // form shows it with instead.
  function labelled(text) {
    return text.replace(/「([A-Z][A-Z0-9_]*)」/g, function (whole, key) {
      var it = items.filter(function (i) { return i.key === key; })[0];
      return it ? "「" + it.label + "」" : whole;
    });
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
      if (v.linked !== wasLinked) { say($("cred-result"), ""); loadCredentials(); P.changed("link"); }
    }, function (err) {
      // Only a refused token ends the wait: a momentary failure (the credential file busy while
      // the hand-off is stored answers 503) is shown, and the next poll asks again.
      if (expired(err)) { stopPolling(); return; }
      say($("link-message"), err.message, true);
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

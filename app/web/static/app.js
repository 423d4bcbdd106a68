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
  // A page whose token the program no longer takes (it was started again, or ended) is stale: it
  // says so once and asks nothing more, instead of being refused at every look.
  var EXPIRED = "画面の有効期限が切れました。ぺるかろをもう一度起動すると、画面が開き直ります。" +
    "この画面は、もう読み込みをしません。";
  var stale = false;
  function becameStale() {
    if (stale) return;
    stale = true;
    var status = document.getElementById("status");
    if (!status) return;
    status.textContent = EXPIRED;
    status.className = "status bad stale";
    status.hidden = false;
  }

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
  // POST routes that only look, write a file or open something: they change no data.
  var LOOKS = /\/(preview|test)$|^\/api\/(open_external|open_folder|notices\/seen|support\/report|costs\/export|acct\/export)$/;
  function writes(path, opts) {
    var m = (opts.method || "GET").toUpperCase();
    if (m === "GET" || m === "HEAD") return false;
    if (opts.body && opts.body.apply === false) return false;
    return !LOOKS.test(String(path).split("?")[0]);
  }

  function api(path, options) {
    if (stale) {
      var gone = new Error(EXPIRED);
      gone.status = 401;
      return Promise.reject(gone);
    }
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
        if (res.ok) {
          if (writes(path, opts)) changed(String(path).split("?")[0].replace(/^\/api\//, ""));
          return data;
        }
        var detail = "";
        if (data && typeof data.message === "string" && data.message) detail = data.message;
        else if (data && typeof data.detail === "string" && data.detail) detail = data.detail;
        if (!detail) detail = "ぺるかろとの通信がうまくいきませんでした（" + res.status + "）。もう一度お試しください。";
        if (res.status === 401) { detail = EXPIRED; becameStale(); }
        var err = new Error(daysIn(plain(detail)));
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

  // A month (2026-09) as 2026年9月.
  function month(value) {
    if (!value) return "";
    var m = /^(\d{4})-(\d{2})$/.exec(String(value));
    return m ? m[1] + "年" + Number(m[2]) + "月" : String(value);
  }

  // Today's date in Japan time as 2026-12-15, the value of a date field.
  function today() {
    var parts = {};
    new Intl.DateTimeFormat("en-CA", { timeZone: "Asia/Tokyo", year: "numeric", month: "2-digit", day: "2-digit" })
      .formatToParts(new Date()).forEach(function (p) { parts[p.type] = p.value; });
    return parts.year + "-" + parts.month + "-" + parts.day;
  }

  // A date and time as 2026/12/15 09:30 in Japan time; a bare date as 2026/12/15.
  function when(value) {
    if (!value) return "";
    var s = String(value);
    if (/^\d{4}-\d{2}-\d{2}$/.test(s)) return day(s);
    var d = new Date(s);
    if (isNaN(d.getTime())) return s;
    var parts = {};
    new Intl.DateTimeFormat("ja-JP", { timeZone: "Asia/Tokyo", year: "numeric", month: "2-digit", day: "2-digit",
      hour: "2-digit", minute: "2-digit", hourCycle: "h23" })
      .formatToParts(d).forEach(function (p) { parts[p.type] = p.value; });
    return parts.year + "/" + parts.month + "/" + parts.day + " " + parts.hour + ":" + parts.minute;
  }

  // The times, days and months of a sentence from the server (2026-12-17T20:10Z, 2026-12-15,
  // 2026-11) as the page writes them (2026/12/18 05:10, 2026/12/15, 2026年11月). Written without a
  // look-behind, which older web views do not know.
  var ISO_IN = /(^|[^\w-])(?:(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:\d{2}))|(\d{4}-\d{2}-\d{2})(?![\w-])|(\d{4}-\d{2})(?![\w-]))/g;
  function daysIn(text) {
    return String(text === undefined || text === null ? "" : text).replace(ISO_IN, function (whole, lead, time, date, ym) {
      return lead + (time ? when(time) : date ? day(date) : month(ym));
    });
  }

  // The page's one way of writing figures. A missing value reads NONE; a figure that rounds to
  // zero never reads "-0".
  var NONE = "–";
  function known(v) { return v !== null && v !== undefined && v !== "" && isFinite(Number(v)); }
  function rounded(v, digits) {
    var f = Math.pow(10, digits || 0);
    var r = Math.round(Number(v) * f) / f;
    return r === 0 ? 0 : r;
  }
  // 1234.5 as "1,234.5" with `digits` decimals (none by default).
  function num(v, digits) {
    if (!known(v)) return NONE;
    var d = digits || 0;
    return rounded(v, d).toLocaleString("ja-JP", { minimumFractionDigits: d, maximumFractionDigits: d });
  }
  // Yen as "¥1,234" and "-¥1,234", whole yen.
  function yen(v) {
    if (!known(v)) return NONE;
    var r = rounded(v, 0);
    return (r < 0 ? "-¥" : "¥") + Math.abs(r).toLocaleString("ja-JP");
  }
  // A ratio as a percentage: 0.1234 as "12.3%" (`digits` decimals, one by default).
  function pct(v, digits) {
    if (!known(v)) return NONE;
    return num(Number(v) * 100, digits === undefined ? 1 : digits) + "%";
  }

  // The SKUs with a cost among those in groups, and the SKUs that sold outside any group, which
  // take a cost once they are in one.
  function costCount(ready, total, ungrouped) {
    return "原価の入ったSKU " + ready + " / " + total +
      (ungrouped ? "（ほかにグループに入っていない売れたSKU " + ungrouped + "件。設定＞グループ設定 でグループに入れると原価を入れられます）" : "");
  }

  // The page-wide "data changed" signal: a screen that wrote something calls changed(topic) once
  // the write succeeded; every section that shows data listens with onChanged(fn) and shows it
  // anew. A listener's fault stays its own.
  // Every successful write through api() raises it by itself (the topic is the route without
  // "/api/"); the listeners hear it once the writer's own handlers have run, and writes in a row
  // are heard once.
  var listeners = [];
  var topics = null;
  function onChanged(fn) { listeners.push(fn); }

  // Whether the screen `view` is the one shown (the settings screen, "conn", is shown before any
  // tab is chosen), and `fn` at each change of the screen shown: a screen kept hidden draws what it
  // was given when it is shown, since on a large shop drawing thousands of rows nobody sees would
  // hold the page for a second or more.
  function onScreen(view) {
    var v = document.body.getAttribute("data-view");
    return view === "conn" ? !v || v === "conn" : v === view;
  }
  function onScreenChange(fn) {
    new MutationObserver(fn).observe(document.body, { attributes: true, attributeFilter: ["data-view"] });
  }
  // The work of a section of the screen `view`: done at once while that screen is shown, else
  // kept for when it is. `draw(run)` draws an answer read meanwhile; `reread(run)` reads the
  // section anew after a write elsewhere, and so takes the place of a drawing still waiting.
  function whenShown(view) {
    var job = null, isReread = false;
    onScreenChange(function () {
      if (!job || !onScreen(view)) return;
      var run = job;
      job = null;
      run();
    });
    function later(run, reread) {
      if (onScreen(view)) { job = null; run(); }
      else if (reread || !job || !isReread) { job = run; isReread = reread; }
    }
    return { draw: function (run) { later(run, false); }, reread: function (run) { later(run, true); } };
  }
  function changed(topic) {
    if (topics) { topics.push(topic || ""); return; }
    topics = [topic || ""];
    window.setTimeout(function () {
      var heard = topics;
      topics = null;
      listeners.slice().forEach(function (fn) {
        try { fn(heard); } catch (e) { if (window.console) window.console.error(e); }
      });
    }, 0);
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
  // The same with the class first, as the intake, notices and dashboard screens write it.
  function makeWith(tag, cls, text) { return make(tag, text, cls); }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  // A product picture of `size` pixels from the catalog's address (https or the page's own); a
  // picture that fails to load steps aside and leaves its row as it is. Nothing for other addresses.
  function picture(url, size) {
    if (!/^https:\/\//.test(url || "") && String(url || "").charAt(0) !== "/") return null;
    var img = document.createElement("img");
    img.alt = ""; img.width = size; img.height = size; img.loading = "lazy";
    img.addEventListener("error", function () { img.hidden = true; });
    img.src = url;
    return img;
  }

  // What a seller reads after a file was written: `message`, the folder it is in and a button
  // that opens that folder (`written` holds `dir` and `path` of the write answer).
  function fileNote(message, written) {
    var box = make("div", null, "file-note");
    box.appendChild(make("p", message, "message good"));
    if (written && (written.dir || written.path)) {
      var where = make("p", "保存した場所：" + (written.dir || written.path), "muted file-where");
      box.appendChild(where);
      var open = make("button", "フォルダを開く");
      open.type = "button";
      var result = make("p", "", "muted");
      result.hidden = true;
      open.addEventListener("click", function () {
        api("/api/open_folder", { method: "POST", body: { path: written.dir || written.path } }).then(function () {
          result.textContent = "フォルダを開きました。";
          result.className = "muted";
          result.hidden = false;
        }, function (err) {
          result.textContent = err.message;
          result.className = "message bad";
          result.hidden = false;
        });
      });
      box.appendChild(open);
      box.appendChild(result);
    }
    return box;
  }

  // The missing credential keys (as the routes list them) in one sentence, the same on every
  // screen: the account link itself, the SP-API keys the intake needs, and the advertising keys,
  // which may stay empty.
  function lackText(missing) {
    var keys = missing || [];
    if (!keys.length) return "";
    if (keys.indexOf("?") >= 0) return "認証情報のファイルを読めません。設定＞連携 で確かめてください。";
    var link = keys.some(function (k) { return /^OAUTH_/.test(k); });
    var ads = keys.filter(function (k) { return /^ADS_/.test(k); }).length;
    var sp = keys.filter(function (k) { return !/^(ADS_|OAUTH_)/.test(k); }).length;
    var parts = [];
    if (link) parts.push("Amazonとまだ連携していません（設定＞連携 の［Amazonと連携］から連携します）");
    else if (sp) parts.push("SP-APIの情報があと" + sp + "項目 未登録です");
    if (ads) parts.push("広告APIの情報があと" + ads + "項目 未登録です（空のままでも取り込めます。広告費だけが入りません）");
    return parts.join("。") + "。";
  }

  // Fills `node` with a sentence whose **marked** words are shown as emphasis (never as markup).
  function rich(node, text) {
    node.textContent = "";
    String(text === undefined || text === null ? "" : text).split(/\*\*(.+?)\*\*/).forEach(function (part, i) {
      if (!part) return;
      if (i % 2) node.appendChild(make("strong", part));
      else node.appendChild(document.createTextNode(part));
    });
    return node;
  }

  // A search field of a long list: `find(text)` gets the stripped text once the seller has
  // stopped typing for a quarter of a second.
  function searchField(id, hint, find) {
    var q = make("input");
    q.type = "search";
    q.id = id;
    q.placeholder = hint;
    q.setAttribute("aria-label", hint);
    var timer = 0;
    q.addEventListener("input", function () {
      window.clearTimeout(timer);
      timer = window.setTimeout(function () { find(q.value.trim()); }, 250);
    });
    return q;
  }

  window.pelkaro = { api: api, plain: plain, day: day, month: month, when: when, today: today, ask: ask, hasToken: !!token, acctViews: {},
                     noteError: noteError, lastError: function () { return lastError; }, $: byId, el: make,
                     elc: makeWith, clear: clear,
                     rich: rich, costCount: costCount,
                     NONE: NONE, num: num, yen: yen, pct: pct, changed: changed, onChanged: onChanged,
                     onScreen: onScreen, onScreenChange: onScreenChange, whenShown: whenShown };
  window.pelkaro.picture = picture;
  window.pelkaro.fileNote = fileNote;
  window.pelkaro.lackText = lackText;
  window.pelkaro.daysIn = daysIn;
  window.pelkaro.searchField = searchField;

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
    }, function () { /* a stale page says so itself */ });
  });
})();

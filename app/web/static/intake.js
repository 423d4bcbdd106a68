// The intake screen: starts ingest runs, follows the running one (bar, steps, log), shows the
// job history and the watched folder, and drives the page's periodic runs.
(function () {
  "use strict";

  var P = window.pelkaro;
  var QUICK_ONLY = "orders,inventory,compute";
  var QUICK_AUTO_MIN = 15;  // minutes between automatic sales refreshes until the setting is read; 0 = never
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
  // The kinds of runs the history names in the program's own words.
  var JOB_KINDS = { compute: "指標の計算", ingest_orders: "注文の取り込み", ingest_settlement: "支払明細の取り込み",
                    ingest_catalog: "商品情報の取り込み" };
  function jobKind(kind) {
    if (JOB_KINDS[kind]) return JOB_KINDS[kind];
    return /^[\x00-\x7f]*$/.test(kind || "") ? "そのほかの処理" : kind;
  }
  // A run whose steps ended with a warning counts as done but reads as 注意, never in green.
  function jobStatus(j) {
    return j.status === "ok" && / \/ 注意: /.test(j.message || "") ? "warn" : j.status;
  }

  // A file taken with warnings counts as read but reads as 注意, never in green: its message
  // carries them after " / 注意: ".
  function fileWarned(rec) {
    return / \/ 注意: /.test((rec && rec.message) || "");
  }
  function fileStatus(r) {
    return r.status === "ok" && fileWarned(r) ? "warn" : r.status;
  }

  var pollTimer = null;
  var wasRunning = false;
  var fullAsked = false;
  var lastStatus = null;
  var quickTimer = null;
  var quickMin = null;
  var lastFolder = null;  // the watched folder's state last read

  var $ = P.$, el = P.elc, clear = P.clear;

  var when = P.when;

  // A message of a step, a run or a file with its times, days and months written as the page
  // writes them.
  var said = P.daysIn;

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
    // The one figure of the run's progress: the first-run guide shows the same.
    document.dispatchEvent(new CustomEvent("pelkaro:progress", { detail: { pct: p, done: !!done } }));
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
        li.appendChild(el("span", "msg", said(s.message)));
        li.appendChild(el("span", "sec", typeof s.sec === "number" ? P.num(s.sec, 1) + "秒" : ""));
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
      var shownPct = Number($("intake-bar").getAttribute("aria-valuenow") || "0");
      setBar(typeof s.progress === "number" ? s.progress : mine ? shownPct : 0, false);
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
    $("intake-log").textContent = log.map(said).join("\n");

    $("intake-idle").hidden = !!s.running;
    var last = s.last_run;
    $("intake-last-run").textContent = last ?
      when(last.started_at) + "　" + (JOB_WORDS[jobStatus(last)] || "途中") + (last.message ? "　" + said(last.message) : "") :
      "まだありません";
    $("intake-last-order").textContent = s.last_order ? when(s.last_order) + " まで" : P.NONE;
    $("intake-last-ads").textContent = s.last_ads ? P.day(s.last_ads) + " まで" : P.NONE;
    $("intake-last-cost").textContent = s.last_cost ? P.day(s.last_cost) + " まで" : P.NONE;
    $("intake-ad-note").hidden = !s.ad_note;
    $("intake-ad-note").textContent = s.ad_note || "";
    var missing = s.missing_keys || [];
    $("intake-missing").hidden = missing.length === 0;
    $("intake-missing-text").textContent = P.lackText(missing);
    drawFileHelp();
  }

  function renderJobs(data) {
    var body = $("intake-jobs");
    clear(body);
    var jobs = (data && data.jobs) || [];
    $("intake-jobs-none").hidden = jobs.length > 0;
    jobs.forEach(function (j) {
      var tr = el("tr");
      tr.appendChild(el("td", "", when(j.started_at)));
      tr.appendChild(el("td", "", j.finished_at ? when(j.finished_at) : P.NONE));
      tr.appendChild(el("td", "", jobKind(j.job_kind)));
      var status = jobStatus(j);
      tr.appendChild(el("td", status === "ok" ? "good" : status ? "bad" : "", JOB_WORDS[status] || (j.finished_at ? "途中" : "実行中")));
      tr.appendChild(el("td", "", said(j.message)));
      body.appendChild(tr);
    });
  }

  function renderFolder(f) {
    if (!f) return;
    lastFolder = f;
    drawFileHelp();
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
      if (rec.ok) parts.push("読めた " + when(rec.ok.taken_at) + "（" + rec.ok.name + "）" +
                             (fileWarned(rec.ok) ? "：" + said(rec.ok.message) : ""));
      if (rec.error) parts.push("読めなかった " + when(rec.error.taken_at) + "：" + said(rec.error.message));
      latest.appendChild(el("li", "", parts.join("　")));
    });
    if (!latest.firstChild) latest.appendChild(el("li", "muted", "まだありません"));
    var files = $("watch-files");
    clear(files);
    // A file's outcome in the words of the list of the latest per kind.
    var OUTCOME = { ok: "読めた", warn: "読めた（注意）", skip: "読まない", later: "あとで読む", error: "読めなかった" };
    (f.files || []).forEach(function (r) {
      var tr = el("tr");
      var status = fileStatus(r);
      tr.appendChild(el("td", "", when(r.taken_at)));
      tr.appendChild(el("td", "", r.name));
      tr.appendChild(el("td", "", r.kind ? (kinds[r.kind] || r.kind) : P.NONE));
      tr.appendChild(el("td", status === "error" || status === "warn" ? "bad" : status === "ok" ? "good" : "",
                        OUTCOME[status] || status));
      tr.appendChild(el("td", "", said(r.message)));
      files.appendChild(tr);
    });
  }

  // 設定＞連携's steps for the report files, while the plan takes a group from files: the folder
  // to put them in and the reports of those groups that the intake reads.
  function drawFileHelp() {
    var plan = (lastStatus && lastStatus.plan) || {};
    var groups = ["sp", "ads"].filter(function (g) { return plan[g] === "file"; });
    $("conn-files").hidden = !groups.length || !lastFolder;
    if ($("conn-files").hidden) return;
    $("conn-files-where").textContent = "セラーセントラルと広告コンソールからダウンロードしたレポートを、見張っているフォルダ（" +
      lastFolder.dir + "）に置いてください。ぺるかろが見つけて取り込みます。";
    var kinds = lastFolder.kinds || {};
    $("conn-files-kinds").textContent = (lastFolder.handlers || []).filter(function (k) {
      return groups.indexOf(/^ads_/.test(k) ? "ads" : "sp") >= 0;
    }).map(function (k) { return kinds[k] || k; }).join("、");
    $("conn-files-ads").hidden = groups.indexOf("ads") < 0;
  }

  function loadJobs() { return P.api("/api/jobs").then(renderJobs, function () {}); }
  function loadFolder() { return P.api("/api/files/state").then(renderFolder, function () {}); }

  function schedule(ms) {
    if (pollTimer) window.clearTimeout(pollTimer);
    pollTimer = window.setTimeout(poll, ms);
  }

  // While a run of this page is known to be going, a look that lands as the run rewrites its
  // lock record may name another process for a moment: the screen keeps its last state for a few
  // such looks instead of dropping the bar and freeing the buttons.
  var ownRun = false, held = 0, HOLD_LOOKS = 5;
  function poll() {
    return P.api("/api/ingest/status").then(function (s) {
      if (ownRun && s.running && s.owner === "other" && held < HOLD_LOOKS) {
        held++;
        schedule(POLL_RUNNING_MS);
        return;
      }
      held = 0;
      ownRun = !!s.running && s.owner !== "other";
      renderStatus(s);
      if (wasRunning && !s.running) {
        loadJobs();
        loadFolder();
        P.changed("ingest");  // the run wrote the data every screen shows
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
      ownRun = true;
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
      // Every file found is in one of the counts; a file that failed, was too large or was taken
      // with warnings is no success.
      box.className = "message " + (c.errors || c.too_big || c.warned ? "bad" : "good");
      box.textContent = "新しいファイル " + P.num(c.found || 0) + "件（取り込み " + P.num(c.taken || 0) + "件" +
        (c.warned ? "（うち注意 " + P.num(c.warned) + "件）" : "") + "・読まない " +
        P.num(c.skipped || 0) + "件・あとで " + P.num(c.later || 0) + "件・読めない " + P.num(c.errors || 0) + "件）" +
        (c.retried ? "・読み直し " + P.num(c.retried) + "件" : "") +
        (c.too_big ? "・大きすぎて読まないファイル " + P.num(c.too_big) + "件（200MBまで）" : "");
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

  // The automatic sales refresh every `min` minutes (0: never), as 設定＞アプリの設定 has it.
  function quickEvery(min) {
    if (min === quickMin) return;
    quickMin = min;
    if (quickTimer) window.clearInterval(quickTimer);
    quickTimer = null;
    if (!(min > 0)) return;
    quickTimer = window.setInterval(function () {
      if (lastStatus && lastStatus.running) return;
      start("?only=" + QUICK_ONLY + "&auto=1", true);
    }, min * 60 * 1000);
  }
  function readQuickSetting() {
    return P.api("/api/settings").then(function (s) {
      if (typeof s.quick_auto_min === "number") quickEvery(s.quick_auto_min);
    }, function () { /* the interval in force stays */ });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("intake") || !P.hasToken) return;
    Array.prototype.forEach.call(document.querySelectorAll(".tabs .tab[data-view]"), function (t) {
      t.addEventListener("click", function () { showView(t.getAttribute("data-view")); });
    });
    $("intake-to-conn").addEventListener("click", function () { showView("conn"); $("conn").scrollIntoView({ block: "start" }); });
    $("intake-full").addEventListener("click", function () { start("", false); });
    $("intake-quick").addEventListener("click", function () { start("?only=" + QUICK_ONLY, false); });
    $("watch-scan").addEventListener("click", scan);
    $("watch-dir-save").addEventListener("click", changeFolder);
    $("conn-files-go").addEventListener("click", function () { showView("intake"); $("watch").scrollIntoView(); });
    // A credential save or a link changes what the screen says is missing.
    P.onChanged(function (topics) { if (topics.indexOf("ingest") < 0 && !(lastStatus && lastStatus.running)) poll(); });
    refresh();
    quickEvery(QUICK_AUTO_MIN);
    readQuickSetting();
    P.onChanged(function (topics) { if (topics.indexOf("settings") >= 0) readQuickSetting(); });
  });
})();

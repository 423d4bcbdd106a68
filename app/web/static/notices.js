// The notices panel: a badge in the header with the count of things to look at, a panel that
// opens by itself for a new critical notice, the critical banner above every screen, the maker's
// notices, the low-stock alerts, the missing unit costs and the intake rows. The page tells the
// server only what it really drew (POST /api/notices/seen) and polls about once a minute, more
// often while an ingest runs so that the rows follow the run's end.
(function () {
  "use strict";

  var P = window.pelkaro;
  var POLL_MS = 60 * 1000;
  var BUSY_POLL_MS = 5 * 1000;
  var FIRST_CHECK_MS = 3 * 1000;  // while the maker's notices were never checked yet
  var timer = null;
  var last = null;
  var wasBusy = false;
  var loading = false;
  var again = false;  // a write was heard while the panel was being read: read it once more

  var $ = P.$, el = P.elc, clear = P.clear;
  function isOpen() { return !$("notices-panel").hidden; }

  function setOpen(on) {
    $("notices-panel").hidden = !on;
    $("notices-toggle").setAttribute("aria-expanded", on ? "true" : "false");
    if (on && last) reportDrawn(last);
  }

  function say(text, bad) {
    var box = $("notices-message");
    box.textContent = text;
    box.className = "message" + (bad ? " bad" : " good");
    box.hidden = !text;
  }

  // The screen a row's button opens, through the tabs and buttons the screens already have.
  function go(target) {
    var view = target === "conn" || target === "taxcost" ? "conn" : target === "stock" ? "acct" : "intake";
    var tab = document.querySelector('.tabs .tab[data-view="' + view + '"]');
    if (tab) tab.click();
    setOpen(false);
    if (target === "sync" && $("intake-full")) $("intake-full").click();
    else if (target === "quick" && $("intake-quick")) $("intake-quick").click();
    else if (target === "files" && $("watch")) $("watch").scrollIntoView();
    else if (target === "taxcost" && P.taxcost) P.taxcost();
    else if (target === "stock") {
      var b = document.querySelector('#acct-views button[data-view="stock"]');
      if (b) b.click();
    }
    schedule(BUSY_POLL_MS);
  }
  var GO_LABEL = { conn: "設定＞連携 を開く", sync: "今すぐ取り込む", quick: "売上を更新する", files: "ファイルの取り込みを開く",
                   taxcost: "原価の入れ直しを開く", stock: "会計＞棚卸 を開く" };

  function noticeItem(n, withButton) {
    var li = el("li", "dev-item sev-" + n.severity + (n.read ? "" : " unread"));
    li.dataset.key = n.key;
    li.appendChild(el("strong", "title", n.title));
    if (n.body) li.appendChild(el("p", "body", n.body));
    var row = el("div", "buttons");
    if (n.link) {
      var a = el("a", "button", "くわしく見る");
      a.href = n.link;
      a.rel = "noopener noreferrer";
      // ぺるかろ opens the maker's page in the default browser: a web view does not always hand
      // links on.
      a.addEventListener("click", function (ev) {
        ev.preventDefault();
        P.api("/api/open_external", { method: "POST", body: { url: n.link } }).then(function () {
          say("「" + n.title + "」のページを、いつものブラウザで開きました。");
        }, function (err) {
          say(err.message, true);
        });
      });
      row.appendChild(a);
    }
    if (withButton && n.dismissible) {
      var b = el("button", "dismiss", "消す");
      b.type = "button";
      b.addEventListener("click", function () {
        b.disabled = true;
        P.api("/api/notices/dismiss", { method: "POST", body: { key: n.key } }).then(load, function (err) {
          b.disabled = false;
          say(err.message, true);
        });
      });
      row.appendChild(b);
    }
    if (row.firstChild) li.appendChild(row);
    return li;
  }

  function drawBanner(dev) {
    var box = $("notices-banner");
    clear(box);
    (dev.banner || []).forEach(function (n) { box.appendChild(noticeItem(n, false)); });
    box.hidden = !box.firstChild;
  }

  function drawDev(dev) {
    var list = $("notices-dev");
    clear(list);
    (dev.items || []).forEach(function (n) { list.appendChild(noticeItem(n, true)); });
    $("notices-dev-error").textContent = dev.error || "";
    $("notices-dev-error").hidden = !dev.error;
    $("notices-dev-box").hidden = !dev.enabled || (!list.firstChild && !dev.error);
  }

  function ack(body) {
    return P.api("/api/stock_alert/ack", { method: "POST", body: body }).then(load, function (err) { say(err.message, true); });
  }
  function skuBody(r, on) {
    var b = { on: on };
    if (r.kind === "own") b.own_skus = [r.sku]; else b.skus = [r.sku];
    return b;
  }
  function daysText(r) {
    if (r.level === "out") return "在庫切れ";
    return r.days === null || r.days === undefined ? "" : "あと約" + Math.floor(r.days) + "日";
  }
  function stockRow(r, on) {
    var li = el("li", "stock-row" + (r.seen ? "" : " unread"));
    li.dataset.sku = r.sku;
    li.dataset.kind = r.kind;
    // The group and the SKU in one title: a group of several SKUs can run low on each of them.
    var name = el("span", "name", r.name + (r.kind === "own" ? "（自社在庫）" : ""));
    if (r.sku) name.appendChild(el("span", "sku", r.sku));
    li.appendChild(name);
    li.appendChild(el("span", "days", daysText(r)));
    var b = el("button", "ack", on ? "確認した" : "戻す");
    b.type = "button";
    b.addEventListener("click", function () { b.disabled = true; ack(skuBody(r, on)); });
    li.appendChild(b);
    return li;
  }

  function drawStock(stock) {
    var box = $("notices-stock-box");
    var rows = $("notices-stock");
    var acked = $("notices-stock-acked");
    clear(rows);
    clear(acked);
    if (!stock || !stock.available) { box.hidden = true; return []; }
    (stock.rows || []).forEach(function (r) { rows.appendChild(stockRow(r, true)); });
    (stock.acked || []).forEach(function (r) { acked.appendChild(stockRow(r, false)); });
    $("notices-stock-more").textContent = stock.more_n ? "ほかに " + stock.more_n + "件" : "";
    $("notices-stock-all").hidden = !(stock.rows || []).length;
    $("notices-stock-back").hidden = !(stock.acked || []).length;
    $("notices-stock-acked-box").hidden = !(stock.acked || []).length;
    $("notices-stock-stale").hidden = !stock.stale;
    box.hidden = !(stock.rows || []).length && !(stock.acked || []).length && !stock.stale;
    return stock.rows || [];
  }

  function drawCost(cost) {
    var p = $("notices-cost");
    p.hidden = !cost || !cost.missing_n;
    $("notices-cost-go").hidden = !$("costs");
    if (!p.hidden) p.querySelector(".text").textContent = "原価が未登録のSKUが " + cost.missing_n + "件あります（全 " + cost.total + "件）";
  }

  function drawSync(sync) {
    var list = $("notices-sync");
    clear(list);
    (sync.items || []).forEach(function (r) {
      var li = el("li", "sync-row kind-" + r.kind + (r.seen ? "" : " unread"));
      li.dataset.sig = r.sig || "";
      li.appendChild(el("strong", "text", r.text));
      if (r.title) li.appendChild(el("p", "title", r.title));
      if (GO_LABEL[r.go]) {
        var b = el("button", "go", GO_LABEL[r.go]);
        b.type = "button";
        b.dataset.go = r.go;
        b.addEventListener("click", function () { go(r.go); });
        li.appendChild(b);
      }
      list.appendChild(li);
    });
    $("notices-sync-box").hidden = !list.firstChild;
  }

  // Marks what the open panel shows: the notices, the firing stock rows and the intake rows.
  function reportDrawn(p) {
    if (!isOpen()) return;
    var body = { keys: [], stock_skus: [], stock_own_skus: [], sync_sig: [] };
    var unread = false;
    Array.prototype.forEach.call(document.querySelectorAll("#notices-dev li.dev-item, #notices-banner li.dev-item"), function (li) {
      if (body.keys.indexOf(li.dataset.key) < 0) body.keys.push(li.dataset.key);
    });
    Array.prototype.forEach.call(document.querySelectorAll("#notices-stock li.stock-row"), function (li) {
      (li.dataset.kind === "own" ? body.stock_own_skus : body.stock_skus).push(li.dataset.sku);
    });
    (p.sync.items || []).forEach(function (r) {
      if (r.sig && body.sync_sig.length < 10) body.sync_sig.push(r.sig);
      if (r.sig && !r.seen) unread = true;
    });
    unread = unread || (p.dev.new_n || 0) > 0 || (p.dev.unread_n || 0) > 0 ||
      ((p.stock && p.stock.available && p.stock.new_n) || 0) > 0;
    if (!unread) return;
    P.api("/api/notices/seen", { method: "POST", body: body }).then(function () {}, function (err) { say(err.message, true); });
  }

  function draw(p) {
    last = p;
    var badge = $("notices-badge");
    badge.textContent = String(p.badge || 0);
    badge.hidden = !p.badge;
    $("notices-toggle").classList.toggle("has", !!p.badge);
    drawBanner(p.dev);
    drawDev(p.dev);
    drawStock(p.stock);
    drawCost(p.cost);
    drawSync(p.sync);
    $("notices-none").hidden = !!(p.badge || (p.dev.items || []).length);
    // Only a new critical notice opens the panel over the screen; anything else waits behind the badge.
    if (p.auto_open && newCritical(p.dev) && !isOpen()) setOpen(true);
    else reportDrawn(p);
  }

  function newCritical(dev) {
    return (dev.banner || []).concat(dev.items || []).some(function (n) { return n.severity === "critical" && !n.read; });
  }

  function schedule(ms) {
    if (timer) window.clearTimeout(timer);
    timer = window.setTimeout(load, ms);
  }

  function load() {
    if (loading) { again = true; return Promise.resolve(); }
    loading = true;
    again = false;
    return P.api("/api/notices").then(function (p) {
      loading = false;
      if (again) { schedule(0); return; }
      draw(p);
      // After a run ends the rows are asked again at once.
      if (wasBusy && !p.busy) { wasBusy = false; schedule(0); return; }
      wasBusy = !!p.busy;
      var firstCheck = p.dev.enabled && !p.dev.checked_at && !p.dev.error;
      schedule(p.busy ? BUSY_POLL_MS : firstCheck ? FIRST_CHECK_MS : POLL_MS);
    }, function () {
      loading = false;
      schedule(POLL_MS);
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("notices-toggle") || !P || !P.hasToken) return;
    $("notices-toggle").addEventListener("click", function () { setOpen(!isOpen()); });
    $("notices-close").addEventListener("click", function () { setOpen(false); });
    $("notices-stock-all").addEventListener("click", function () { ack({ on: true, all: true }); });
    $("notices-stock-back").addEventListener("click", function () { ack({ on: false, all: true }); });
    $("notices-cost-go").addEventListener("click", function () {
      var tab = document.querySelector('.tabs .tab[data-view="conn"]');
      if (tab) tab.click();
      setOpen(false);
      if ($("costs")) $("costs").scrollIntoView();
    });
    ["intake-full", "intake-quick"].forEach(function (id) {
      if ($(id)) $(id).addEventListener("click", function () { schedule(BUSY_POLL_MS); });
    });
    // A write elsewhere (a run's end, a file scan, keys saved, costs entered) changes the rows and
    // the badge: they are read anew at once instead of at the next round. The panel's own writes
    // read it again themselves.
    P.onChanged(function (topics) {
      if (topics.some(function (t) { return !/^(notices|stock_alert)\//.test(t); })) load();
    });
    document.addEventListener("keydown", function (ev) { if (ev.key === "Escape" && isOpen()) setOpen(false); });
    // A press anywhere else on the page (a tab, a field, the screen below) puts the panel away, as
    // a menu goes; the critical notices stay in the band above every screen. The page's own
    // confirmation, asked from the panel, is no press elsewhere.
    document.addEventListener("pointerdown", function (ev) {
      if (!isOpen()) return;
      var t = ev.target;
      if ($("notices-panel").contains(t) || $("notices-toggle").contains(t) || ($("dialog") && $("dialog").contains(t))) return;
      setOpen(false);
    }, true);
    load();
  });
})();

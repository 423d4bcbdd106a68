// 設定＞グループ設定: the product groups with their SKUs, the SKUs outside every group (the idle
// ones folded away), moving chosen SKUs in and out, names, 取扱終了, retiring, deleting an empty
// group after a confirmation, and the proposals for new SKUs (asked at start when the setting
// says so, over 7 days; over 90 days from the screen).
(function () {
  "use strict";

  var P = window.pelkaro;
  var KEEP = { excel: "過去の数字（Excel版から移した分）", mark: "目印", sale: "手で入れたセール",
               portfolio: "広告ポートフォリオの対応" };
  var shown = null;     // the overview on screen
  var proposal = null;  // the proposals on screen
  // The groups show a page at a time, in the seller's order and search; the SKUs ticked are kept
  // across pages and redraws until a move, a take-out or a retiring uses them.
  var PAGE = 50;        // groups a page
  var MORE = 200;       // SKUs outside every group drawn at a time
  var view = { offset: 0, sort: "", q: "" };
  var total = 0;        // the groups that match the search
  var chosen = {};      // seller_sku -> true
  var everyGroup = [];  // every real group for the move's target: { product_id, name, status }

  var $ = P.$, el = P.el;
  function yen(v) { return P.yen(Number(v) || 0); }
  function say(text, bad) {
    var m = $("groups-message");
    m.textContent = P.daysIn(text);
    m.hidden = !text;
    m.classList.toggle("bad", !!bad);
  }
  function failed(err) { say(err.message, true); }

  // One line on the groups that stayed although emptied, and why.
  function keptLine(kept) {
    return (kept || []).map(function (k) {
      var why = Object.keys(k.keep).map(function (key) { return (KEEP[key] || key) + k.keep[key] + "件"; });
      return "「" + k.name + "」は空になりましたが、" + why.join("・") + "があるので残しました。";
    }).join("");
  }

  function skuTable(list, pickable) {
    var t = el("table", null, "acct groups-skus");
    var head = t.createTHead().insertRow();
    ["", "画像", "SKU", "商品名", "販売数", "売上", "最後の注文"].forEach(function (h) { head.appendChild(el("th", h)); });
    var body = t.createTBody();
    function row(s) {
      var tr = body.insertRow();
      tr.dataset.sku = s.seller_sku;
      var pick = el("input", null, "groups-pick");
      pick.type = "checkbox";
      pick.value = s.seller_sku;
      pick.disabled = !pickable;
      pick.checked = !!chosen[s.seller_sku];
      pick.addEventListener("change", function () {
        if (pick.checked) chosen[s.seller_sku] = true; else delete chosen[s.seller_sku];
      });
      pick.setAttribute("aria-label", s.seller_sku + " を選ぶ");
      tr.insertCell().appendChild(pick);
      var img = tr.insertCell();
      // The page loads images from its own address only (its content policy); Amazon's pictures
      // open in the browser instead.
      if (/^https:\/\//.test(s.image_url || "")) {
        var a = el("a", "画像");
        a.href = s.image_url; a.target = "_blank"; a.rel = "noopener noreferrer";
        img.appendChild(a);
      } else if (s.image_url && s.image_url.charAt(0) === "/") {
        var i = el("img");
        i.src = s.image_url; i.alt = ""; i.width = 32; i.height = 32;
        img.appendChild(i);
      }
      tr.insertCell().textContent = s.seller_sku;
      tr.insertCell().textContent = s.item_name || "";
      var u = tr.insertCell(); u.textContent = P.num(s.units || 0); u.className = "num";
      var r = tr.insertCell(); r.textContent = yen(s.revenue); r.className = "num";
      tr.insertCell().textContent = s.last ? P.day(s.last) : P.NONE;
    }
    // A long list is drawn a part at a time; the button under it draws the next part.
    var drawn = 0;
    function more() {
      list.slice(drawn, drawn + MORE).forEach(row);
      drawn = Math.min(list.length, drawn + MORE);
    }
    more();
    if (drawn >= list.length) return t;
    var wrap = el("div");
    wrap.appendChild(t);
    var next = el("button", "", "groups-more");
    next.type = "button";
    function label() { next.textContent = "続きを表示（残り " + P.num(list.length - drawn) + "件）"; }
    label();
    next.addEventListener("click", function () {
      more();
      if (drawn >= list.length) next.parentNode.removeChild(next); else label();
    });
    wrap.appendChild(next);
    return wrap;
  }

  function groupBox(g) {
    var box = el("div", null, "block groups-group");
    box.dataset.id = String(g.product_id);
    var head = el("div", null, "buttons groups-head");
    var name = el("input", null, "groups-name");
    name.type = "text";
    name.value = g.name;
    name.maxLength = 80;
    name.setAttribute("aria-label", "グループ名 " + g.name);
    head.appendChild(name);
    var save = el("button", "名前を保存");
    save.type = "button";
    save.addEventListener("click", function () { rename(g, name.value); });
    head.appendChild(save);
    var ended = g.status === "discontinued";
    if (ended) head.appendChild(el("span", "取扱終了", "badge"));
    var st = el("button", ended ? "取扱を再開" : "取扱終了にする");
    st.type = "button";
    st.addEventListener("click", function () { setStatus(g, ended); });
    head.appendChild(st);
    if (!g.skus.length) {
      var del = el("button", "削除");
      del.type = "button";
      del.addEventListener("click", function () { drop(g); });
      head.appendChild(del);
    }
    box.appendChild(head);
    if (g.skus.length) box.appendChild(skuTable(g.skus, true));
    else box.appendChild(el("p", "SKUが入っていません。", "muted"));
    return box;
  }

  function render(o) {
    shown = o;
    $("groups").hidden = false;
    var list = $("groups-list");
    list.textContent = "";
    o.groups.forEach(function (g) { list.appendChild(groupBox(g)); });
    total = o.window ? o.window.total : o.groups.length;
    drawPager();
    var target = $("groups-target");
    var was = target.value;
    target.textContent = "";
    var fresh = el("option", "新しいグループ");
    fresh.value = "";
    target.appendChild(fresh);
    everyGroup.forEach(function (g) {
      var opt = el("option", g.name + (g.status === "discontinued" ? "（取扱終了）" : ""));
      opt.value = String(g.product_id);
      target.appendChild(opt);
    });
    target.value = was;
    if (target.value !== was) target.value = "";
    $("groups-new-name").hidden = target.value !== "";
    var fresh_ = o.unassigned.filter(function (s) { return !s.stale; });
    var stale = o.unassigned.filter(function (s) { return s.stale; });
    $("groups-counts").textContent = "グループ " + everyGroup.length + "件・グループに入っていないSKU " + o.fresh_n + "件" +
      (o.stale_n ? "（" + o.stale_days + "日以上動きのないもの " + o.stale_n + "件は下に折りたたんでいます）" : "");
    var box = $("groups-unassigned");
    box.textContent = "";
    if (fresh_.length) box.appendChild(skuTable(fresh_, true));
    else box.appendChild(el("p", "最近動いたSKUは、すべてグループに入っています。", "muted"));
    $("groups-stale").hidden = !stale.length;
    $("groups-stale-title").textContent = o.stale_days + "日以上動きのないSKU " + stale.length + "件";
    var old = $("groups-stale-list");
    old.textContent = "";
    if (stale.length) old.appendChild(skuTable(stale, true));
  }

  // An overview read while another screen is shown waits there to be drawn.
  var later = P.whenShown("conn");
  function address() {
    var q = ["offset=" + view.offset, "limit=" + PAGE];
    if (view.sort) q.push("sort=" + view.sort);
    if (view.q) q.push("q=" + encodeURIComponent(view.q));
    return "/api/groups?" + q.join("&");
  }
  var asked = 0;
  function load() {
    var mine = ++asked;
    return Promise.all([P.api(address()), P.api("/api/products")]).then(function (both) {
      if (mine !== asked) return;  // a later page or search is on its way
      var o = both[0];
      if (!o.groups.length && view.offset > 0 && o.window.total > 0) {
        view.offset = Math.floor((o.window.total - 1) / PAGE) * PAGE;
        return load();
      }
      everyGroup = (both[1].products || []).filter(function (p) { return p.status !== "system"; })
        .map(function (p) { return { product_id: p.product_id, name: p.display_name, status: p.status }; });
      later.draw(function () { render(o); });
    }, failed);
  }

  // ---- Search, order and pages of the groups ----
  function drawPager() {
    var to = Math.min(total, view.offset + shown.groups.length);
    $("groups-page-text").textContent = total ? P.num(view.offset + 1) + "〜" + P.num(to) + "件目（全" + P.num(total) + "件）" :
      (view.q ? "「" + view.q + "」に当たるグループはありません" : "");
    $("groups-prev").disabled = view.offset === 0;
    $("groups-next").disabled = view.offset + PAGE >= total;
  }
  function tools() {
    var line = el("div", null, "buttons groups-tools");
    line.id = "groups-tools";
    line.appendChild(P.searchField("groups-search", "グループ名・SKU・商品名で探す",
      function (text) { view.q = text; view.offset = 0; load(); }));
    var sort = el("select");
    sort.id = "groups-sort";
    sort.setAttribute("aria-label", "グループの並び順");
    [["", "いつもの順"], ["name", "名前の順"]].forEach(function (o) { var opt = el("option", o[1]); opt.value = o[0]; sort.appendChild(opt); });
    sort.addEventListener("change", function () { view.sort = sort.value; view.offset = 0; load(); });
    line.appendChild(sort);
    function btn(id, text, fn) { var b = el("button", text); b.type = "button"; b.id = id; b.addEventListener("click", fn); line.appendChild(b); }
    btn("groups-prev", "前へ", function () { view.offset = Math.max(0, view.offset - PAGE); load(); });
    var at = el("span", "", "muted");
    at.id = "groups-page-text";
    line.appendChild(at);
    btn("groups-next", "次へ", function () { view.offset += PAGE; load(); });
    var list = $("groups-list");
    list.parentNode.insertBefore(line, list);
  }

  function picked() { return Object.keys(chosen); }

  // Resolves true when no other group bears the name, or the seller wants it anyway.
  function nameFree(name, except) {
    return P.api("/api/groups/name_used?name=" + encodeURIComponent(name)).then(function (r) {
      var others = (r.same || []).filter(function (g) { return g.product_id !== except; });
      if (!others.length) return true;
      return P.ask("「" + name.trim() + "」という名前のグループがもうあります。同じ名前のグループは画面で見分けられません。この名前にしますか？",
                   "この名前にする");
    });
  }

  function move() {
    var skus = picked();
    if (!skus.length) { say("動かすSKUを選んでください", true); return; }
    var to = $("groups-target").value;
    var name = $("groups-new-name").value;
    var check = to === "" && name.trim() ? nameFree(name, null) : Promise.resolve(true);
    check.then(function (go) {
      if (!go) return null;
      var body = { skus: skus };
      if (to === "") { if (name.trim()) body.name = name; } else body.product_id = Number(to);
      return P.api("/api/groups/assign", { method: "POST", body: body }).then(function (r) {
        chosen = {};
        var into = everyGroup.filter(function (g) { return g.product_id === r.product_id; })[0];
        var label = into ? into.name : (name.trim() || skus[0]);
        var text = r.moved + "件を「" + label + "」に移しました。";
        if (r.dropped.length) text += "空になった「" + r.dropped.join("」「") + "」を片付けました。";
        say(text + keptLine(r.kept));
        $("groups-new-name").value = "";
        return load();
      });
    }).catch(failed);
  }

  function takeOut() {
    var skus = picked();
    if (!skus.length) { say("外すSKUを選んでください", true); return; }
    P.api("/api/groups/unassign", { method: "POST", body: { skus: skus } }).then(function (r) {
      chosen = {};
      say(r.removed + "件をグループから外しました（未割り当てで集計します）。");
      return load();
    }).catch(failed);
  }

  function retire() {
    var skus = picked();
    if (!skus.length) { say("取扱終了にするSKUを選んでください", true); return; }
    P.ask(skus.length + "件のSKUを、1件ずつ取扱終了のグループに移します。よろしいですか？", "取扱終了にする").then(function (go) {
      if (!go) return null;
      return P.api("/api/groups/retire", { method: "POST", body: { skus: skus } }).then(function (r) {
        chosen = {};
        say(r.message);
        return load();
      });
    }).catch(failed);
  }

  function rename(g, name) {
    nameFree(name, g.product_id).then(function (go) {
      if (!go) return null;
      return P.api("/api/groups/rename", { method: "POST", body: { product_id: g.product_id, name: name } }).then(function (r) {
        say("名前を「" + r.name + "」にしました。");
        return load();
      });
    }).catch(failed);
  }

  function setStatus(g, active) {
    P.api("/api/groups/status", { method: "POST", body: { product_id: g.product_id, active: active } }).then(function (r) {
      say("「" + g.name + "」を" + (r.status === "active" ? "取扱中に戻しました。" : "取扱終了にしました（実績は残ります）。"));
      return load();
    }).catch(failed);
  }

  function drop(g) {
    var lost = Object.keys(g.keep || {}).map(function (k) { return "・" + (KEEP[k] || k) + " " + g.keep[k] + "件"; });
    var text = "「" + g.name + "」を削除します。このグループの計算済みの数字も消えます（SKUを入れれば計算し直せます）。";
    text += lost.length ? "\n次のものは元に戻せません：\n" + lost.join("\n") : "\n元に戻せないものはありません。";
    P.ask(text, "削除する").then(function (go) {
      if (!go) return null;
      return P.api("/api/groups/delete", { method: "POST", body: { product_id: g.product_id } }).then(function (r) {
        say("「" + r.name + "」を削除しました。");
        return load();
      });
    }).catch(failed);
  }

  // ---- Proposals for new SKUs ----

  function proposalItem(e, where, why) {
    var li = el("li");
    var label = el("label", null, "check");
    var tick = el("input", null, "groups-newcomer");
    tick.type = "checkbox";
    tick.checked = true;
    tick.value = e.seller_sku;
    label.appendChild(tick);
    label.appendChild(document.createTextNode(" " + e.seller_sku + (e.item_name ? "　" + e.item_name : "") + " → " + where));
    li.appendChild(label);
    var facts = [why, "売上 " + yen(e.revenue) + "（" + P.num(e.units || 0) + "個）"];
    if (e.ad_cost) facts.push("広告費 " + yen(e.ad_cost));
    if (e.known) facts.push("前にグループから外したSKU");
    if (!e.has_cost) facts.push("原価がまだありません");
    li.appendChild(el("div", facts.join("・"), "muted"));
    if (e.note) li.appendChild(el("div", e.note, "muted warn"));
    return li;
  }

  function showProposals(p) {
    proposal = p;
    var box = $("groups-newcomers");
    box.hidden = false;
    var list = $("groups-proposals");
    list.textContent = "";
    var span = p.days ? "この" + p.days + "日" : "これまで";
    if (!p.count) {
      $("groups-newcomers-summary").textContent = span + "に動いたSKUは、すべてグループに入っています。";
      $("groups-newcomers-apply").hidden = true;
      $("groups-newcomers-skip").hidden = true;
      return;
    }
    $("groups-newcomers-summary").textContent = span + "に売れたか広告が出たのに、グループに入っていないSKUが " + p.count +
      "件あります。チェックしたものを割り当てます。";
    p.to_existing.forEach(function (e) { list.appendChild(proposalItem(e, "「" + e.group_name + "」", e.why)); });
    p.to_new.forEach(function (g) {
      g.skus.forEach(function (e) { list.appendChild(proposalItem(e, "新しいグループ「" + g.name + "」", g.why)); });
    });
    $("groups-newcomers-apply").hidden = false;
    $("groups-newcomers-skip").hidden = false;
  }

  function askProposals(days, onlyWhenAny) {
    return P.api("/api/groups/newcomers?days=" + days).then(function (p) {
      if (onlyWhenAny && (!p.ask_on_start || !p.count)) return;
      showProposals(p);
    });
  }

  function applyProposals() {
    var skus = Array.prototype.map.call(document.querySelectorAll("#groups-proposals .groups-newcomer:checked"),
                                        function (c) { return c.value; });
    var body = { skus: skus, days: proposal && proposal.days !== null ? proposal.days : 0 };
    P.api("/api/groups/newcomers/apply", { method: "POST", body: body }).then(function (r) {
      say(r.message);
      $("groups-newcomers").hidden = true;
      return load();
    }).catch(failed);
  }

  function skipProposals() {
    P.api("/api/groups/newcomers/apply", { method: "POST", body: { skip: true } }).then(function (r) {
      say(r.message);
      $("groups-newcomers").hidden = true;
    }).catch(failed);
  }

  document.addEventListener("DOMContentLoaded", function () {
    if (!$("groups") || !P || !P.hasToken) return;
    tools();
    $("groups-target").addEventListener("change", function () { $("groups-new-name").hidden = $("groups-target").value !== ""; });
    $("groups-move").addEventListener("click", move);
    $("groups-out").addEventListener("click", takeOut);
    $("groups-retire").addEventListener("click", retire);
    $("groups-look").addEventListener("click", function () { askProposals(90, false).catch(failed); });
    $("groups-newcomers-apply").addEventListener("click", applyProposals);
    $("groups-newcomers-skip").addEventListener("click", skipProposals);
    // A write of another screen (an import, a cost, the Excel book) reads the overview anew, and
    // the proposal too when it is shown; this screen's own writes read it themselves. While another
    // screen is shown it is read when this one is.
    function reread() {
      load().then(function () {
        if (!$("groups-newcomers").hidden && proposal) return askProposals(proposal.days || 0, false);
        return askProposals(7, true);
      }).catch(failed);
    }
    P.onChanged(function (topics) {
      if (topics.every(function (t) { return t.indexOf("groups/") === 0; })) return;
      later.reread(reread);
    });
    load();
    // The start-up question is asked once the screen first comes into view: its list is long to
    // work out on a large shop, and seen only here.
    var seen = new window.IntersectionObserver(function (entries) {
      if (!entries.some(function (e) { return e.isIntersecting; })) return;
      seen.disconnect();
      askProposals(7, true).catch(failed);
    });
    seen.observe($("groups"));
  });
})();

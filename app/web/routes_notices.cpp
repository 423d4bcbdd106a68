/*
 * Serves the notices panel and the three actions on it: marking rows as seen, dismissing a
 * developer notice, and acknowledging stock alerts. The panel is put together from separate
 * sources (developer feed, stock alerts, cost counts, sync state), and failures in several of them
 * are logged and replaced by an empty part so that the rest still shows. The actions check the
 * shape of the whole body before they write. What they store in notice_read and in the alert and
 * sync state is what the next panel request reads to work out its counts.
 */
#include "app/web/routes_notices.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Statement.h>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/link/secrets.hpp"
#include "app/notices/notice_fetch.hpp"
#include "app/notices/setup.hpp"
#include "app/accounting/stocktake.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/sales_tax.hpp"
#include "app/profit/inventory.hpp"
#include "app/profit/stock_alert.hpp"
#include "app/runs/sync_health.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/web/api.hpp"
#include "app/web/routes_credentials.hpp"
#include "app/web/routes_ingest.hpp"

namespace web {

namespace {

// Code points of UTF-8 text.
size_t chars(std::string_view s) {
  size_t n = 0;
  // Every byte but a UTF-8 continuation byte (10xxxxxx) starts a character, so "あa" has four bytes
  // and counts as 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

namespace alert = profit::stock_alert;

// A member of the body as it stands; null when absent.
const Json& body_member(const Json& j, const char* key) {
  static const Json none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// The missing credential keys of the groups linked by API; {"?"} for an unreadable file, empty
// (with a log line) when they cannot be told.
std::vector<std::string> missing_now(const store::Plan& plan) {
  try {
    return _lack(plan);
  } catch (const core::SecretsUnreadable&) {
    // The mark takes the place of a key name, so an unreadable file reaches runs::panel as
    // something missing and not as an empty list.
    return {std::string(linking::UNREADABLE_MARK)};
  } catch (const std::exception& e) {
    std::cout << "  認証情報の欠けを確かめられませんでした（" << core::kind_of(e) << "）" << std::endl;
    return {};
  }
}

std::map<std::string, notices::ReadMark> read_marks(SQLite::Database& con) {
  std::map<std::string, notices::ReadMark> out;
  SQLite::Statement q(con, "SELECT key, read_at, dismissed_at FROM notice_read");
  // Keeps NULL apart from text: a notice may have been read without being dismissed.
  auto opt = [&](int i) {
    return q.getColumn(i).isNull() ? std::optional<std::string>() : std::optional<std::string>(q.getColumn(i).getString());
  };
  while (q.executeStep()) out[q.getColumn(0).getString()] = {opt(1), opt(2)};
  return out;
}

// The full set of members with nothing in them, so the page finds the same shape when notices are
// off or fail.
Json empty_dev() {
  return Json{{"enabled", false}, {"banner", Json::array()}, {"items", Json::array()}, {"new_n", 0},
              {"unread_n", 0},    {"checked_at", nullptr},  {"error", nullptr}};
}

// The maker's notices of the panel; never raises.
Json dev_notices(SQLite::Database& con, core::Instant now) {
  Json out = empty_dev();
  try {
    // With the setting off, notices::current() is not called at all.
    if (!_notice_on(con)) return out;
  } catch (const std::exception& e) {
    std::cout << "  お知らせの受け取りの設定を読めませんでした: " << core::kind_of(e) << std::endl;
    return out;
  }
  notices::Current cur;
  try {
    cur = notices::current();
    if (!cur.enabled) return out;
    const auto sel = notices::select(cur.feed ? &*cur.feed : nullptr, now, core::APP_VERSION, read_marks(con));
    out["enabled"] = true;
    out["banner"] = Json::array();
    for (const auto& v : sel.banner) out["banner"].push_back(notices::view_json(v));
    for (const auto& v : sel.items) out["items"].push_back(notices::view_json(v));
    out["new_n"] = sel.new_n;
    out["unread_n"] = sel.unread_n;
    out["checked_at"] = cur.checked_at ? Json(*cur.checked_at) : Json(nullptr);
  } catch (const std::exception& e) {
    std::cout << "  お知らせを読めませんでした: " << core::kind_of(e) << std::endl;
    // Starts over, because the failure may have come after some rows were already added. Setting
    // enabled again keeps the section and its error visible.
    out = empty_dev();
    out["enabled"] = true;
    out["error"] = "お知らせを読めませんでした";
    return out;
  }
  // A failed check does not hide the feed: the rows chosen above stay, and the sentence says so
  // when there is a feed. An error code without a text of its own is shown as it stands.
  if (cur.error) {
    const auto text = notices::error_text(*cur.error);
    std::string sentence = "お知らせの確認に失敗しました（" + std::string(text ? *text : std::string_view(*cur.error)) + "）。";
    if (cur.feed) sentence += "前回の内容を表示しています";
    // Looked at when the check itself gave no error: a feed issued more than CLOCK_AHEAD_H hours
    // after the local time suggests that the local clock is behind.
    out["error"] = sentence;
  } else if (cur.feed && cur.feed->issued_at.utc > now + std::chrono::hours(CLOCK_AHEAD_H)) {
    out["error"] = "パソコンの時計がずれているかもしれません（お知らせの作成時刻より24時間以上前です）";
  }
  return out;
}

Json panel_get(Call& c) {
  c.check();
  // Read once, so that the refresh, the sync rows and the busy flag of the answer all go by the
  // same state.
  const bool busy = _ingest_busy();
  auto con = db();
  const store::Plan plan = store::load(con);
  const std::vector<std::string> missing = missing_now(plan);
  // Must come before alert::panel, which would otherwise show the alerts as they stood before this
  // judgement. During an ingest the earlier state is shown.
  if (!busy) _refresh_stock_notices(con);
  const core::Instant now = core::now_utc();
  Json stock = alert::panel(con, now);
  Json dev = dev_notices(con, now);
  const auto counts = profit::costs::cost_counts(con);
  // Held at 0, so that a ready count above the total cannot lower the badge.
  const std::int64_t missing_n = std::max<std::int64_t>(0, counts.total - counts.ready);
  Json sync;
  // The setup record is read inside the same try, so a failure there also ends in the empty sync
  // part. That part still needs items, n and new, since the code below adds to them.
  try {
    std::optional<std::string> guide_ads;
    if (auto rec = notices::setup::read(con); rec && rec->contains("ads") && (*rec)["ads"].is_string())
      guide_ads = (*rec)["ads"].get<std::string>();
    sync = runs::panel(con, now, missing, busy, std::nullopt, guide_ads);
  } catch (const std::exception& e) {
    std::cout << "  取り込みの状態のお知らせを作れませんでした: " << e.what() << std::endl;
    sync = Json{{"items", Json::array()}, {"n", 0}, {"new", false}};
  }
  // Then the open tax-rate change row and the stranded-stock row, each on its own.
  const std::vector<std::string> seen = runs::seen(con);
  // Adds one extra row to the sync part and keeps items, n and new in step. Each call catches its
  // own failure, so a broken tax row does not cost the panel its stranded-stock row.
  auto join = [&](const char* what, const std::function<std::optional<Json>()>& row) {
    try {
      auto r = row();
      if (!r || r->is_null()) return;
      // A row without a sig is looked up as "".
      const bool was_seen = std::find(seen.begin(), seen.end(), r->value("sig", std::string())) != seen.end();
      (*r)["seen"] = was_seen;
      sync["items"].push_back(std::move(*r));
      sync["n"] = sync["n"].get<std::int64_t>() + 1;
      if (!was_seen) sync["new"] = true;
    } catch (const std::exception& e) {
      std::cout << "  " << what << "のお知らせを作れませんでした: " << e.what() << std::endl;
    }
  };
  join("税率", [&]() -> std::optional<Json> { return profit::sales_tax::notice_row(con); });
  join("取り残された在庫", [&]() -> std::optional<Json> { return accounting::notice_row(con); });
  const bool stock_on = stock.value("available", false);
  // Stock counts only when it is available. With 2 firing alerts, 1 unread notice, 3 products
  // without a ready cost and 1 sync row the badge is 7. It has to be worked out before the parts
  // are moved into the answer.
  const std::int64_t badge = (stock_on ? stock.value("firing_n", std::int64_t{0}) : 0) +
                             dev["unread_n"].get<std::int64_t>() + missing_n + sync["n"].get<std::int64_t>();
  // Opens for something new, not for something open: missing costs and alerts already seen raise
  // the badge but do not open the panel.
  const bool auto_open = (stock_on && stock.value("new_n", std::int64_t{0}) != 0) ||
                         dev["new_n"].get<std::int64_t>() != 0 || sync["new"].get<bool>();
  Json out;
  out["dev"] = std::move(dev);
  out["stock"] = std::move(stock);
  out["busy"] = busy;
  out["cost"] = Json{{"missing_n", missing_n}, {"ready", counts.ready}, {"total", counts.total}};
  out["sync"] = std::move(sync);
  out["badge"] = badge;
  out["auto_open"] = auto_open;
  return out;
}

// An optional SKU list of a body: absent, null or empty is the empty list.
std::vector<std::string> drawn_skus(const Json& j, const char* key, std::string_view refusal) {
  const Json& v = body_member(j, key);
  if (v.is_null()) return {};
  auto list = _sku_list(v, true);
  if (!list) throw core::UserError(std::string(refusal));
  return *list;
}

Json seen_post(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  const auto fba = drawn_skus(j, "stock_skus", "stock_skus（描いた在庫の行のSKUの並び）の形がおかしい");
  const auto own = drawn_skus(j, "stock_own_skus", "stock_own_skus（描いた自社在庫の行のSKUの並び）の形がおかしい");
  std::vector<std::string> keys;
  // An absent or null list means nothing to mark, while one bad entry refuses the whole request
  // before the database is opened.
  if (const Json& v = body_member(j, "keys"); !v.is_null()) {
    const bool ok = v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& k) {
      return k.is_string() && notices::is_notice_key(k.get_ref<const std::string&>());
    });
    if (!ok) throw core::UserError("keys（お知らせの番号の並び）の形がおかしい");
    for (const auto& k : v) keys.push_back(k.get<std::string>());
  }
  std::vector<std::string> sigs;
  if (const Json& v = body_member(j, "sync_sig"); !v.is_null()) {
    // The size is tested before the entries, so an overlong list is refused without walking it.
    // Lengths are in characters, not bytes.
    const bool ok = v.is_array() && v.size() <= SYNC_SIG_MAX && std::all_of(v.begin(), v.end(), [](const Json& s) {
      if (!s.is_string()) return false;
      const size_t n = chars(s.get_ref<const std::string&>());
      return n >= 1 && n <= SYNC_SIG_TEXT_MAX;
    });
    if (!ok) throw core::UserError("sync_sig（描いた取り込みの行の印の並び）の形がおかしい");
    for (const auto& s : v) sigs.push_back(s.get<std::string>());
  }
  auto con = db();
  const std::string now = core::iso_utc();
  store::atomic(con, [&] {
    if (!sigs.empty()) runs::mark_seen(con, sigs);
    if (!fba.empty()) alert::mark_seen(con, fba, alert::KIND_FBA);
    if (!own.empty()) alert::mark_seen(con, own, alert::KIND_OWN);
    // On a notice already read, COALESCE keeps the first read_at; it fills the time in only where
    // the row had none.
    SQLite::Statement q(con,
                        "INSERT INTO notice_read (key, read_at) VALUES (?, ?) "
                        "ON CONFLICT(key) DO UPDATE SET read_at = COALESCE(read_at, excluded.read_at)");
    for (const auto& k : keys) {
      q.bind(1, k);
      q.bind(2, now);
      q.exec();
      // The statement is used again for the next key, and SQLite takes no new bindings until it
      // has been reset.
      q.reset();
    }
  }, "notice_seen");
  return Json{{"ok", true}};
}

Json dismiss_post(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& key = body_member(body.json(), "key");
  if (!key.is_string() || !notices::is_notice_key(key.get_ref<const std::string&>()))
    throw core::UserError("key（お知らせの番号）の形がおかしい");
  const std::string k = key.get<std::string>();
  auto con = db();
  if (!_notice_on(con)) throw core::UserError("開発者からのお知らせの受け取りを切っています（設定＞サポート）");
  // The notice must be in the current feed, so a well-formed key that is not there writes no row.
  // The local copy also keeps the feed alive while found points into it.
  const notices::Current cur = notices::current();
  const notices::Notice* found = nullptr;
  if (cur.enabled && cur.feed)
    for (const auto& n : cur.feed->items)
      if (n.key == k) found = &n;
  if (!found) throw core::UserError("そのお知らせはありません");
  if (found->severity == "critical") throw core::UserError("重要なお知らせは消せません");
  const std::string now = core::iso_utc();
  store::atomic(con, [&] {
    // Dismissing also counts as reading: a first read_at is kept if there is one, while
    // dismissed_at takes the time of the latest request.
    SQLite::Statement q(con,
                        "INSERT INTO notice_read (key, read_at, dismissed_at) VALUES (?, ?, ?) "
                        "ON CONFLICT(key) DO UPDATE SET read_at = COALESCE(read_at, excluded.read_at), "
                        "dismissed_at = excluded.dismissed_at");
    q.bind(1, k);
    q.bind(2, now);
    q.bind(3, now);
    q.exec();
  }, "notice_dismiss");
  return Json{{"ok", true}};
}

Json ack_post(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  const Json& on_v = body_member(j, "on");
  if (!on_v.is_boolean()) throw core::UserError("on は true か false です");
  const bool on = on_v.get<bool>();
  // Anything but a literal true counts as false, and the request must then name its SKUs.
  const bool all = body_member(j, "all").is_boolean() && body_member(j, "all").get<bool>();
  std::vector<std::string> fba, own;
  auto con = db();
  if (all) {
    const auto kinds = profit::inventory::show_kinds(profit::inventory::read_show(con));
    SQLite::Statement q(con, "SELECT seller_sku, kind FROM stock_alert_state WHERE quiet = 0 AND state = ? ORDER BY seller_sku");
    // Picks the rows the switch can change: firing ones when acknowledging, acknowledged ones when
    // taking that back.
    q.bind(1, std::string(on ? alert::FIRING : alert::ACKED));
    while (q.executeStep()) {
      const std::string kind = q.getColumn(1).getString();
      // Kinds the shop does not show now are left alone, so "all" does not touch alerts the user
      // cannot see.
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
      (kind == alert::KIND_OWN ? own : fba).push_back(q.getColumn(0).getString());
    }
  } else {
    const std::string refusal = "skus（SKUの並び）を送ってください";
    const Json& s = body_member(j, "skus");
    const Json& o = body_member(j, "own_skus");
    if (s.is_null() && o.is_null()) throw core::UserError(refusal);
    // One list may be empty as long as the other was sent: {"skus": [], "own_skus": ["A"]} passes,
    // {"skus": []} does not.
    auto take = [&](const Json& v, bool other_present, std::vector<std::string>& into) {
      if (v.is_null()) return;
      auto list = _sku_list(v, other_present);
      if (!list) throw core::UserError(refusal);
      into = std::move(*list);
    };
    take(s, !o.is_null(), fba);
    take(o, !s.is_null(), own);
    // Catches the case the lambda lets through, two lists sent and both empty. With "all", finding
    // nothing is no error and answers changed 0.
    if (fba.empty() && own.empty()) throw core::UserError(refusal);
  }
  int changed = 0;
  if (!fba.empty()) changed += alert::ack(con, fba, on, std::nullopt, alert::KIND_FBA);
  if (!own.empty()) changed += alert::ack(con, own, on, std::nullopt, alert::KIND_OWN);
  return Json{{"changed", changed}};
}

}  // namespace

// A local notice file wins over the setting. Otherwise notices are on unless the stored value is
// exactly "0", so a missing setting means on.
bool _notice_on(SQLite::Database& con) {
  if (notices::local_file()) return true;
  return store::setting(con, NOTICE_ON_KEY, "1") != "0";
}

// Any failure to tell counts as not available, so callers need no handler of their own.
bool _notice_available() {
  try {
    return notices::enabled();
  } catch (...) {
    return false;
  }
}

// Asks about the ingest itself, so it can be called without checking first. A failed judgement is
// logged and not passed on, and the caller carries on with the stored alerts.
void _refresh_stock_notices(SQLite::Database& con) {
  if (_ingest_busy()) return;
  try {
    profit::stock_alert::refresh(con);
  } catch (const std::exception& e) {
    std::cout << "  在庫のお知らせの判定に失敗しました: " << e.what() << std::endl;
  }
}

// Gives the list unchanged, in order and with any duplicates, or nothing at all: one entry that is
// not text, is empty or is too long refuses the whole list. The wording of the refusal is left to
// the caller.
std::optional<std::vector<std::string>> _sku_list(const Json& value, bool allow_empty) {
  if (!value.is_array() || value.size() > SKU_LIST_MAX || (value.empty() && !allow_empty)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    const size_t n = chars(s);
    if (n < 1 || n > SKU_TEXT_MAX) return std::nullopt;
    out.push_back(s);
  }
  return out;
}

void register_notices_routes(Api& api) {
  api.get("/api/notices", panel_get);
  api.post("/api/notices/seen", seen_post);
  api.post("/api/notices/dismiss", dismiss_post);
  api.post("/api/stock_alert/ack", ack_post);
}

}  // namespace web

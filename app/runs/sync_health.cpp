/*
 * Keeps a health record of the intake steps and turns it, together with the data marks, settings
 * and file tables, into the few notices a user sees. Writing goes through record, which folds a
 * run's outcomes into one JSON setting and counts failures in a row. Reading goes through items,
 * which tries the possible causes in a fixed order and returns at most one intake notice and one
 * deadline notice; panel then flags what was already seen. A separate decision, full_done_today,
 * reads the job history to say whether another full run is needed. Stored times are read through
 * one tolerant parser, so an unreadable time counts as absent.
 */
#include "app/runs/sync_health.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/error_class.hpp"
#include "app/core/errors.hpp"
#include "app/core/osplat.hpp"
#include "app/ingest/catchup.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/finances.hpp"
#include "app/link/secrets.hpp"
#include "app/runs/runner.hpp"
#include "app/store/settings.hpp"

namespace runs {

namespace chr = std::chrono;

namespace {

// An absent time stays absent, so callers can chain this after a failed read without a check of
// their own.
std::optional<chr::year_month_day> jst_day_of(std::optional<core::Instant> t) {
  if (!t) return std::nullopt;
  return core::parse_date(core::to_biz_date(*t));
}

// Adds through a day count, so month and year ends roll over: January 31st plus 1 day is February
// 1st.
std::string plus_days(chr::year_month_day d, int days) {
  return core::format_date(chr::year_month_day(chr::sys_days(d) + chr::days(days)));
}

// A missing setting and one whose text cannot be read both come back empty; callers cannot tell
// them apart here.
std::optional<core::Instant> setting_time(SQLite::Database& con, std::string_view key) {
  auto v = store::setting(con, key);
  return v ? _utc(*v) : std::nullopt;
}

}  // namespace

// Trims spaces and tabs, then accepts two forms. A text of exactly ten characters is taken as a
// date and becomes midnight of that day, in the zone core::to_utc applies to naive times; longer
// or shorter text must parse as an ISO time. Anything else gives nullopt, never an exception of
// its own.
std::optional<core::Instant> _utc(std::string_view value) {
  std::string_view s = value;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  // The length alone chooses the form, so a ten-character text that is no date is refused here and
  // not tried as a time.
  if (s.size() == 10) {
    auto d = core::parse_date(s);
    if (!d) return std::nullopt;
    return core::to_utc(core::Naive(chr::local_days(*d)));
  }
  auto a = core::parse_iso(s);
  if (!a) return std::nullopt;
  return a->utc;
}

// Guarantees an object with an object under "steps", whatever is stored, so callers may index it
// directly. The repair is made only in the returned copy; the setting itself is left as it is.
nlohmann::json load_health(SQLite::Database& con) {
  nlohmann::json rec = store::setting_json(con, HEALTH_KEY, nlohmann::json::object());
  if (!rec.is_object()) rec = nlohmann::json::object();
  if (!rec.contains("steps") || !rec["steps"].is_object()) rec["steps"] = nlohmann::json::object();
  return rec;
}

// Gives JSON null when no readable save time exists, which tells a reader apart from a record with
// dates in it.
nlohmann::ordered_json secret_dates(SQLite::Database& con) {
  auto day = jst_day_of(setting_time(con, "sp_secret_saved_at"));
  if (!day) return nullptr;
  return {{"saved_on", core::format_date(*day)}, {"due_on", plus_days(*day, SECRET_LIFE_DAYS)}};
}

// All three dates are derived from the one stored base day, so saving a new base moves them
// together.
nlohmann::ordered_json reauth_dates(SQLite::Database& con) {
  auto day = jst_day_of(setting_time(con, REAUTH_BASE_KEY));
  if (!day) return nullptr;
  return {{"base_on", core::format_date(*day)},
          {"due_on", plus_days(*day, REAUTH_DAYS)},
          {"warn_on", plus_days(*day, REAUTH_WARN_DAYS)}};
}

// Reports three things: the renewal dates, whether the warning day has been reached, and whether
// linking again is needed. Passing no time uses the current one.
nlohmann::ordered_json sp_relay_state(SQLite::Database& con, std::optional<core::Instant> now) {
  nlohmann::ordered_json out;
  out["reauth"] = reauth_dates(con);
  bool due = false;
  if (auto base = jst_day_of(setting_time(con, REAUTH_BASE_KEY))) {
    auto today = jst_day_of(now ? *now : core::now_utc());
    // Due from the warning day itself onwards, since the comparison includes equality. A day that
    // cannot be read gives false.
    due = today && chr::sys_days(*today) - chr::sys_days(*base) >= chr::days(REAUTH_WARN_DAYS);
  }
  out["reauth_due"] = due;

  // An SP authorisation failure counts when it came after the last credential save (every one
  // when nothing was saved); once something was saved, a failure without a readable time does not.
  auto saved = setting_time(con, "credentials_saved_at");
  bool relink = false;
  const nlohmann::json record = load_health(con);
  for (const auto& [key, entry] : record["steps"].items()) {
    // The default of value() is a JSON null, so a missing field simply compares unequal to the
    // wanted text.
    if (!entry.is_object() || entry.value("st", nlohmann::json()) != "error" ||
        entry.value("cls", nlohmann::json()) != "auth_sp")
      continue;
    if (!saved) {
      relink = true;
      break;
    }
    const auto& at = entry.value("at", nlohmann::json());
    auto when = at.is_string() ? _utc(at.get<std::string>()) : std::nullopt;
    if (when && *when > *saved) {
      relink = true;
      break;
    }
  }
  out["relink"] = relink;
  return out;
}

// Keeps at most n code points without splitting one. With "件数" and n = 1, bytes 0 to 2 belong to
// the first character; at byte 3 a second one starts, the count is already 1, and the first three
// bytes are returned.
std::string _cut(std::string_view text, size_t n) {
  size_t cps = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are passed over. The test order matters:
    // the counter goes up only on a byte that starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && cps++ == n) break;
  }
  return std::string(text.substr(0, i));
}

// Builds the new entry of one step from its previous one. Failures in a row keep the first
// failure's time and raise the count: an entry with n = 2 that fails again becomes n = 3 with the
// same "since". Any other status ends the series.
nlohmann::ordered_json _put(const nlohmann::json& prev, std::string_view st, std::string_view at,
                            std::string_view cls, std::string_view msg) {
  nlohmann::ordered_json e;
  e["st"] = st;
  e["at"] = at;
  // A success or warning sets the count to 0 and clears the class, so a later failure starts again
  // at 1.
  if (st != "error") {
    e["since"] = at;
    e["n"] = 0;
    e["cls"] = nullptr;
  } else {
    const bool again = prev.is_object() && prev.value("st", nlohmann::json()) == "error";
    std::string since(at);
    long long n = 1;
    if (again) {
      const auto& s = prev.value("since", nlohmann::json());
      // A damaged or empty start falls back to the time of this failure; the series goes on, only
      // its beginning is lost.
      if (s.is_string() && !s.get<std::string>().empty()) since = s.get<std::string>();
      const auto& pn = prev.value("n", nlohmann::json());
      // A count that is not a positive integer is taken as 0, so this failure becomes number 1.
      n = (pn.is_number_integer() && pn.get<long long>() > 0 ? pn.get<long long>() : 0) + 1;
    }
    e["since"] = since;
    e["n"] = n;
    // The class is never empty for a failure; later code sorts failures by it.
    e["cls"] = cls.empty() ? std::string_view("other") : cls;
  }
  e["msg"] = _cut(msg, MSG_MAX);
  return e;
}

// Merges one run into the stored record and returns the result. Steps that are not in the list
// keep their earlier entry, so a run of a few steps does not wipe the state of the rest. A null
// run_error means the run itself did not fail.
nlohmann::ordered_json record(SQLite::Database& con, const std::vector<StepOutcome>& steps,
                              const std::exception* run_error, std::optional<std::string> started) {
  // Missing credentials are not recorded as a failure: nothing is written, and the current record
  // is returned. The dump and parse only change the JSON type to the ordered one.
  if (run_error && dynamic_cast<const core::MissingSecret*>(run_error)) {
    return nlohmann::ordered_json::parse(load_health(con).dump());
  }
  const std::string at = started ? *started : core::iso_utc();
  // Read in stored order; a damaged value counts as empty and is replaced.
  nlohmann::ordered_json rec = nlohmann::ordered_json::parse(store::setting(con, HEALTH_KEY, ""), nullptr, false);
  if (!rec.is_object()) rec = nlohmann::ordered_json::object();
  if (!rec.contains("steps") || !rec["steps"].is_object()) rec["steps"] = nlohmann::ordered_json::object();
  // A reference into rec, so the changes below land directly in the value that is stored at the
  // end.
  auto& entries = rec["steps"];
  auto prev_of = [&](const std::string& key) {
    // Copies the earlier entry into the plain JSON type _put takes; null stands for a step with no
    // entry yet.
    return entries.contains(key) ? nlohmann::json::parse(entries[key].dump()) : nlohmann::json();
  };
  for (const auto& s : steps) {
    // Other statuses leave the earlier entry untouched, so a step that did not really finish
    // neither ends nor extends a failure series.
    if (s.key.empty() || (s.status != "ok" && s.status != "warn" && s.status != "error")) continue;
    entries[s.key] = _put(prev_of(s.key), s.status, at, s.cls, s.message);
  }
  const std::string run_key(RUN_KEY);
  if (!run_error) {
    // A run without an error removes the run entry altogether, which also ends its series.
    entries.erase(run_key);
  } else {
    std::string cls;
    // Classifying must not stop the record from being written, so an exception there becomes the
    // class "other".
    try {
      cls = core::classify(*run_error);
    } catch (...) {
      cls = "other";
    }
    entries[run_key] = _put(prev_of(run_key), "error", at, cls, run_error->what());
  }
  // Non-ASCII as it is; a byte sequence that is not UTF-8 is replaced rather than refused.
  store::set_setting_text(con, HEALTH_KEY, rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return rec;
}

// The first value true means that no further full run is needed now; the text gives the reason. A
// success today decides first, then a credential save after the last run, then the daily cap, then
// an interrupted run, and last the waiting time after a failure.
std::pair<bool, std::string> full_done_today(SQLite::Database& con, core::Instant now) {
  const std::string today = core::to_biz_date(now);
  struct Row {
    std::optional<core::Instant> started;
    std::string status, message;
  };
  std::vector<Row> rows;  // today's full runs, newest first
  SQLite::Statement q(con,
                      "SELECT started_at, COALESCE(status, ''), COALESCE(message, '') FROM job_run "
                      "WHERE job_kind = ? ORDER BY job_id DESC LIMIT ?");
  q.bind(1, std::string(JOB_FULL));
  q.bind(2, FULL_RUNS_READ);
  // The limit applies to all full runs and the day filter comes afterwards, so only today's runs
  // among the newest FULL_RUNS_READ are seen. A run with an unreadable start is passed over.
  while (q.executeStep()) {
    auto started = _utc(q.getColumn(0).getString());
    if (!started || core::to_biz_date(*started) != today) continue;
    rows.push_back({started, q.getColumn(1).getString(), q.getColumn(2).getString()});
  }
  const auto saved = setting_time(con, "credentials_saved_at");
  // Any successful run of today is enough, even when a later one failed.
  if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.status == "ok"; })) {
    const auto skipped = setting_time(con, ADS_SKIPPED_KEY);
    // A success that left advertising out is not final once credentials were saved after the skip.
    // Both times must be readable for this to apply.
    if (skipped && saved && *saved > *skipped) return {false, "広告APIの情報を保存したので、広告も取り込みます"};
    return {true, "今日（" + today + "）はすでに取り込み済み"};
  }
  if (rows.empty()) return {false, "今日はまだ取り込んでいません"};
  const Row& last = rows.front();
  // The seller's own save comes first; the daily cap then holds also for runs that ended the
  // process, so a run that crashes is not restarted at every launch.
  if (saved && last.started && *saved > *last.started) return {false, "連携の設定を保存したので、やり直します"};
  if (static_cast<int>(rows.size()) >= RETRY_MAX) return {true, "今日は取り込み済み（失敗あり。明日やり直します）"};
  // A status other than ok, warn or error means the run never reached its end; a message with （中断）
  // says the same for a run that was closed off later. Neither has to wait.
  if ((last.status != "warn" && last.status != "error") || last.message.find("（中断）") != std::string::npos)
    return {false, "前回の取り込みが途中で終わったため、やり直します"};
  if (!last.started || now >= *last.started + chr::hours(RETRY_H))
    return {false, "前回の取り込みに失敗があったため、やり直します"};
  // Shifts the retry time by the JST offset and keeps only the part within the day. With a wait of
  // 3 hours, a start at 22:30 gives 01:30, so the clock time shown may belong to the next day.
  const auto retry = chr::floor<chr::minutes>(*last.started + chr::hours(RETRY_H) + core::JST).time_since_epoch();
  const auto in_day = retry - chr::floor<chr::days>(retry);
  return {true, fmt::format("今日は取り込み済み（失敗あり。{:02}:{:02} 以降にやり直します）",
                            chr::duration_cast<chr::hours>(in_day).count(), (in_day % chr::hours(1)).count())};
}

// When the linking layer throws, the override decides, then the build type: release builds use the
// relay, others direct keys. Callers therefore get a mode in that case too.
std::string _auth_mode() {
  try {
    return linking::auth_mode();
  } catch (...) {
    if (auto forced = core::sp_auth_override()) return *forced;
    return core::IS_RELEASE ? "relay" : "direct";
  }
}

}  // namespace runs

// --- notice rows ---------------------------------------------------------------------------------

namespace runs {

namespace {

using Row = nlohmann::ordered_json;
using Ymd = chr::year_month_day;

// Every notice is built here and so has the same five fields. "go" names where a press leads, and
// "sig" identifies the notice for the seen marks; an empty one keeps panel from ever counting it
// as new.
Row make_row(std::string_view kind, std::string text, std::string title, std::string_view go, std::string sig) {
  return Row{{"kind", kind}, {"text", std::move(text)}, {"title", std::move(title)}, {"go", go}, {"sig", std::move(sig)}};
}

// Signed: August 1st to August 3rd is 2, the reverse is -2. The deadline code relies on the
// negative values.
int days_between(Ymd from, Ymd to) { return static_cast<int>((chr::sys_days(to) - chr::sys_days(from)).count()); }
Ymd add_days(Ymd d, int n) { return Ymd(chr::sys_days(d) + chr::days(n)); }
// Dereferences without a check, so it relies on to_biz_date returning a text that parse_date
// accepts.
Ymd jst_day(core::Instant t) { return *core::parse_date(core::to_biz_date(t)); }
// Whole days of a duration, rounded towards the past.
int whole_days(core::Instant::duration d) { return static_cast<int>(chr::floor<chr::days>(d).count()); }

// "9/5".
std::string md(Ymd d) { return fmt::format("{}/{}", unsigned(d.month()), unsigned(d.day())); }
// The month number of "YYYY-MM" without a leading zero; the text itself when it is no month.
std::string month_num(std::string_view ym) {
  // "2026-07" gives "7" and "2026-11" gives "11". Text after the seventh character is ignored, so
  // a full date works as well.
  if (ym.size() >= 7 && ym[4] == '-' && ym[5] >= '0' && ym[5] <= '9' && ym[6] >= '0' && ym[6] <= '9')
    return std::to_string((ym[5] - '0') * 10 + (ym[6] - '0'));
  return std::string(ym);
}

// A linear search, enough for the short tables and lists it is used on, whose elements only need
// to compare with a string_view.
template <class C>
bool among(const C& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

bool is_ads_key(std::string_view key) {
  return std::any_of(linking::ADS_ROWS.begin(), linking::ADS_ROWS.end(),
                     [&](const linking::KeyRow& r) { return r.key == key; });
}

// An unknown key is returned as its own name. The result may then point into the argument, so the
// argument must outlive it.
std::string_view name_of(const std::array<Name, 2>& names, std::string_view key) {
  for (const auto& [k, v] : names)
    if (k == key) return v;
  return key;
}
std::string_view file_label(std::string_view kind) {
  for (const auto& [k, v] : FILE_LABEL)
    if (k == kind) return v;
  return kind;
}

// One failing entry of the health record.
struct Fail {
  // "since" stays text because it goes into notice signatures as it is; an empty text means the
  // field was missing.
  std::string key, since, cls, msg;
  // Empty when the time is missing or unreadable, and then the failure does not count as newer
  // than a credential save.
  std::optional<core::Instant> at;
  long long n = 0;
};

// A missing field and one of another type both read as empty text, so damaged entries cannot raise
// an exception here.
std::string text_of(const nlohmann::json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only entries with the status "error" are returned, in the key order of the plain JSON object;
// callers that need the order of the steps have to sort it out themselves.
std::vector<Fail> failing(SQLite::Database& con) {
  std::vector<Fail> out;
  const nlohmann::json rec = load_health(con);
  for (const auto& [key, e] : rec["steps"].items()) {
    if (!e.is_object() || text_of(e, "st") != "error") continue;
    Fail f{key, text_of(e, "since"), text_of(e, "cls"), text_of(e, "msg"), std::nullopt, 0};
    if (auto at = text_of(e, "at"); !at.empty()) f.at = _utc(at);
    if (auto it = e.find("n"); it != e.end() && it->is_number_integer()) f.n = it->get<long long>();
    out.push_back(std::move(f));
  }
  return out;
}

// Either sign is enough: the step belongs to advertising, or its class says the advertising login
// failed.
bool is_ads_failure(const Fail& f) { return among(store::ADS_STEPS, f.key) || f.cls == "auth_ads"; }
bool is_auth(const Fail& f) { return f.cls == "auth_sp" || f.cls == "auth_ads"; }

// Needs a non-empty list. The texts are compared as such, which follows time order for ISO times
// in one format. Using the oldest start keeps a signature unchanged while further steps join the
// same trouble.
std::string smallest_since(const std::vector<const Fail*>& fs) {
  std::string s = fs.front()->since;
  for (const Fail* f : fs) s = std::min(s, f->since);
  return s;
}

// Rounds an age down to a stage: 5 gives "3", 8 gives "7", 20 gives "14". Signatures use it so
// that a notice turns new only when a stage is crossed and not every day.
std::string stage_of(int days) { return days >= 14 ? "14" : days >= 7 ? "7" : "3"; }

// --- rows ---

Row _missing_row(const std::vector<std::string>& missing, bool relay_lack) {
  const size_t all = missing.size();
  // Splits the missing keys into advertising ones and the rest, because a lack of only the former
  // still lets the other intake run.
  const size_t ads = static_cast<size_t>(std::count_if(missing.begin(), missing.end(), [](const std::string& k) { return is_ads_key(k); }));
  // Checked first: when the file cannot be read, counts of missing keys would tell the user
  // nothing useful.
  if (among(missing, linking::UNREADABLE_MARK)) {
    return make_row("missing", "認証情報のファイルを読めません",
                    core::for_os("パソコンや Windows のアカウントが変わったか、ファイルが壊れています。押すと 設定＞連携 を開きます。"
                                 "［読めないファイルをよけて、やり直す］を押してください"),
                    "conn", "");
  }
  // Only advertising keys are missing. An empty list would also match here, so callers pass at
  // least one key.
  if (ads == all) {
    return make_row("missing", fmt::format("広告APIの情報があと{}項目 未登録です", all),
                    "広告費だけが入りません（売上・在庫・会計は取り込んでいます）。押すと 設定＞連携 を開きます", "conn", "");
  }
  // With the relay the user links through a button, so the number of SP-API keys is not mentioned.
  if (relay_lack) {
    std::string title = "押すと 設定＞連携 を開きます。［Amazonと連携］から連携します";
    if (ads > 0) title += fmt::format("。広告APIの情報もあと{}項目 未登録です", ads);
    return make_row("missing", "Amazonと連携してください", std::move(title), "conn", "");
  }
  // Counted as the intake screen counts them: the SP-API keys, then the advertising ones.
  std::string title = fmt::format("SP-APIの情報があと{}項目 未登録です", all - ads);
  if (ads > 0) title += fmt::format("。広告APIの情報もあと{}項目 未登録です", ads);
  return make_row("missing", "Amazonとの連携が設定されていません", title + "。押すと 設定＞連携 を開きます", "conn", "");
}

// Joins the authorisation failures of both services into one notice, or returns nothing when none
// still counts.
std::optional<Row> _auth_row(SQLite::Database& con, const std::vector<Fail>& fails, std::string_view mode) {
  const auto saved = setting_time(con, "credentials_saved_at");
  std::vector<const Fail*> hits;
  for (const Fail& f : fails) {
    if (!is_auth(f)) continue;
    // A failure from before the last credential save is out of date, since the new credentials
    // have not been tried yet. Once something was saved, a failure without a readable time is
    // dropped too.
    if (saved && !(f.at && *f.at > *saved)) continue;
    hits.push_back(&f);
  }
  if (hits.empty()) return std::nullopt;
  const bool sp = std::any_of(hits.begin(), hits.end(), [](const Fail* f) { return f->cls == "auth_sp"; });
  const bool ads = std::any_of(hits.begin(), hits.end(), [](const Fail* f) { return f->cls == "auth_ads"; });
  std::string title;
  // Under the relay an SP failure is mended by linking again, while an advertising secret still
  // has to be entered by hand; hence the extra sentence when both failed.
  if (mode == "relay" && sp) {
    title = "［設定］→［連携］の［連携し直す］を押してください。";
    if (ads) title += "広告APIの認証も通りませんでした。シークレットの期限切れ（180日）や取り消しが考えられます。入れ直してください。";
    title += "取れなかった分は、次の取り込みで自動で取り戻します";
  } else {
    std::vector<std::string_view> names;
    if (sp) names.push_back(name_of(AUTH_NAME, "auth_sp"));
    if (ads) names.push_back(name_of(AUTH_NAME, "auth_ads"));
    title = fmt::format("{}の認証が通りませんでした。シークレットの期限切れ（180日）や取り消しが考えられます。"
                        "入れ直すと、取れなかった分は次の取り込みで自動で取り戻します",
                        fmt::join(names, "と"));
  }
  return make_row("auth", "Amazonとの連携が切れています", std::move(title), "conn", "auth:" + smallest_since(hits));
}

// Shown only after NET_REPEAT failures in a row, so a short disturbance stays quiet. It asks
// nothing of the user.
std::optional<Row> _relay_row(const std::vector<Fail>& fails) {
  std::vector<const Fail*> hits;
  for (const Fail& f : fails)
    if (f.cls == "relay" && f.n >= NET_REPEAT) hits.push_back(&f);
  if (hits.empty()) return std::nullopt;
  return make_row("relay", "連携サーバー側の問題で、Amazonのデータを取れていません",
                  "お客様の操作は要りません。直りしだい、取れなかった分を自動で取り戻します", "sync",
                  "relay:" + smallest_since(hits));
}

// Place of a step key in the failure order (run, files, the main steps, the extra steps) with
// its label; absent for a key no table knows.
std::optional<std::pair<size_t, std::string_view>> step_place(std::string_view key) {
  if (key == RUN_KEY) return std::pair<size_t, std::string_view>{0, ""};
  if (key == FILE_STEP.key) return std::pair<size_t, std::string_view>{1, FILE_STEP.label};
  // The number runs on across both tables, so an extra step always ranks behind the main ones; 0
  // and 1 are taken by the run and the file step.
  size_t i = 2;
  for (const auto* table : {&STEPS, &EXTRA_STEPS})
    for (const Step& s : *table) {
      if (s.key == key) return std::pair<size_t, std::string_view>{i, s.label};
      ++i;
    }
  return std::nullopt;
}

// Names the failing step with the lowest place and only counts the others. With places 5, 2 and 7
// in turn, 5 is taken first, then replaced by 2 and counted, and 7 is counted as well: two others.
std::optional<Row> _fail_row(const std::vector<Fail>& fails) {
  const Fail* first = nullptr;
  std::pair<size_t, std::string_view> first_place;
  int others = 0;
  for (const Fail& f : fails) {
    // Authorisation and relay failures have notices of their own, and a network failure is held
    // back until it has repeated NET_REPEAT times.
    if (is_auth(f) || f.cls == "relay" || (f.cls == "net" && f.n < NET_REPEAT)) continue;
    auto place = step_place(f.key);
    // A key that is in none of the tables has no label to show, so it is neither named nor
    // counted.
    if (!place) continue;
    if (!first || place->first < first_place.first) {
      // The step that loses first place is still failing and moves into the count.
      if (first) ++others;
      first = &f;
      first_place = *place;
    } else {
      ++others;
    }
  }
  if (!first) return std::nullopt;
  std::string text = first->key == "compute" || first->key == "compute_quick" ? "数字の計算に失敗しました"
                     : first->key == RUN_KEY ? "取り込みに失敗しました"
                                             : fmt::format("取り込みに失敗しました（{}）", first_place.second);
  std::string title;
  // Only the first line of the message is shown, cut to 120 characters. Without a line break find
  // returns npos and the whole text is used; a blank line adds nothing.
  const std::string msg = core::strip(first->msg);
  if (auto line = _cut(std::string_view(msg).substr(0, msg.find('\n')), 120); !core::strip(line).empty())
    title += core::strip(line) + "\n";
  if (others > 0) title += fmt::format("ほかに {}つの段も失敗しています\n", others);
  title += "次の取り込みで自動でやり直します。押すと今すぐやり直します";
  // For these three steps a press starts the quick run, for the others the full one.
  const bool quick = among(std::array<std::string_view, 3>{"orders", "inventory", "compute"}, first->key);
  return make_row("fail", std::move(text), std::move(title), quick ? "quick" : "sync",
                  fmt::format("fail:{}:{}", first->key, first->since));
}

bool any_ok_file(SQLite::Database& con) {
  SQLite::Statement q(con, "SELECT 1 FROM file_intake WHERE status = 'ok' LIMIT 1");
  return q.executeStep();
}

// Meant for a profile that takes something from files and has never read one successfully.
std::optional<Row> _file_never_row(SQLite::Database& con, const store::Plan& plan,
                                   const std::optional<std::string>& guide_ads) {
  if (!store::any_file(plan)) return std::nullopt;
  // With SP data coming from the API and a guide value of "none", no file is being waited for.
  if (store::uses_api(plan, "sp") && guide_ads == "none") return std::nullopt;
  if (any_ok_file(con)) return std::nullopt;
  return make_row("file_never", "レポートのファイルがまだありません",
                  "セラーセントラル／広告コンソールからダウンロードしたレポートを「ダウンロード」フォルダに置くと取り込みます。"
                  "手順は 設定＞連携 の「広告レポートの設定とダウンロード」",
                  "files", "");
}

// Takes the newest failed file that no later success of the same kind has made up for. The
// signature uses the file's hash, so a different failing file counts as a new notice.
std::optional<Row> _file_fail_row(SQLite::Database& con, const store::Plan& plan) {
  if (!store::any_file(plan)) return std::nullopt;
  // COALESCE makes files without a kind equal to each other; a plain comparison of two NULLs would
  // never match, and their errors would never be cleared.
  SQLite::Statement q(con,
                      "SELECT sha256, COALESCE(name, ''), COALESCE(message, '') FROM file_intake e "
                      "WHERE status = 'error' AND NOT EXISTS (SELECT 1 FROM file_intake o WHERE o.status = 'ok' "
                      "AND COALESCE(o.kind, '') = COALESCE(e.kind, '') AND o.taken_at > e.taken_at) "
                      "ORDER BY taken_at DESC, rowid DESC LIMIT 1");
  if (!q.executeStep()) return std::nullopt;
  return make_row("file_fail", fmt::format("ファイルを読み込めませんでした（{}）", q.getColumn(1).getString()),
                  q.getColumn(2).getString(), "files", "filerr:" + q.getColumn(0).getString());
}

// Combines the findings into one notice: the largest age goes into the headline, the nearest
// deadline beside it, and each finding keeps its line in the title. Advertising findings are left
// out when its credentials are missing anyway.
std::optional<Row> _stale_row(const std::vector<Finding>& all, bool without_ads) {
  std::vector<const Finding*> fs;
  for (const Finding& f : all)
    if (!(without_ads && f.what.starts_with("ads_"))) fs.push_back(&f);
  if (fs.empty()) return std::nullopt;
  const Finding* worst = fs.front();
  std::optional<int> left;
  std::vector<std::string> lines;
  for (const Finding* f : fs) {
    // Strictly greater, so on a tie the earlier finding stays the worst and the signature does not
    // waver.
    if (f->days > worst->days) worst = f;
    // The shortest remaining time is tracked separately from the age, because the oldest source
    // need not be the one that expires first.
    if (f->left && *f->left <= DEADLINE_D && (!left || *f->left < *left)) left = f->left;
    lines.push_back(f->line);
  }
  lines.push_back("押すと今すぐ取り込みます");
  std::string text = fmt::format("データが{}日取れていません", worst->days);
  if (left) text += "（" + _left_text(*left) + "）";
  // Together with the anchor and the age stage, this makes a seen notice new again when a deadline
  // comes closer, for example from 15 days to 14.
  const std::string deadline = !left ? "" : *left <= 7 ? "7" : *left <= 14 ? "14" : "30";
  return make_row("stale", std::move(text), fmt::format("{}", fmt::join(lines, "\n")), "sync",
                  fmt::format("stale:{}:{}:{}", worst->anchor, stage_of(worst->days), deadline));
}

// Like the API version, but the headline is the full line of the worst finding. Transactions are
// worded by month, the other kinds by days and last date.
std::optional<Row> _file_stale_row(const std::vector<FileFinding>& fs) {
  if (fs.empty()) return std::nullopt;
  const FileFinding* worst = &fs.front();
  std::vector<std::string> lines;
  std::string worst_line;
  for (const FileFinding& f : fs) {
    std::string line;
    if (f.kind == "txn") {
      line = fmt::format("{}の{}月分がまだ入っていません（最後は{}月分）", file_label(f.kind), month_num(f.wanted),
                         month_num(f.last));
    } else {
      auto d = core::parse_date(f.last);
      line = fmt::format("{}が{}日入っていません（最後は{}）", file_label(f.kind), f.days, d ? md(*d) : f.last);
    }
    // The first test is needed for the first element, which starts as the worst but has no line
    // stored yet.
    if (&f == worst || f.days > worst->days) {
      worst = &f;
      worst_line = line;
    }
    lines.push_back(std::move(line));
  }
  return make_row("file_stale", worst_line, fmt::format("{}", fmt::join(lines, "\n")), "files",
                  fmt::format("stale:file:{}:{}", worst->kind, stage_of(worst->days)));
}

// 12 days left gives "30", 5 gives "7", and 0 or less gives "0", so the notice turns new at most
// at these steps.
std::string deadline_stage(int left) { return left <= 0 ? "0" : left <= 7 ? "7" : "30"; }

// Nothing is shown without a readable save time. The stored text goes into the signature
// unchanged, so a new save starts a new notice.
std::optional<Row> _secret_row(SQLite::Database& con, Ymd today) {
  const auto stored = store::setting(con, "sp_secret_saved_at");
  if (!stored) return std::nullopt;
  const auto saved = jst_day_of(_utc(*stored));
  if (!saved) return std::nullopt;
  const int left = days_between(today, add_days(*saved, SECRET_DAYS));
  // The difference is the number of days since the save: with a life of 180 days and 10 left, 170
  // days have passed, and that is compared with the warning day.
  if (SECRET_DAYS - left < SECRET_WARN_D) return std::nullopt;
  std::string text = left <= 0 ? std::string("Amazonのシークレットの期限を過ぎているかもしれません")
                               : fmt::format("Amazonのシークレットの期限が近づいています（あと{}日）", left);
  return make_row("secret", std::move(text),
                  "SP-APIのクライアントシークレットは180日で失効します。Seller Central の「アプリを開発」で新しいシークレットを作り、"
                  "設定＞連携 に入れ直してください",
                  "conn", fmt::format("secret:{}:{}", *stored, deadline_stage(left)));
}

// Same pattern as the secret notice, but counted forward from the base day. On the last day
// itself, with 0 left, the text already speaks of a passed deadline.
std::optional<Row> _reauth_row(SQLite::Database& con, Ymd today) {
  const auto stored = store::setting(con, REAUTH_BASE_KEY);
  if (!stored) return std::nullopt;
  const auto base = jst_day_of(_utc(*stored));
  if (!base) return std::nullopt;
  const int days = days_between(*base, today);
  if (days < REAUTH_WARN_D) return std::nullopt;
  const int left = REAUTH_DAYS - days;
  std::string text = left >= 1 ? fmt::format("Amazonとの連携の更新（年1回）：あと{}日", left)
                               : std::string("Amazonとの連携の更新（年1回）の期限を過ぎているかもしれません");
  return make_row("reauth", std::move(text),
                  "押すと 設定＞連携 を開きます。［連携を更新する］を押し、表示される案内に従ってください。"
                  "Amazon の決まりで、連携は1年ごとに更新が要ります",
                  "conn", fmt::format("reauth:{}:{}", *stored, deadline_stage(left)));
}

// Meant for a MAX query: on an empty table it still returns a row, but with NULL, and that is
// reported as no value.
std::optional<std::string> max_text(SQLite::Database& con, const char* sql) {
  SQLite::Statement q(con, sql);
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

}  // namespace

// Zero means today is the last day, a negative number that something has already gone.
std::string _left_text(int left) {
  if (left >= 1) return fmt::format("あと{}日で取れなくなる分があります", left);
  if (left == 0) return "今日を過ぎると取れなくなる分があります";
  return "取れなくなった分があります";
}

// Decides whether a failure still matters under the current plan, by its step or by its class. A
// step that has been switched to files keeps its old error in the record, and this hides it. Keys
// that belong to neither service always count.
bool _in_plan(std::string_view key, std::string_view cls, const store::Plan& plan) {
  if (among(store::SP_STEPS, key) || cls == "auth_sp" || cls == "relay") return store::uses_api(plan, "sp");
  if (among(store::ADS_STEPS, key) || cls == "auth_ads") return store::uses_api(plan, "ads");
  return true;
}

// Finds the API sources whose marks lag behind. A source without a readable mark gives no finding,
// so a new profile is not reported as late. Without a plan argument the stored one is loaded.
std::vector<Finding> stale(SQLite::Database& con, core::Instant now, std::optional<store::Plan> plan) {
  if (!plan) plan = store::load(con);
  std::vector<Finding> out;
  const Ymd today = jst_day(now);
  const bool sp = store::uses_api(*plan, "sp");
  if (sp) {
    const auto v = ingest::get_mark(con, ingest::MARK_ORDER);
    if (const auto t = v ? _utc(*v) : std::nullopt) {
      const auto hours = chr::floor<chr::hours>(now - *t).count();
      // Judged in hours but reported in whole days: a lag of 49 hours is shown as 2.
      if (hours >= ORDER_STALE_H) {
        const auto local = chr::floor<chr::minutes>(*t + core::JST);
        const auto day = chr::floor<chr::days>(local);
        const auto in_day = local - day;
        out.push_back({"order", static_cast<int>(hours / 24), std::nullopt, "order=" + *v,
                       fmt::format("注文：{} {}:{:02} より後が取れていません", md(Ymd(day)),
                                   chr::duration_cast<chr::hours>(in_day).count(), (in_day % chr::hours(1)).count())});
      }
    }
  }
  if (store::uses_api(*plan, "ads")) {
    // Advertising is measured up to yesterday, so a mark at yesterday has a lag of 0.
    const Ymd yesterday = add_days(today, -1);
    for (const auto& k : ingest::catchup::KEYS) {
      const auto v = ingest::mark_day(con, k.key);
      if (!v) continue;
      // Relies on mark_day returning a date that can be parsed.
      const Ymd d = *core::parse_date(*v);
      const int lag = days_between(d, yesterday);
      if (lag < ADS_STALE_D) continue;
      // Days until the oldest missing data can no longer be fetched. With a mark at July 1st and a
      // retention of 60 days the limit is August 30th, which on August 3rd leaves 27.
      const int left = days_between(today, add_days(d, k.retention));
      std::string line = fmt::format("広告費（{}）：{} の分まで", k.label, md(d));
      if (left <= DEADLINE_D) line += "。" + _left_text(left);
      out.push_back({std::string(k.key), lag, left, fmt::format("{}={}", k.key, *v), std::move(line)});
    }
  }
  if (sp) {
    const auto v = ingest::get_mark(con, ingest::MARK_SETTLEMENT);
    if (const auto s = v ? _utc(*v) : std::nullopt) {
      const int days = whole_days(now - *s);
      if (days >= SETTLE_STALE_D) {
        // Rounded down, so half a day left gives 0 and half a day too late gives -1, matching the
        // three texts for remaining time.
        const int left = whole_days(*s + chr::days(SETTLE_KEEP_D) - now);
        std::string line = fmt::format("支払明細：{} から確認できていません", md(jst_day(*s)));
        if (left <= DEADLINE_D) line += "。" + _left_text(left);
        out.push_back({"settlement", days, left, "settlement=" + *v, std::move(line)});
      }
    }
    // Accounting is judged only if it was fetched at least once; otherwise there is nothing to
    // fall behind.
    if (ingest::finances::last_fetched(con)) {
      const std::string pm = ingest::finances::prev_month(today);
      const int late = days_between(ingest::finances::due_day(pm), today);
      // The grace period is tested first, so the completeness of the month is looked up only when
      // it matters.
      if (late >= ACCT_GRACE_D && !ingest::finances::fin_complete(con, pm, today)) {
        out.push_back({"acct", late, std::nullopt, "acct=" + pm,
                       fmt::format("会計：{}月の取引がまだ確定していません", month_num(pm))});
      }
    }
  }
  return out;
}

// The counterpart of stale for sources that come from files. There are no marks here, so the
// newest date in each table stands for the state, and an empty table gives no finding.
std::vector<FileFinding> file_stale(SQLite::Database& con, core::Instant now, std::optional<store::Plan> plan) {
  if (!plan) plan = store::load(con);
  std::vector<FileFinding> out;
  const Ymd today = jst_day(now);
  const Ymd yesterday = add_days(today, -1);
  // Note the reversed sense compared with stale: true here means that SP data comes from files.
  const bool sp = !store::uses_api(*plan, "sp");
  auto day_of = [](const std::optional<std::string>& v) {
    // Uses the first ten characters, so a value with a time attached still yields its date.
    return v ? core::parse_date(std::string_view(*v).substr(0, std::min<size_t>(v->size(), 10))) : std::nullopt;
  };
  if (sp) {
    if (auto d = day_of(max_text(con, "SELECT MAX(biz_date) FROM order_line")))
      if (int days = days_between(*d, today); days >= FILE_ORDER_STALE_D) out.push_back({"order", days, core::format_date(*d), ""});
  }
  if (!store::uses_api(*plan, "ads")) {
    auto a = day_of(max_text(con, "SELECT MAX(biz_date) FROM ads_product_daily"));
    auto b = day_of(max_text(con, "SELECT MAX(biz_date) FROM ads_daily"));
    // The later of the two tables counts, and if only one has data, that one; a report that fills
    // just one table is enough to be current.
    std::optional<Ymd> d = a && b ? std::max(*a, *b) : a ? a : b;
    if (d)
      if (int days = days_between(*d, yesterday); days >= FILE_ADS_STALE_D) out.push_back({"ads", days, core::format_date(*d), ""});
  }
  if (sp) {
    if (auto d = day_of(max_text(con, "SELECT MAX(end_date) FROM settlement_header")))
      if (int days = days_between(*d, today); days >= FILE_SETTLE_STALE_D)
        out.push_back({"settlement", days, core::format_date(*d), ""});
    if (auto v = max_text(con, "SELECT MAX(taken_at_utc) FROM inventory_snapshot"))
      if (auto d = jst_day_of(_utc(*v)))
        if (int days = days_between(*d, today); days >= FILE_INV_STALE_D)
          out.push_back({"inventory", days, core::format_date(*d), ""});
    // Before this day of the month the previous month's file is not yet expected.
    if (unsigned(today.day()) >= unsigned(FILE_TXN_DUE_DAY)) {
      // Asked only when a CSV report was read before, so a user who never supplies this file is
      // not reminded of it.
      if (auto last = max_text(con, "SELECT MAX(period_end) FROM raw_report WHERE source = 'csv'"); last && last->size() >= 7) {
        const std::string pm = ingest::finances::prev_month(today);
        // The month is settled by imported CSV rows or by being frozen. The query always returns
        // one row, so the step below needs no check.
        SQLite::Statement q(con,
                            "SELECT EXISTS (SELECT 1 FROM acct_txn WHERE ym = ? AND source = 'csv') "
                            "OR EXISTS (SELECT 1 FROM acct_frozen_month WHERE ym = ?)");
        q.bind(1, pm);
        q.bind(2, pm);
        q.executeStep();
        if (q.getColumn(0).getInt() == 0) {
          // The age counts from the due day of the current month and is 0 on that day itself.
          const Ymd fifth = today.year() / today.month() / chr::day(FILE_TXN_DUE_DAY);
          out.push_back({"txn", std::max(0, days_between(fifth, today)), last->substr(0, 7), pm});
        }
      }
    }
  }
  return out;
}

// Puts the notices together. Missing credentials come first; otherwise the causes are tried from
// the most basic, a lost login, down to late files, and the first hit wins. A deadline notice may
// follow as a second row.
nlohmann::ordered_json items(SQLite::Database& con, core::Instant now, const std::vector<std::string>& missing_keys,
                             bool busy, std::optional<std::string> mode, std::optional<std::string> guide_ads) {
  const store::Plan plan = store::load(con);
  const std::string m = mode ? *mode : _auth_mode();
  const Ymd today = jst_day(now);
  const bool sp_lack = std::any_of(missing_keys.begin(), missing_keys.end(), [](const std::string& k) { return !is_ads_key(k); });
  const bool not_linked = m == "relay" && sp_lack;
  std::optional<Row> intake, ads_missing;
  if (sp_lack) {
    intake = _missing_row(missing_keys, not_linked);
  } else if (!missing_keys.empty()) {
    ads_missing = _missing_row(missing_keys, false);
  }
  bool auth_shown = false;
  // While a run is going on, old failures and lags are not shown, as that run may be about to
  // clear them; missing keys and deadlines still are.
  if (!intake && !busy) {
    std::vector<Fail> fails;
    for (Fail& f : failing(con)) {
      if (!_in_plan(f.key, f.cls, plan)) continue;
      // The missing advertising keys already explain these failures.
      if (ads_missing && is_ads_failure(f)) continue;
      fails.push_back(std::move(f));
    }
    intake = _auth_row(con, fails, m);
    // Remembered separately, because the deadline below depends on whether this particular notice
    // was chosen.
    auth_shown = intake.has_value();
    // Each later check runs only if nothing was found before, so the order of these lines is the
    // priority, and the database work behind them is skipped once a notice exists.
    if (!intake) intake = _relay_row(fails);
    if (!intake) intake = _fail_row(fails);
    if (!intake) intake = _file_never_row(con, plan, guide_ads);
    if (!intake) intake = _file_fail_row(con, plan);
    if (!intake) intake = _stale_row(stale(con, now, plan), ads_missing.has_value());
    if (!intake) intake = _file_stale_row(file_stale(con, now, plan));
  }
  // Missing advertising keys become the notice only when nothing else needs saying; otherwise they
  // are added as a line to the title of the one already chosen.
  if (ads_missing) {
    if (!intake) {
      intake = std::move(ads_missing);
    } else {
      (*intake)["title"] = (*intake)["title"].get<std::string>() +
                           fmt::format("\n広告APIの情報もあと{}項目 未登録です（設定＞連携）", missing_keys.size());
    }
  }
  std::optional<Row> deadline;
  // A lost login already sends the user to the same screen, so a deadline beside it would only
  // repeat that.
  if (!auth_shown && store::uses_api(plan, "sp")) {
    if (m == "relay") {
      // Before the first link there is no yearly renewal to remind of.
      if (!not_linked) deadline = _reauth_row(con, today);
    } else {
      deadline = _secret_row(con, today);
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (intake) out.push_back(std::move(*intake));
  if (deadline) out.push_back(std::move(*deadline));
  return out;
}

// One entry that is not text discards the whole list, and then all notices count as unseen again.
std::vector<std::string> seen(SQLite::Database& con) {
  const nlohmann::json v = store::setting_json(con, SEEN_KEY, nlohmann::json::array());
  if (!v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& s : v) {
    if (!s.is_string()) return {};
    out.push_back(s.get<std::string>());
  }
  return out;
}

// Removing a signature and adding it at the end moves it to the newest place. If three were kept,
// a, b, c with a and d marked would become b, c, a, d and then c, a, d: the oldest goes first.
void mark_seen(SQLite::Database& con, const std::vector<std::string>& sigs) {
  std::vector<std::string> list = seen(con);
  for (const std::string& s : sigs) {
    std::erase(list, s);
    list.push_back(s);
  }
  if (list.size() > SEEN_KEEP) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(SEEN_KEEP));
  store::set_setting(con, SEEN_KEY, nlohmann::json(list));
}

// Adds a seen flag to each row and a common "new" flag, which is true when at least one row has a
// signature that has not been marked yet.
nlohmann::ordered_json panel(SQLite::Database& con, core::Instant now, const std::vector<std::string>& missing_keys,
                             bool busy, std::optional<std::string> mode, std::optional<std::string> guide_ads) {
  nlohmann::ordered_json rows = items(con, now, missing_keys, busy, std::move(mode), std::move(guide_ads));
  const std::vector<std::string> marks = seen(con);
  bool fresh = false;
  for (auto& r : rows) {
    const std::string sig = r["sig"].get<std::string>();
    const bool was = among(marks, sig);
    r["seen"] = was;
    fresh = fresh || (!sig.empty() && !was);
  }
  // Counted before the rows are moved into the result, since the size could not be read reliably
  // after that.
  const size_t n = rows.size();
  return {{"items", std::move(rows)}, {"n", n}, {"new", fresh}};
}

}  // namespace runs

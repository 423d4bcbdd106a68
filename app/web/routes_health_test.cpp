// The health, plan and outside-page routes over real HTTP: the health answer on real profile
// databases (other profiles listed only for an empty one, one of them still in its write-ahead
// log, a damaged one passed over), the plan's save and refusal with the sales cache emptied, and
// the address and folder rules in front of a fake browser and a fake process runner.
#include "app/web/routes_health.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "app/core/build_facts.hpp"
#include "app/core/errors.hpp"
#include "app/ingest/orders.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/process_runner.hpp"
#include "app/profit/metric_totals.hpp"
#include "app/shell/browser.hpp"
#include "app/store/bulk.hpp"
#include "app/web/routes_testing.hpp"
#include "app/web/sales_cache.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Spells out where a profile's database lies under the data root, so a test can fill it before the
// application opens it.
fs::path db_of(const webtest::App& app, const std::string& profile) {
  return app.profile().root() / "profiles" / profile / "app.sqlite";
}

// A profile database with the application's schema and `orders` order lines; the connection stays
// open so that a caller may keep later writes in the write-ahead log.
SQLite::Database profile_db(const fs::path& file, int orders, int first = 0) {
  // The folder has to exist first, since SQLite creates a missing database file but not the
  // directories above it.
  fs::create_directories(file.parent_path());
  SQLite::Database con = store::open_db(file, [](const std::string&) {});
  // The date is built from a single digit: the second value is 1 + i % 9, so it stays within 1 to
  // 9 and the text is a valid day. With three orders from 0 the days are 2026-03-01 to 2026-03-03,
  // which is the newest order date the health test expects.
  SQLite::Statement ins(con,
                        "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, "
                        "marketplace_id) VALUES (?, 'i', 'sku', '2026-03-0' || ?, 'A1VC38T7YXB528')");
  // All lines go in as one block. The `first` number shifts the order ids, so a second call on the
  // same file can add lines without meeting the ids of the first.
  store::atomic(con, [&] {
    for (int i = first; i < first + orders; ++i) {
      ins.bind(1, "order-" + std::to_string(i));
      ins.bind(2, 1 + i % 9);
      ins.exec();
      // A stepped statement has to be reset before new values can be bound for the next line.
      ins.reset();
    }
  });
  return con;
}

// Every operation of the process's browser opener answering through `fn`, restored at the end.
class FakeBrowser {
 public:
  // Puts `fn` behind all three operations, so it does not matter to a test which one the route
  // uses. What was installed before is kept in the order of OPS.
  explicit FakeBrowser(std::function<bool(const std::string&)> fn) {
    auto& b = shell::browser();
    for (auto op : OPS) {
      saved_.push_back(b.get(op));
      b.set(op, shell::Opener{fn, false, {}});
    }
  }
  // The recording form hands the main constructor a lambda that holds `this`. It is only stored
  // during construction and touches `urls` when a page is opened, by which time the list exists;
  // the object must therefore stay where it was built.
  FakeBrowser() : FakeBrowser([this](const std::string& url) {
    urls.push_back(url);
    return true;
  }) {}
  // Relies on `saved_` having the same order as OPS, one entry for each operation. Without this
  // step a later test would still call into a destroyed recorder.
  ~FakeBrowser() {
    for (size_t i = 0; i < OPS.size(); ++i) shell::browser().set(OPS[i], saved_[i]);
  }
  std::vector<std::string> urls;

 private:
  // The constructor saves and the destructor restores by walking this one list, so an operation
  // added here is covered by both.
  static constexpr std::array<shell::BrowserOpener::Op, 3> OPS{
      shell::BrowserOpener::open_op, shell::BrowserOpener::new_window_op, shell::BrowserOpener::new_tab_op};
  std::vector<shell::Opener> saved_;
};

// Installs its own runner for the whole process while it lives. The destructor takes the pointer
// back before the member it points to is destroyed, and only one such object should exist at a
// time, because the end of either would uninstall the other.
class FakeRunner {
 public:
  FakeRunner() { platform::set_process_runner(&runner); }
  ~FakeRunner() { platform::set_process_runner(nullptr); }
  platform::FakeProcessRunner runner;
};

// Builds a one-member body through the JSON library, so control characters, quotes and non-string
// values in the cases arrive correctly escaped.
std::string body_with(const std::string& key, const json& value) { return json{{key, value}}.dump(); }

// --- health ------------------------------------------------------------------------------------

TEST(HealthRoute, AProfileWithOrdersAnswersItsFiguresAndNoOthers) {
  webtest::App app;
  auto mine = profile_db(db_of(app, "main"), 3);
  // Two different days, so that the answer has to pick the later one, 2026-02-28.
  mine.exec("INSERT INTO ads_product_daily (biz_date, ad_product) VALUES ('2026-02-27', 'sp'), ('2026-02-28', 'sp')");
  // Metric rows of both kinds: computed ones are counted by the driver's totals, the rest by the
  // source index.
  mine.exec("INSERT INTO daily_metric (biz_date, product_id, metric_id, value, source) VALUES "
            "('2026-02-27', 9999, 'ad_cost', 1, 'computed'), ('2026-03-01', 9999, 'clicks', NULL, 'computed'), "
            "('2026-02-27', 9999, 'ad_cost', 5, 'excel_import')");
  // The rows above went in by plain SQL, so the kept totals are rebuilt before the route reads
  // them. The expected figure is 3: two computed rows, one of which has a NULL value and still
  // counts, and one imported row.
  profit::totals::rewrite_all(mine);
  // A second profile that does hold orders. It must stay out of the answer, because the list of
  // others belongs to an empty profile only.
  auto other = profile_db(db_of(app, "other"), 2);
  app.set("profit_from", "2026-01-05");
  app.plan("api", "file");

  auto a = app.get("/api/health");
  ASSERT_EQ(a.status, 200) << a.body;
  const json j = app.json_of(a);
  EXPECT_EQ(j["orders"], 3);
  EXPECT_EQ(j["metrics"], 3);
  EXPECT_EQ(j["last_ads"], "2026-02-28");
  EXPECT_EQ(j["last_order"], "2026-03-03");
  EXPECT_EQ(j["profit_from"], "2026-01-05");
  EXPECT_EQ(j["plan"], (json{{"sp", "api"}, {"ads", "file"}}));
  EXPECT_TRUE(j["notice_on"].is_boolean());
  EXPECT_TRUE(j["notice_available"].is_boolean());
  EXPECT_EQ(j["version"], std::string(core::APP_VERSION));
  EXPECT_EQ(j["release"], core::IS_RELEASE);
  EXPECT_EQ(j["profile"], "main");
  EXPECT_EQ(j["os"], "other");
  EXPECT_EQ(j["db"], core::path_text(db_of(app, "main")));
  // The size is that of the main database file alone; a write-ahead log beside it is not part of
  // the figure.
  EXPECT_EQ(j["db_size"], static_cast<long long>(fs::file_size(db_of(app, "main"))));
  EXPECT_FALSE(j.contains("others")) << j;
}

// Lines the intake writes (new ones and a second report of one already there) are taken into the
// kept count in their block; a deleted line leaves it; the answer stays the number of lines.
TEST(HealthRoute, CountsTheOrderLinesTheIntakeKeeps) {
  webtest::App app;
  auto con = profile_db(db_of(app, "main"), 3);
  auto line = [](std::string_view order) {
    ingest::OrderLine l;
    l.amazon_order_id = order;
    l.order_item_id = "i";
    l.seller_sku = "sku";
    l.biz_date = "2026-03-05";
    l.marketplace_id = "A1VC38T7YXB528";
    l.currency = "JPY";
    return l;
  };
  // `order-1` has the same order, item and SKU as a line already stored, so it replaces instead of
  // adding: 3 lines and 2 new ones make 5, not 6.
  ingest::write_lines(con, {line("order-1"), line("new-1"), line("new-2")});
  auto orders = [&] { return app.json_of(app.get("/api/health"))["orders"]; };
  EXPECT_EQ(orders(), 5);
  // Taken in by the intake.
  EXPECT_EQ(con.execAndGet("SELECT n FROM kept_row_count WHERE table_name = 'order_line'").getInt64(), 5);
  // Deleted by plain SQL, past the intake, and the next answer must still follow: 5 becomes 4.
  con.exec("DELETE FROM order_line WHERE amazon_order_id = 'order-0'");
  EXPECT_EQ(orders(), 4);
}

TEST(HealthRoute, AnEmptyProfileListsTheOthersWithOrdersInPathOrder) {
  webtest::App app;
  {
    // Closed again at the end of the block. The profile exists with its schema and no order, which
    // is the state that makes the route look for others.
    auto empty_me = profile_db(db_of(app, "main"), 0);
  }
  auto b_shop = profile_db(db_of(app, "b-shop"), 2);
  // Has a valid database without orders, so it must be missing from the list although its name
  // sorts first.
  auto none = profile_db(db_of(app, "a-none"), 0);
  // A live instance of another profile: its newest orders are still in the write-ahead log, and
  // so are all of them for "c-live".
  auto live = profile_db(db_of(app, "c-live"), 0);
  // SQLite folds the log into the database when the last connection closes. This one stays open
  // past the writer below, so the writer's four lines remain in the log, and a reader that ignored
  // the log would find none.
  live.exec("PRAGMA wal_autocheckpoint=0");
  {
    auto writer = profile_db(db_of(app, "c-live"), 4, 100);
  }
  // Proves the setup: without a filled log file the case would pass without testing anything about
  // it.
  ASSERT_TRUE(fs::exists(db_of(app, "c-live").string() + "-wal"));
  ASSERT_GT(fs::file_size(db_of(app, "c-live").string() + "-wal"), 0u);
  // A file of the right name and a plausible size that is no SQLite database. The route has to
  // pass over it and still answer 200.
  webtest::write_file(db_of(app, "d-broken"), std::string(4096, 'x'));
  // A profile folder that holds no database at all.
  fs::create_directories(app.profile().root() / "profiles" / "e-folder-only");

  auto a = app.get("/api/health");
  ASSERT_EQ(a.status, 200) << a.body;
  const json j = app.json_of(a);
  EXPECT_EQ(j["orders"], 0);
  EXPECT_EQ(j["last_order"], nullptr);
  EXPECT_EQ(j["last_ads"], nullptr);
  EXPECT_EQ(j["profit_from"], nullptr);
  // Two of the five other folders remain: the one without orders, the damaged one and the bare
  // folder drop out.
  EXPECT_EQ(j["others"], (json::array({{{"profile", "b-shop"}, {"orders", 2}}, {{"profile", "c-live"}, {"orders", 4}}})));
}

// --- plan --------------------------------------------------------------------------------------

TEST(PlanRoutes, SavesTheMemberOrTheBareObjectAndRefusesOtherModes) {
  webtest::App app;
  auto a = app.get("/api/plan");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(app.json_of(a), (json{{"plan", {{"sp", "api"}, {"ads", "api"}}},
                                  {"groups", {"sp", "ads"}},
                                  {"modes", {"api", "file"}}}));

  // The cases run in this order against one stored plan, and each row's `sp` and `ads` are what
  // must be stored after it. A refused row therefore repeats the plan of the row before. The row
  // with only `sp` at the end shows that a mode left out goes back to `api`: `ads` was `file` and
  // becomes `api`.
  struct Case {
    std::string body;
    int status;
    std::string sp, ads;  // the stored plan afterwards
  } cases[] = {
      {R"({"plan": {"ads": "file"}})", 200, "api", "file"},
      {R"({"sp": "ftp"})", 400, "api", "file"},
      {R"({"sp": "file", "ads": "file"})", 200, "file", "file"},
      {R"({"plan": {"sp": "api", "ads": "ftp"}})", 400, "file", "file"},
      {R"({"plan": "file"})", 400, "file", "file"},
      {R"(["sp", "file"])", 400, "file", "file"},
      {R"({"plan": {"sp": "api"}})", 200, "api", "api"},
      {R"({"sp": )", 422, "api", "api"},
  };
  for (const auto& c : cases) {
    {
      // The block lets go of the lock before the request is sent, since the handler has to reach
      // the same cache to empty it.
      std::lock_guard l(web::_SALES_LOCK());
      // Both fields get values an emptied cache cannot have, so the later comparison with 0 and
      // null shows that the save really cleared them.
      web::_SALES_CACHE().at = 1.0e9;
      web::_SALES_CACHE().data = {{"total", 1}};
    }
    auto r = app.post("/api/plan", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    const json stored = json{{"sp", c.sp}, {"ads", c.ads}};
    // Read back through the route instead of trusting the reply to the save, and before the lock
    // is taken again.
    EXPECT_EQ(app.json_of(app.get("/api/plan"))["plan"], stored) << c.body;
    std::lock_guard l(web::_SALES_LOCK());
    if (c.status == 200) {
      EXPECT_EQ(app.json_of(r)["plan"], stored) << c.body;
      EXPECT_TRUE(app.json_of(r).contains("notice_on")) << "the settings answer: " << r.body;
      EXPECT_EQ(web::_SALES_CACHE().at, 0) << c.body;
      EXPECT_TRUE(web::_SALES_CACHE().data.is_null()) << c.body;
    } else if (c.status == 400) {
      EXPECT_TRUE(app.json_of(r)["detail"].is_string()) << r.body;
    }
  }
}

// --- open_external -----------------------------------------------------------------------------

TEST(OpenExternalRoute, OpensOnlyShortCleanAddressesOfTheMakersSite) {
  webtest::App app;
  FakeBrowser browser;
  const std::string site = web::EXTERNAL_OK;
  // Filled to exactly 500 characters, the last length that passes; the cases add one more
  // character to cross the limit.
  std::string longest = site;
  while (longest.size() < web::EXTERNAL_MAX) longest += 'a';
  std::string wide = site;  // 500 characters, most of them three bytes long
  for (size_t n = site.size(); n < web::EXTERNAL_MAX; ++n) wide += "あ";
  // The blank and control cases cover ASCII and the wider Unicode blanks. The cases that cut the
  // closing slash show why the prefix ends in one: without it `.example.com/` or `@example.com/`
  // could follow the site's name, and the text would match while the host is another. The last two
  // are not text at all.
  struct Case {
    json url;
    bool opens;
  } cases[] = {
      {site + "help/start?from=app#top", true},
      {longest, true},
      {wide, true},
      {longest + "a", false},
      {wide + "あ", false},
      {site + "help me", false},
      {site + "help\nme", false},
      {site + "help\tme", false},
      {site + "help\u3000me", false},
      {site + "help\u2028me", false},
      {site + "help\u0085me", false},
      {site + "help\x01me", false},
      {site + "help\x7fme", false},
      {"http://" + site.substr(8), false},
      {"https://example.com/", false},
      {site.substr(0, site.size() - 1) + ".example.com/", false},
      {site.substr(0, site.size() - 1) + "@example.com/", false},
      {site.substr(0, site.size() - 1), false},
      {" " + site, false},
      {"", false},
      {42, false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the list afterwards holds just what this request opened.
    browser.urls.clear();
    auto a = app.post("/api/open_external", body_with("url", c.url));
    if (c.opens) {
      EXPECT_EQ(a.status, 200) << c.url << " " << a.body;
      EXPECT_EQ(app.json_of(a), (json{{"opened", c.url}}));
      // Compares the whole list, so an address opened twice or altered on the way fails too.
      EXPECT_EQ(browser.urls, std::vector<std::string>{c.url.get<std::string>()});
    } else {
      EXPECT_EQ(a.status, 400) << c.url << " " << a.body;
      EXPECT_EQ(app.json_of(a)["detail"], "このページは開けません") << c.url;
      EXPECT_TRUE(browser.urls.empty()) << c.url;
    }
  }
  // A body without the member is refused like a wrong address.
  EXPECT_EQ(app.post("/api/open_external", "{}").status, 400);
}

TEST(OpenExternalRoute, ABrowserThatFailsOrThrowsAnswers500) {
  webtest::App app;
  const std::string url = web::EXTERNAL_OK + "help";
  {
    // Returning false and throwing are two different ways to fail, and each has its own sentence.
    FakeBrowser browser([](const std::string&) { return false; });
    auto a = app.post("/api/open_external", body_with("url", url));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(app.json_of(a)["detail"], "ブラウザを開けませんでした");
  }
  {
    // The answer names only the kind of the error; the message `no display` must not show up in
    // it.
    FakeBrowser browser([](const std::string&) -> bool { throw core::OsError("no display"); });
    auto a = app.post("/api/open_external", body_with("url", url));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(app.json_of(a)["detail"], "開けませんでした: OSError");
  }
}

// --- open_folder -------------------------------------------------------------------------------

TEST(OpenFolderRoute, OpensFoldersInsideTheDataRootOnly) {
  webtest::App app;
  FakeRunner fake;
  // Resolved beforehand, because the route answers and launches with resolved paths. If the
  // temporary folder is itself reached through a link, the plain form would not compare equal.
  const fs::path root = fs::weakly_canonical(app.profile().root());
  const fs::path exports = root / "export";
  webtest::write_file(exports / "report.txt", "text");
  webtest::write_file(exports / "run me.sh", "#!/bin/sh\n");
  webtest::TempDir outside;
  fs::create_symlink(exports, outside.path() / "into");           // from outside into the root
  fs::create_symlink(outside.path(), exports / "out");            // from inside out of it
  fs::create_directories(root.string() + "-sibling");             // shares the root's text as a prefix
  const std::string root_text = core::path_text(root);

  // An empty `argv` means that no process may be started. `out/x` does not exist, yet it expects
  // 400 and not 404, because the link is followed and found to lead outside before existence is
  // asked. `nothing-here` lies inside the root and so gets the 404.
  struct Case {
    json path;
    int status;
    std::string answer;  // the opened path (200) or the sentence
    std::vector<std::string> argv;
  } cases[] = {
      {root_text, 200, root_text, {"xdg-open", root_text}},
      {root_text + "/", 200, root_text, {"xdg-open", root_text}},
      {core::path_text(exports), 200, core::path_text(exports), {"xdg-open", core::path_text(exports)}},
      // A file is never opened itself: the folder holding it is.
      {core::path_text(exports / "run me.sh"), 200, core::path_text(exports / "run me.sh"),
       {"xdg-open", core::path_text(exports)}},
      {core::path_text(outside.path() / "into"), 200, core::path_text(exports), {"xdg-open", core::path_text(exports)}},
      {core::path_text(outside.path() / "into" / "report.txt"), 200, core::path_text(exports / "report.txt"),
       {"xdg-open", core::path_text(exports)}},
      {core::path_text(exports / "out"), 400, "この場所は開けません", {}},
      {core::path_text(exports / "out" / "x"), 400, "この場所は開けません", {}},
      {core::path_text(outside.path()), 400, "この場所は開けません", {}},
      {root_text + "-sibling", 400, "この場所は開けません", {}},
      {root_text + "/export/../..", 400, "この場所は開けません", {}},
      {root_text + "/nothing-here", 404, "そのフォルダがありません", {}},
      {"\\\\server\\share", 400, "この場所は開けません", {}},
      {"//server/share", 400, "この場所は開けません", {}},
      {"export", 400, "この場所は開けません", {}},
      {"", 400, "この場所は開けません", {}},
      {7, 400, "この場所は開けません", {}},
  };
  for (const auto& c : cases) {
    // The runner keeps its calls across all cases, so each case is measured against the number
    // before it.
    const size_t before = fake.runner.calls().size();
    auto a = app.post("/api/open_folder", body_with("path", c.path));
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    const json j = app.json_of(a);
    EXPECT_EQ(j.value(c.status == 200 ? "opened" : "detail", std::string("(none)")), c.answer) << c.path;
    auto calls = fake.runner.calls();
    if (c.argv.empty()) {
      EXPECT_EQ(calls.size(), before) << c.path;
    } else {
      ASSERT_EQ(calls.size(), before + 1) << c.path;
      EXPECT_EQ(calls.back(), c.argv) << c.path;
    }
  }
}

TEST(OpenFolderRoute, NetworkPathsAreRefusedOnWindowsAndFailingFileBrowsersAnswer500) {
  webtest::App app;
  FakeRunner fake;
  {
    // The rules for a local path follow the simulated system. Under Windows `/tmp` has no drive
    // and `C:relative` depends on the current folder of that drive, so both are refused along with
    // the two network forms.
    platform::ScopedOsKind win(platform::OsKind::windows);
    for (const char* p : {"\\\\server\\share\\x", "//server/share", "/tmp", "C:relative"}) {
      auto a = app.post("/api/open_folder", body_with("path", p));
      EXPECT_EQ(a.status, 400) << p;
      EXPECT_EQ(app.json_of(a)["detail"], "この場所は開けません") << p;
    }
  }
  // Covers all four requests at once: none of them got as far as a launch.
  EXPECT_TRUE(fake.runner.calls().empty());
  // Back on the ordinary system after the block; the next process is made to end with code 1.
  fake.runner.answer({1, {}, {}, false});
  auto a = app.post("/api/open_folder", body_with("path", core::path_text(app.profile().root())));
  EXPECT_EQ(a.status, 500);
  // Unlike the browser route, this one puts the message of the error into the answer.
  EXPECT_EQ(app.json_of(a)["detail"], "開けませんでした: xdg-open を起動できませんでした");

  // The Mac's `open` is waited for: a file is revealed in its folder, a failing exit answers 500.
  platform::ScopedOsKind mac(platform::OsKind::mac);
  // Built on the resolved root, so the path can be compared with the arguments word for word.
  const fs::path file = fs::weakly_canonical(app.profile().root()) / "export" / "Tool.command";
  webtest::write_file(file, "#!/bin/sh\n");
  fake.runner.answer({0, {}, {}, false});
  a = app.post("/api/open_folder", body_with("path", core::path_text(file)));
  EXPECT_EQ(a.status, 200) << a.body;
  // `-R` shows the file in its folder instead of opening it, which for a `.command` file would
  // mean running it.
  EXPECT_EQ(fake.runner.calls().back(), (std::vector<std::string>{"open", "-R", core::path_text(file)}));
  // The error text is supplied to show that the answer carries the exit code and not that text.
  fake.runner.answer({1, {}, "LSOpenURLsWithRole() failed", false});
  a = app.post("/api/open_folder", body_with("path", core::path_text(file.parent_path())));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(app.json_of(a)["detail"], "開けませんでした: open が終了コード 1 で終わりました");
  // A folder is opened directly, without `-R`.
  EXPECT_EQ(fake.runner.calls().back(), (std::vector<std::string>{"open", core::path_text(file.parent_path())}));
}

}  // namespace

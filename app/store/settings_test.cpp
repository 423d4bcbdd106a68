/*
 * Runs the setting readers and writers against a real SQLite file in a temporary directory. For
 * each test the fixture opens a new database that holds nothing but a hand-made app_setting table.
 * The reader cases plant rows with plain SQL (store) and the writer cases look at the column with
 * plain SQL (raw), so neither side is checked through the other. The remaining tests cover what
 * one call cannot show: a second write to the same key, a write inside a block that fails, and a
 * database without the table.
 */
#include "app/store/settings.hpp"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/store/db.hpp"
#include "app/core/timez.hpp"
#include "app/platform/clock.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "settings_test_XXXXXX").string();
  // mkdtemp creates the directory and overwrites the six X's in the buffer it is given, so the
  // template must end with them and be writable; hence a std::string and not a literal.
  return fs::path(::mkdtemp(tmpl.data()));
}

class Setting : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    ::setenv("SORIMO_DATA_ROOT", dir.c_str(), 1);
    con.emplace(store::connect(dir / "app.sqlite"));
    // The primary key on key makes the plain INSERT in store fail on a key that already has a row.
    con->exec("CREATE TABLE app_setting (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT)");
  }
  void TearDown() override {
    // The connection is closed before its directory is removed. The error_code overload keeps a
    // failed removal from throwing out of the teardown.
    con.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Plants one row without going through set_setting and leaves updated_at null. The key must not
  // have a row yet.
  void store(const std::string& key, std::optional<std::string> value) {
    SQLite::Statement q(*con, "INSERT INTO app_setting (key, value) VALUES (?, ?)");
    q.bind(1, key);
    if (value) {
      q.bind(2, *value);
    } else {
      // Binding an index without a value stores NULL, which the readers must tell apart from an
      // empty text.
      q.bind(2);
    }
    q.exec();
  }
  // Gives nullopt for a missing row and for a NULL value alike; a test that has to tell them apart
  // counts the rows as well.
  std::optional<std::string> raw(const std::string& key) {
    SQLite::Statement q(*con, "SELECT value FROM app_setting WHERE key = ?");
    q.bind(1, key);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
  }

  fs::path dir;
  // Optional because the file can be opened only once dir exists and has to be closed while dir is
  // still there.
  std::optional<SQLite::Database> con;
};

// Every reader over one stored value, with defaults "d", 7, 2.5, on and {"d":1}.
TEST_F(Setting, ReadersFallBackToTheirDefault) {
  // row false means no row at all; row true with an empty stored means a row holding NULL. The
  // later fields are what each typed reader must return.
  struct Case {
    const char* what;
    bool row;
    std::optional<std::string> stored;
    std::string text;
    std::int64_t whole;
    double number;
    bool flag;
    json record;
  };
  const json dflt = {{"d", 1}};
  // The readers judge the same text separately. "1.5" is no whole number, so that reader gives 7
  // while the number reader gives 1.5. Twenty nines exceed 64 bits, so the whole number is again
  // 7, but as a double they round to 1e20. A flag takes its default only for an absent or null
  // value; any other text here except "1" is off. "1" is valid JSON too, yet only an object or a
  // list counts as a record.
  const Case cases[] = {
      {"absent", false, std::nullopt, "d", 7, 2.5, true, dflt},
      {"null", true, std::nullopt, "d", 7, 2.5, true, dflt},
      {"empty text", true, "", "", 7, 2.5, false, dflt},
      {"flag on", true, "1", "1", 1, 1.0, true, dflt},
      {"flag off", true, "0", "0", 0, 0.0, false, dflt},
      {"digits with blanks", true, " 15 ", " 15 ", 15, 15.0, false, dflt},
      {"negative", true, "-3", "-3", -3, -3.0, false, dflt},
      {"decimal", true, "1.5", "1.5", 7, 1.5, false, dflt},
      {"bad number", true, "12abc", "12abc", 7, 2.5, false, dflt},
      {"not finite", true, "nan", "nan", 7, 2.5, false, dflt},
      {"too large", true, "99999999999999999999", "99999999999999999999", 7, 1e20, false, dflt},
      {"object", true, R"({"a":[1,2]})", R"({"a":[1,2]})", 7, 2.5, false, json{{"a", {1, 2}}}},
      {"list", true, "[1]", "[1]", 7, 2.5, false, json::array({1})},
      {"bad JSON", true, R"({"a":)", R"({"a":)", 7, 2.5, false, dflt},
      {"JSON but not a record", true, R"("text")", R"("text")", 7, 2.5, false, dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    con->exec("DELETE FROM app_setting");
    if (c.row) store("k", c.stored);
    EXPECT_EQ(store::setting(*con, "k"), c.row ? c.stored : std::nullopt);
    EXPECT_EQ(store::setting(*con, "k", "d"), c.text);
    EXPECT_EQ(store::setting_int(*con, "k", 7), c.whole);
    EXPECT_EQ(store::setting_num(*con, "k", 2.5), c.number);
    EXPECT_EQ(store::setting_flag(*con, "k", true), c.flag);
    EXPECT_EQ(store::setting_json(*con, "k", dflt), c.record);
  }
}

TEST_F(Setting, WritersStoreTheTextForm) {
  struct Case {
    const char* what;
    // A callable, so that each case passes its own argument type and thereby picks its own
    // conversion.
    std::function<void()> write;
    std::optional<std::string> stored;
  };
  // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so it would come back changed if
  // whole numbers went through double. json sorts its keys and ordered_json keeps their order,
  // hence the two different texts for one record.
  const Case cases[] = {
      {"whole number", [&] { store::set_setting(*con, "k", 15); }, "15"},
      {"large whole number", [&] { store::set_setting(*con, "k", std::int64_t{-9007199254740993}); },
       "-9007199254740993"},
      {"double, whole", [&] { store::set_setting(*con, "k", 15.0); }, "15"},
      {"double, shortest", [&] { store::set_setting(*con, "k", 0.1); }, "0.1"},
      {"flag on", [&] { store::set_setting(*con, "k", true); }, "1"},
      {"flag off", [&] { store::set_setting(*con, "k", false); }, "0"},
      {"literal text", [&] { store::set_setting(*con, "k", "2024-05-01"); }, "2024-05-01"},
      {"string", [&] { store::set_setting(*con, "k", std::string("日本語")); }, "日本語"},
      {"empty text", [&] { store::set_setting(*con, "k", ""); }, ""},
      {"absent", [&] { store::set_setting(*con, "k", std::nullopt); }, std::nullopt},
      {"empty optional", [&] { store::set_setting(*con, "k", std::optional<std::string>{}); }, std::nullopt},
      {"optional number", [&] { store::set_setting(*con, "k", std::optional<int>{3}); }, "3"},
      {"record", [&] { store::set_setting(*con, "k", json{{"sp", "api"}, {"ads", "file"}}); },
       R"({"ads":"file","sp":"api"})"},
      {"ordered record", [&] { store::set_setting(*con, "k", nlohmann::ordered_json{{"sp", "api"}, {"ads", "file"}}); },
       R"({"sp":"api","ads":"file"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With a value already in place, a write that did nothing shows up as "previous", and a null
    // result cannot come from a row that was never there.
    store::set_setting(*con, "k", "previous");
    c.write();
    EXPECT_EQ(raw("k"), c.stored);
  }
  // An absent value reads back as the default.
  store::set_setting(*con, "k", std::nullopt);
  EXPECT_EQ(store::setting(*con, "k", "d"), "d");
  // Writing an absent value keeps the row and sets it to NULL; it does not delete it.
  EXPECT_EQ(con->execAndGet("SELECT COUNT(*) FROM app_setting").getInt(), 1);
}

TEST_F(Setting, UpsertKeepsOneRowAndMovesTheTime) {
  // The fake time moves only by advance, so iso_utc called after a write gives the very text that
  // write stored. clk is declared first and so outlives the scope that points to it.
  platform::FakeClock clk;
  platform::ScopedClock scoped(&clk);
  store::set_setting(*con, "daily_at", "06:00");
  const std::string first = core::iso_utc();
  clk.advance(std::chrono::seconds(90));
  store::set_setting(*con, "daily_at", "07:30");
  SQLite::Statement q(*con, "SELECT key, value, updated_at FROM app_setting");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(1).getString(), "07:30");
  EXPECT_EQ(q.getColumn(2).getString(), core::iso_utc());
  // Comparing as text is enough: both times have the same layout and offset, so text order is time
  // order.
  EXPECT_LT(first, q.getColumn(2).getString());
  EXPECT_TRUE(q.getColumn(2).getString().ends_with("+00:00"));
  EXPECT_FALSE(q.executeStep());
}

TEST_F(Setting, WritesLandWithTheBlockAndErrorsReachTheCaller) {
  // The write itself succeeds; the exception after it has to undo the write and still leave atomic
  // as the same type.
  EXPECT_THROW(store::atomic(*con, [&] {
                 store::set_setting(*con, "plan", json{{"sp", "file"}});
                 throw std::runtime_error("later step failed");
               }),
               std::runtime_error);
  EXPECT_EQ(store::setting(*con, "plan"), std::nullopt);

  // A database that was never migrated has no table: the accessors do not hide that.
  auto bare = store::connect(dir / "bare.sqlite");
  EXPECT_THROW(store::setting(bare, "plan"), SQLite::Exception);
  EXPECT_THROW(store::set_setting(bare, "plan", "x"), SQLite::Exception);
}

}  // namespace

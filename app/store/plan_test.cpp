/*
 * Checks how plans are read, refused, stored and turned into step lists. The PlanDb tests go
 * through a real settings table in a temporary folder, writing raw texts to see what load makes of
 * them and then saving through save. The plain tests need no database: they run tables of cases
 * through validate, the group questions and step_keys. Three constants name the plans other than
 * DEFAULT, so between them the four combinations of two groups and two modes are covered.
 */
#include "app/store/plan.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "tests/support/test_env.hpp"

using store::Mode;
using store::Plan;
using nlohmann::json;

namespace {

// The members depend on their order: tmp is built first because root and con use its path, and it
// is destroyed last, after the database has been closed.
class PlanDb : public ::testing::Test {
 protected:
  sorimo_test::TempDir tmp;
  sorimo_test::ScopedEnv root{"SORIMO_DATA_ROOT", tmp.path().string()};
  SQLite::Database con = store::open_db(tmp / "app.sqlite", [](const std::string&) {});

  // Writes the text past validate, so load can be given plans that save would refuse.
  void store(std::optional<std::string> v) { store::set_setting(con, store::KEY, v); }
};

const Plan SP_FILE{Mode::file, Mode::api};
const Plan ADS_FILE{Mode::api, Mode::file};
const Plan BOTH_FILE{Mode::file, Mode::file};

}  // namespace

TEST_F(PlanDb, LoadFallsBackToBothApiForAnythingUnusable) {
  struct Case {
    std::optional<std::string> stored;
    Plan plan;
  } cases[] = {
      {std::nullopt, store::DEFAULT},
      {"", store::DEFAULT},
      {"{not json", store::DEFAULT},
      {"[\"file\"]", store::DEFAULT},
      {"\"file\"", store::DEFAULT},
      {R"({"sp": "file", "extra": 1})", SP_FILE},
      {R"({"sp": "FILE", "ads": "file"})", ADS_FILE},
      {R"({"sp": 1, "ads": null})", store::DEFAULT},
      {R"({"ads": "file", "sp": "file"})", BOTH_FILE},
  };
  EXPECT_EQ(store::load(con), store::DEFAULT);  // no row at all
  // The cases overwrite one setting in turn. Groups are judged one by one: with sp "FILE" and ads
  // "file", sp falls back to api while ads keeps file.
  for (const auto& c : cases) {
    store(c.stored);
    EXPECT_EQ(store::load(con), c.plan) << c.stored.value_or("(null)");
  }
  // Has to stay after the cases, as nothing can be stored once the table is gone.
  con.exec("DROP TABLE app_setting");
  EXPECT_EQ(store::load(con), store::DEFAULT);  // a database error counts as no plan
}

TEST_F(PlanDb, SaveStoresTheValidatedPlanInItsFixedForm) {
  // The absent sp is filled from the default and the extra member is left out of the stored text.
  EXPECT_EQ(store::save(con, json{{"ads", "file"}, {"note", "x"}}), ADS_FILE);
  EXPECT_EQ(store::setting(con, store::KEY), R"({"sp": "api", "ads": "file"})");
  EXPECT_EQ(store::load(con), ADS_FILE);
  EXPECT_THROW(store::save(con, json{{"sp", "ftp"}}), core::UserError);
  EXPECT_EQ(store::load(con), ADS_FILE);  // a refused plan changes nothing
  // dump() writes no spaces, unlike the stored form above; both keep sp before ads.
  EXPECT_EQ(SP_FILE.to_json().dump(), R"({"sp":"file","ads":"api"})");
}

TEST(Plan, ValidateNamesTheGroupAndShowsTheValueReceived) {
  const std::string form = R"(プランは {"sp": ..., "ads": ...} の形で送ってください)";
  const std::string ads = "ads の値が正しくありません（api／file のどれか）: ";
  const std::string sp = "sp の値が正しくありません（api／file のどれか）: ";
  // The plan of a case with an error is not compared, hence the empty braces there.
  struct Case {
    json value;
    std::string error;  // empty: accepted
    Plan plan;
  } cases[] = {
      {json::array({"sp", "file"}), form, {}},
      {json("sp"), form, {}},
      {json(nullptr), form, {}},
      {json::object(), "", store::DEFAULT},
      {json{{"sp", "file"}}, "", SP_FILE},
      {json{{"sp", "file"}, {"ads", "file"}, {"x", 1}}, "", BOTH_FILE},
      {json{{"ads", "files"}}, ads + "'files'", {}},
      {json{{"ads", "it's"}}, ads + "\"it's\"", {}},
      {json{{"ads", 3}}, ads + "3", {}},
      {json{{"ads", nullptr}}, ads + "None", {}},
      {json{{"ads", true}}, ads + "True", {}},
      {json{{"ads", json::array({"api"})}}, ads + "['api']", {}},
      {json{{"sp", "API"}, {"ads", "bad"}}, sp + "'API'", {}},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(store::validate(c.value), c.plan) << c.value.dump();
      continue;
    }
    // Caught by hand instead of with EXPECT_THROW because the sentence itself is compared,
    // including how the received value is written.
    try {
      store::validate(c.value);
      ADD_FAILURE() << "accepted " << c.value.dump();
    } catch (const core::UserError& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(Plan, GroupQuestions) {
  struct Case {
    Plan plan;
    bool sp_api, ads_api, any_file;
    std::vector<std::string> api_groups;
  } cases[] = {
      {store::DEFAULT, true, true, false, {"sp", "ads"}},
      {SP_FILE, false, true, true, {"ads"}},
      {ADS_FILE, true, false, true, {"sp"}},
      {BOTH_FILE, false, false, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::uses_api(c.plan, "sp"), c.sp_api);
    EXPECT_EQ(store::uses_api(c.plan, "ads"), c.ads_api);
    // A name outside the two groups is answered with false under each plan, not with an error.
    EXPECT_FALSE(store::uses_api(c.plan, "other"));
    EXPECT_EQ(store::any_file(c.plan), c.any_file);
    EXPECT_EQ(store::api_groups(c.plan), c.api_groups);
  }
}

TEST(Plan, StepKeysFollowThePlan) {
  using V = std::vector<std::string>;
  const V all = {"orders", "inventory", "compute_quick", "ads_product", "ads_brand", "ads", "ads_invoice",
                 "catalog", "promotions", "settlement", "finances", "fees", "stocktake", "mfn_stock", "compute"};
  // Puts "files" at index 3, between compute_quick and ads_product, to show that its place in the
  // input has no effect on the result.
  const V with_files = [&] {
    V v = all;
    v.insert(v.begin() + 3, "files");
    return v;
  }();
  // What is left of `all` when sp reads files: the ten names in SP_STEPS go, the compute steps
  // stay.
  const V ads_and_compute = {"compute_quick", "ads_product", "ads_brand", "ads", "ads_invoice", "compute"};
  const V sp_and_compute = {"orders",   "inventory", "compute_quick", "catalog",   "promotions", "settlement",
                            "finances", "fees",      "stocktake",     "mfn_stock", "compute"};
  // `only` has three states to cover: absent, empty (treated as absent) and a real narrowing.
  // Narrowing cannot bring back a step the plan rules out: with sp on files, orders, inventory and
  // compute shrink to compute, and "files" is not added because `only` does not name it.
  struct Case {
    Plan plan;
    V keys;
    std::optional<V> only;
    bool files;
    V want;
  } cases[] = {
      {store::DEFAULT, all, std::nullopt, true, all},
      {store::DEFAULT, with_files, std::nullopt, true, all},  // "files" dropped wherever it stands
      {SP_FILE, all, std::nullopt, true, [&] { V v = ads_and_compute; v.insert(v.begin(), "files"); return v; }()},
      {SP_FILE, with_files, std::nullopt, false, ads_and_compute},
      {SP_FILE, all, V{}, true, [&] { V v = ads_and_compute; v.insert(v.begin(), "files"); return v; }()},
      {ADS_FILE, all, std::nullopt, true, [&] { V v = sp_and_compute; v.insert(v.begin(), "files"); return v; }()},
      {ADS_FILE, with_files, V{"files", "compute"}, true, {"files", "compute"}},
      {SP_FILE, all, V{"orders", "inventory", "compute"}, true, {"compute"}},  // a quick refresh
      {store::DEFAULT, all, V{"orders", "inventory", "compute"}, true, {"orders", "inventory", "compute"}},
      {store::DEFAULT, with_files, V{"files", "orders"}, true, {"orders"}},
      {BOTH_FILE, {"orders", "custom_step", "ads", "compute"}, std::nullopt, true, {"files", "custom_step", "compute"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::step_keys(c.plan, c.keys, c.only, c.files), c.want)
        << c.plan.to_json().dump() << " only=" << testing::PrintToString(c.only) << " files=" << c.files;
  }
}

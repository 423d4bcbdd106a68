// Test fixture of the advertising intakes: a profile database in a temporary folder, the fake
// Advertising API, a header provider, a virtual clock at noon UTC of a fixed day, and the log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/ingest/ads_client.hpp"
#include "app/platform/clock.hpp"
#include "tests/fakes/fake_ads.hpp"

namespace ingest::testing {

using namespace std::chrono;

struct AdsFixture : ::testing::Test {
  // 2026-06-15 12:00 UTC: the local date is that day wherever the machine stands.
  platform::FakeClock clock{platform::SysTime(sys_days(2026y / 6 / 15) + hours(12))};
  platform::ScopedClock scoped{&clock};
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  fakes::FakeAds ads;
  int asked = 0;  // header provider asks
  core::HeaderProvider headers = [this] {
    ++asked;
    return core::HttpHeaders{{"Authorization", "Bearer tok-" + std::to_string(asked)},
                             {"Amazon-Advertising-API-ClientId", "cid"},
                             {"Amazon-Advertising-API-Scope", "1234"}};
  };
  std::vector<std::string> lines;
  core::LogFn log = [this](const std::string& l) { lines.push_back(l); };
  platform::MonoTime t0 = clock.monotonic();

  static ads_client::Day day(int y, int m, int d) {
    return sys_days(year(y) / month(unsigned(m)) / std::chrono::day(unsigned(d)));
  }
  ads_client::Day today() const { return day(2026, 6, 15); }
  ads_client::Day ago(int n) const { return today() - days(n); }
  std::string ago_text(int n) const { return ads_client::day_text(ago(n)); }
  long elapsed() { return duration_cast<seconds>(clock.monotonic() - t0).count(); }
  // Tokens that are good for one request only: a client reusing headers is refused.
  std::set<std::string> used_tokens;
  void one_request_tokens() {
    ads.set_token_check([this](const std::string& t) { return used_tokens.insert(t).second; });
  }
  bool logged(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  std::string q(const std::string& sql) { return store::testing::rows(con, sql); }
};

}  // namespace ingest::testing

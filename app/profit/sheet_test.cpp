// The sheet's pure rules: the settlement estimate on its fourteen-day grid and the days a source's
// range covers.
#include "app/profit/sheet.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

TEST(SheetRules, SettlementEstimateOnTheFourteenDayGrid) {
  struct Case {
    std::optional<std::string> first, last;
    json next, partial;
  } cases[] = {
      {"2026-09-01", "2026-09-14", "2026-09-15", nullptr},
      {"2026-09-01", "2026-09-15", "2026-09-29", "2026-09-15"},
      {"2026-09-01", "2026-09-01", "2026-09-15", "2026-09-01"},
      {"2026-09-01", "2026-09-29", "2026-10-13", "2026-09-29"},
      {std::nullopt, "2026-09-15", nullptr, nullptr},
      {"2026-09-01", std::nullopt, nullptr, nullptr},
      {"2026-09-01", "2026-02-30", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    json got = profit::sheet::settle_cycle(c.first, c.last);
    EXPECT_EQ(got, (json{{"next", c.next}, {"every", 14}, {"partial", c.partial}}))
        << c.first.value_or("-") << " " << c.last.value_or("-");
  }
  const profit::sheet::Range open{"2026-08-01", std::nullopt}, both{"2026-08-01", "2026-08-31"};
  EXPECT_FALSE(profit::sheet::_covered(open, "2026-08-05"));
  EXPECT_TRUE(profit::sheet::_covered(both, "2026-08-01"));
  EXPECT_TRUE(profit::sheet::_covered(both, "2026-08-31"));
  EXPECT_FALSE(profit::sheet::_covered(both, "2026-09-01"));
}

}  // namespace

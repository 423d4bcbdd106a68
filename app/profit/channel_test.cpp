#include "app/profit/channel.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "app/profit/order_lines_testing.hpp"

namespace {

TEST(Channel, EveryVocabularyOfAmazonsReports) {
  struct Case {
    std::optional<std::string_view> value;
    std::string_view want;
  };
  const Case cases[] = {
      {"Amazon-JP", profit::FBA}, {"AMAZON", profit::FBA},      {"AFN", profit::FBA},
      {"amazon-", profit::FBA},   {" Merchant ", profit::SELF}, {"MFN", profit::SELF},
      {"Seller", profit::SELF},   {"\tmfn\r\n", profit::SELF},  {"DEFAULT", profit::UNKNOWN},
      {"", profit::UNKNOWN},      {"  ", profit::UNKNOWN},      {std::nullopt, profit::UNKNOWN},
      {"Amazonian", profit::UNKNOWN}, {"merchant fulfilled", profit::UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "(null)");
    EXPECT_EQ(profit::channel_of(c.value), c.want);
  }
}

using Channels = std::vector<std::optional<std::string>>;

// One order line per channel value, of SKU "S{i}".
void plant(profit::testing::ProfitDb& db, const Channels& values) {
  std::vector<profit::testing::OrderLine> lines;
  for (size_t i = 0; i < values.size(); ++i) {
    profit::testing::OrderLine l;
    l.sku = "S" + std::to_string(i);
    l.channel = values[i];
    lines.push_back(l);
  }
  db.add(lines);
}

// Whether the condition (over the alias "t") selects the line of value i, and what channel_of calls
// that value.
std::pair<bool, std::string_view> judged(profit::testing::ProfitDb& db, const Channels& values, size_t i,
                                         const std::string& condition) {
  const bool in_sql = db.q("SELECT count(*) FROM order_line t WHERE seller_sku = 'S" + std::to_string(i) +
                           "' AND " + condition) == "1";
  const auto v = values[i] ? std::optional<std::string_view>(*values[i]) : std::nullopt;
  return {in_sql, profit::channel_of(v)};
}

// The SQL condition and channel_of agree on every stored value, padded ones included: a padded
// "Merchant" counted as shipped by Amazon would charge the FBA fee and drop the seller's freight.
TEST(Channel, SqlConditionSelectsWhatChannelOfCallsSelf) {
  profit::testing::ProfitDb db;
  const Channels values{"MFN", "seller", " Merchant ", "AFN", "Amazon-JP", std::nullopt};
  plant(db, values);
  EXPECT_EQ(db.q("SELECT o.seller_sku FROM order_line o WHERE " + profit::SQL_SELF("o") +
                 " ORDER BY o.seller_sku"),
            "S0;S1;S2");
  for (size_t i = 0; i < values.size(); ++i) {
    const auto [in_sql, called] = judged(db, values, i, profit::SQL_SELF("t"));
    EXPECT_EQ(in_sql, called == profit::SELF) << i;
  }
}

// Costing takes every line Amazon did not ship as the seller's: a missing channel, blanks or a word
// neither list knows keep the seller's freight.
TEST(Channel, CostedAsSelfShippedIsEveryLineNotCalledFba) {
  profit::testing::ProfitDb db;
  const Channels values{"MFN", " Merchant ", "AFN", "Amazon-JP", " amazon ", std::nullopt, "", "\t", "DEFAULT",
                        "Amazonian"};
  plant(db, values);
  for (size_t i = 0; i < values.size(); ++i) {
    const auto [in_sql, called] = judged(db, values, i, profit::SQL_NOT_FBA("t"));
    EXPECT_EQ(in_sql, called != profit::FBA) << i;
  }
}

}  // namespace

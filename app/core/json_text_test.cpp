/*
 * Tables of literal JSON texts pin two things: which numbers become a 64-bit integer, and how
 * members and elements are counted against their bounds. The number table runs through both the
 * plain and the ordered JSON type, so the two overloads must agree. The counting table hands over
 * raw text, with no parse before it.
 */
#include "app/core/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(JsonWhole, NumbersBecomeIntegersOnlyWithinRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // 9223372036854775808 is one past INT64_MAX, so it must come back absent rather than wrapped to
  // a negative number.
  const Case cases[] = {
      {"3", 3},
      {"-3", -3},
      {"3.0", 3},
      {"3e2", 300},
      {"-0.0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9007199254740992.0", 9007199254740992},
      {"2.5", std::nullopt},
      {"1e19", std::nullopt},  // a cast of this double is undefined
      {"-1e19", std::nullopt},
      {"9.3e18", std::nullopt},
      {"1e308", std::nullopt},
      {"9007199254740994.0", std::nullopt},  // beyond the doubles that hold every whole number
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[3]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::json_whole(nlohmann::json::parse(c.text)), c.want);
    EXPECT_EQ(core::json_whole(nlohmann::ordered_json::parse(c.text)), c.want);
  }
}

// Members and array elements are each counted over the whole text; commas, colons and brackets
// inside texts are not.
TEST(JsonGuard, MembersAndElementsAreCountedOutsideTexts) {
  // The last three rows share one text with members a, b and c and the elements "x", 1, the inner
  // array, 2 and 3. Bounds of 3 and 5 hold; one less on either side fails.
  const struct {
    const char* text;
    std::size_t members, elements;
    bool within;
  } cases[] = {
      {R"({"rows": [1, 2, 3]})", 1, 3, true},
      {R"({"rows": [1, 2, 3]})", 1, 2, false},
      {R"([{}, {}, []])", 0, 3, true},
      {R"([{}, {}, []])", 0, 2, false},
      {R"([[], [], [ ]])", 0, 3, true},
      {R"(["a,b,[c", "d"])", 0, 2, true},
      {R"({"a": ["x"], "b": {"c": [1, [2, 3]]}})", 3, 5, true},
      {R"({"a": ["x"], "b": {"c": [1, [2, 3]]}})", 2, 5, false},
      {R"({"a": ["x"], "b": {"c": [1, [2, 3]]}})", 3, 4, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::members_within(c.text, c.members, c.elements), c.within)
        << c.text << " " << c.members << " " << c.elements;
}

}  // namespace

#include "app/core/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, WhiteSpaceIncludesIdeographicSpaceAndNeverAnInvalidByte) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      // text, trimmed, stripped
      {"  a b  ", "a b", "ab"},
      {"\u3000見\u3000出し\u3000", "見\u3000出し", "見出し"},
      {"\t\r\n", "", ""},
      {"\u00a0x\u2003", "x", "x"},
      {"\xff a \xff", "\xff a \xff", "\xff" "a\xff"},  // an invalid byte is kept and is no blank
      {"", "", ""},
  };
  for (const auto& [text, trimmed, stripped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(core::trim_space(text), trimmed);
    EXPECT_EQ(core::strip_space(text), stripped);
  }
}

}  // namespace

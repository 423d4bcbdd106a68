/*
 * Feeds names with control characters, direction marks and broken UTF-8 to shown_name and compares
 * the escaped text, then checks one path.
 */
#include "app/core/shown.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Shown, ControlCharactersOfANameAreEscaped) {
  // In the "cut" row E3 announces three bytes but two remain, so it is escaped alone; 81 then
  // fails as a stray continuation byte and gets its own escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"売上_2024-05.csv", "売上_2024-05.csv"},
      {"a\n===== 起動 偽.csv", "a\\n===== 起動 偽.csv"},
      {"r\r\tx", "r\\r\\tx"},
      {"\x1b[2Jclear.txt", "\\x1b[2Jclear.txt"},
      {"del\x7f", "del\\x7f"},
      {"nel\xc2\x85.csv", "nel\\u0085.csv"},                   // C1 next line
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},  // line and paragraph separators
      {"txt.\xe2\x80\xaevsc", "txt.\\u202evsc"},               // right-to-left override
      {"bad\xff\xfe", "bad\\xff\\xfe"},                        // not UTF-8
      {"cut\xe3\x81", "cut\\xe3\\x81"},                        // a sequence cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                              // an overlong "/"
      {"😀", "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::shown_name(c.in), c.out) << c.in;
  EXPECT_EQ(core::shown_path(std::filesystem::path("/tmp/x\ny")), "/tmp/x\\ny");
}

}  // namespace

/*
 * Checks the CSV reader, the line and piece splitters and the byte decoder against literal inputs.
 * Quoting cases go through read_csv and compare fields alone, while line numbers are checked on
 * CsvReader itself, since they depend on its state between calls. Splitter results are views into
 * string literals, which outlive the comparisons.
 */
#include "app/core/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Fields = std::vector<std::string>;

std::vector<Fields> fields_of(std::string_view text, char sep = ',') {
  std::vector<Fields> out;
  for (auto& r : core::read_csv(text, sep)) out.push_back(r.fields);
  return out;
}

TEST(Csv, QuotingAndLineBreaks) {
  struct Case {
    const char* text;
    std::vector<Fields> want;
  };
  const Case cases[] = {
      {"a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},                     // CRLF, no final break
      {"a\rb\r", {{"a"}, {"b"}}},                                     // old Mac breaks
      {"\"x,y\",\"say \"\"hi\"\"\",\n", {{"x,y", "say \"hi\"", ""}}},  // separators, doubled quotes, empty last
      {"\"two\nlines\",z\n", {{"two\nlines", "z"}}},                  // break inside quotes kept
      {"\n,\n", {{""}, {"", ""}}},                                    // empty line, two empty fields
      {"5\"ft,\"a\"b\n", {{"5\"ft", "ab"}}},                          // stray quotes kept as text
      {"\"open,end", {{"open,end"}}},                                 // unclosed quote: the rest
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields_of(c.text), c.want) << c.text;
  EXPECT_EQ(fields_of("a\t\"b\tc\"\n", '\t'), (std::vector<Fields>{{"a", "b\tc"}}));
}

TEST(Csv, RecordsKnowTheirLines) {
  // Counting starts at 8. The second record starts on 9 and holds a quoted CRLF, counted once, so
  // with its own end the third starts on 11. That one holds a quoted lone CR, also one line, which
  // puts the last on 13.
  core::CsvReader reader("h1,h2\r\n\"a\r\nb\",1\n\"c\rd\",2\nlast,3", ',', 8);
  core::CsvRecord rec;
  std::vector<std::size_t> lines;
  std::vector<std::size_t> sizes;
  while (reader.next(rec)) {
    lines.push_back(rec.line);
    sizes.push_back(rec.fields.size());
  }
  EXPECT_EQ(lines, (std::vector<std::size_t>{8, 9, 11, 13}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 2, 2}));
  // The last record has no line break after it, so the count stays at its starting line.
  EXPECT_EQ(reader.line(), 13u);
  // A reused record drops the fields of a longer one before it.
  core::CsvReader again("a,b,c\nd\n");
  ASSERT_TRUE(again.next(rec));
  ASSERT_TRUE(again.next(rec));
  EXPECT_EQ(rec.fields, Fields{"d"});
}

TEST(Csv, SplitsLinesAndPieces) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(core::split_lines("a\r\nb\rc\n\nd\n"), (Views{"a", "b", "c", "", "d"}));
  // The limit drops the remaining lines; it does not join them to the last one.
  EXPECT_EQ(core::split_lines("a\nb\nc", 2), (Views{"a", "b"}));
  EXPECT_EQ(core::split_lines(""), Views{});
  // A trailing separator yields a final empty piece, unlike a final line break in split_lines.
  EXPECT_EQ(core::split_on("a\t\tb\t", '\t'), (Views{"a", "", "b", ""}));
  EXPECT_EQ(core::split_on("", '\t'), Views{""});
}

TEST(Csv, DecodesUtf8Cp932OrNeither) {
  EXPECT_EQ(core::decode_text("\xEF\xBB\xBF\xE6\x97\xA5\xE4\xBB\x98,x"), "日付,x");  // BOM removed
  EXPECT_EQ(core::decode_text("\xE6\x97\xA5\xE4\xBB\x98"), "日付");
  EXPECT_EQ(core::decode_text("\x93\xfa\x95\x74/\x8e\x9e\x8a\xd4"), "日付/時間");  // CP932
  // The first two bytes decode as one character, but a single undecodable byte rejects the whole
  // text.
  EXPECT_EQ(core::decode_text("\x82\xa0\xff\xfe"), std::nullopt);  // no character for 0xFF
  EXPECT_EQ(core::decode_text(""), "");
}

}  // namespace

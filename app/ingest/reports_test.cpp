// The pure helpers of the Reports client: waits after 429, periods, decoding, the first-line
// check and tab-separated rows.
#include "app/ingest/reports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ingest/report_texts.hpp"
#include "app/core/cp932.hpp"

namespace {

using namespace std::chrono;
using core::Instant;

Instant at(const char* iso) { return core::parse_iso(iso)->utc; }

// A positive decimal is used up to a cap of 90, so "120" gives 90 and "1.5" stays 1.5. Zero,
// negatives, words, hex and the HTTP date form fall back to 30, as a missing header does.
TEST(RetryAfter, DecimalCappedElseDefault) {
  struct Case {
    std::optional<std::string> value;
    double want;
  } cases[] = {
      {"120", 90},
      {"5", 5},
      {"1.5", 1.5},
      {" 7 ", 7},
      {"90", 90},
      {std::nullopt, 30},
      {"0", 30},
      {"-3", 30},
      {"", 30},
      {"soon", 30},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 30},
      {"0x10", 30},
  };
  for (const auto& c : cases) {
    core::HttpHeaders h = {{"Content-Type", "application/json"}};
    if (c.value) h.emplace_back("retry-AFTER", *c.value);
    EXPECT_DOUBLE_EQ(ingest::retry_after_seconds(h), c.want) << c.value.value_or("(none)");
  }
  EXPECT_DOUBLE_EQ(ingest::retry_after_seconds({}, 12), 12);
}

// Chunks of at most 28 days are cut from the end backwards, each starting where the next one in
// the list ends. 60 days give days 32 to 60, 4 to 32 and 0 to 4, so the short remainder is the
// oldest. An empty or reversed range gives no chunks.
TEST(SplitRange, NewestFirstSharedBoundaries) {
  const Instant s = at("2026-01-01T00:00:00Z");
  struct Case {
    Instant end;
    std::vector<ingest::Chunk> want;
  } cases[] = {
      {s + days(28), {{s, s + days(28)}}},
      {s + days(28) + seconds(1), {{s + seconds(1), s + days(28) + seconds(1)}, {s, s + seconds(1)}}},
      {s + days(60),
       {{s + days(32), s + days(60)}, {s + days(4), s + days(32)}, {s, s + days(4)}}},
      {s, {}},
      {s - days(1), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ingest::split_range(s, c.end), c.want);
  EXPECT_EQ(ingest::split_range(s, s + days(10), 7).size(), 2u);
}

TEST(SafeEnd, TenMinutesBeforeNow) {
  EXPECT_EQ(core::api_ts(ingest::safe_end(at("2026-06-30T12:00:00Z"))), "2026-06-30T11:50:00Z");
}

// Takes ints because values above 0x7F in a braced list of char would be a narrowing error where
// char is signed.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Valid UTF-8 is kept, less a leading BOM; anything else is read as CP932 as a whole, so one cut
// character at the end turns all of the last case into other text. A bad byte costs one U+FFFD and
// reading resumes right after it: in 0x81 0x39 0x41 only the lead is replaced, and 9 and A
// survive.
TEST(DecodeReport, Utf8Cp932AndReplacement) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"utf-8 with BOM", "\xEF\xBB\xBF" "注文\tsku", "注文\tsku"},
      {"utf-8 without BOM", "注文\tsku", "注文\tsku"},
      {"BOM only", "\xEF\xBB\xBF", ""},
      {"empty", "", ""},
      {"shift_jis text", bytes({0x92, 0x8D, 0x95, 0xB6, 0x94, 0xD4, 0x8D, 0x86}), "注文番号"},
      {"0x5C is a backslash", bytes({0x92, 0x8D, 0x5C, 0x7E}), "注\\~"},
      {"trail byte 0x5C stays in its character", bytes({0x95, 0x5C, 0x8E, 0xA6, 0x83, 0x5C, 0x09, 0x41}),
       "表示ソ\tA"},
      {"wave dash, backslash, minus, cent, not", bytes({0x81, 0x60, 0x81, 0x5F, 0x81, 0x7C, 0x81, 0x91, 0x81, 0xCA}),
       "～＼－￠￢"},
      {"NEC row 13", bytes({0x87, 0x40, 0x87, 0x54, 0x87, 0x82}), "①Ⅰ№"},
      {"NEC-selected IBM extension", bytes({0xED, 0x40}), "纊"},
      {"IBM extension", bytes({0xFA, 0x40, 0xFA, 0x55}), "ⅰ￤"},
      {"half-width katakana", bytes({0xB1, 0x32}), "ｱ2"},
      {"undecodable byte", bytes({0x92, 0x8D, 0x80, 0x41}), "注\uFFFDA"},
      {"bad trail byte", bytes({0x81, 0x39, 0x41}), "\uFFFD9A"},
      {"lead byte at the end", bytes({0x41, 0x92}), "A\uFFFD"},
      {"cut utf-8 is read as cp932", bytes({0xE6, 0xB3, 0xA8, 0xE6}), "豕ｨ\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::decode_report(c.in), c.want) << c.name;
}

TEST(DecodeReport, LongMixedTextMatchesPerCharacter) {
  // ASCII runs and Japanese runs alternate across the eight-byte fast path.
  std::string in, want;
  // A line takes 17, 18 or 19 bytes as the number grows from one digit to three, so the ASCII runs
  // start at shifting offsets against the eight-byte steps.
  for (int i = 0; i < 500; ++i) {
    in += "ABCDEFGHIJ\t" + bytes({0x95, 0x5C, 0x8E, 0xA6}) + std::to_string(i) + "\n";
    want += "ABCDEFGHIJ\t表示" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(core::decode_report(in), want);
}

// CP932 decodes in its own buffer when that has room for the text, else into a new one: the same
// text either way, also where the text runs furthest ahead of the bytes at the very start or end.
TEST(DecodeReport, InItsOwnBufferAsInANewOne) {
  std::string mixed;
  // Each round grows from 18 bytes to 26: the half-width pair from 2 to 6, the two kanji from 4 to
  // 6 and the undecodable 0x80 from 1 to 3.
  for (int i = 0; i < 300; ++i) mixed += bytes({0xB1, 0xB2}) + "ABCDEFGHIJ" + bytes({0x95, 0x5C, 0x8E, 0xA6, 0x80}) + "\t";
  const std::string cases[] = {
      bytes({0xB1, 0xB2, 0xB3}) + std::string(40, 'x'),         // half-width katakana first: three bytes for one
      std::string(40, 'x') + bytes({0x92, 0x8D, 0x81, 0x39, 0x92}),  // a bad trail and a lead byte last
      mixed,
  };
  for (const std::string& in : cases) {
    const std::string want = core::decode_report(std::string(in));  // exactly sized: a new buffer
    EXPECT_TRUE(core::is_utf8(want));
    std::string roomy;
    // No byte in these cases turns into more than three UTF-8 bytes, so this is room enough. It
    // comes before the assignment, which then copies into the reserved buffer.
    roomy.reserve(in.size() * 3);
    roomy = in;
    // Taken before the move: a heap buffer keeps its address while the string is moved along, so
    // an equal address afterwards means the text never left it.
    const char* at = roomy.data();
    const std::string got = core::decode_report(std::move(roomy));
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.data(), at) << "decoded in its own buffer";
  }
  EXPECT_EQ(core::decode_report(bytes({0xB1, 0xB2, 0xB3}) + std::string(40, 'x')), "ｱｲｳ" + std::string(40, 'x'));
}

// An empty result means the line passes: it holds the wanted column somewhere, or it is blank.
// Otherwise the line comes back trimmed, with control characters as blanks, cut to 200 characters.
// An empty column name does not count as found.
TEST(LooksLikeErrorBody, HeaderOrTrimmedExcerpt) {
  struct Case {
    std::string line;
    std::string want_col;
    std::string want;
  } cases[] = {
      {"amazon-order-id\tpurchase-date", "amazon-order-id", ""},
      {"x-amazon-order-id-y", "amazon-order-id", ""},
      {"", "amazon-order-id", ""},
      {"   \t ", "amazon-order-id", ""},
      {"  The report period is too long.\r", "amazon-order-id", "The report period is too long."},
      {"Error\x01 in\x1b[31m red", "amazon-order-id", "Error  in [31m red"},
      {std::string(250, 'x'), "amazon-order-id", std::string(200, 'x')},
      {"amazon-order-id", "", "amazon-order-id"},
  };
  for (const auto& c : cases) EXPECT_EQ(ingest::looks_like_error_body(c.line, c.want_col), c.want) << c.line;
  EXPECT_EQ(ingest::first_line("a\tb\nc"), "a\tb");
  EXPECT_EQ(ingest::first_line(""), "");
}

TEST(Excerpt, CharactersNotBytesControlsReplaced) {
  namespace t = ingest::report_texts;
  EXPECT_EQ(t::excerpt(std::string(10, 'a') + "あいう", 12), "aaaaaaaaaaあい");
  // The literals are split because d and e are hex digits and would join the escape before them.
  // 0xC2 0x85 is one control character and gives one blank.
  EXPECT_EQ(t::excerpt("a\nb\tc\x7f" "d\xC2\x85" "e", 50), "a b c d e");
  EXPECT_EQ(t::excerpt("\xFF" "ok", 50), "\uFFFDok");
  EXPECT_EQ(t::create_failed(403, std::string(400, 'z')),
            "レポート作成に失敗 (403): " + std::string(300, 'z'));
  // These checks recognise a failure by its message, so a text and its check have to change
  // together.
  EXPECT_TRUE(t::names_auth_status(t::list_failed(401, "{}")));
  EXPECT_TRUE(t::is_busy(t::create_busy()));
  EXPECT_TRUE(t::is_not_ready(t::wait_timeout("R1")));
  EXPECT_EQ(t::wait_timeout("R1"), "レポート R1 が時間内に完了しませんでした");
}

// The header sets the width: a line with fewer cells is dropped and extra cells are ignored. A
// lone tab is not a blank line but a row of two empty cells.
TEST(ParseTsv, LinesHeaderShortRowsDuplicates) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> header;
    std::vector<std::map<std::string, std::string>> rows;
  } cases[] = {
      {"short and long lines", "a\tb\nx\nx\ty\tz\n", {"a", "b"}, {{{"a", "x"}, {"b", "y"}}}},
      {"CR LF, CR and LF", "a\tb\r\n1\t2\r3\t4\n5\t6", {"a", "b"},
       {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}, {{"a", "5"}, {"b", "6"}}}},
      {"header trimmed, cells not", " a \t\u3000b\n 1 \t2 \n", {"a", "b"}, {{{"a", " 1 "}, {"b", "2 "}}}},
      {"blank lines skipped", "a\tb\n\n1\t2\n\n", {"a", "b"}, {{{"a", "1"}, {"b", "2"}}}},
      {"later duplicate wins", "a\tb\ta\n1\t2\t3\n", {"a", "b", "a"}, {{{"a", "3"}, {"b", "2"}}}},
      {"empty cells", "a\tb\n\t\n", {"a", "b"}, {{{"a", ""}, {"b", ""}}}},
      {"no lines", "", {}, {}},
      {"header only", "a\tb\r\n", {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    const ingest::TsvTable t = ingest::parse_tsv(c.text);
    EXPECT_EQ(t.header, c.header) << c.name;
    EXPECT_EQ(t.rows, c.rows) << c.name;
  }
}

TEST(ScanTsv, ProjectsRequestedColumnsWithLineNumbers) {
  const std::string text = "id\tname\tqty\tid\nA\tx\t1\tB\nshort\nC\ty\t2\tD\textra\n";
  static constexpr std::string_view cols[] = {"qty", "missing", "id"};
  std::vector<std::string> got;
  const ingest::TsvScan scan = ingest::scan_tsv(text, cols, [&](const ingest::TsvRow& r) {
    got.push_back(std::to_string(r.line) + ":" + std::string(r[0]) + "|" + std::string(r[1]) + "|" +
                  std::string(r[2]));
  });
  EXPECT_EQ(got, (std::vector<std::string>{"2:1||B", "4:2||D"}));
  // Of the two id columns the later one, at position 3, is taken; -1 marks a column the header
  // lacks.
  EXPECT_EQ(scan.index, (std::vector<int>{2, -1, 3}));
  EXPECT_TRUE(scan.has(0));
  EXPECT_FALSE(scan.has(1));
  EXPECT_EQ(scan.rows, 2u);
  EXPECT_EQ(scan.skipped, 1u);
  EXPECT_EQ(ingest::tsv_header(text), (std::vector<std::string>{"id", "name", "qty", "id"}));
}

}  // namespace

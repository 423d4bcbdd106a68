// Unicode white space over UTF-8 text: code points with their bytes, trimming and removal. Every
// reader of headings and typed cells compares text through these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// One code point and its bytes; an invalid byte stands alone as -1 and is never white space.
struct CodePoint {
  std::int32_t cp;
  std::string_view bytes;
};
std::vector<CodePoint> code_points(std::string_view s);

// Unicode white space (separators Zs, Zl, Zp and the ASCII and C1 controls that Python counts),
// U+3000 included.
bool is_space(std::int32_t cp);
// The text without white space at either end.
std::string_view trim_space(std::string_view s);
// The text with every white space removed.
std::string strip_space(std::string_view s);
// The first `n` code points of `s` (all of a shorter text).
std::string first_chars(std::string_view s, std::size_t n);
// At most `n` code points of `s`, "…" added when it was cut: a cell's text as a message shows it.
std::string cut_chars(std::string_view s, std::size_t n);

// `s` folded for a seller's search of a list: ASCII letters lower-cased and full-width Latin
// letters, digits and space made half-width, so that "abc" finds "ＡＢＣ".
std::string search_fold(std::string_view s);

// A seller's search text as the long lists match it: its words (separated by spaces, full-width
// ones too) must all be found in a row's text, without regard to case or width; no word matches
// every text.
class SearchWords {
 public:
  explicit SearchWords(std::string_view q);
  bool empty() const { return words_.empty(); }
  bool matches(std::string_view text) const;

 private:
  std::vector<std::string> words_;
};

}  // namespace core

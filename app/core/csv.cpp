#include "app/core/csv.hpp"

#include "app/core/cp932.hpp"

namespace core {

std::optional<std::string> decode_text(std::string bytes) {
  const bool utf8 = is_utf8(bytes);
  std::string text = decode_report(std::move(bytes));
  // Bytes that are not UTF-8 hold no U+FFFD of their own: any in the decoded text stands for a
  // sequence CP932 has no character for.
  if (!utf8 && text.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text, std::size_t max_lines) {
  std::vector<std::string_view> out;
  std::size_t p = 0;
  while (p < text.size() && out.size() < max_lines) {
    const std::size_t e = text.find_first_of("\r\n", p);
    if (e == std::string_view::npos) {
      out.push_back(text.substr(p));
      break;
    }
    out.push_back(text.substr(p, e - p));
    p = e + ((text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n') ? 2 : 1);
  }
  return out;
}

std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t p = 0;
  for (;;) {
    const std::size_t e = text.find(sep, p);
    if (e == std::string_view::npos) {
      out.push_back(text.substr(p));
      return out;
    }
    out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
}

bool CsvReader::next(CsvRecord& out) {
  if (pos_ >= text_.size()) return false;
  out.line = line_;
  std::size_t used = 0;  // fields of `out` filled so far; the rest are dropped at the end
  auto field = [&]() -> std::string& {
    if (used == out.fields.size()) out.fields.emplace_back();
    std::string& f = out.fields[used++];
    f.clear();
    return f;
  };
  const std::size_t n = text_.size();
  std::string* cur = &field();
  bool quoted = false;
  while (pos_ < n) {
    const char c = text_[pos_];
    if (quoted) {
      if (c == '"') {
        if (pos_ + 1 < n && text_[pos_ + 1] == '"') {
          cur->push_back('"');
          pos_ += 2;
        } else {
          quoted = false;
          ++pos_;
        }
        continue;
      }
      // Line breaks inside quotes are kept as they stand and counted.
      if (c == '\n' || (c == '\r' && (pos_ + 1 >= n || text_[pos_ + 1] != '\n'))) ++line_;
      cur->push_back(c);
      ++pos_;
      continue;
    }
    if (c == sep_) {
      cur = &field();
      ++pos_;
      continue;
    }
    if (c == '\r' || c == '\n') {
      pos_ += (c == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') ? 2 : 1;
      ++line_;
      out.fields.resize(used);
      return true;
    }
    if (c == '"' && cur->empty()) {
      quoted = true;
      ++pos_;
      continue;
    }
    // Plain text: copy the run up to the next character that means something.
    std::size_t end = pos_ + 1;
    while (end < n && text_[end] != sep_ && text_[end] != '\r' && text_[end] != '\n' && text_[end] != '"') ++end;
    if (end < n && text_[end] == '"') ++end;  // a quote after text is part of the text
    cur->append(text_.substr(pos_, end - pos_));
    pos_ = end;
  }
  // The text ends without a line break (or inside an unclosed quote: the rest is the field).
  out.fields.resize(used);
  return true;
}

std::vector<CsvRecord> read_csv(std::string_view text, char sep, std::size_t first_line) {
  std::vector<CsvRecord> out;
  CsvReader reader(text, sep, first_line);
  CsvRecord rec;
  while (reader.next(rec)) out.push_back(rec);
  return out;
}

}  // namespace core

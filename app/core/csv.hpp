// Delimited text as Seller Central and spreadsheets write it: the decoding of a downloaded file
// (UTF-8 or CP932) and an RFC 4180 record reader. Used by every reader of CSV or quoted TSV files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Text of a file's bytes: UTF-8 (a leading byte-order mark removed) when the bytes are valid
// UTF-8, else CP932; absent when they are neither (a CP932 byte sequence with no character).
// Takes the bytes over, so a file read whole is held once while it is decoded.
std::optional<std::string> decode_text(std::string bytes);

// The lines of `text` ending at CRLF, LF or CR (no line after a final break), at most `max_lines`.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t max_lines = SIZE_MAX);
// The pieces of `text` between each `sep` (one piece for a text without it, empty ones kept).
std::vector<std::string_view> split_on(std::string_view text, char sep);

// One record of delimited text: its fields and the 1-based line of the text it starts on.
struct CsvRecord {
  std::size_t line = 0;
  std::vector<std::string> fields;
};

// RFC 4180 reader over text the caller keeps alive: fields separated by `sep`; a field in double
// quotes may hold separators, line breaks and "" for one quote; records end at CRLF, LF or CR;
// an empty line is a record of one empty field. Lines are counted from `first_line`. A quote
// inside an unquoted field is kept as text, and text after a closing quote joins the field, as
// spreadsheet programs read them.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text, char sep = ',', std::size_t first_line = 1)
      : text_(text), sep_(sep), line_(first_line) {}

  // The next record into `out` (its storage reused); false at the end of the text.
  bool next(CsvRecord& out);
  // The line the next record starts on.
  std::size_t line() const { return line_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  char sep_;
  std::size_t line_;
};

// Every record of `text`.
std::vector<CsvRecord> read_csv(std::string_view text, char sep = ',', std::size_t first_line = 1);

}  // namespace core

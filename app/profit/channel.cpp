/*
 * Sorts a raw channel text into FBA, SELF or UNKNOWN, once in C++ and once as SQL conditions. The
 * word lists and the trimmed blanks are written out in both forms, so a change to one must be made
 * in the other.
 */
#include "app/profit/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace profit {

namespace {

// The blanks both channel_of and SQL_SELF trim: space, tab, line feed, vertical tab, form feed,
// carriage return.
constexpr std::string_view BLANKS = " \t\n\v\f\r";

}  // namespace

std::string_view channel_of(std::optional<std::string_view> value) {
  if (!value) return UNKNOWN;
  std::string_view v = *value;
  const auto first = v.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return UNKNOWN;
  v = v.substr(first, v.find_last_not_of(BLANKS) - first + 1);
  std::string low(v);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes of
  // non-ASCII text can be.
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (low == "amazon" || low == "afn" || low.starts_with("amazon-")) return FBA;
  if (low == "mfn" || low == "seller" || low == "merchant") return SELF;
  return UNKNOWN;
}

std::string SQL_SELF(std::string_view t) {
  return fmt::format(
      "LOWER(TRIM(COALESCE({0}.fulfillment_channel,''), char(32,9,10,11,12,13))) "
      "IN ('merchant','mfn','seller')",
      t);
}

// COALESCE keeps a NULL channel selected: without it the NOT would yield NULL and the line would
// drop out.
std::string SQL_NOT_FBA(std::string_view t) {
  return fmt::format(
      "NOT (LOWER(TRIM(COALESCE({0}.fulfillment_channel,''), char(32,9,10,11,12,13))) IN ('amazon','afn') "
      "OR SUBSTR(LOWER(TRIM(COALESCE({0}.fulfillment_channel,''), char(32,9,10,11,12,13))), 1, 7) = 'amazon-')",
      t);
}

}  // namespace profit

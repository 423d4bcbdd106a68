// Comparison periods of the dashboard: the quick ranges the summary opens with and the earlier
// period a chosen one is compared with. Pure date rules over business dates "YYYY-MM-DD".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace profit::period {

// The comparison kinds the page may ask for.
inline constexpr std::array<std::string_view, 5> KINDS{"auto", "day", "days", "month", "year"};
// The quick ranges of the summary screen, their labels, and the one it opens with by default.
inline constexpr std::array<std::string_view, 4> SUM_RANGES{"today", "yesterday", "d7", "d30"};
inline constexpr std::array<std::string_view, 4> SUM_RANGE_LABELS{"今日", "昨日", "過去7日", "過去30日"};
inline constexpr std::string_view SUM_RANGE_DEFAULT = "yesterday";

// The day as written when it is an existing day "YYYY-MM-DD"; else core::UserError
// "日付は 2026-08-16 の形で送ってください: {value}".
std::string check_day(std::string_view value);

// The same date one year earlier; 29 February becomes 28 February.
std::string year_back(std::string_view day);
// The last day of the month.
std::string month_end(int year, int month);
// `day` moved by `n` days.
std::string add_days(std::string_view day, int n);
// Days from a to b (b - a).
int days_from(std::string_view a, std::string_view b);
// (first day, last day) of each month [dfrom, dto] touches; none when either is not a day or the
// range is empty.
std::vector<std::pair<std::string, std::string>> month_chunks(std::string_view dfrom, std::string_view dto);

struct Comparison {
  std::string dfrom, dto;  // the comparison period
  std::string label;       // "前日比", "前{n}日比", "前月比", "前年比"
  std::string kind;        // "day", "days", "month", "year" or "yoy"
  std::string until;       // the effective end of the chosen period
};
// The earlier period [a, b] is compared with (ends swapped when reversed). `kind` outside KINDS
// counts as "auto"; `today` (empty: none) cuts a period that runs past it. Both ends must be
// existing days (core::UserError otherwise).
Comparison compare_range(std::string_view a, std::string_view b, std::string_view kind = "auto",
                         std::string_view today = {});
// {"dfrom", "dto", "label", "kind", "until"}.
nlohmann::ordered_json to_json(const Comparison& c);

}  // namespace profit::period

// Deal and coupon fee allocation: which deal or coupon window each participation and
// performance fee belongs to (by its promotion UUID, else by the window's last day 11 days before
// the posting, give or take two) and how its amount spreads over the window's days and ASINs.
// Pure calculation over loaded records plus the two loaders; it writes nothing. The daily fee
// rebuild and the monthly accounting split both plan over every stored fee, so they agree.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace SQLite {
class Database;
}

namespace ingest {

inline constexpr int LAG_DAYS = 11;
inline constexpr int LAG_TOL = 2;
inline constexpr int MAX_DAYS = 400;
inline constexpr std::string_view UNKNOWN_KEY = "(セールID不明)";
inline constexpr int BIT_EXACT = 1, BIT_DATE = 2, BIT_UNKNOWN = 4;

// The whole text is a UUID of 8-4-4-4-12 hexadecimal digits.
bool is_uuid(std::string_view s);

struct Fee {
  std::string uid;   // lower case, stripped
  std::string kind;  // "deal" or "coupon"
  std::string part;  // "part" or "perf"
  double amount = 0;
  std::string posted;  // first posting day, or empty
  bool known = true;   // false: match by UUID only
};

struct Window {
  std::string wid, kind;
  std::optional<std::string> plm;
  std::string start, end;
  double revenue = 0;
  std::map<std::string, double> prods;  // ASIN -> revenue
  double weight() const;
  bool usable() const;
};

struct Assign {
  std::string method;  // "exact", "date", "unknown"
  std::vector<std::pair<const Window*, double>> shares;
  std::optional<int> lag;
};

using Kind = std::pair<std::string, std::string>;  // (kind, part)

std::optional<Kind> kind_of_type(std::string_view amount_type);
std::optional<Kind> kind_of_desc(std::string_view desc);
// Days from `a` to `b` inclusive; empty when unreadable, reversed or more than 400 days apart
// (unlike the time rule core::days_between, which swaps reversed ends).
std::vector<std::string> days_between(std::string_view a, std::string_view b);
std::string shift(std::string_view day, int n);
// `amount` over days x targets: each target by its weight (equal when the total is 0), evenly per day.
std::map<std::pair<std::string, std::string>, double> split_fee(double amount, const std::vector<std::string>& days,
                                                              const std::map<std::string, double>& weights);

std::vector<Fee> load_fees(SQLite::Database& con);
std::vector<Window> load_windows(SQLite::Database& con);

// (uid, part) -> assignment for every fee. Shares point into `windows`, which must outlive them.
std::map<std::pair<std::string, std::string>, Assign> plan(const std::vector<Fee>& fees,
                                                          const std::vector<Window>& windows);

struct Sum {
  const Window* win = nullptr;
  double amount = 0;
  int bits = 0;
};
struct Pieces {
  std::map<std::pair<std::string, std::string>, Sum> win;  // (window id, fee kind)
  std::map<std::pair<std::string, std::string>, Sum> unk;  // (posting day, fee kind)
};
Pieces pieces(const std::vector<Fee>& fees, const std::map<std::pair<std::string, std::string>, Assign>& assigns);

using DayKey = std::tuple<std::string, std::string, std::string>;  // (day, ASIN or UNKNOWN_KEY, kind)
std::map<DayKey, std::pair<double, int>> spread(const Pieces& p, std::string_view dfrom = "",
                                                std::string_view dto = "9999-12-31");
std::map<DayKey, std::pair<double, int>> daily(const std::vector<Fee>& fees,
                                               const std::map<std::pair<std::string, std::string>, Assign>& assigns);
// ASIN -> the part of `amount` that the assignment gives it, without days.
std::map<std::string, double> asin_split(double amount, const Assign& a);

}  // namespace ingest

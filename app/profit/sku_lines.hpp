// What each seller SKU's order lines add up to over the whole history, for the screens that list
// every SKU (the groups, the costs): read in two passes over the table instead of a seek per SKU,
// whose row lookups in SKU order cost seconds on a large shop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace SQLite {
class Database;
}

namespace profit {

// One SKU's lines. A line counts unless its status is "Cancelled".
struct SkuLines {
  std::optional<std::string> asin, name;                  // the largest over every line
  std::optional<std::string> counted_asin, counted_name;  // the largest over the counted lines
  std::int64_t units = 0;                                 // quantity of the counted lines
  // Item prices of the counted lines, summed by SQLite in the order of the SKU index that holds
  // the day, status and price, as a statement over one SKU's lines sums them.
  double revenue = 0;
  std::optional<std::string> last;  // latest day of a counted line
  std::int64_t counted = 0;         // number of counted lines
  bool self = false;                // a counted line costed as shipped by the seller
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Seller SKU -> its lines, for every SKU with at least one line.
using LineFacts = std::unordered_map<std::string, SkuLines, TextHash, std::equal_to<>>;

// Reads every order line: in the caller's snapshot, so the two passes agree when it holds one.
LineFacts line_facts(SQLite::Database& con);

}  // namespace profit

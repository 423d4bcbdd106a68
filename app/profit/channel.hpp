// Who shipped an order line: the one place that reads `fulfillment_channel`. Amazon's reports
// spell it "Amazon"/"Merchant", "AFN"/"MFN" or "Amazon-JP"; a value that fits neither list is
// unknown and never counted as shipped by Amazon (that would drop the seller's freight).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace profit {

inline constexpr std::string_view FBA = "fba";
inline constexpr std::string_view SELF = "self";
inline constexpr std::string_view UNKNOWN = "unknown";

// FBA, SELF or UNKNOWN for a channel value, trimmed of blanks and compared without case; a missing
// or empty value is UNKNOWN.
std::string_view channel_of(std::optional<std::string_view> value);

// The SQL condition selecting self-shipped order lines of the table aliased `t` (a fixed alias of
// the calling code, never input). It trims and lower-cases as channel_of does.
std::string SQL_SELF(std::string_view t);

// The SQL condition selecting the order lines of `t` that are costed as shipped by the seller: every
// line channel_of does not call FBA, so that a line of an unknown channel keeps the seller's freight
// (and, without freight entered, shows its SKU as missing it) instead of being charged Amazon's fee.
// The stock paces keep SQL_SELF: there an unknown line counts against the FBA stock.
std::string SQL_NOT_FBA(std::string_view t);

}  // namespace profit

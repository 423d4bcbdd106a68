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

}  // namespace profit

// Text of Amazon's reports and the seller's downloaded files: UTF-8 when the bytes are UTF-8,
// else CP932 (Windows-31J, which Seller Central writes), decoded once and in one pass.
#pragma once

#include <string>
#include <string_view>

namespace core {

// UTF-8 (a leading byte-order mark removed, no copy), else CP932 (Windows-31J; undecodable
// sequences become U+FFFD). Never fails.
std::string decode_report(std::string bytes);
bool is_utf8(std::string_view bytes);
// CP932 (Windows-31J) always, undecodable sequences as U+FFFD: the output of Windows commands.
std::string decode_cp932(std::string bytes);

}  // namespace core

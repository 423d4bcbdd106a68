// Text of Amazon's reports and the seller's downloaded files: UTF-8 when the bytes are UTF-8,
// else CP932 (Windows-31J, which Seller Central writes), decoded once and in one pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// UTF-8 (a leading byte-order mark removed, no copy), else CP932 (Windows-31J; undecodable
// sequences become U+FFFD). Never fails.
std::string decode_report(std::string bytes);
bool is_utf8(std::string_view bytes);
// CP932 (Windows-31J) always, undecodable sequences as U+FFFD: the output of Windows commands.
std::string decode_cp932(std::string bytes);

// UTF-8 text encoded in CP932 through glibc's converter; absent when some character has no
// encoding (or the text is not UTF-8).
std::optional<std::string> encode_cp932(std::string_view utf8);
// CP932 bytes decoded strictly; absent for a sequence with no character.
std::optional<std::string> decode_cp932_strict(std::string_view bytes);
// True when the UTF-8 text encodes in CP932 and decodes back to exactly itself: the converter maps
// several look-alikes to one code (〜 U+301C and ～ both to 81 60), so only one of them survives.
bool cp932_round_trips(std::string_view utf8);

}  // namespace core

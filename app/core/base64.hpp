// Standard base64 (RFC 4648 alphabet with "=" padding) for texts that other parties sign and check,
// where only the one canonical spelling of the bytes is accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// Standard base64 of `bytes`, padded to a multiple of four characters.
std::string base64_encode(std::string_view bytes);
// The bytes of a strict standard base64 text: only the alphabet, length a multiple of four, the
// right number of trailing "=" and unused bits zero. Absent for any other text.
std::optional<std::string> base64_decode_strict(std::string_view text);
// The bytes of a base64 text as a browser's data address carries it, characters outside the
// alphabet (line breaks, blanks) passed over; absent when what remains is no padded base64.
std::optional<std::string> base64_decode_lenient(std::string_view text);

}  // namespace core

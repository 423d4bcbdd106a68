// JSON read from outside (service answers, request bodies) with a bound on its nesting, so that
// copying, printing or destroying a parsed value never recurses deeper than a real answer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

// Deepest nesting of arrays and objects an answer of a service may hold.
inline constexpr int ANSWER_MAX_DEPTH = 64;

// True when `text`, read as JSON, nests arrays and objects no deeper than `max_depth`; strings
// are skipped, nothing else is checked.
bool nesting_within(std::string_view text, int max_depth);
// True when `text`, read as JSON, holds at most `max_members` object members and at most
// `max_elements` array elements, each counted over the whole text; strings are skipped, nothing
// else is checked.
bool members_within(std::string_view text, std::size_t max_members, std::size_t max_elements);

// `text` parsed; a discarded value when it is no JSON, when a number is out of range, or when it
// nests deeper than ANSWER_MAX_DEPTH.
nlohmann::json parse_answer(std::string_view text);

// The largest whole number a JSON number written with a point or an exponent holds exactly (2^53).
inline constexpr double JSON_EXACT_WHOLE = 9007199254740992.0;

// A JSON number as a whole number: an integer within the 64-bit range, or a number written with
// a point or an exponent whose value is whole and at most JSON_EXACT_WHOLE from zero; absent for
// anything else (1e19, 2.5, a text, a flag). A JSON number becomes an integer here, never by a
// cast, which for a double beyond the range is undefined.
std::optional<std::int64_t> json_whole(const nlohmann::json& v);
std::optional<std::int64_t> json_whole(const nlohmann::ordered_json& v);
// A double as a whole number on the same terms.
std::optional<std::int64_t> exact_whole(double d);

}  // namespace core

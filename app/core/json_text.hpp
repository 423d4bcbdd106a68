// JSON read from outside (service answers, request bodies) with a bound on its nesting, so that
// copying, printing or destroying a parsed value never recurses deeper than a real answer does.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

// Deepest nesting of arrays and objects an answer of a service may hold.
inline constexpr int ANSWER_MAX_DEPTH = 64;

// True when `text`, read as JSON, nests arrays and objects no deeper than `max_depth`; strings
// are skipped, nothing else is checked.
bool nesting_within(std::string_view text, int max_depth);
// True when `text`, read as JSON, holds at most `max_members` object members in all; strings
// are skipped, nothing else is checked.
bool members_within(std::string_view text, std::size_t max_members);

// `text` parsed; a discarded value when it is no JSON, when a number is out of range, or when it
// nests deeper than ANSWER_MAX_DEPTH.
nlohmann::json parse_answer(std::string_view text);

}  // namespace core

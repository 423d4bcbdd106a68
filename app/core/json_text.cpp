#include "app/core/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace core {

namespace {

template <class J>
std::optional<std::int64_t> whole_of(const J& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  if (v.is_number_float()) return exact_whole(v.template get<double>());
  return std::nullopt;
}

// Walks the structural characters of `text` (those outside strings) until `step` answers false;
// true when it never did.
template <class Step>
bool structure_within(std::string_view text, Step step) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      if (!step(c)) return false;  // a string's opening quote stands for the string
    } else if (!step(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  return structure_within(text, [&](char c) {
    if (c == '[' || c == '{') return ++depth <= max_depth;
    if (c == ']' || c == '}') --depth;
    return true;
  });
}

bool members_within(std::string_view text, std::size_t max_members, std::size_t max_elements) {
  std::size_t members = 0;   // each member has its one colon outside strings
  std::size_t elements = 0;  // an array's first value, then one after each of its commas
  std::vector<bool> in_array;  // per open container: whether it is an array
  bool fresh = false;          // just inside a "[" that no value has followed yet
  return structure_within(text, [&](char c) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    if (fresh && c != ']' && ++elements > max_elements) return false;
    fresh = false;
    switch (c) {
      case ':': return ++members <= max_members;
      case ',': return in_array.empty() || !in_array.back() || ++elements <= max_elements;
      case '[':
        in_array.push_back(true);
        fresh = true;
        return true;
      case '{': in_array.push_back(false); return true;
      case ']':
      case '}':
        if (!in_array.empty()) in_array.pop_back();
        return true;
      default: return true;
    }
  });
}

nlohmann::json parse_answer(std::string_view text) {
  if (!nesting_within(text, ANSWER_MAX_DEPTH)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::int64_t> exact_whole(double d) {
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > JSON_EXACT_WHOLE) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> json_whole(const nlohmann::json& v) { return whole_of(v); }
std::optional<std::int64_t> json_whole(const nlohmann::ordered_json& v) { return whole_of(v); }

}  // namespace core

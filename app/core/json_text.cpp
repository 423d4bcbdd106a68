#include "app/core/json_text.hpp"

#include <nlohmann/json.hpp>

namespace core {

namespace {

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

bool members_within(std::string_view text, std::size_t max_members) {
  std::size_t members = 0;  // each member has its one colon outside strings
  return structure_within(text, [&](char c) { return c != ':' || ++members <= max_members; });
}

nlohmann::json parse_answer(std::string_view text) {
  if (!nesting_within(text, ANSWER_MAX_DEPTH)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace core

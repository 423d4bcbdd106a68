// Tests compare the program's ordered JSON with plain JSON literals. Between the two types the
// member operator== and its reversed form are equally good for clang (GCC takes the first): an
// exact overload, for these two types only, settles it as GCC reads it, the right side converted
// to the left side's type.
#pragma once

#include <concepts>

#include <nlohmann/json.hpp>

namespace nlohmann {

template <class A, class B>
  requires(std::same_as<A, ordered_json> && std::same_as<B, json>) ||
          (std::same_as<A, json> && std::same_as<B, ordered_json>)
bool operator==(const A& a, const B& b) {
  return a == A(b);
}

}  // namespace nlohmann

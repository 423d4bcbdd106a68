// The failure class of an intake step's error, read from the typed errors and the words their
// texts carry: what the intake health record and the merchant-stock step decide on.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace core {

// The failure class of an intake step's error: "auth_sp", "auth_ads", "relay", "net" or "other".
// `step_key` does not change the answer; reads and writes nothing.
std::string classify(const std::exception& e, std::string_view step_key = {});

}  // namespace core

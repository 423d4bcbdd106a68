// The start-up report: which profile and database this process serves, how much is in it, and,
// when it is empty, which other profiles hold data.
#pragma once

#include <string>

#include "app/core/money.hpp"

namespace web {

// The report's lines joined by line feeds. Opening or migrating the database is not caught
// here; errors while reading become the last line.
std::string diagnose();

using core::with_commas;

}  // namespace web

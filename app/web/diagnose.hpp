// The start-up report: which profile and database this process serves, how much is in it, and,
// when it is empty, which other profiles hold data.
#pragma once

#include <string>

namespace web {

// The report's lines joined by line feeds. Opening or migrating the database is not caught
// here; errors while reading become the last line.
std::string diagnose();

// `n` with thousands separators ("1,234,567").
std::string with_commas(long long n);

}  // namespace web

// The start-up report: which profile and database this process serves, how much is in it, and,
// when it is empty, which other profiles hold data.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/core/money.hpp"

namespace web {

// The report's lines joined by line feeds. Opening or migrating the database is not caught
// here; errors while reading become the last line.
std::string diagnose();

// How long a read of another profile's database waits for that profile's own writer.
inline constexpr int OTHER_BUSY_MS = 500;

// The profiles under `root`/profiles whose database holds order lines, with their counts, in
// path order. Each database is opened read-only (the write-ahead log read, nothing locked against
// an instance that has it open) with a short busy time-out; the database `except` is left out and
// one that cannot be opened or read is passed over.
std::vector<std::pair<std::string, long long>> profiles_with_orders(const std::filesystem::path& root,
                                                                    const std::filesystem::path& except = {});

using core::with_commas;

}  // namespace web

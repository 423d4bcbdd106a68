// A Downloads folder of a seller on the file plan: one report of every kind the watched folder
// knows, written the way Seller Central and the advertising console write them (order, settlement
// and stock reports tab-separated in CP932, the monthly transaction CSV with its preamble, the
// advertising CSVs with quoted commas in their headers and formula-quoted campaign ids), plus the
// things a real folder holds besides: a workbook, a second copy of one download, a note.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fakes {

struct SampleFile {
  std::string kind;  // the kind the watched folder sees in it; empty for files that are no report
  std::string name;
  std::string bytes;
};

// The files of a folder downloaded on the Japan day `today` (orders and advertising cover the days
// before it, the transaction CSV the month before), in the order they were downloaded.
std::vector<SampleFile> sample_files(std::chrono::year_month_day today);

// Writes sample_files into `dir` (created when missing) with modification times one minute apart,
// the last one at `now`; answers the paths in the same order.
std::vector<std::filesystem::path> write_sample_files(const std::filesystem::path& dir,
                                                      std::chrono::system_clock::time_point now);

// Sets a file's modification time (the file itself, never a link's target).
void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point t);

}  // namespace fakes

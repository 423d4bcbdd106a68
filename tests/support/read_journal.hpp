// Test support: a journal import file as the independent reader (read_journal_file.py) sees it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sorimo_test {

// {bom, crlf, rows} of the file; kind "freee" (UTF-8 CSV) or "cp932".
inline nlohmann::json read_journal_file(const std::string& kind, const std::filesystem::path& path) {
  const std::string cmd = std::string("python3 ") + PELKARO_SOURCE_DIR + "/tests/support/read_journal_file.py " + kind +
                          " '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return nlohmann::json::parse(out);
}

}  // namespace sorimo_test

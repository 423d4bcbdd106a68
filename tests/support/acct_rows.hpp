// Test support of the accounting exports: transaction rows of a closed month written straight to
// a profile's database, counts of rows and of the files in a folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

namespace sorimo_test {

// One transaction-CSV row: a sale of `total` with 10 % tax inside, or a payout ("振込み") of
// `total` (negative); both paid by settlement `sid`.
inline void csv_txn(SQLite::Database& con, const std::string& day, const std::string& type, double total,
                    const std::string& sid) {
  const bool transfer = type == "振込み";
  SQLite::Statement t(con,
                      "INSERT INTO acct_txn (source, src_ref, ym, biz_date, txn_type, sku, quantity, m_principal, "
                      "m_principal_tax, m_other, m_total, pay_sid, settlement_id) VALUES ('csv', 'f', ?, ?, ?, 'A', 1, "
                      "?, ?, ?, ?, ?, ?)");
  t.bind(1, day.substr(0, 7));
  t.bind(2, day);
  t.bind(3, type);
  t.bind(4, transfer ? 0 : total / 1.1);
  t.bind(5, transfer ? 0 : total - total / 1.1);
  t.bind(6, transfer ? total : 0);
  t.bind(7, total);
  t.bind(8, sid);
  t.bind(9, sid);
  t.exec();
}

// The closed month 2026-08: two sales, each paid by its own payout (settlements 11 and 12).
inline void august_rows(SQLite::Database& con) {
  csv_txn(con, "2026-08-03", "注文", 1100, "11");
  csv_txn(con, "2026-08-10", "振込み", -1100, "11");
  csv_txn(con, "2026-08-17", "注文", 2200, "12");
  csv_txn(con, "2026-08-24", "振込み", -2200, "12");
}

inline long long count_of(SQLite::Database& con, const std::string& sql) {
  SQLite::Statement q(con, sql);
  return q.executeStep() ? q.getColumn(0).getInt64() : -1;
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  if (std::filesystem::exists(dir))
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace sorimo_test

/*
 * Keeps the fetchers' bookkeeping: marks in `fetch_state` telling how far a fetch has come, and
 * one `raw_report` row for each report received. Marks are stored as text, and the typed readers
 * parse them again on the way out. Raw rows are recognised by type, period and content hash;
 * `record_raw` reuses a matching row, while `replace_raw` first clears the period and then
 * inserts.
 */
#include "app/ingest/fetch_records.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>

namespace ingest {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static const char* H = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first, so 0xAF becomes "af"; the 32-byte digest gives 64
    // characters.
    out += H[md[i] >> 4];
    out += H[md[i] & 15];
  }
  return out;
}

std::optional<std::string> get_mark(SQLite::Database& con, std::string_view key) {
  SQLite::Statement q(con, "SELECT last_fetched_on FROM fetch_state WHERE key = ?");
  q.bind(1, std::string(key));
  // A missing row and a NULL value look the same to the caller: no mark.
  if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

void set_mark(SQLite::Database& con, std::string_view key, std::string_view value) {
  // The upsert keeps one row per key, so setting a mark again overwrites the old value and its
  // update time.
  SQLite::Statement q(con,
                      "INSERT INTO fetch_state(key, last_fetched_on, updated_at) VALUES(?, ?, ?) "
                      "ON CONFLICT(key) DO UPDATE SET last_fetched_on = excluded.last_fetched_on, "
                      "updated_at = excluded.updated_at");
  q.bind(1, std::string(key));
  q.bind(2, std::string(value));
  q.bind(3, core::iso_utc());
  q.exec();
}

void set_mark(SQLite::Database& con, std::string_view key, core::Instant value) {
  set_mark(con, key, core::iso_utc(value));
}

void delete_mark(SQLite::Database& con, std::string_view key) {
  SQLite::Statement q(con, "DELETE FROM fetch_state WHERE key = ?");
  q.bind(1, std::string(key));
  q.exec();
}

std::optional<core::Instant> mark_instant(SQLite::Database& con, std::string_view key) {
  const std::optional<std::string> v = get_mark(con, key);
  if (!v) return std::nullopt;
  // Text that does not parse is treated like a missing mark, so callers have one case to handle.
  const std::optional<core::Aware> a = core::parse_iso(*v);
  if (!a) return std::nullopt;
  return a->utc;
}

std::optional<std::string> mark_day(SQLite::Database& con, std::string_view key) {
  std::optional<std::string> v = get_mark(con, key);
  // The parse is only a test; the stored text is returned unchanged.
  if (!v || !core::parse_date(*v)) return std::nullopt;
  return v;
}

namespace {

void bind_opt(SQLite::Statement& q, int i, const std::optional<std::string>& v) {
  if (v) {
    q.bind(i, *v);
  } else {
    q.bind(i);
  }
}

// The first row of the same report type, period and SHA-256 (periods compared with IS: the
// table's unique key treats two absent periods as different).
std::optional<std::int64_t> same_raw(SQLite::Database& con, const RawReport& r) {
  SQLite::Statement f(con,
                      "SELECT raw_id FROM raw_report WHERE report_type = ? AND period_start IS ? "
                      "AND period_end IS ? AND content_sha256 = ? ORDER BY raw_id LIMIT 1");
  f.bind(1, std::string(r.report_type));
  bind_opt(f, 2, r.period_start);
  bind_opt(f, 3, r.period_end);
  f.bind(4, r.content_sha256);
  if (!f.executeStep()) return std::nullopt;
  return f.getColumn(0).getInt64();
}

// With `ignore` the call is repeatable and answers the id of the row already there. Without it a
// new row is written, and a clash with a unique key raises an error.
std::int64_t insert_raw(SQLite::Database& con, const RawReport& r, bool ignore) {
  if (ignore) {
    // Looked up before inserting because OR IGNORE alone would add a second row whenever a period
    // is absent.
    if (auto id = same_raw(con, r)) return *id;
  }
  SQLite::Statement q(con, std::string(ignore ? "INSERT OR IGNORE" : "INSERT") +
                               " INTO raw_report(source, report_type, period_start, period_end, fetched_at, "
                               "content_sha256, row_count, note) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, std::string(r.source));
  q.bind(2, std::string(r.report_type));
  bind_opt(q, 3, r.period_start);
  bind_opt(q, 4, r.period_end);
  q.bind(5, core::iso_utc());
  q.bind(6, r.content_sha256);
  if (r.row_count) {
    q.bind(7, *r.row_count);
  } else {
    q.bind(7);
  }
  bind_opt(q, 8, r.note);
  // Zero changed rows means the insert was skipped. The connection's last row id would then belong
  // to some earlier insert, so the row is searched for again.
  if (q.exec() > 0) return con.getLastInsertRowid();
  // Ignored: another writer stored the same row in between.
  if (auto id = same_raw(con, r)) return *id;
  // Reached when the insert was skipped for another reason, since OR IGNORE also passes over NOT
  // NULL and CHECK violations.
  throw std::runtime_error("raw_report: the existing row was not found");
}

}  // namespace

std::int64_t record_raw(SQLite::Database& con, const RawReport& r) { return insert_raw(con, r, true); }

std::int64_t replace_raw(SQLite::Database& con, const RawReport& r) {
  // The hash is not compared, so all earlier versions of the period go. IS is needed for absent
  // periods: `= NULL` matches no row and would leave the old ones in place.
  SQLite::Statement d(con,
                      "DELETE FROM raw_report WHERE source = ? AND report_type = ? AND period_start IS ? "
                      "AND period_end IS ?");
  d.bind(1, std::string(r.source));
  d.bind(2, std::string(r.report_type));
  bind_opt(d, 3, r.period_start);
  bind_opt(d, 4, r.period_end);
  d.exec();
  return insert_raw(con, r, false);
}

}  // namespace ingest

// The advertising invoices of the Advertising API into ads_invoice, one row per invoice, grouped
// by issue day: the amount actually charged for advertising in a month (billing periods do not
// follow month boundaries, and the charge carries consumption tax).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <SQLiteCpp/Database.h>

#include "app/core/config.hpp"
#include "app/core/http_client.hpp"
#include "app/ingest/ads_client.hpp"
#include "app/ingest/fetch_records.hpp"

namespace ingest::ads_invoices {

using Day = ads_client::Day;

inline constexpr int PAGE = 100;
inline constexpr int MAX_PAGES = 24;
inline constexpr int TRIES = 4;
inline constexpr std::string_view STATE_KEY = MARK_ADS_INVOICE;
inline constexpr int BACK_MIN = 3;
inline constexpr int BACK_MAX = 24;
inline constexpr std::string_view ACCUMULATING = "ACCUMULATING";

struct InvoiceRow {
  std::string invoice_id;
  std::string status;
  std::string invoice_date;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
  double amount_ex = 0;
  double tax = 0;
  double amount_incl = 0;
  std::optional<std::string> currency;
  double fees = 0;
  std::optional<std::string> product_group;
  std::optional<std::string> country;
  std::string fetched_at;
};

// "YYYYMMDD" of a day; "YYYY-MM-DD" of an eight-digit compact day (absent otherwise); the first
// and last day of the month "YYYY-MM", compact.
std::string ymd(Day d);
std::optional<std::string> iso(std::string_view text);
std::pair<std::string, std::string> month_span(std::string_view ym);

// Rows of ads_invoice and the number of summaries left out (still accumulating, no id, no day).
std::pair<std::vector<InvoiceRow>, int> to_rows(const nlohmann::json& summaries, const std::string& fetched_at);

// Every summary issued from `dfrom` to `dto` (compact days), page by page. Throws when a page
// cannot be read.
nlohmann::json fetch(const std::string& base, const core::HeaderProvider& headers, const std::string& dfrom,
                     const std::string& dto, const core::LogFn& log);

// Replaces rows by invoice number in one write block; answers their number.
long long store(SQLite::Database& con, const std::vector<InvoiceRow>& rows);

// (first day of the month n months before today's month, today), both compact.
std::pair<std::string, std::string> months_back(int n, Day today);
// How many months back the next fetch must start (3..24).
int invoice_back(SQLite::Database& con, Day today);

struct Result {
  long long stored = 0;
  int skipped = 0;
  std::string dfrom, dto;
};
Result ingest(SQLite::Database& con, const std::string& base, const core::HeaderProvider& headers,
              const core::LogFn& log, std::optional<int> back = std::nullopt, std::optional<Day> today = std::nullopt);

struct MonthTotal {
  long long n = 0;
  std::optional<double> amount;     // sum of amount_incl
  std::optional<double> amount_ex;
  std::optional<double> tax;
  std::optional<std::string> fetched_at;  // latest
};
MonthTotal month_total(SQLite::Database& con, std::string_view ym);
// The invoices issued in the month, newest issue day first.
std::vector<InvoiceRow> month_invoices(SQLite::Database& con, std::string_view ym);

int cli(const std::vector<std::string>& args);

}  // namespace ingest::ads_invoices

#include "app/ingest/deal_fees.hpp"

namespace ingest::deal_fees {

std::optional<std::string> request(SQLite::Database&, const core::LogFn&) { return std::nullopt; }

}  // namespace ingest::deal_fees

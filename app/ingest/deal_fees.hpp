// The deal fee rebuild: the ASIN rows of promo_cost_daily, rebuilt from the fee material that stays
// in the database (settlement fee lines, fee rows of acct_txn, deal and coupon windows). Every
// intake that adds such material asks for a rebuild at its end through `request`.
#pragma once

#include <optional>
#include <string>

#include "app/core/config.hpp"

namespace SQLite {
class Database;
}

namespace ingest::deal_fees {

// The rebuild request of an intake that added fee material: inside an ingest run it is only
// noted (the run rebuilds once before its final computation), outside a run the rebuild happens
// at once. Answers the warning text of a failed rebuild ("セール費用の割り当てに失敗しました（…）"),
// absent otherwise; never throws. The allocation itself is not built yet, so for now a request
// does nothing.
std::optional<std::string> request(SQLite::Database& con, const core::LogFn& log);

}  // namespace ingest::deal_fees

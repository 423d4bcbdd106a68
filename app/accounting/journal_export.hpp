// Compound journal entries for Yayoi and MoneyForward: each export deal becomes one entry of
// positive amounts, the payout on the counter account first among the debits, negative lines as
// debits and positive lines as credits. Pure; the file formats come from the package.
#pragma once

#include "app/accounting/export_common.hpp"

namespace accounting::compound {

inline constexpr std::string_view COUNTER = "counter";
inline constexpr std::string_view COUNTER_LABEL = "入金の相手科目";
inline constexpr std::string_view MEMO_TAIL = " Amazon入金";
inline constexpr std::size_t MEMO_MAX = 30;
inline constexpr std::array<std::string_view, 2> BANKISH{"預金", "現金"};

// Raises core::UserError "{label} の借方計 … と貸方計 … が合いません" when the sides differ.
json entry_of(const json& deal, const json& lines, const ExportMap& map);
std::string memo_of(const json& deal);
json map_blocks(const json& deals, std::string_view software, const ExportMap& map);
json check(const json& journal, std::string_view unit, std::string_view software, const ExportMap& map,
           const json& deals, const Refs& posted);
json warnings_of(std::string_view unit, std::string_view software, const json& journal, const ExportMap& map,
                 const json& deals);
json build(const json& journal, std::string_view unit, std::string_view software, const Cfg& cfg,
           const ExportMap& map, const Refs& posted);
json build_settlement(json deals, std::string_view software, const Cfg& cfg, const ExportMap& map);
std::string fingerprint(const json& deal);
// Name-length warnings, once per key and field.
json text_warnings(const json& entries, std::string_view label, const std::vector<TextLimit>& limits);
// The receivable hint of both packages (also the fix of `counter_clash`).
inline constexpr std::string_view RECEIVABLE_HINT =
    "Amazonの未精算残高（留保金など）の増減です。入金の相手科目と同じ科目・補助科目にしないでください。"
    "専用の科目（例：Amazon売掛金）か、売掛金＋補助科目（例：Amazon未精算）をおすすめします";
// A package description with what the compound packages share: the flags, the nine map keys with
// their labels, the receivable and counter hints, the fingerprint and the month and settlement
// builds of `software`.
Spec package_base(std::string_view software, std::string_view label, std::string_view counter_hint);

}  // namespace accounting::compound

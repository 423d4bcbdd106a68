// The expense breakdown: the row table, the key map, one month's booking and the year table.
#include "app/accounting/accounting.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <tuple>
#include <unordered_map>

#include "app/core/money.hpp"
#include "app/core/text.hpp"

namespace accounting {

using K = RowKind;

// The array order is the table order, which differs from the row numbers: r08 comes after r33. The
// kind decides who may fill a row: default_map and bookable_row accept only key rows, while the
// rest are computed, set elsewhere or left at 0.
const std::array<LedgerRow, 42> LEDGER_ROWS{{
    {"r02", 2, "売上", "商品売上", "税抜き売価", K::key},
    {"r03", 3, "売上", "商品の売上税", "売価の税", K::key},
    {"r04", 4, "売上", "", "売上\u3000小計", K::formula},
    {"r05", 5, "粗利", "原価計", "原価（税込）", K::key},
    {"r06", 6, "粗利", "", "粗利額（税込）", K::formula},
    {"r07", 7, "粗利", "", "粗利率", K::formula},
    {"r09", 9, "販売促進費", "月額登録料", "Amazonの固定費", K::key},
    {"r10", 10, "販売促進費", "Amazonポイントの費用", "ポイント", K::key},
    {"r11", 11, "販売促進費", "プロモーション割引額", "セール割引など", K::key},
    {"r12", 12, "販売促進費", "プロモーション割引の税金", "割引の税", K::key},
    {"r13", 13, "販売促進費", "Vine登録料", "Vine登録料", K::key},
    {"r14", 14, "販売促進費", "手数料", "販売手数料", K::key},
    {"r15", 15, "販売促進費", "トランザクションに関するその他の手数料", "クーポンや広告に関する費用", K::key},
    {"r16", 16, "販売促進費", "クーポン償還手数料:統合", "クーポンの税", K::key},
    {"r17", 17, "販売促進費", "広告費用", "広告の税", K::key},
    {"r18", 18, "販売促進費", "クレジットカード決済分", "手入力可能", K::manual},
    {"r19", 19, "販売促進費", "", "販売促進費\u3000小計", K::sum},
    {"r20", 20, "荷造運賃包装費", "配送料", "購入者が支払う配送料", K::key},
    {"r21", 21, "荷造運賃包装費", "配送料の税金", "配送料の税", K::key},
    {"r22", 22, "荷造運賃包装費", "ギフト包装手数料", "購入者が支払う包装料", K::key},
    {"r23", 23, "荷造運賃包装費", "ギフト包装クレジットの税金", "包装料の税", K::key},
    {"r24", 24, "荷造運賃包装費", "代引手数料チャージバック", "(商品売上のその他)", K::inert},
    {"r25", 25, "荷造運賃包装費", "FBA在庫の返金 - 紛失: フルフィルメントセンター", "商品の紛失保障", K::key},
    {"r26", 26, "荷造運賃包装費", "FBAパートナーキャリアの配送料", "FBAへの送料", K::key},
    {"r27", 27, "荷造運賃包装費", "FBA 手数料", "FBA配送手数料", K::key},
    {"r28", 28, "荷造運賃包装費", "Amazon 経由で購入した配送ラベル", "自己配送の送料", K::key},
    {"r29", 29, "荷造運賃包装費", "FBA在庫保管手数料", "在庫保管料", K::key},
    {"r30", 30, "荷造運賃包装費", "FBA長期在庫保管手数料", "長期在庫保管料", K::key},
    {"r31", 31, "荷造運賃包装費", "FBA在庫の返送手数料", "返送料", K::key},
    {"r32", 32, "荷造運賃包装費", "", "荷造運賃包装費\u3000小計", K::sum},
    {"r33", 33, "雑収入・雑損失", "調整金", "", K::key},
    {"r08", 8, "雑収入・雑損失", "源泉徴収税を伴うマーケットプレイス", "Amazonが代わりに納めた税", K::key},
    {"r34", 34, "雑収入・雑損失", "", "雑収入又は雑損失\u3000小計", K::sum},
    {"r35", 35, "営業利益（Amazon内）", "", "", K::formula},
    {"r36", 36, "入金計", "合計", "売掛金の増減", K::key},
    {"r37", 37, "入金計", "入金額", "入金額", K::key},
    {"r38", 38, "入金計", "", "入金１(額)", K::payout},
    {"r39", 39, "入金計", "", "入金２(額)", K::payout},
    {"r40", 40, "入金計", "", "入金３(額)", K::payout},
    {"r41", 41, "在庫", "", "在庫数", K::stock},
    {"r42", 42, "在庫", "", "原価在庫額", K::stock},
    {"r43", 43, "在庫", "", "売価在庫額", K::stock},
}};

// This is defined after LEDGER_ROWS in the same source, so the table is ready when the ids are
// copied.
const std::array<std::string_view, 42> ROW_IDS = [] {
  std::array<std::string_view, 42> ids{};
  for (size_t i = 0; i < LEDGER_ROWS.size(); ++i) ids[i] = LEDGER_ROWS[i].id;
  return ids;
}();

const std::map<std::string_view, LedgerRow> ROW_BY_ID = [] {
  std::map<std::string_view, LedgerRow> m;
  for (const auto& r : LEDGER_ROWS) m.emplace(r.id, r);
  return m;
}();

// The parts that apply_formulas adds into each subtotal. Operating profit is built from these
// subtotals, so an expense row missing here would be left out of the profit too.
const std::array<SumRow, 3> SUM_ROWS{{
    {"r19", {"r09", "r10", "r11", "r12", "r13", "r14", "r15", "r16", "r17", "r18"}},
    {"r32", {"r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31"}},
    {"r34", {"r33", "r08"}},
}};

namespace {

using Cp = core::CodePoint;
using core::is_space;
std::vector<Cp> decode(std::string_view s) { return core::code_points(s); }
std::string_view trim(std::string_view s) { return core::trim_space(s); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Keys whose amounts are booked with the opposite sign. For example, a month whose m_total adds up
// to -1200 shows 1200 in r36.
bool negated(std::string_view key) {
  return std::find(NEGATE_KEYS.begin(), NEGATE_KEYS.end(), key) != NEGATE_KEYS.end();
}

// A money column of MONEY_KEYS by index: m_total stands where m_other is in the row's array.
double column(const Txn& t, size_t i) { return i == 13 ? t.m_total : t.money[i]; }

}  // namespace

// Unknown ids are refused as well as rows of another kind, so an amount cannot be booked where a
// later step would overwrite it.
bool bookable_row(std::string_view id) {
  auto it = ROW_BY_ID.find(id);
  return it != ROW_BY_ID.end() && it->second.kind == RowKind::key;
}

// Descriptions and map keys both pass through here, so spelling variants meet in one key.
// Full-width colons become ASCII before the tail is stripped, then trailing colons and spaces go
// together, and inner runs of space shrink to one: "x : ：" becomes "x". Missing text gives an
// empty key.
std::string norm_key(std::optional<std::string_view> text) {
  auto cps = decode(trim(text.value_or("")));
  for (auto& c : cps)
    if (c.cp == 0xFF1A) c = {':', ":"};
  while (!cps.empty() && (cps.back().cp == ':' || is_space(cps.back().cp))) cps.pop_back();
  std::string out;
  bool in_space = false;
  for (const auto& c : cps) {
    if (is_space(c.cp)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += c.bytes;
      in_space = false;
    }
  }
  return out;
}

KeyMap default_map() {
  KeyMap m;
  for (const auto& r : LEDGER_ROWS)
    if (r.kind == K::key) m[norm_key(r.key)] = std::string(r.id);
  const std::pair<std::string_view, std::string_view> extra[] = {
      {PAYOUT_KEY, "r37"},
      {VINE_KEY, "r13"},
      {"FBA在庫の返金 - 購入者による返品", "r33"},
      {REFUND_KEY, "r33"},
      {"FBAパートナーキャリアによる納品の手数料", "r26"},
      {"SellerPoweredCoupon/SellerPoweredCoupon", "r16"},
      {"FBAInventoryReimbursement/MISSING_FROM_INBOUND", "r25"},
      {"ServiceFee/FulfillmentAdjustment", "r27"},
      {"MiscellaneousLedgerAdjustment/Buyer Recharge", "r33"},
      {"MiscellaneousLedgerAdjustment/Order Adjustment", "r33"},
  };
  // These keys go in as written, without norm_key, so one meant to match a description must
  // already be in normalised form.
  for (const auto& [k, id] : extra) m[std::string(k)] = std::string(id);
  return m;
}

KeyMap account_map(SQLite::Database& con) {
  KeyMap m = default_map();
  try {
    // Overrides are collected apart and applied only once the whole table has been read, so a
    // failure halfway cannot leave a mix of old and new mappings.
    KeyMap over;
    SQLite::Statement st(con, "SELECT key, row_id FROM acct_account_map");
    while (st.executeStep()) {
      if (st.getColumn(0).isNull() || st.getColumn(1).isNull()) continue;
      std::string id = st.getColumn(1).getString();
      // A row computed from others, set from elsewhere or never filled would lose the amount:
      // the default for the key stays.
      if (!bookable_row(id)) continue;
      over[norm_key(st.getColumn(0).getString())] = id;
    }
    for (auto& [k, id] : over) m[k] = id;
  } catch (const std::exception&) {
    // A missing or unreadable table is not an error for the caller; the month is booked with the
    // defaults.
    return default_map();
  }
  return m;
}

// column_totals and other_groups both ask this, one to leave the fee out and the other to book it
// under the Vine key. Orders, refunds and transfers are excluded first, so an order for a product
// with "vine" in its text keeps its normal fee.
bool is_vine_fee(const Txn& t) {
  if (t.txn_type == "注文" || t.txn_type == "返金" || t.txn_type == "振込み") return false;
  std::string lower = t.description;
  // Only A to Z are lowered, which leaves the bytes of multi-byte characters untouched.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower.find("vine") != std::string::npos && t[ingest::M_FEE] != 0;
}

// The type is tested before the text, so a refund described as 広告費用 still goes to the refund key.
// Coupon fees carry a varying tail after the colon and are folded into one key; everything else is
// known by its normalised description.
std::string group_key(const Txn& t) {
  if (t.txn_type == "振込み") return std::string(PAYOUT_KEY);
  if (t.txn_type == "返金") return std::string(REFUND_KEY);
  auto d = trim(t.description);
  if (starts_with(d, "クーポン償還手数料:") || starts_with(d, "クーポン償還手数料："))
    return std::string(COUPON_KEY);
  return norm_key(t.description);
}

// Sums the money columns over the month, leaving out the amounts that other_groups books by
// description. The two skip conditions must mirror the ones there, or an amount would be counted
// twice or lost.
KeyAmounts column_totals(const Txns& rows) {
  std::array<double, 14> sums{};
  for (const auto& t : rows) {
    const bool fba_row = t.txn_type == FBA_FEE_TYPE, vine = is_vine_fee(t);
    for (size_t i = 0; i < sums.size(); ++i) {
      if (i == ingest::M_FBA_FEE && fba_row) continue;
      if (i == ingest::M_FEE && vine) continue;
      sums[i] += column(t, i);
    }
  }
  KeyAmounts out;
  // sums and MONEY_KEYS share their index, so the order of the keys fixes which column each sum
  // comes from.
  for (size_t i = 0; i < MONEY_KEYS.size(); ++i) out.emplace_back(std::string(MONEY_KEYS[i].second), sums[i]);
  return out;
}

// Groups come out in the order their keys first appear, which is also the order in which unmapped
// items are later listed; the hash map only remembers positions.
KeyAmounts other_groups(const Txns& rows) {
  KeyAmounts out;
  std::unordered_map<std::string, size_t> at;
  auto add = [&](std::string key, double amt) {
    // The position is taken before the entry is appended, so a fresh key points at the element
    // added next. The key is copied here and may be moved afterwards.
    auto [it, fresh] = at.emplace(key, out.size());
    if (fresh) out.emplace_back(std::move(key), 0.0);
    out[it->second].second += amt;
  };
  for (const auto& t : rows) {
    double amt = t[ingest::M_OTHER];
    if (t.txn_type == FBA_FEE_TYPE) amt += t[ingest::M_FBA_FEE];
    // The Vine fee is separate from the row's other amount, so it is added before the zero check,
    // which would otherwise skip a row holding nothing but the fee.
    if (is_vine_fee(t)) add(std::string(VINE_KEY), t[ingest::M_FEE]);
    if (amt == 0) continue;
    add(group_key(t), amt);
  }
  return out;
}

std::vector<Payout> payouts_of(const Txns& rows) {
  std::vector<const Txn*> ts;
  for (const auto& t : rows)
    if (t.txn_type == "振込み") ts.push_back(&t);
  // Equal dates fall back to posted_at, and full ties keep their input order, so the payout slots
  // are filled the same way on each run.
  std::stable_sort(ts.begin(), ts.end(), [](const Txn* a, const Txn* b) {
    return std::tie(a->biz_date, a->posted_at) < std::tie(b->biz_date, b->posted_at);
  });
  std::vector<Payout> out;
  // A transfer is negative in the transactions and is shown as a positive payout: -3000 becomes
  // 3000.
  for (const auto* t : ts) out.push_back({t->biz_date, -(*t)[ingest::M_OTHER], t->description, t->settlement_id});
  return out;
}

// Booking runs first, then the payout slots and the manual value, and the formulas last, since
// they read what the earlier steps wrote. A null cost source leaves the cost of goods at 0.
MonthLedger month_ledger(const Txns& rows, const CostSource* cogs, const KeyMap* map, const ManualValues* manual) {
  MonthLedger led;
  for (auto id : ROW_IDS) led.rows[std::string(id)] = 0;
  const KeyMap fallback = (map && !map->empty()) ? KeyMap{} : default_map();
  // A null or empty map means the defaults. The reference needs an object that lives as long as
  // the function, which is why fallback is a named local.
  const KeyMap& keys = (map && !map->empty()) ? *map : fallback;

  auto book = [&](const std::string& key, double amt) {
    auto it = keys.find(key);
    if (it == keys.end()) {
      led.unmapped.emplace_back(key, amt);
      // An unmapped amount is kept in the adjustment row with its own sign, so the profit still
      // includes it while the key is reported.
      led.rows[std::string(ADJUST_ROW)] += amt;
      return;
    }
    led.rows[it->second] += negated(key) ? -amt : amt;
  };
  for (const auto& [k, v] : column_totals(rows)) book(k, v);
  for (const auto& [k, v] : other_groups(rows)) book(k, v);
  double goods = 0;
  if (cogs) {
    auto ct = cost_totals(rows, *cogs);
    for (const auto& [sku, v] : ct.totals) goods += v;
    led.no_cost.assign(ct.no_cost.begin(), ct.no_cost.end());
  }
  book(std::string(COGS_KEY), goods);

  led.payouts = payouts_of(rows);
  const char* slots[] = {"r38", "r39", "r40"};
  // A fourth transfer gets no slot, but it is in led.payouts and in the booked payout total.
  for (size_t i = 0; i < 3 && i < led.payouts.size(); ++i) led.rows[slots[i]] = led.payouts[i].amount;

  if (manual) {
    auto it = manual->find("card_ads");
    // Card advertising is a cost whichever sign was typed: 5000 and -5000 both give -5000.
    if (it != manual->end() && it->second) led.rows["r18"] = -std::fabs(*it->second);
  }
  led.rows = apply_formulas(std::move(led.rows));

  if (!led.unmapped.empty())
    led.warnings.push_back(fmt::format("対応の無い項目 {}件を調整金に入れました", led.unmapped.size()));
  if (led.payouts.size() > 3)
    led.warnings.push_back(fmt::format("振込みが {}件あります（表には3件まで）", led.payouts.size()));
  return led;
}

// The order matters: r04 feeds r06, and r06 and the subtotals feed r35. A missing row reads as 0.
LedgerValues apply_formulas(LedgerValues v) {
  auto g = [&](std::string_view id) {
    auto it = v.find(id);
    return it == v.end() ? 0.0 : it->second;
  };
  v["r04"] = g("r02") + g("r03");
  v["r06"] = g("r04") - g("r05");
  // The margin divides gross profit by sales before tax, so sales of 1000 with 100 tax and no cost
  // give 1.1. Without sales it is 0.
  double margin = g("r02") != 0 ? g("r06") / g("r02") : 0;
  v["r07"] = std::isfinite(margin) ? margin : 0;
  for (const auto& s : SUM_ROWS) {
    double sum = 0;
    for (auto part : s.parts) sum += g(part);
    v[std::string(s.id)] = sum;
  }
  // Expenses are already negative and are therefore added: 1100 - 150 + 50 - 10 gives 990. Only
  // the cost of goods is held positive and subtracted, in r06.
  v["r35"] = g("r06") + g("r19") + g("r32") + g("r34");
  return v;
}

YearLedger year_ledger(const std::map<std::string, MonthLedger>& months) {
  YearLedger y;
  for (const auto& [ym, led] : months) y.months.push_back(ym);
  for (auto id : ROW_IDS) {
    std::string key(id);
    if (std::find(NO_ANNUAL.begin(), NO_ANNUAL.end(), id) != NO_ANNUAL.end()) {
      y.annual[key] = std::nullopt;
      continue;
    }
    double sum = 0;
    for (const auto& [ym, led] : months)
      if (auto it = led.rows.find(key); it != led.rows.end()) sum += it->second;
    y.annual[key] = sum;
  }
  // The dereference relies on r02 having an annual sum, so r02 must stay out of NO_ANNUAL.
  const double sales = *y.annual["r02"];
  for (const auto& [id, v] : y.annual)
    y.ratio[id] = (v && sales != 0) ? _finite_or_none(*v / sales) : std::nullopt;
  return y;
}

// Gives no value for infinity, NaN or a number the checked rounding refuses, so callers need not
// catch anything.
std::optional<double> rate_or_none(double x, int places) {
  if (!std::isfinite(x)) return std::nullopt;
  try {
    return core::round_half_up_checked(x, places);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> _finite_or_none(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

}  // namespace accounting

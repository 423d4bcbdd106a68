/*
 * Rolls the lines of a settlement up into accounting rows, adds a payout row, and replaces that
 * settlement's stored rows. Lines go one by one through SettlementRollup::add, which sums order,
 * refund and fee lines into shared rows and gives the remaining lines, reserves aside, a row each;
 * finish then settles what needs the whole settlement, sorts, and hands the rows out.
 * rollup_stored feeds add from the database, rollup_fed supplies dates and prices and writes the
 * result, and rollup_missing repeats this for settlements that lack rows. The look-ups share one
 * temporary id table, which must hold the wanted ids before they run.
 */
#include "app/ingest/acct_rollup.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/fetch_cli.hpp"

namespace ingest {

namespace {

namespace chr = std::chrono;

constexpr std::string_view ORDER = "Order";
constexpr std::string_view REFUND = "Refund";
// The T_ texts are stored in txn_type. api_unit_prices repeats 注文 as a literal in its SQL, so a
// change here has to be made there too, or refunds lose the stored unit prices.
constexpr std::string_view T_ORDER = "注文";
constexpr std::string_view T_REFUND = "返金";
constexpr std::string_view T_ADJUST = "調整";
constexpr std::string_view T_PAYOUT = "振込み";
constexpr std::string_view REIMBURSEMENT = "FBA Inventory Reimbursement";

// ItemPrice descriptions and their columns.
constexpr std::array<std::pair<std::string_view, Money>, 6> ITEM_PRICE{{{"Principal", M_PRINCIPAL},
                                                                        {"Tax", M_PRINCIPAL_TAX},
                                                                        {"Shipping", M_SHIPPING},
                                                                        {"ShippingTax", M_SHIPPING_TAX},
                                                                        {"GiftWrap", M_GIFTWRAP},
                                                                        {"GiftWrapTax", M_GIFTWRAP_TAX}}};
// ItemFees descriptions that are selling fees; every other ItemFees line is an FBA fee.
constexpr std::array<std::string_view, 3> FEE_COLUMN{"Commission", "ShippingHB", "RefundCommission"};

struct FeeRow {
  std::string_view amount_type, txn_type, description;
  Money column;
};
// Searched by amount_type alone, after order and refund lines have left add; the matched entry
// names the row and picks the money column its amounts are summed in.
constexpr std::array<FeeRow, 8> FEE_ROWS{{
    {"Deal Participation Fee", "Amazon手数料", "タイムセールを提供する際の手数料", M_FEE},
    {"Deal Performance Based Fee", "Amazon手数料", "タイムセールのパフォーマンスに基づく手数料", M_FEE},
    {"Coupon Participation Fee", "Amazon手数料", "クーポンを提供する際の手数料", M_FEE},
    {"Coupon Performance Based Fee", "Amazon手数料", "クーポンのパフォーマンスベースに基づく手数料", M_FEE},
    {"Vine Enrollment Fee", "Amazon手数料", "Amazon Vine登録手数料", M_FEE},
    {"FBA Amazon-Partnered Carrier Shipment Fee", "FBA手数料", "FBAパートナーキャリアによる納品の手数料", M_FBA_FEE},
    {"FBA Inventory Storage Fee", "FBA手数料", "FBA在庫保管手数料", M_FBA_FEE},
    {"FBA Removal Order: Return Fee", "FBA手数料", "FBA在庫の返送手数料", M_FBA_FEE},
}};

struct OtherRow {
  std::string_view description, txn_type, text;
};
// Matched on the amount description, but only when the transaction type is OTHER_TXN or one of the
// CORRECTION types; otherwise add treats the line as unknown.
constexpr std::array<OtherRow, 7> OTHER_ROWS{{
    {"FBAInboundTransportationFee", "FBA 在庫関連の手数料", "FBAパートナーキャリアの配送料"},
    {"RemovalComplete", "FBA 在庫関連の手数料", "FBA在庫の返送手数料"},
    {"Disposal", "FBA 在庫関連の手数料", "FBA在庫の廃棄手数料"},
    {"Storage Fee", "FBA 在庫関連の手数料", "FBA在庫保管手数料"},
    {"StorageRenewalBilling", "FBA 在庫関連の手数料", "FBA長期在庫保管手数料"},
    {"Shipping label purchase", "配送サービス", "Amazon 経由で購入した配送ラベル"},
    {"Subscription Fee", "注文外料金", "月額登録料"},
}};
constexpr std::string_view OTHER_TXN = "other-transaction";
// The second text is appended to the type from OTHER_ROWS: a corrected Storage Fee becomes "FBA
// 在庫関連の手数料 - 訂正".
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> CORRECTION{
    {{"other-transaction - Correction", " - 訂正"}, {"other-transaction - Reversal", " - 取り消し"}}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> REIMBURSE{
    {{"WAREHOUSE_LOST", "FBA在庫の返金 - 紛失: フルフィルメントセンター"},
     {"WAREHOUSE_DAMAGE", "FBA在庫の返金 - 紛失: フルフィルメントセンター"},
     {"REVERSAL_REIMBURSEMENT", "FBA在庫の返金 - 購入者による返品"}}};

constexpr std::array<std::string_view, 2> IGNORE_DESC{"Previous Reserve Amount", "Current Reserve Amount"};

template <class A>
bool among(const A& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

std::optional<std::string> opt_text(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// ---- posting instants ------------------------------------------------------------------------

// A small strptime for the five forms: %Y (4 digits), %m %d %H %M %S (1 or 2 digits), %z, a blank
// matching any run of white space, other characters literally ("UTC" without regard to case).
struct Parsed {
  // The zeros stand for parts a form leaves out: without a time the result is midnight, without a
  // zone it is UTC.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int offset_min = 0;
};

// Reads up to max_digits digits at i and range-checks the number. On failure i is put back and out
// is untouched. A year needs exactly four digits; the other fields take one or two. For a month,
// "13" reads as 1 and leaves the 3, on which the next literal then fails.
bool read_num(std::string_view t, size_t& i, int max_digits, int lo, int hi, int& out) {
  size_t start = i;
  int v = 0, n = 0;
  while (i < t.size() && n < max_digits && t[i] >= '0' && t[i] <= '9') {
    // Take a second digit only while the value stays in range (as a backtracking match would).
    int next = v * 10 + (t[i] - '0');
    if (n > 0 && next > hi) break;
    v = next;
    ++i;
    ++n;
  }
  if (n == 0 || (max_digits == 4 && n != 4) || v < lo || v > hi) {
    i = start;
    return false;
  }
  out = v;
  return true;
}

// Accepts Z, or a sign with hours and minutes, with or without a colon: +09:30 and +0930 both give
// 570, -05:00 gives -300. On failure i may have moved on; match returns at once then and does not
// use it again.
bool read_zone(std::string_view t, size_t& i, int& offset_min) {
  if (i < t.size() && t[i] == 'Z') {
    ++i;
    offset_min = 0;
    return true;
  }
  if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return false;
  int sign = t[i] == '-' ? -1 : 1;
  ++i;
  auto two = [&](int& v) {
    if (i + 2 > t.size() || !isdigit(static_cast<unsigned char>(t[i])) ||
        !isdigit(static_cast<unsigned char>(t[i + 1])))
      return false;
    v = (t[i] - '0') * 10 + (t[i + 1] - '0');
    i += 2;
    return true;
  };
  int hh = 0, mm = 0, ss = 0;
  if (!two(hh)) return false;
  bool colon = i < t.size() && t[i] == ':';
  if (colon) ++i;
  if (!two(mm) || mm > 59) return false;
  if (i < t.size() && (t[i] == ':' || (!colon && isdigit(static_cast<unsigned char>(t[i]))))) {
    if (t[i] == ':') ++i;
    if (!two(ss) || ss > 59) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      size_t n = 0;
      while (i < t.size() && isdigit(static_cast<unsigned char>(t[i])) && n < 6) ++i, ++n;
      if (n == 0) return false;
    }
  }
  offset_min = sign * (hh * 60 + mm);
  (void)ss;  // offsets are whole minutes in every form Amazon writes
  return true;
}

// Walks form and text together and yields a result only if both end together, so a form cannot
// match a mere prefix: "2024-03-31 10:00:00" is not taken by "%Y-%m-%d".
std::optional<Parsed> match(std::string_view t, std::string_view fmt) {
  Parsed p;
  size_t i = 0;
  for (size_t f = 0; f < fmt.size(); ++f) {
    char c = fmt[f];
    if (c == '%' && f + 1 < fmt.size()) {
      char k = fmt[++f];
      bool ok = false;
      switch (k) {
        case 'Y': ok = read_num(t, i, 4, 0, 9999, p.y); break;
        case 'm': ok = read_num(t, i, 2, 1, 12, p.mo); break;
        case 'd': ok = read_num(t, i, 2, 1, 31, p.d); break;
        case 'H': ok = read_num(t, i, 2, 0, 23, p.h); break;
        case 'M': ok = read_num(t, i, 2, 0, 59, p.mi); break;
        case 'S': ok = read_num(t, i, 2, 0, 59, p.s); break;
        case 'z': ok = read_zone(t, i, p.offset_min); break;
        default: return std::nullopt;
      }
      if (!ok) return std::nullopt;
    } else if (c == ' ') {
      size_t n = 0;
      while (i < t.size() && isspace(static_cast<unsigned char>(t[i]))) ++i, ++n;
      if (n == 0) return std::nullopt;
    } else {
      if (i >= t.size() || std::tolower(static_cast<unsigned char>(t[i])) != std::tolower(static_cast<unsigned char>(c)))
        return std::nullopt;
      ++i;
    }
  }
  if (i != t.size()) return std::nullopt;
  chr::year_month_day ymd{chr::year(p.y), chr::month(static_cast<unsigned>(p.mo)), chr::day(static_cast<unsigned>(p.d))};
  // The field ranges allow day 31 in any month; ok() rejects dates such as 30 February.
  if (!ymd.ok() || p.y < 1) return std::nullopt;
  return p;
}

// The settlement file's styles ("UTC" after a slash, dash or dotted date), then ISO 8601.
constexpr std::array<std::string_view, 7> POSTED_FORMS{
    "%Y/%m/%d %H:%M:%S UTC", "%Y-%m-%d %H:%M:%S UTC", "%d.%m.%Y %H:%M:%S UTC", "%Y-%m-%dT%H:%M:%S%z",
    "%Y-%m-%dT%H:%M:%SZ",    "%Y/%m/%d %H:%M:%S",     "%Y-%m-%d"};

// ---- formatting ------------------------------------------------------------------------------

std::string group_digits(std::string digits) {
  // Commas are counted from the right end, so the text is built backwards and reversed. The sign
  // is set aside so that no comma can follow it: "-123456" gives "-123,456".
  bool neg = !digits.empty() && digits[0] == '-';
  std::string body = neg ? digits.substr(1) : digits;
  std::string out;
  int n = 0;
  for (auto it = body.rbegin(); it != body.rend(); ++it) {
    if (n && n % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++n;
  }
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- the roll-up ------------------------------------------------------------------------------

std::string join_key(std::initializer_list<std::string_view> parts) {
  // The separator after each part keeps different splits apart: "ab", "c" and "a", "bc" give
  // different keys.
  std::string k;
  for (auto p : parts) {
    k.append(p);
    k.push_back('\x1f');
  }
  return k;
}

}  // namespace

std::string yen_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return group_digits(buf);
}

double round_cents(double v) {
  // printf rounds the exact binary value, ties to even, as Python's round(x, 2) does.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  const double r = std::strtod(buf, nullptr);
  // A small negative such as -0.004 prints as "-0.00" and reads back as minus zero; this turns it
  // into plain zero.
  return r == 0 ? 0.0 : r;
}

double money_total(const std::array<double, 14>& money) {
  double sum = 0;
  for (double v : money) sum += v;
  return round_cents(sum);
}

// Tries POSTED_FORMS in order and uses the first that fits the whole text; blank or unreadable
// text gives nothing. "2024/03/31 20:15:00 UTC" becomes "2024-04-01T05:15:00+09:00".
std::optional<std::string> posted_at_jst(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  for (auto form : POSTED_FORMS) {
    auto p = match(t, form);
    if (!p) continue;
    chr::sys_days day{chr::year(p->y) / chr::month(static_cast<unsigned>(p->mo)) / chr::day(static_cast<unsigned>(p->d))};
    auto utc = day + chr::hours(p->h) + chr::minutes(p->mi) + chr::seconds(p->s) - chr::minutes(p->offset_min);
    auto jst = utc + chr::hours(9);
    auto jday = chr::floor<chr::days>(jst);
    chr::year_month_day ymd(jday);
    chr::hh_mm_ss hms(jst - jday);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+09:00", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  }
  return std::nullopt;
}

// Checks that the shipping cancelled by promotions and chargebacks fits the shipping charged: it
// needs the opposite sign and may exceed the charge by 0.5 at most. With 500 charged, -500 stays,
// while -600 or +200 sets both parts to zero and returns a warning. The money columns are left
// alone, so the total does not change.
std::optional<std::string> settle_ship_offset(AcctRow& row) {
  double charged = 0;
  for (Money m : SHIP_CHARGED) charged += row[m];
  double off = row.m_ship_off_promo + row.m_ship_off_fee;
  if (std::fabs(off) < 0.005) return std::nullopt;
  if (std::fabs(off) > std::fabs(charged) + 0.5 || off * charged > 0) {
    row.m_ship_off_promo = 0;
    row.m_ship_off_fee = 0;
    return fmt::format("配送料の相殺 {}円 が請求した配送料 {}円 と合いません（注文 {}）。この行は相殺せずに出します",
                       yen_text(off), yen_text(charged), row.order_id.value_or(""));
  }
  return std::nullopt;
}

struct SettlementRollup::Impl {
  SettlementHeader header;
  std::string sid;
  // Kept beside the row until finish: a tax discount can be assigned only when all promotion lines
  // of the row are known.
  struct OrderExtra {
    std::set<std::string, std::less<>> ship_ids, item_ids;
    std::vector<std::pair<std::string, double>> tax_discounts;  // (promotion id, amount)
  };
  // Every row in one deque, in the order made: rows never move while a settlement is read, and
  // no growth copies them all at once. The three kinds keep their positions.
  AcctRows rows;
  // order_pos and order_extra grow together, and order_index holds a place in these two, while
  // fee_index holds a place in rows itself. Each row that add makes is listed in exactly one of
  // the three, which finish needs to reorder them.
  std::vector<size_t> order_pos, fee_pos, single_pos;
  std::deque<OrderExtra> order_extra;                  // by order row
  std::unordered_map<std::string, size_t> order_index;  // key -> order row
  std::unordered_map<std::string, size_t> fee_index;    // key -> position
  std::vector<std::string> warnings;
  // The date texts of the last line read, with the day and instant made from them below. have_last
  // marks the first line, whose texts may both be empty and so equal the initial values.
  std::string last_posted, last_biz;
  bool have_last = false;
  std::optional<std::string> last_day, last_instant;

  // The settlement id goes into both src_ref and settlement_id, because store_rows and
  // rollup_missing find rows by the pair. A row without a day gets an empty biz_date.
  AcctRow base(const std::optional<std::string>& day, const std::optional<std::string>& posted) const {
    AcctRow r;
    r.src_ref = sid;
    r.settlement_id = sid;
    r.pay_sid = sid;
    r.biz_date = day.value_or("");
    r.posted_at = posted;
    return r;
  }

  std::string unknown_other(std::string_view raw) const {
    return fmt::format("知らない項目 {} は英語のまま「その他」に入れました（決済 {}）", raw, sid);
  }
};

SettlementRollup::SettlementRollup(SettlementHeader header) : impl_(std::make_unique<Impl>()) {
  // sid is copied before header is moved from; the other order could read an emptied string.
  impl_->sid = header.settlement_id;
  impl_->header = std::move(header);
}

SettlementRollup::~SettlementRollup() = default;

// Files one line. Order and refund lines are summed per order item, known fees per order, fee
// type, day and SKU, and the remaining lines get a row each. It copies the texts it keeps, so the
// views in `line` need to live only for the call. An unknown item still books its amount and adds
// a warning, so the totals stay complete.
void SettlementRollup::add(const SettlementLine& line) {
  Impl& m = *impl_;
  const std::string_view tt = trim(line.transaction_type), at = trim(line.amount_type),
                         ad = trim(line.amount_description);
  if (among(IGNORE_DESC, at) || among(IGNORE_DESC, ad)) return;
  const double amount = line.amount;
  // The lines of one order share their posting: the last one's day and instant are reused.
  if (line.posted_date != m.last_posted || line.posted_biz_date != m.last_biz || !m.have_last) {
    m.last_posted.assign(line.posted_date);
    m.last_biz.assign(line.posted_biz_date);
    m.have_last = true;
    m.last_day = !line.posted_biz_date.empty() ? std::optional(std::string(line.posted_biz_date))
                                                : core::to_biz_date(line.posted_date);
    m.last_instant = posted_at_jst(line.posted_date);
  }
  const std::optional<std::string>& day = m.last_day;
  const std::optional<std::string>& posted = m.last_instant;
  auto raw = [&] { return fmt::format("{}/{}/{}", tt, at, ad); };

  if (tt == ORDER || tt == REFUND) {
    // The transaction type is part of the key, so a refund gets a row apart from the sale of the
    // same item.
    std::string key = join_key({tt, line.order_id, line.order_item_id, line.sku});
    auto [it, fresh] = m.order_index.try_emplace(std::move(key), m.order_pos.size());
    if (fresh) {
      AcctRow r = m.base(day, posted);
      r.txn_type = tt == ORDER ? T_ORDER : T_REFUND;
      r.raw_type = std::string(tt);
      r.order_id = opt_text(line.order_id);
      r.sku = opt_text(line.sku);
      // Set to zero rather than left absent, because the Principal lines below add through
      // *r.quantity.
      r.quantity = 0;
      m.order_pos.push_back(m.rows.size());
      m.rows.push_back(std::move(r));
      m.order_extra.emplace_back();
    }
    AcctRow& r = m.rows[m.order_pos[it->second]];
    Impl::OrderExtra& x = m.order_extra[it->second];
    bool known = true;
    if (at == "ItemPrice") {
      auto hit = std::find_if(ITEM_PRICE.begin(), ITEM_PRICE.end(), [&](auto& p) { return p.first == ad; });
      if (hit != ITEM_PRICE.end()) {
        r[hit->second] += amount;
        // Quantity is taken from Principal lines alone, so a figure repeated on Tax or Shipping
        // lines is not counted again.
        if (ad == "Principal") *r.quantity += line.quantity.value_or(0);
      } else {
        known = false;
      }
    } else if (at == "Points") {
      r[M_POINTS] += amount;
    } else if (at == "Promotion") {
      std::string pid(trim(line.promotion_id));
      // Held with its promotion id, since the lines that show whether that promotion discounts
      // shipping may come later.
      if (ad == "TaxDiscount") {
        r[M_PROMO_TAX] += amount;
        x.tax_discounts.emplace_back(std::move(pid), amount);
      } else {
        r[M_PROMO] += amount;
        if (ad == "Shipping" || ad == "GiftWrap") {
          r.m_ship_off_promo += amount;
          x.ship_ids.insert(std::move(pid));
        } else {
          x.item_ids.insert(std::move(pid));
        }
      }
    } else if (at == "ItemWithheldTax") {
      r[M_WITHHELD_TAX] += amount;
    } else if (at == "ItemFees") {
      r[among(FEE_COLUMN, ad) ? M_FEE : M_FBA_FEE] += amount;
      // The chargeback is already in the FBA fee column; m_ship_off_fee only notes the part that
      // offsets shipping and lies outside money, so m_total does not count it twice.
      if (ad == "ShippingChargeback" || ad == "GiftwrapChargeback") r.m_ship_off_fee += amount;
    } else {
      known = false;
    }
    if (!known) {
      r[M_OTHER_FEE] += amount;
      m.warnings.push_back(fmt::format("知らない項目 {} を「その他の手数料」に入れました（決済 {}）", raw(), m.sid));
    }
    return;
  }

  auto fee = std::find_if(FEE_ROWS.begin(), FEE_ROWS.end(), [&](auto& f) { return f.amount_type == at; });
  if (fee != FEE_ROWS.end()) {
    // Lines sharing this key are summed: two of -100 and -50 on the same day make one row of -150.
    // raw_type keeps the transaction type of the first, as that is not in the key.
    std::string key = join_key({line.order_id, at, day.value_or(""), line.sku});
    auto [it, fresh] = m.fee_index.try_emplace(std::move(key), m.rows.size());
    if (fresh) {
      AcctRow r = m.base(day, posted);
      r.txn_type = std::string(fee->txn_type);
      r.description = std::string(fee->description);
      r.raw_type = fmt::format("{}/{}", tt, at);
      r.order_id = opt_text(line.order_id);
      r.sku = opt_text(line.sku);
      m.fee_pos.push_back(m.rows.size());
      m.rows.push_back(std::move(r));
    }
    m.rows[it->second][fee->column] += amount;
    return;
  }

  AcctRow r = m.base(day, posted);
  r.raw_type = raw();
  r.order_id = opt_text(line.order_id);
  r.sku = opt_text(line.sku);
  r[M_OTHER] = amount;
  auto other = std::find_if(OTHER_ROWS.begin(), OTHER_ROWS.end(), [&](auto& o) { return o.description == ad; });
  auto corr = std::find_if(CORRECTION.begin(), CORRECTION.end(), [&](auto& c) { return c.first == tt; });
  if (at == REIMBURSEMENT) {
    r.txn_type = T_ADJUST;
    auto hit = std::find_if(REIMBURSE.begin(), REIMBURSE.end(), [&](auto& p) { return p.first == ad; });
    if (hit != REIMBURSE.end()) {
      r.description = std::string(hit->second);
    } else {
      r.description = fmt::format("{}/{}", REIMBURSEMENT, ad);
      m.warnings.push_back(m.unknown_other(*r.raw_type));
    }
  } else if (other != OTHER_ROWS.end() && (tt == OTHER_TXN || corr != CORRECTION.end())) {
    r.txn_type = std::string(other->txn_type);
    if (corr != CORRECTION.end()) r.txn_type += corr->second;
    r.description = std::string(other->text);
  } else {
    r.txn_type = tt.empty() ? std::string("不明") : std::string(tt);
    r.description = ad.empty() ? std::string(at) : fmt::format("{}/{}", at, ad);
    m.warnings.push_back(m.unknown_other(*r.raw_type));
  }
  m.single_pos.push_back(m.rows.size());
  m.rows.push_back(std::move(r));
}

// The set makes the ids distinct and sorted; with `refunds` only refund rows count. Must run
// before finish, which moves the rows out.
std::vector<std::string> SettlementRollup::order_ids(bool refunds) const {
  std::set<std::string> ids;
  for (size_t p : impl_->order_pos)
    if (const AcctRow& r = impl_->rows[p]; r.order_id && !r.order_id->empty() && (!refunds || r.txn_type == T_REFUND))
      ids.insert(*r.order_id);
  return {ids.begin(), ids.end()};
}

// Does the work that needs every line: offsets, missing refund quantities, replacement days,
// payout, totals, months and order. It moves warnings and rows out, so it is called once, after
// the last add. Either map may be null.
Rollup SettlementRollup::finish(const DateMap* alt_dates, const PriceMap* unit_prices) {
  Impl& m = *impl_;
  Rollup out;
  out.warnings = std::move(m.warnings);
  AcctRows& rows = m.rows;
  // A tax discount cancels shipping when its promotion discounts shipping and not the item.
  for (size_t k = 0; k < m.order_pos.size(); ++k) {
    const auto& x = m.order_extra[k];
    for (const auto& [pid, amount] : x.tax_discounts)
      if (x.ship_ids.count(pid) && !x.item_ids.count(pid)) rows[m.order_pos[k]].m_ship_off_promo += amount;
  }
  for (size_t p : m.order_pos)
    if (auto w = settle_ship_offset(rows[p])) out.warnings.push_back(*w + fmt::format("（決済 {}）", m.sid));
  m.order_extra.clear();
  m.order_index.clear();
  m.fee_index.clear();

  // Order rows, then fee rows, then the one-line rows.
  std::vector<size_t> seq;
  seq.reserve(rows.size() + 1);
  for (auto* part : {&m.order_pos, &m.fee_pos, &m.single_pos}) seq.insert(seq.end(), part->begin(), part->end());

  auto key_of = [](const AcctRow& r) { return OrderSkuKey{r.order_id.value_or(""), r.sku.value_or("")}; };
  // The caller's prices are copied and win: try_emplace adds this settlement's own price only
  // where none is given. An order row of 3000 for 2 units gives 1500.
  PriceMap prices = unit_prices ? *unit_prices : PriceMap{};
  for (size_t p : m.order_pos)
    if (const AcctRow& r = rows[p]; r.txn_type == T_ORDER && r.quantity.value_or(0) != 0 && r[M_PRINCIPAL] != 0)
      prices.try_emplace(key_of(r), r[M_PRINCIPAL] / static_cast<double>(*r.quantity));
  for (size_t p : m.order_pos) {
    AcctRow& r = rows[p];
    if (r.txn_type != T_REFUND || r.quantity.value_or(0) != 0 || r[M_PRINCIPAL] == 0) continue;
    auto hit = prices.find(key_of(r));
    // A refund without a quantity gets its principal divided by the unit price, at least 1: -3000
    // at 1500 gives 2, and -700 at 1500 rounds to 0 and becomes 1. With no price it stays 1.
    std::int64_t q = 1;
    if (hit != prices.end() && hit->second != 0)
      q = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(std::fabs(r[M_PRINCIPAL]) / hit->second)));
    r.quantity = q;
  }
  // Has to come before the month and the sort below, which both read biz_date. posted_at keeps the
  // settlement's instant.
  if (alt_dates) {
    for (size_t p : m.order_pos) {
      AcctRow& r = rows[p];
      auto d = alt_dates->find(key_of(r));
      if (d != alt_dates->end()) r.biz_date = d->second;
    }
  }
  const auto& h = m.header;
  if (h.total_amount && *h.total_amount != 0 && h.deposit_date && !h.deposit_date->empty()) {
    AcctRow r = m.base(*h.deposit_date, std::nullopt);
    r.txn_type = T_PAYOUT;
    r.raw_type = "settlement/total-amount";
    r.description = fmt::format("入金（決済番号 {}）", m.sid);
    // The deposit is booked negative, so where the lines add up to total_amount the settlement's
    // rows sum to zero.
    r[M_OTHER] = -*h.total_amount;
    seq.push_back(rows.size());
    rows.push_back(std::move(r));
  }
  for (size_t p : seq) {
    AcctRow& r = rows[p];
    r.m_total = money_total(r.money);
    r.ym = core::month_of(r.biz_date);
    // Such a row stays in the result, but insert_acct_rows skips it.
    if (r.ym.empty())
      out.warnings.push_back(fmt::format("日付の無い行があります（決済 {}, {}）", m.sid, r.raw_type.value_or("")));
  }
  // Only the indices are sorted. Within a day, rows without a posting instant, such as the payout,
  // come first; full ties keep the order, fee, single-line sequence of seq.
  std::stable_sort(seq.begin(), seq.end(), [&](size_t i, size_t j) {
    const AcctRow &a = rows[i], &b = rows[j];
    if (a.biz_date != b.biz_date) return a.biz_date < b.biz_date;
    auto pa = a.posted_at ? std::string_view(*a.posted_at) : std::string_view();
    auto pb = b.posted_at ? std::string_view(*b.posted_at) : std::string_view();
    if (pa != pb) return pa < pb;
    return a.txn_type < b.txn_type;
  });
  // Position k takes the row at seq[k], moved in place by cycles: no second copy of the rows.
  for (size_t i = 0; i < seq.size(); ++i) {
    if (seq[i] == i) continue;
    // One row is held while the others of its cycle shift; seq[at] = at marks a finished place.
    // With seq {2, 0, 1}, row 2 goes to place 0, row 1 to place 2, and the held row 0 to place 1.
    AcctRow held = std::move(rows[i]);
    size_t at = i;
    while (seq[at] != i) {
      rows[at] = std::move(rows[seq[at]]);
      size_t next = seq[at];
      seq[at] = at;
      at = next;
    }
    rows[at] = std::move(held);
    seq[at] = at;
  }
  out.rows = std::move(rows);
  return out;
}

Rollup rollup_settlement(const SettlementHeader& header, std::span<const SettlementLine> lines,
                         const DateMap* alt_dates, const PriceMap* unit_prices) {
  SettlementRollup roll(header);
  for (const auto& l : lines) roll.add(l);
  return roll.finish(alt_dates, unit_prices);
}

// ---- acct_txn writers ------------------------------------------------------------------------

namespace {

std::string insert_sql() {
  std::string cols, marks;
  // One placeholder per column, in the order of INSERT_COLS. insert_acct_rows binds by position in
  // that same order, so a column added there needs its bind at the same place.
  for (auto c : INSERT_COLS) {
    if (!cols.empty()) cols += ", ", marks += ", ";
    cols += c;
    marks += "?";
  }
  return "INSERT INTO acct_txn (" + cols + ") VALUES (" + marks + ")";
}

// Text is bound without a copy: the rows stay as they are until their statement has run.
void bind_text(SQLite::Statement& st, int i, const std::optional<std::string>& v) {
  if (v) {
    st.bindNoCopy(i, *v);
  } else {
    st.bind(i);
  }
}

}  // namespace

// Returns the number of rows written, leaving out those without a month. One statement serves all
// rows and reset keeps its bindings, so each round binds every position again, NULLs included;
// otherwise a value of the row before would be stored.
std::size_t insert_acct_rows(SQLite::Database& con, const AcctRows& rows) {
  static const std::string sql = insert_sql();
  SQLite::Statement st(con, sql);
  std::size_t n = 0;
  for (const auto& r : rows) {
    if (r.ym.empty()) continue;
    int i = 1;
    st.bindNoCopy(i++, r.source);
    st.bindNoCopy(i++, r.src_ref);
    st.bindNoCopy(i++, r.ym);
    st.bindNoCopy(i++, r.biz_date);
    bind_text(st, i++, r.posted_at);
    bind_text(st, i++, r.settlement_id);
    st.bindNoCopy(i++, r.txn_type);
    bind_text(st, i++, r.raw_type);
    bind_text(st, i++, r.order_id);
    bind_text(st, i++, r.sku);
    bind_text(st, i++, r.description);
    if (r.quantity) {
      st.bind(i++, static_cast<int64_t>(*r.quantity));
    } else {
      st.bind(i++);
    }
    bind_text(st, i++, r.status);
    bind_text(st, i++, r.release_txn_id);
    bind_text(st, i++, r.pay_sid);
    for (double v : r.money) st.bind(i++, v);
    st.bind(i++, r.m_total);
    st.bind(i++, r.m_ship_off_promo);
    st.bind(i++, r.m_ship_off_fee);
    st.bind(i++, r.ship_split);
    st.exec();
    st.reset();
    ++n;
  }
  return n;
}

// Replaces the settlement's "api" rows, so a repeated run leaves no duplicates. The delete and the
// inserts are not joined here; rollup_fed wraps the call in store::atomic.
std::size_t store_rows(SQLite::Database& con, std::string_view settlement_id, const AcctRows& rows) {
  // "api" rows carry their settlement in both settlement_id and src_ref: found through the
  // settlement's index rather than a scan of every accounting row.
  SQLite::Statement del(con, "DELETE FROM acct_txn WHERE settlement_id = ?1 AND source = 'api' AND src_ref = ?1");
  del.bind(1, std::string(settlement_id));
  del.exec();
  insert_acct_rows(con, rows);
  return rows.size();
}

// An unreadable setting or a value outside DATE_RULES falls back to the default, so a settings
// error does not stop the roll-up.
std::string date_rule(SQLite::Database& con) {
  try {
    auto v = store::setting(con, DATE_RULE_KEY);
    if (v && among(DATE_RULES, *v)) return *v;
  } catch (const std::exception&) {
  }
  return std::string(DATE_RULE_DEFAULT);
}

// ---- look-ups ----------------------------------------------------------------------------------

namespace {

// Fills the connection's temporary id table with `ids` (replacing what it held).
void load_ids(SQLite::Database& con, std::span<const std::string> ids) {
  // One table serves the whole connection, so a second load drops the ids of the first; a query
  // must run before the next load.
  con.exec("CREATE TEMP TABLE IF NOT EXISTS _acct_ids (id TEXT PRIMARY KEY) WITHOUT ROWID");
  store::AtomicBlock block(con, "acct_ids");
  con.exec("DELETE FROM temp._acct_ids");
  SQLite::Statement ins(con, "INSERT OR IGNORE INTO temp._acct_ids (id) VALUES (?)");
  for (const auto& id : ids) {
    ins.bind(1, id);
    ins.exec();
    ins.reset();
  }
  block.commit();
}

// NULL becomes "", the same text key_of uses for an absent order id or SKU, so the keys of both
// sides meet.
std::string col_text(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

}  // namespace

namespace {

// The order_line side of both look-ups, over the ids loaded: per (order id, SKU) the earliest
// order day and, where item price and quantity sums are both non-zero, their ratio. The joins
// start from the ids (CROSS JOIN keeps that order): without statistics of the temporary table
// SQLite would rather read the whole order index once per settlement.
void order_line_lookup(SQLite::Database& con, DateMap* dates, PriceMap* prices) {
  // Needs load_ids first; a null map is not filled. TOTAL gives 0.0 where SUM would give NULL, so
  // the tests below also cover lines without price or quantity.
  SQLite::Statement q(con,
                      "SELECT o.amazon_order_id, o.seller_sku, MIN(o.biz_date), TOTAL(o.item_price), TOTAL(o.quantity) "
                      "FROM temp._acct_ids t CROSS JOIN order_line o ON o.amazon_order_id = t.id GROUP BY 1, 2");
  while (q.executeStep()) {
    OrderSkuKey key{col_text(q, 0), col_text(q, 1)};
    if (dates && !q.getColumn(2).isNull()) (*dates)[key] = q.getColumn(2).getString();
    const double price = q.getColumn(3).getDouble(), qty = q.getColumn(4).getDouble();
    if (prices && price != 0 && qty != 0) (*prices)[std::move(key)] = price / qty;
  }
}

// The stored "api" 注文 rows of the ids loaded replace the order_line prices. Such rows are rolled
// up from settlement lines of the same order, so only the settlements whose lines name one of
// the orders are read, through their index, instead of every accounting row.
void api_unit_prices(SQLite::Database& con, PriceMap& prices) {
  SQLite::Statement q(con,
                      "WITH s(sid) AS MATERIALIZED (SELECT DISTINCT l.settlement_id FROM temp._acct_ids t "
                      "CROSS JOIN settlement_line l ON l.order_id = t.id) "
                      "SELECT a.order_id, a.sku, TOTAL(a.m_principal), TOTAL(a.quantity) "
                      "FROM s CROSS JOIN acct_txn a ON a.settlement_id = s.sid AND a.src_ref = s.sid "
                      "JOIN temp._acct_ids t ON t.id = a.order_id "
                      "WHERE a.source = 'api' AND a.txn_type = '注文' GROUP BY 1, 2");
  while (q.executeStep()) {
    double qty = q.getColumn(3).getDouble();
    // Assignment overwrites, so this has to run after order_line_lookup for the stored rows to
    // take precedence.
    if (qty != 0) prices[{col_text(q, 0), col_text(q, 1)}] = q.getColumn(2).getDouble() / qty;
  }
}

}  // namespace

DateMap order_dates(SQLite::Database& con, std::span<const std::string> order_ids) {
  DateMap out;
  if (order_ids.empty()) return out;
  load_ids(con, order_ids);
  order_line_lookup(con, &out, nullptr);
  return out;
}

PriceMap order_units_db(SQLite::Database& con, std::span<const std::string> order_ids) {
  PriceMap out;
  if (order_ids.empty()) return out;
  load_ids(con, order_ids);
  order_line_lookup(con, nullptr, &out);
  api_unit_prices(con, out);
  return out;
}

// ---- stored settlements ----------------------------------------------------------------------

namespace {

// The text of column `i`, valid until the statement steps again; empty for NULL.
std::string_view text_at(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  if (c.isNull()) return {};
  // Braces evaluate left to right: the text is fetched before its length, since getText may
  // convert the value.
  return {c.getText(""), static_cast<size_t>(c.getBytes())};
}

std::optional<std::string> opt_col(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

void say(const core::LogFn& log, const std::string& line) {
  if (log) log(line);
}

}  // namespace

// Without a header nothing is written: the result is one warning, and rows stored earlier stay.
// Both statements close at the end of their blocks, before rollup_fed writes to the same database.
StoredRollup rollup_stored(SQLite::Database& con, std::string_view settlement_id, const core::LogFn& log) {
  const std::string sid(settlement_id);
  SettlementHeader header;
  {
    SQLite::Statement q(con,
                        "SELECT settlement_id, start_date, end_date, deposit_date, total_amount "
                        "FROM settlement_header WHERE settlement_id = ?");
    q.bind(1, sid);
    if (!q.executeStep()) return {0, {fmt::format("決済 {} の要約がありません", sid)}};
    header.settlement_id = q.getColumn(0).getString();
    header.start_date = opt_col(q, 1);
    header.end_date = opt_col(q, 2);
    header.deposit_date = opt_col(q, 3);
    if (!q.getColumn(4).isNull()) header.total_amount = q.getColumn(4).getDouble();
  }
  SettlementRollup roll(header);
  {
    // The order by seq matters because a summed row takes its day and posting instant from its
    // first line.
    SQLite::Statement q(con,
                        "SELECT transaction_type, order_id, order_item_id, amount_type, amount_description, "
                        "promotion_id, sku, posted_date, posted_biz_date, amount, quantity "
                        "FROM settlement_line WHERE settlement_id = ? ORDER BY seq");
    q.bind(1, sid);
    while (q.executeStep()) {
      SettlementLine l;
      l.transaction_type = text_at(q, 0);
      l.order_id = text_at(q, 1);
      l.order_item_id = text_at(q, 2);
      l.amount_type = text_at(q, 3);
      l.amount_description = text_at(q, 4);
      l.promotion_id = text_at(q, 5);
      l.sku = text_at(q, 6);
      l.posted_date = text_at(q, 7);
      l.posted_biz_date = text_at(q, 8);
      l.amount = q.getColumn(9).getDouble();
      if (!q.getColumn(10).isNull()) l.quantity = q.getColumn(10).getInt64();
      // The views in l point into the statement's current row, so add has to finish before the
      // next executeStep.
      roll.add(l);
    }
  }
  return rollup_fed(con, roll, sid, log);
}

StoredRollup rollup_fed(SQLite::Database& con, SettlementRollup& roll, std::string_view settlement_id,
                        const core::LogFn& log) {
  const std::string sid(settlement_id);
  // Both look-ups (order_dates, order_units_db) over one load of the ids and one pass over
  // their order lines. A unit price only gives a refund row its quantity, so the stored "api"
  // rows' prices are read for the refunds' orders alone.
  const auto ids = roll.order_ids();
  std::optional<DateMap> alt;
  // alt stays absent under other rules, so finish gets a null map and order rows keep the
  // settlement's day.
  if (date_rule(con) == "purchase") alt.emplace();
  PriceMap units;
  if (!ids.empty()) {
    load_ids(con, ids);
    order_line_lookup(con, alt ? &*alt : nullptr, &units);
    if (const auto refunds = roll.order_ids(true); !refunds.empty()) {
      load_ids(con, refunds);
      api_unit_prices(con, units);
    }
  }
  Rollup r = roll.finish(alt ? &*alt : nullptr, &units);
  StoredRollup out;
  // A stop between the delete and the inserts would leave the settlement without rows, hence one
  // atomic call for both.
  out.rows = store::atomic(con, [&] { return store_rows(con, sid, r.rows); }, "acct_rollup");
  // The set drops repeats: the same unknown item on forty lines of a settlement is reported once.
  // It also sorts the warnings, so they do not follow the line order.
  std::set<std::string> distinct(r.warnings.begin(), r.warnings.end());
  out.warnings.assign(distinct.begin(), distinct.end());
  for (const auto& w : out.warnings) say(log, "  [注意] " + w);
  return out;
}

// Lists the ids first and rolls up afterwards, as the roll-up rewrites the acct_txn rows this
// query reads. It picks settlements with no "api" rows or with one whose ship_split is 0; `all`
// binds 1 and so selects every header.
MissingRollup rollup_missing(SQLite::Database& con, const core::LogFn& log, bool all) {
  std::vector<std::string> ids;
  {
    // Oldest first, so that order rows stored for an earlier settlement can price a refund in a
    // later one through api_unit_prices.
    SQLite::Statement q(con,
                        "SELECT h.settlement_id FROM settlement_header h WHERE ? "
                        "OR NOT EXISTS (SELECT 1 FROM acct_txn a WHERE a.settlement_id = h.settlement_id "
                        "AND a.source = 'api' AND a.src_ref = h.settlement_id) "
                        "OR EXISTS (SELECT 1 FROM acct_txn a WHERE a.settlement_id = h.settlement_id "
                        "AND a.source = 'api' AND a.src_ref = h.settlement_id AND a.ship_split = 0) "
                        "ORDER BY h.start_date, h.settlement_id");
    q.bind(1, all ? 1 : 0);
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
  }
  MissingRollup out;
  for (const auto& sid : ids) {
    auto r = rollup_stored(con, sid, log);
    ++out.settlements;
    out.rows += r.rows;
    out.warnings.insert(out.warnings.end(), r.warnings.begin(), r.warnings.end());
    say(log, fmt::format("  決済 {}: 取引 {}行", sid, group_digits(std::to_string(r.rows))));
  }
  return out;
}

// Returns 2 for a wrong argument, before CliContext is made, and 0 after a run. "--profile" as the
// last word has no value and counts as wrong; when a profile is given twice, the last one wins.
int rollup_main(const std::vector<std::string>& args) {
  std::optional<std::string> profile;
  bool all = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--all") {
      all = true;
    } else if (args[i] == "--profile" && i + 1 < args.size()) {
      profile = args[++i];
    } else if (args[i].rfind("--profile=", 0) == 0) {
      profile = args[i].substr(10);
    } else {
      std::cerr << "使い方: fetch acct_rollup [--profile P] [--all]\n";
      return 2;
    }
  }
  CliContext ctx(profile);
  std::cout << "データ: " << ctx.db_path() << std::endl;
  auto r = rollup_missing(ctx.con(), stdout_log(), all);
  std::cout << fmt::format("決済 {}本 / 取引 {}行", r.settlements, group_digits(std::to_string(r.rows))) << std::endl;
  std::cout << "更新 " << core::iso_utc() << std::endl;
  return 0;
}

}  // namespace ingest

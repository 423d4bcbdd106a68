/*
 * Converts between a JSON plan, the Plan struct and the stored text, and turns a plan into the
 * step list of a run. Two readers share mode_of and slot: normalize passes over what it cannot
 * read, while validate throws on it. load runs setting text, parse and normalize; save runs
 * validate, stored and set_setting, so the text written comes from a checked plan. The remaining
 * questions work on a Plan alone and need no database.
 */
#include "app/store/plan.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/core/errors.hpp"
#include "app/store/settings.hpp"

namespace store {

namespace {

// Whatever is not api reads as "file", so a third mode would need its own branch here and in
// mode_of.
std::string_view mode_text(Mode m) { return m == Mode::api ? "api" : "file"; }

// The match is exact, so "FILE" gives nothing. The type test has to come first, as get_ref throws
// on a value that is not a string.
std::optional<Mode> mode_of(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "api") return Mode::api;
  if (s == "file") return Mode::file;
  return std::nullopt;
}

// A name other than "sp" lands on ads, so callers pass names taken from GROUPS.
Mode& slot(Plan& p, std::string_view group) { return group == "sp" ? p.sp : p.ads; }

// A value as the developer panel shows it: texts in single quotes, the other kinds in the
// notation of the panel's scripts (None, True, [1, 2], {'k': 'v'}).
std::string literal(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "None";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // it's becomes "it's" in double quotes; a text holding both kinds of quote stays in single
      // quotes with the inner single ones escaped.
      bool single = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
      char q = single ? '"' : '\'';
      std::string out(1, q);
      // Read as unsigned, the bytes of a multi-byte UTF-8 character are 0x80 or more and pass
      // through; as negative chars they would satisfy c < 0x20 and be escaped.
      for (unsigned char c : s) {
        if (c == '\\') {
          out += "\\\\";
        } else if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
          static constexpr char HEX[] = "0123456789abcdef";
          out += "\\x";
          // High half first: byte 0x1f gives digits 1 and f, so \x1f.
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += static_cast<char>(c);
        }
      }
      return out + q;
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + literal(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        out += (first ? "'" : ", '") + k + "': " + literal(item);
        first = false;
      }
      return out + "}";
    }
    default: return v.dump();
  }
}

bool contains(auto const& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

std::optional<Mode> Plan::of(std::string_view group) const {
  if (group == "sp") return sp;
  if (group == "ads") return ads;
  return std::nullopt;
}

// ordered_json keeps the order of insertion; the plain json type sorts its keys and would put ads
// first.
nlohmann::ordered_json Plan::to_json() const {
  nlohmann::ordered_json j;
  j["sp"] = mode_text(sp);
  j["ads"] = mode_text(ads);
  return j;
}

// Written by hand because dump() without an indent leaves out the spaces after colon and comma.
// The two mode texts need no escaping.
std::string Plan::stored() const {
  return "{\"sp\": \"" + std::string(mode_text(sp)) + "\", \"ads\": \"" + std::string(mode_text(ads)) + "\"}";
}

Plan normalize(const nlohmann::json& value) {
  Plan p = DEFAULT;
  if (!value.is_object()) return p;
  for (auto group : GROUPS) {
    auto it = value.find(std::string(group));
    if (it == value.end()) continue;
    if (auto m = mode_of(*it)) slot(p, group) = *m;
  }
  return p;
}

Plan load(SQLite::Database& con) {
  try {
    auto text = store::setting(con, KEY);
    if (!text || text->empty()) return DEFAULT;
    // The false makes parse return a discarded value for malformed text instead of throwing.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return DEFAULT;
    return normalize(j);
  } catch (...) {
    return DEFAULT;  // a broken plan never stops a screen
  }
}

Plan validate(const nlohmann::json& value) {
  if (!value.is_object()) throw core::UserError(R"(プランは {"sp": ..., "ads": ...} の形で送ってください)");
  Plan p = DEFAULT;
  for (auto group : GROUPS) {
    auto it = value.find(std::string(group));
    if (it == value.end()) continue;
    auto m = mode_of(*it);
    if (!m) {
      // The first bad group in GROUPS order ends the check: {"sp": "API", "ads": "bad"} reports sp
      // alone.
      throw core::UserError(std::string(group) + " の値が正しくありません（" + std::string(MODES[0]) + "／" +
                            std::string(MODES[1]) + " のどれか）: " + literal(*it));
    }
    slot(p, group) = *m;
  }
  return p;
}

Plan save(SQLite::Database& con, const nlohmann::json& value) {
  Plan p = validate(value);
  store::set_setting(con, KEY, p.stored());
  return p;
}

// An unknown group gives an empty optional, which does not equal Mode::api, so the answer is
// false.
bool uses_api(const Plan& plan, std::string_view group) { return plan.of(group) == Mode::api; }

bool any_file(const Plan& plan) { return plan.sp == Mode::file || plan.ads == Mode::file; }

std::vector<std::string> api_groups(const Plan& plan) {
  std::vector<std::string> out;
  for (auto group : GROUPS)
    if (uses_api(plan, group)) out.emplace_back(group);
  return out;
}

std::vector<std::string> step_keys(const Plan& plan, const std::vector<std::string>& all,
                                   const std::optional<std::vector<std::string>>& only, bool files) {
  bool narrowed = only && !only->empty();
  std::vector<std::string> out;
  for (const auto& key : all) {
    if (narrowed && !contains(*only, key)) continue;
    // Dropped wherever it stands, then put in front below, so it cannot appear twice.
    if (key == FILES_KEY) continue;
    // A key in neither step list, such as "compute", passes both tests under every plan.
    if (contains(SP_STEPS, key) && plan.sp != Mode::api) continue;
    if (contains(ADS_STEPS, key) && plan.ads != Mode::api) continue;
    out.push_back(key);
  }
  if (files && any_file(plan) && (!narrowed || contains(*only, FILES_KEY))) {
    out.insert(out.begin(), std::string(FILES_KEY));
  }
  return out;
}

}  // namespace store

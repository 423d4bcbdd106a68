/*
 * Sorts an exception into a failure class, by its dynamic type first and by its message where the
 * type alone does not settle it. Changing the wording of those messages can therefore change the
 * class.
 */
#include "app/core/error_class.hpp"

#include <cstdlib>
#include <regex>
#include <vector>

#include "app/core/errors.hpp"

namespace core {

namespace {

// The statuses written as "({status})" or "が {status} を返しました" in `text`.
std::vector<int> quoted_statuses(const std::string& text) {
  static const std::regex re(R"(\((\d{3})\)|が (\d{3}) を返しました)");
  std::vector<int> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    const auto& m = *it;
    // Each alternative of the pattern has its own group, so exactly one of the two is set per
    // match.
    out.push_back(std::atoi((m[1].matched ? m[1] : m[2]).str().c_str()));
  }
  return out;
}

bool names_auth_status(const std::string& text) {
  for (int s : quoted_statuses(text)) {
    if (s == 401 || s == 403) return true;
  }
  return false;
}

}  // namespace

std::string classify(const std::exception& e, std::string_view) {
  if (dynamic_cast<const AdsAuthError*>(&e)) return "auth_ads";
  const std::string text = e.what();
  if (auto* t = dynamic_cast<const TokenError*>(&e)) {
    const std::string& k = t->token_kind();
    if (!k.empty()) {
      if (k == "relink") return "auth_sp";
      if (k == "relay_config") return "relay";
      if (k == "net") return "net";
      // Any other non-empty kind, such as "clock", ends here without its text being read.
      return "other";
    }
    static const std::regex token_status(R"(トークン取得に失敗 \((\d{3})\))");
    std::smatch m;
    if (std::regex_search(text, m, token_status)) {
      int s = std::atoi(m[1].str().c_str());
      // Throttling and server errors count as network trouble: 503 gives "net", while 400 goes on
      // to the prefix test below.
      if (s == 429 || (s >= 500 && s <= 599)) return "net";
    }
    if (text.rfind("ads", 0) == 0) return "auth_ads";
    return "auth_sp";
  }
  if (dynamic_cast<const NetError*>(&e)) return "net";
  if (dynamic_cast<const ReportError*>(&e)) return names_auth_status(text) ? "auth_sp" : "other";
  // For the remaining types a status is not enough: the text must also name one of these APIs.
  if ((text.find("在庫API") != std::string::npos || text.find("Finances API") != std::string::npos) &&
      names_auth_status(text)) {
    return "auth_sp";
  }
  return "other";
}

}  // namespace core

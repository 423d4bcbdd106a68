#include "app/notices/setup.hpp"

#include <nlohmann/json.hpp>

#include "app/store/settings.hpp"

namespace notices::setup {

std::optional<nlohmann::ordered_json> read(SQLite::Database& con) {
  std::optional<std::string> raw;
  try {
    raw = store::setting(con, KEY);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!raw) return std::nullopt;
  auto rec = nlohmann::ordered_json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  const bool sound = rec.is_object() && rec.contains("status") &&
                     (rec["status"] == "active" || rec["status"] == "done");
  if (!sound) return nlohmann::ordered_json{{"v", 1}, {"status", "done"}, {"why", "broken"}};
  return rec;
}

}  // namespace notices::setup

/*
 * Registers four HTTP routes that hand spreadsheet uploads to the legacy_import functions and
 * return their JSON. The preview and apply handlers read the body, run the call's check and decode
 * the uploads before entering _acct_call, so a bad upload is refused before any database work.
 * Apply and undo also call _no_ingest_now just ahead of that step.
 */
#include "app/web/routes_excel.hpp"

#include <iostream>

#include "app/accounting/legacy_import.hpp"
#include "app/notices/setup.hpp"
#include "app/web/api.hpp"
#include "app/web/routes_acct.hpp"

namespace web {
namespace {

namespace li = accounting::legacy_import;

const core::LogFn TO_LOG = [](const std::string& line) { std::cout << line << std::endl; };

std::vector<li::Upload> uploads(const Json& body) {
  // A missing key is passed on as null, so _excel_files words that refusal as well.
  auto f = body.find("files");
  return li::_excel_files(f == body.end() ? Json(nullptr) : *f);
}

Json preview(Call& c) {
  Fields body = c.body();
  c.check();
  const auto files = uploads(body.json());
  return _acct_call([&](SQLite::Database& con) { return li::preview(con, files); });
}

// Each part is on unless the body sets it false.
li::Parts parts_of(const Json& body) {
  li::Parts p;
  auto it = body.find("parts");
  if (it == body.end() || !it->is_object()) return p;
  auto off = [&](const char* key) {
    auto v = it->find(key);
    // Only a JSON false switches a part off; a missing key, null or 0 leaves it on.
    return v != it->end() && v->is_boolean() && !v->get<bool>();
  };
  p.ledger = !off("ledger");
  p.card_ads = !off("card_ads");
  p.costs = !off("costs");
  return p;
}

Json apply(Call& c) {
  Fields body = c.body();
  c.check();
  const auto files = uploads(body.json());
  const li::Parts parts = parts_of(body.json());
  // Comes after the upload checks, so an empty selection answers 400 even during an ingest.
  _no_ingest_now();
  // A finished import answers the guide's spreadsheet question; the guide never fails the import.
  return _acct_call(
      [&](SQLite::Database& con) { return notices::setup::note_excel(con, li::apply(con, files, parts, TO_LOG)); });
}

Json undo(Call& c) {
  c.body_or_empty();
  c.check();
  _no_ingest_now();
  return _acct_call([](SQLite::Database& con) {
    Json out = li::undo(con);
    TO_LOG("  " + out["message"].get<std::string>());
    return out;
  });
}

}  // namespace

void register_excel_routes(Api& api) {
  api.post("/api/acct/excel/preview", preview);
  api.post("/api/acct/excel/apply", apply);
  api.post("/api/acct/excel/undo", undo);
  api.get("/api/acct/excel/state", [](Call& c) {
    c.check();
    return _acct_call(li::state);
  });
}

}  // namespace web

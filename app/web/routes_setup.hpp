// The first-run guide's routes: GET /api/setup answers where a new user stands, POST /api/setup
// takes one answer, the finish, or the start of the first ingest.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace web {

class Api;

// The guide's answer from the record (created on first use), the facts and the environment: the
// plan, the missing keys of the groups linked by API, the authorisation mode and whether an ingest
// runs. An active record is finished when every step turns out done.
nlohmann::ordered_json _setup_view(SQLite::Database& con);

void register_setup_routes(Api& api);

}  // namespace web

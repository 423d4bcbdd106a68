// What the page shows about the program itself: its version and edition, and the profile it
// serves with its folder (where a set-aside credential file lands).
#pragma once

namespace web {

class Api;

// GET /api/about: {version, edition, profile, folder}.
void register_about_routes(Api& api);

}  // namespace web

// The route families of the application in registration order. Each family file offers one
// `register_routes(Api&)`; this list is the one place that calls them.
#pragma once

namespace web {

class Api;

// Every /api/ route family, in the order of the route index.
void register_api_routes(Api& api);

// The loopback hand-off paths (/oauth/arm, /oauth/return, /oauth/return/done), registered after
// the /api/ routes and before the index page and the static files.
void register_loopback_routes(Api& api);

}  // namespace web

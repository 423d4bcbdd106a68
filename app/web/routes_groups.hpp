// The product group routes: the group screen's overview, moving SKUs in and out, names, ending,
// retiring and deleting groups, and the proposals for SKUs that belong to no group yet.
#pragma once

namespace web {

class Api;

void register_groups_routes(Api& api);

}  // namespace web

// The cost master's routes: the cost screen's overview, the single and the grid save, and the
// pack quantity.
#pragma once

namespace web {

class Api;

void register_costs_routes(Api& api);

}  // namespace web

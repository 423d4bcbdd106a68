// The cost master's routes: the cost screen's overview, the single and the grid save, the pack
// quantity, the cost sheet, and the waiting FIFO switches (confirmation window and actions).
#pragma once

namespace web {

class Api;

void register_costs_routes(Api& api);

}  // namespace web

// The stock take routes of the accounting screen: a business year's take days, own stock written
// over the count the screen showed (409 when another window changed it), adjustment steps and
// spot days. Each opens its own connection through the accounting route wrapper.
#pragma once

namespace web {

class Api;

void register_stock_routes(Api& api);

}  // namespace web

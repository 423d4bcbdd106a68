// The support report route of the settings screen: the report built with the per-launch token as
// one more value to mask, written as UTF-8 text with a byte-order mark into the export folder.
#pragma once

namespace web {

class Api;

void register_support_routes(Api& api);

}  // namespace web

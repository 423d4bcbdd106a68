// The move from the spreadsheet edition on the accounting screen: the preview of up to six
// workbooks, their import and its undo (refused during an ingest), and the current state. Each
// opens its own connection through the accounting route wrapper.
#pragma once

namespace web {

class Api;

void register_excel_routes(Api& api);

}  // namespace web

// The dashboard's summary and trend routes: the question read and checked, the summary or trend of
// app/profit/summary asked, and its answer written (the summary's as text, its figures at the
// speed of `json_number`, remembered under the data's stamp and the question).
#pragma once

namespace web {

class Api;

// GET /api/summary, GET /api/trend.
void register_summary_routes(Api& api);

}  // namespace web

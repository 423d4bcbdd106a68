// The cache of today's sales figures answered by GET /api/sales/today: the last answer and when
// it was fetched, under one lock that is held for the whole of a fetch. The link routes empty it
// after a link, unlink or reset, so the next request fetches the figures of the current seller.
#pragma once

#include <mutex>

#include <nlohmann/json.hpp>

namespace web {

struct SalesCache {
  double at = 0;                // seconds since the epoch of the last fetch; 0 when none
  nlohmann::ordered_json data;  // the last answer, or null
};

// The record; read and write it only while holding _SALES_LOCK().
SalesCache& _SALES_CACHE();
std::mutex& _SALES_LOCK();

}  // namespace web

/*
 * Function-local statics build the record and its mutex on first use.
 */
#include "app/web/sales_cache.hpp"

namespace web {

SalesCache& _SALES_CACHE() {
  static SalesCache cache;
  return cache;
}

std::mutex& _SALES_LOCK() {
  static std::mutex mu;
  return mu;
}

}  // namespace web

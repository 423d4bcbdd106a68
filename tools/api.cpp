// Developer command line of the local API: browser mode on 127.0.0.1:8765 for the profile named by
// SORIMO_PROFILE (else "default"), without log file or single-instance check.
#include <exception>
#include <iostream>

#include "app/core/errors.hpp"
#include "app/web/server.hpp"

int main() {
  try {
    web::serve();
  } catch (const std::exception& e) {
    std::cerr << core::kind_of(e) << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

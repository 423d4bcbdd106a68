// The application's entry point: command line, start-up sequence and the top-level failure.
#include <cstdlib>
#include <iostream>

#include "app/core/applog.hpp"
#include "app/core/config.hpp"
#include "app/core/http_client.hpp"

int main(int argc, char** argv) {
  core::http_global_init();  // before any thread
  std::string profile;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--profile") profile = argv[i + 1];
  if (profile.empty()) profile = "main";
  ::setenv("SORIMO_PROFILE", profile.c_str(), 1);
  core::start_log(profile);
  std::cout << "  " << core::paths().describe() << std::endl;
  core::exit_now(0);
}

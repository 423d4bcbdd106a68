// The ingest run driver's in-process state. For now no run is ever started here, so the state
// always reports no run; the driver itself grows in this module.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace runs {

// A snapshot of the run driver's state, copied under its lock.
struct RunState {
  bool running = false;  // an ingest run is active in this process
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> current;  // key of the step being run
  std::vector<std::string> log;        // the last lines of the run log
  std::optional<std::string> error;
  bool quiet = false;
  bool partial = false;
};

RunState state();

}  // namespace runs

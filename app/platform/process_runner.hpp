// Process seam: runs a program from an argument vector, never through a shell.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program could not be started or was killed
  std::string out;     // standard output, capped
  std::string err;     // standard error, capped
  bool timed_out = false;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (looked up on PATH) with the given arguments and waits for it.
  virtual ProcessResult run(const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
  // Starts argv[0] detached (its own process group, output to /dev/null) and does not wait;
  // answers false when it could not be started.
  virtual bool spawn(const std::vector<std::string>& argv) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override;
  bool spawn(const std::vector<std::string>& argv) override;
};

// Records every call and answers from a script; for tests.
class FakeProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override;
  bool spawn(const std::vector<std::string>& argv) override;
  std::vector<std::vector<std::string>> calls() const;
  // Answer for every run (default: exit 0, no output).
  void answer(ProcessResult r);
  // Answers for the next runs, in order; then the answer above again.
  void script(std::vector<ProcessResult> next);

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<ProcessResult> script_;
  ProcessResult answer_{0, {}, {}, false};
};

ProcessRunner& process_runner();
void set_process_runner(ProcessRunner* p);  // nullptr restores the real one; tests only

}  // namespace platform

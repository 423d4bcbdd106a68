// The process seam on Windows: CreateProcessW with an argument string quoted by the MSVCRT
// rules, no console window, standard output and error read through pipes, a time limit. Never
// `cmd /c` or system(). Built only by the Windows toolchain.
#include "app/platform/process_runner.hpp"

#include <windows.h>

#include <memory>
#include <string>
#include <thread>

namespace platform {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures, the second fills. The length is passed explicitly, so n counts
  // no terminator; a zero length would make the call fail, hence the early return.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument as the C runtime parses it back: quoted when it is empty or holds a blank, tab or
// quote; backslashes doubled only before a quote and before the closing quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Doubled, plus one for the quote itself: \" in the argument becomes \\\" with three
      // backslashes.
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// Blocks until the pipe has no writer left and ReadFile fails, so run() must first close its own
// write ends.
std::string drain(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

class WinProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
    ProcessResult res;
    if (argv.empty()) return res;
    std::wstring line;
    for (const auto& a : argv) append_quoted(line, widen(a));
    // Both ends of each pipe start inheritable; the read ends are switched back below, leaving the
    // child the write ends.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w;
    if (!::CreatePipe(&out_r, &out_w, &sa, 0)) return res;
    if (!::CreatePipe(&err_r, &err_w, &sa, 0)) {
      ::CloseHandle(out_r);
      ::CloseHandle(out_w);
      return res;
    }
    ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may modify its command line, so the buffer must be mutable; TRUE lets the
    // child inherit the write ends.
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                          nullptr, &si, &pi);
    ::CloseHandle(out_w);
    ::CloseHandle(err_w);
    if (!started) {
      ::CloseHandle(out_r);
      ::CloseHandle(err_r);
      return res;
    }
    std::string err;
    // Both pipes are drained during the wait: a child that fills one blocks in its write and could
    // not exit.
    std::thread err_reader([&] { err = drain(err_r); });
    std::thread out_reader([&] { res.out = drain(out_r); });
    if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout.count())) == WAIT_TIMEOUT) {
      ::TerminateProcess(pi.hProcess, 1);
      res.timed_out = true;
    }
    // The threads fill err and res.out by reference, so the joins must precede reading them and
    // closing the read handles.
    out_reader.join();
    err_reader.join();
    res.err = std::move(err);
    DWORD code = 0;
    // After a time-out exit_code stays -1, not the 1 given to TerminateProcess.
    if (!res.timed_out && ::GetExitCodeProcess(pi.hProcess, &code)) res.exit_code = static_cast<int>(code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(out_r);
    ::CloseHandle(err_r);
    return res;
  }

  // True means only that the process was created; nothing waits for it, and closing its handles
  // leaves it running.
  bool spawn(const std::vector<std::string>& argv) override {
    if (argv.empty()) return false;
    std::wstring line;
    for (const auto& a : argv) append_quoted(line, widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                          nullptr, &si, &pi))
      return false;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_windows_process_runner() { return std::make_unique<WinProcessRunner>(); }

}  // namespace platform

// The base of the application's error hierarchy, low enough for the OS seams to raise it: every
// error has a stable kind() name (shown as "{Kind}: {text}") and a text. The rest of the hierarchy
// is in app/core/errors.hpp.
#pragma once

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform {

// Base of every error this application raises on purpose.
class AppError : public std::runtime_error {
 public:
  explicit AppError(const std::string& text) : std::runtime_error(text) {}
  virtual const char* kind() const noexcept { return "AppError"; }
  std::string text() const { return what(); }
};

// Operating-system family: file system, keychain, OS protection of the credential file.
// `code` is the system's error number where it reported one.
class OsError : public AppError {
 public:
  explicit OsError(const std::string& text, std::optional<long> code = std::nullopt)
      : AppError(text), code_(code) {}
  const char* kind() const noexcept override { return "OSError"; }
  std::optional<long> code() const { return code_; }

 private:
  std::optional<long> code_;
};

// Kind name of any exception, for "{Kind}: {text}" messages.
inline const char* kind_of(const std::exception& e) noexcept {
  if (auto* a = dynamic_cast<const AppError*>(&e)) return a->kind();
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  return "RuntimeError";
}

}  // namespace platform

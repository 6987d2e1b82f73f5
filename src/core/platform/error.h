#pragma once
// Error values returned beside results: a message and an optional cause.
// Wrapping keeps the cause so callers can inspect the whole chain.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix" followed by the cause's text; the cause is kept.
  static Error wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + cause.message());
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// An absent error means success.
using MaybeError = std::optional<Error>;

// The text the operating system gives for an errno value (POSIX) or a
// GetLastError code (Windows).
Error systemError(int code);

}  // namespace platform

// Error values: a message and a chain of causes. Setup code returns these with context; hot paths
// never build them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace kelvorine {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The top-level message alone.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Wraps this error as the cause of a new one: `err.context("Failed to dump timelines")`.
  Error context(std::string message) const& { return Error(std::move(message), *this); }

  // The whole chain joined by ": ".
  std::string chain() const {
    std::string out = message_;
    for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
      out += ": ";
      out += e->message_;
    }
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or an error. Small on purpose: `ok()`, `value()`, `error()`. The error type is Error unless
// a layer's errors carry more (the IPC connection's kinds, the HTTP status of a failed call).
template <typename T, typename E = Error>
class Result {
 public:
  // Only where the error type says what "no result yet" is (E::no_result()): the asynchronous
  // runtime's completion machinery default-constructs its results. An error until assigned.
  Result()
    requires requires { E::no_result(); }
      : v_(E::no_result()) {}
  Result(T value) : v_(std::move(value)) {}
  Result(E error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace kelvorine

// I/O errors of the IPC connection, with the kinds the two sides act on. Three kinds mean that the
// peer has gone away (connection reset, broken pipe, unexpected end of file); both sides end that
// connection silently for them and report every other error.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace kelvorine::ipc {

enum class IoErrorKind { ConnectionReset, BrokenPipe, UnexpectedEof, Other };

class IoError {
 public:
  IoError(IoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // From an errno value: ECONNRESET and EPIPE keep their kinds, everything else is Other.
  static IoError from_errno(int err);
  // From an error code of the asynchronous runtime (its end-of-file code is UnexpectedEof).
  static IoError from_error_code(const std::error_code& code);
  static IoError unexpected_eof(std::string text = "unexpected end of file") {
    return IoError(IoErrorKind::UnexpectedEof, std::move(text));
  }
  static IoError other(std::string text) { return IoError(IoErrorKind::Other, std::move(text)); }
  // A decoding failure: a short input is an unexpected end, anything else is Other.
  static IoError from_decode_error(const Error& error);

  IoErrorKind kind() const { return kind_; }
  // The errno value the error came from, or 0.
  int os_error() const { return os_error_; }
  const std::string& text() const { return text_; }
  bool is_disconnection() const { return kind_ != IoErrorKind::Other; }

 private:
  IoErrorKind kind_;
  std::string text_;
  int os_error_ = 0;
};

// A value or an I/O error.
template <typename T>
class IoResult {
 public:
  // Default-constructed (as the runtime's completion machinery needs): an error until assigned.
  IoResult() : v_(IoError::other("no result")) {}
  IoResult(T value) : v_(std::move(value)) {}
  IoResult(IoError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

using IoStatus = IoResult<Unit>;

}  // namespace kelvorine::ipc

// I/O errors of the IPC connection, with the kinds the two sides act on. Three kinds mean that the
// peer has gone away (connection reset, broken pipe, unexpected end of file); both sides end that
// connection silently for them and report every other error.
#pragma once

#include <string>
#include <system_error>
#include <utility>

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
  // What a default-constructed IoResult holds until a value or an error is assigned.
  static IoError no_result() { return other("no result"); }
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
using IoResult = Result<T, IoError>;

using IoStatus = IoResult<Unit>;

}  // namespace kelvorine::ipc

/*
 * Turns errno values, asynchronous-runtime error codes and decoding failures into IoError, so the
 * connection code can tell a vanished peer (reset, broken pipe, unexpected end) from any other
 * failure.
 */
#include "ipc/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

#include "base/byte_codec.hpp"

namespace kelvorine::ipc {

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  if (err == ECONNRESET) kind = IoErrorKind::ConnectionReset;
  if (err == EPIPE) kind = IoErrorKind::BrokenPipe;
  IoError error(kind, std::strerror(err));
  error.os_error_ = err;
  return error;
}

IoError IoError::from_error_code(const std::error_code& code) {
  // End of file is matched first; the system-category branch below would not make it
  // UnexpectedEof.
  if (code == asio::error::eof) return unexpected_eof();
  if (code.category() == asio::error::get_system_category() || code.category() == std::system_category()) {
    return from_errno(code.value());
  }
  return other(code.message());
}

IoError IoError::from_decode_error(const Error& error) {
  // A short input is recognised only by its exact top-level message; the full chain is kept as the
  // text.
  if (error.message() == TRUNCATED_INPUT_MESSAGE) return unexpected_eof(error.chain());
  return other(error.chain());
}

}  // namespace kelvorine::ipc

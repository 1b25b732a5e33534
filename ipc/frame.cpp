/*
 * Moves length-prefixed messages over Unix stream sockets: an asynchronous pair for coroutines on
 * the IPC runtime, and a blocking pair for plain descriptors. Each frame is a header holding the
 * payload length and then a descriptor count, each a little-endian 32-bit number, followed by the
 * payload. Every sender here writes a descriptor count of 0, and the receivers read only the
 * length. append_frame builds frames in memory for send_frames_blocking to write in one go.
 * split_connection gives one accepted socket separate sending and receiving handles.
 */
#include "ipc/frame.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ipc/descriptor.hpp"

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kelvorine::ipc {

namespace {

// The most a receive asks for at once: a payload grows by at most this much per read, whatever
// its header announces.
constexpr size_t RECEIVE_CHUNK = size_t{1} << 20;

// Little-endian: byte i holds bits 8i to 8i+7, so 0x00000102 becomes 02 01 00 00.
void put_u32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Reverses put_u32 whatever the host's byte order: 02 01 00 00 reads back as 0x102 (258).
uint32_t get_u32(const uint8_t* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
  return v;
}

IoError read_error(const std::error_code& code) {
  // A read that returns 0 bytes is reported by the runtime as end of file, before or inside a
  // frame alike.
  return IoError::from_error_code(code);
}

}  // namespace

std::array<uint8_t, FRAME_HEADER_SIZE> encode_frame_header(const FrameHeader& header) {
  std::array<uint8_t, FRAME_HEADER_SIZE> bytes{};
  put_u32(bytes.data(), header.payload_length);
  put_u32(bytes.data() + 4, header.descriptor_count);
  return bytes;
}

FrameHeader decode_frame_header(const std::array<uint8_t, FRAME_HEADER_SIZE>& bytes) {
  return FrameHeader{get_u32(bytes.data()), get_u32(bytes.data() + 4)};
}

asio::awaitable<IoStatus> send_frame(FrameSocket& socket, std::span<const uint8_t> payload) {
  // Checked before the cast to 32 bits below, so an oversized payload is refused rather than
  // announced with a truncated length.
  if (payload.size() > MAX_FRAME_PAYLOAD) {
    co_return IoError::other("a payload of " + std::to_string(payload.size()) +
                             " bytes does not fit in one frame");
  }
  const auto header = encode_frame_header(FrameHeader{static_cast<uint32_t>(payload.size()), 0});
  // Header and payload go out in one gathered write from two buffers, without copying the payload.
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  std::error_code code;
  // async_write goes on after partial writes and interrupted calls, waiting for writability.
  co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, code));
  if (code) co_return IoError::from_error_code(code);
  co_return Unit{};
}

asio::awaitable<IoResult<std::vector<uint8_t>>> receive_frame(FrameSocket& socket) {
  std::array<uint8_t, FRAME_HEADER_SIZE> header_bytes{};
  std::error_code code;
  // async_read waits for the whole header; a stream that ends part way through gives an error.
  co_await asio::async_read(socket, asio::buffer(header_bytes), asio::redirect_error(asio::use_awaitable, code));
  if (code) co_return read_error(code);
  // Only payload_length decides how much is read; the descriptor count is decoded but not used
  // here.
  const FrameHeader header = decode_frame_header(header_bytes);

  std::vector<uint8_t> payload;
  size_t filled = 0;
  // Example: a header announcing 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB, with the vector
  // growing just before each read. A length of 0 gives an empty payload with no read at all.
  while (filled < header.payload_length) {
    const size_t step = std::min<size_t>(header.payload_length - filled, RECEIVE_CHUNK);
    payload.resize(filled + step);  // zero-filled
    co_await asio::async_read(socket, asio::buffer(payload.data() + filled, step),
                              asio::redirect_error(asio::use_awaitable, code));
    if (code) co_return read_error(code);
    filled += step;
  }
  co_return payload;
}

namespace {

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. EINTR is
// retried, and a 0-byte send counts as a failure, so the loop cannot spin.
IoStatus write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::from_errno(errno);
    if (n == 0) return IoError::other("failed to write whole buffer");
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Unit{};
}

IoStatus read_all(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    // A read of 0 bytes before `size` bytes have arrived means the peer closed mid-frame; it is
    // reported as an unexpected end of file.
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::from_errno(errno);
    if (n == 0) return IoError::unexpected_eof();
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Unit{};
}

}  // namespace

IoStatus send_frame_blocking(int fd, std::span<const uint8_t> payload) {
  if (payload.size() > MAX_FRAME_PAYLOAD) {
    return IoError::other("a payload of " + std::to_string(payload.size()) + " bytes does not fit in one frame");
  }
  const auto header = encode_frame_header(FrameHeader{static_cast<uint32_t>(payload.size()), 0});
  // Header and payload are two separate sends; when the header fails, the payload is not
  // attempted.
  if (IoStatus sent = write_all(fd, header.data(), header.size()); !sent) return sent;
  return write_all(fd, payload.data(), payload.size());
}

IoStatus append_frame(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  // When the payload is too large, `out` is left unchanged.
  if (payload.size() > MAX_FRAME_PAYLOAD) {
    return IoError::other("a payload of " + std::to_string(payload.size()) + " bytes does not fit in one frame");
  }
  const auto header = encode_frame_header(FrameHeader{static_cast<uint32_t>(payload.size()), 0});
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return Unit{};
}

// `frames` should hold whole frames built by append_frame; the bytes are written as they are, with
// no check.
IoStatus send_frames_blocking(int fd, std::span<const uint8_t> frames) { return write_all(fd, frames.data(), frames.size()); }

// Uses the same chunked reading as receive_frame, on a blocking descriptor, so a large announced
// length is not allocated all at once.
IoResult<std::vector<uint8_t>> receive_frame_blocking(int fd) {
  std::array<uint8_t, FRAME_HEADER_SIZE> header_bytes{};
  if (IoStatus got = read_all(fd, header_bytes.data(), header_bytes.size()); !got) return got.error();
  const FrameHeader header = decode_frame_header(header_bytes);
  std::vector<uint8_t> payload;
  size_t filled = 0;
  while (filled < header.payload_length) {
    const size_t step = std::min<size_t>(header.payload_length - filled, RECEIVE_CHUNK);
    payload.resize(filled + step);
    if (IoStatus got = read_all(fd, payload.data() + filled, step); !got) return got.error();
    filled += step;
  }
  return payload;
}

// Each handle gets its own private, non-blocking duplicate of `fd`, and `fd` itself stays open for
// the caller. A failed duplication, assignment or mode change returns an error.
IoResult<ConnectionHandles> split_connection(const asio::any_io_executor& executor, int fd) {
  FrameSocket sending(executor);
  FrameSocket receiving(executor);
  for (FrameSocket* handle : {&sending, &receiving}) {
    int copy = duplicate_private(fd);
    if (copy < 0) return IoError::from_errno(errno);
    std::error_code code;
    handle->assign(asio::local::stream_protocol(), copy, code);
    if (code) {
      ::close(copy);
      return IoError::from_error_code(code);
    }
    handle->non_blocking(true, code);
    if (code) return IoError::from_error_code(code);
  }
  return ConnectionHandles{std::move(sending), std::move(receiving)};
}

}  // namespace kelvorine::ipc

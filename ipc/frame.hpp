// The frame of every message on an IPC connection, and the connection's two handles.
//
//   offset 0  u32 LE  payload length in bytes (at most 4 GiB - 1)
//   offset 4  u32 LE  number of descriptors passed with the payload (always 0 here: none of our
//                     messages carries descriptors, and received ones are never taken)
//   offset 8  payload
//
// Both sides turn a connected socket into a sending and a receiving handle; each owns its own
// descriptor (close-on-exec, non-blocking, registered with that side's runtime), so closing one
// leaves the other usable.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "ipc/io_error.hpp"

namespace kelvorine::ipc {

inline constexpr size_t FRAME_HEADER_SIZE = 8;
inline constexpr uint64_t MAX_FRAME_PAYLOAD = 0xffffffffULL;

struct FrameHeader {
  uint32_t payload_length = 0;
  uint32_t descriptor_count = 0;
  bool operator==(const FrameHeader&) const = default;
};

std::array<uint8_t, FRAME_HEADER_SIZE> encode_frame_header(const FrameHeader& header);
FrameHeader decode_frame_header(const std::array<uint8_t, FRAME_HEADER_SIZE>& bytes);

using FrameSocket = asio::local::stream_protocol::socket;

// Writes the header, then the payload, until every byte is out (waiting for writability, resuming
// after partial and interrupted writes).
asio::awaitable<IoStatus> send_frame(FrameSocket& socket, std::span<const uint8_t> payload);

// Reads one whole frame and returns its payload. A peer that closes before or inside a frame gives
// an unexpected-end error. The buffer grows with the bytes that actually arrive, so a header that
// announces more than the peer sends costs no more than what was sent.
asio::awaitable<IoResult<std::vector<uint8_t>>> receive_frame(FrameSocket& socket);

// The same two operations on a plain blocking descriptor, for a side that dedicates a thread to
// each direction (the child). Interrupted calls are retried; a write that takes 0 bytes fails.
IoStatus send_frame_blocking(int fd, std::span<const uint8_t> payload);
IoResult<std::vector<uint8_t>> receive_frame_blocking(int fd);

// For a blocking sender that writes several frames with one call: appends the frame of `payload`
// to `out`, then writes whole frames so gathered.
IoStatus append_frame(std::vector<uint8_t>& out, std::span<const uint8_t> payload);
IoStatus send_frames_blocking(int fd, std::span<const uint8_t> frames);

struct ConnectionHandles {
  FrameSocket sending;
  FrameSocket receiving;
};

// Splits the connected stream socket `fd` into its two handles, each on its own duplicate (out of
// the program's way, see ipc/descriptor.hpp), non-blocking and registered with `executor`. `fd`
// itself stays the caller's.
IoResult<ConnectionHandles> split_connection(const asio::any_io_executor& executor, int fd);

}  // namespace kelvorine::ipc

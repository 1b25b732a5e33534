// Stand-ins for the tests of the IPC library: a snapshot with the wire layout of a process sample
// (process uid, call-stack entries, native-library entries) and a command answered with it, plus
// blocking frame helpers for a fake peer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_codec.hpp"
#include "callstack/callstack.hpp"
#include "ipc/frame.hpp"
#include "ipc/messages.hpp"

namespace kelvorine::ipc::testing {

// One call-stack entry of the sample: a thread id, its call stack and a status the decoder limits
// to 0..3.
struct ThreadEntry {
  uint64_t thread = 0;
  Callstack callstack;
  uint32_t status = 0;  // index 0..3
  bool operator==(const ThreadEntry&) const = default;
};

struct NativeEntry {
  uint64_t function = 0;
  float counts[4] = {0, 0, 0, 0};
  // The counts are compared element by element with float ==, because a defaulted comparison is
  // not used for the raw array.
  bool operator==(const NativeEntry& o) const {
    return function == o.function && std::equal(counts, counts + 4, o.counts);
  }
};

struct SampleStandIn {
  uint64_t process_uid = 0;
  std::vector<ThreadEntry> callstacks;
  std::vector<NativeEntry> native;
  bool operator==(const SampleStandIn&) const = default;

  // The layout is: the u64 uid, the u64 entry count, and for each entry the u64 thread, the
  // call-stack encoding and the u32 status. Then come the u64 native count and, for each, the u64
  // function and four u32 float bit patterns.
  void encode(ByteEncoder& out) const {
    out.put<uint64_t>(process_uid);
    out.put<uint64_t>(callstacks.size());
    for (const auto& e : callstacks) {
      out.put<uint64_t>(e.thread);
      e.callstack.encode(out);
      out.put<uint32_t>(e.status);
    }
    out.put<uint64_t>(native.size());
    for (const auto& n : native) {
      out.put<uint64_t>(n.function);
      for (float c : n.counts) {
        uint32_t bits;
        // memcpy copies the float's bit pattern into an integer without breaking aliasing rules.
        std::memcpy(&bits, &c, 4);
        out.put<uint32_t>(bits);
      }
    }
  }
  // Mirrors encode field by field and returns the first short-read error as it is. A status of 4
  // or more fails with a variant-index message.
  static Result<SampleStandIn> decode(ByteDecoder& in) {
    SampleStandIn s;
    auto uid = in.get<uint64_t>();
    if (!uid) return uid.error();
    s.process_uid = uid.value();
    auto n = in.get<uint64_t>();
    if (!n) return n.error();
    for (uint64_t i = 0; i < n.value(); ++i) {
      auto thread = in.get<uint64_t>();
      if (!thread) return thread.error();
      auto callstack = Callstack::decode(in);
      if (!callstack) return callstack.error();
      auto status = in.get<uint32_t>();
      if (!status) return status.error();
      if (status.value() >= 4) {
        return Error("invalid value: integer `" + std::to_string(status.value()) +
                     "`, expected variant index 0 <= i < 4");
      }
      s.callstacks.push_back({thread.value(), std::move(callstack).value(), status.value()});
    }
    auto m = in.get<uint64_t>();
    if (!m) return m.error();
    for (uint64_t i = 0; i < m.value(); ++i) {
      NativeEntry e;
      auto f = in.get<uint64_t>();
      if (!f) return f.error();
      e.function = f.value();
      for (float& c : e.counts) {
        auto bits = in.get<uint32_t>();
        if (!bits) return bits.error();
        uint32_t b = bits.value();
        std::memcpy(&c, &b, 4);
      }
      s.native.push_back(e);
    }
    return s;
  }
};

struct SnapshotCommand {
  using Response = SampleStandIn;
  // The answer is a snapshot with the current process id as its uid and no entries.
  Response call() const { return SampleStandIn{static_cast<uint64_t>(::getpid()), {}, {}}; }
  // The command has no body: encode writes nothing and decode reads nothing.
  void encode(ByteEncoder&) const {}
  static Result<SnapshotCommand> decode(ByteDecoder&) { return SnapshotCommand{}; }
};

// Blocking frame helpers for a peer that is not on a runtime.
inline bool write_all(int fd, const void* data, size_t size) {
  // Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
  // failed call instead of SIGPIPE. A zero or negative result ends with false.
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool write_frame(int fd, const std::vector<uint8_t>& payload) {
  // The header carries the payload length and a descriptor count of zero.
  auto header = encode_frame_header(FrameHeader{static_cast<uint32_t>(payload.size()), 0});
  return write_all(fd, header.data(), header.size()) && write_all(fd, payload.data(), payload.size());
}

// read returns 0 at end of stream, so a peer that closes midway gives false.
inline bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Gives nullopt unless both the header and the full payload arrive. The payload size is taken from
// the header.
inline std::optional<std::vector<uint8_t>> read_frame(int fd) {
  std::array<uint8_t, FRAME_HEADER_SIZE> header{};
  if (!read_all(fd, header.data(), header.size())) return std::nullopt;
  std::vector<uint8_t> payload(decode_frame_header(header).payload_length);
  if (!read_all(fd, payload.data(), payload.size())) return std::nullopt;
  return payload;
}

}  // namespace kelvorine::ipc::testing

// The typed messages of an IPC connection and their payloads.
//
// A payload is the encoded message followed by one byte 1 (it keeps every payload non-empty; the
// receiver requires 0 or 1 there and ignores the value and anything after it). Encoding: fixed-width
// little-endian integers, enumerations as a u32 variant index then the variant's fields, sequences
// and maps as a u64 count then the elements (see base/byte_codec.hpp).
//
//   RunCommandInChild<C>, parent -> child:   u64 id | C's fields | 01
//     GetCurrentProcessCallstacks has no fields: id 5 is 05 00 00 00 00 00 00 00 01.
//   MessageFromChild, child -> parent:
//     u32 0 | tracking command (its own u32 variant index first)            | 01
//     u32 1 | u64 id | response (for a snapshot: u64 process uid, u64 count
//           | call stack entries, u64 count | native-library entries)       | 01
//
// The tracking command and the response are type parameters: their codecs live with their types
// (WireCodec below), so this library knows only the frame around them.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/byte_codec.hpp"
#include "base/error.hpp"
#include "ipc/io_error.hpp"

namespace kelvorine::ipc {

// How a message part is encoded: by default through its own `encode(ByteEncoder&) const` (void or
// Status) and `static decode(ByteDecoder&)`. Types with free codec functions specialise it.
template <typename T>
struct WireCodec {
  static Status encode(const T& value, ByteEncoder& out) {
    if constexpr (std::is_void_v<decltype(value.encode(out))>) {
      value.encode(out);
      return ok_status();
    } else {
      return value.encode(out);
    }
  }
  static Result<T> decode(ByteDecoder& in) { return T::decode(in); }
};

// A command the parent has a child run: `call()` runs in the child on a worker where blocking is
// allowed and returns the response that goes back.
template <typename C>
concept CallableToRunInChild = requires(const C& command, ByteEncoder& out, ByteDecoder& in) {
  typename C::Response;
  { command.call() } -> std::same_as<typename C::Response>;
  { WireCodec<C>::encode(command, out) } -> std::same_as<Status>;
  { WireCodec<C>::decode(in) } -> std::same_as<Result<C>>;
  { WireCodec<typename C::Response>::decode(in) } -> std::same_as<Result<typename C::Response>>;
};

template <typename C>
struct RunCommandInChild {
  uint64_t id = 0;
  C command;
};

template <typename Tracking, typename ResponseValue>
struct MessageFromChild {
  struct TrackingCommand {
    Tracking command;
  };
  struct Response {
    uint64_t id = 0;
    ResponseValue response;
  };
  static constexpr uint32_t TRACKING_COMMAND_INDEX = 0;
  static constexpr uint32_t RESPONSE_INDEX = 1;

  std::variant<TrackingCommand, Response> message;
};

namespace detail {

inline std::string variant_range_text(uint64_t index, uint32_t count) {
  return "invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
         std::to_string(count);
}

inline std::vector<uint8_t> finish_payload(ByteEncoder& out) {
  out.put<uint8_t>(1);
  return out.take();
}

// The byte after the message: 0 or 1, its value ignored; anything after it is ignored too.
inline IoStatus check_final_byte(ByteDecoder& in) {
  auto last = in.get<uint8_t>();
  if (!last) return IoError::from_decode_error(last.error());
  if (last.value() > 1) {
    return IoError::other("invalid value: integer `" + std::to_string(last.value()) + "`, expected a boolean");
  }
  return Unit{};
}

}  // namespace detail

template <typename C>
IoResult<std::vector<uint8_t>> encode_payload(const RunCommandInChild<C>& message) {
  ByteEncoder out;
  out.put<uint64_t>(message.id);
  Status status = WireCodec<C>::encode(message.command, out);
  if (!status) return IoError::other(status.error().chain());
  return detail::finish_payload(out);
}

template <typename C>
IoResult<RunCommandInChild<C>> decode_run_command(std::span<const uint8_t> payload) {
  ByteDecoder in(payload.data(), payload.size());
  auto id = in.get<uint64_t>();
  if (!id) return IoError::from_decode_error(id.error());
  auto command = WireCodec<C>::decode(in);
  if (!command) return IoError::from_decode_error(command.error());
  if (auto last = detail::check_final_byte(in); !last) return last.error();
  return RunCommandInChild<C>{id.value(), std::move(command).value()};
}

template <typename Tracking, typename ResponseValue>
IoResult<std::vector<uint8_t>> encode_payload(const MessageFromChild<Tracking, ResponseValue>& message) {
  using Message = MessageFromChild<Tracking, ResponseValue>;
  ByteEncoder out;
  Status status = ok_status();
  if (const auto* tracking = std::get_if<typename Message::TrackingCommand>(&message.message)) {
    out.put<uint32_t>(Message::TRACKING_COMMAND_INDEX);
    status = WireCodec<Tracking>::encode(tracking->command, out);
  } else {
    const auto& response = std::get<typename Message::Response>(message.message);
    out.put<uint32_t>(Message::RESPONSE_INDEX);
    out.put<uint64_t>(response.id);
    status = WireCodec<ResponseValue>::encode(response.response, out);
  }
  if (!status) return IoError::other(status.error().chain());
  return detail::finish_payload(out);
}

template <typename Tracking, typename ResponseValue>
IoResult<MessageFromChild<Tracking, ResponseValue>> decode_message_from_child(std::span<const uint8_t> payload) {
  using Message = MessageFromChild<Tracking, ResponseValue>;
  ByteDecoder in(payload.data(), payload.size());
  auto index = in.get<uint32_t>();
  if (!index) return IoError::from_decode_error(index.error());
  Message message;
  switch (index.value()) {
    case Message::TRACKING_COMMAND_INDEX: {
      auto command = WireCodec<Tracking>::decode(in);
      if (!command) return IoError::from_decode_error(command.error());
      message.message = typename Message::TrackingCommand{std::move(command).value()};
      break;
    }
    case Message::RESPONSE_INDEX: {
      auto id = in.get<uint64_t>();
      if (!id) return IoError::from_decode_error(id.error());
      auto response = WireCodec<ResponseValue>::decode(in);
      if (!response) return IoError::from_decode_error(response.error());
      message.message = typename Message::Response{id.value(), std::move(response).value()};
      break;
    }
    default:
      return IoError::other(detail::variant_range_text(index.value(), 2));
  }
  if (auto last = detail::check_final_byte(in); !last) return last.error();
  return message;
}

}  // namespace kelvorine::ipc

// Tracking commands cross to the parent in their own wire form (core/tracking_command.hpp).
#pragma once

#include "ipc/messages.hpp"
#include "core/tracking_command.hpp"

template <>
struct kelvorine::ipc::WireCodec<kelvorine::TrackingCommandEnum> {
  static Status encode(const TrackingCommandEnum& command, ByteEncoder& out) {
    return encode_tracking_command(command, out);
  }
  static Result<TrackingCommandEnum> decode(ByteDecoder& in) { return decode_tracking_command(in); }
};

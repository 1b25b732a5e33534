/*
 * Turns tracking commands into bytes for a child to forward to its parent, and back again.
 * encode_tracking_command writes the variant index and then lets the Encoder visitor append that
 * variant's fields. decode_tracking_command reads the index and rebuilds the matching variant
 * field by field, stopping at the first read that fails. For each variant, both sides must use the
 * same field order. Commands carrying in-process channels are refused.
 */
#include "state_thread/tracking_command.hpp"

#include <string>

namespace kelvorine {

namespace {

// Each overload writes exactly the fields the matching decoder case reads, in the same order;
// changing one side alone breaks forwarding between processes.
struct Encoder {
  ByteEncoder& out;

  Status operator()(const AddAllocationCommand& c) { return alloc_like(c.pid, c.callstack_fingerprint, c.address, c.size); }
  Status operator()(const AddMmapCommand& c) { return alloc_like(c.pid, c.callstack_fingerprint, c.address, c.size); }
  Status operator()(const RemoveAllocationCommand& c) {
    out.put<uint32_t>(c.pid);
    out.put<uint64_t>(c.address);
    return ok_status();
  }
  Status operator()(const RemoveMmapCommand& c) {
    out.put<uint32_t>(c.pid);
    out.put<uint64_t>(c.address);
    out.put<uint64_t>(c.size);
    return ok_status();
  }
  Status operator()(const RegisterFunctionCommand& c) {
    out.put<uint64_t>(c.id);
    out.put_bytes(c.filename);
    out.put_bytes(c.function);
    out.put_bytes(c.linetable.bytes);
    out.put<int32_t>(c.linetable.first_line);
    return ok_status();
  }
  Status operator()(const RegisterCallstackCommand& c) {
    c.fingerprint.encode(out);
    c.callstack.encode(out);
    return ok_status();
  }
  Status operator()(const ResetCommand&) { return ok_status(); }
  Status operator()(const ReleaseFunctionCommand& c) {
    out.put<uint64_t>(c.id);
    return ok_status();
  }
  // Refused because the reply channel and job only exist inside this process.
  Status operator()(const DumpCommand&) {
    return Error("the enum variant TrackingCommandEnum::DumpCommand cannot be serialized");
  }
  Status operator()(const GetCurrentAllocatedMemoryCommand&) {
    return Error("the enum variant TrackingCommandEnum::GetCurrentAllocatedMemoryCommand cannot be serialized");
  }

  // AddAllocationCommand and AddMmapCommand share this layout, so their bytes differ only in the
  // leading tag.
  Status alloc_like(ProcessUid pid, const CallstackFingerprint& f, uint64_t address, uint64_t size) {
    out.put<uint32_t>(pid);
    f.encode(out);
    out.put<uint64_t>(address);
    out.put<uint64_t>(size);
    return ok_status();
  }
};

// Decodes the fields of an allocation-like command (variants 0 and 2).
template <typename Command>
Result<TrackingCommandEnum> decode_alloc_like(ByteDecoder& in) {
  // Each read is checked before the next one, so truncated input returns the decoder's error and
  // never a partly filled command.
  auto pid = in.get<uint32_t>();
  if (!pid) return pid.error();
  auto fingerprint = CallstackFingerprint::decode(in);
  if (!fingerprint) return fingerprint.error();
  auto address = in.get<uint64_t>();
  if (!address) return address.error();
  auto size = in.get<uint64_t>();
  if (!size) return size.error();
  return TrackingCommandEnum(Command{pid.value(), fingerprint.value(), address.value(), size.value()});
}

}  // namespace

Status encode_tracking_command(const TrackingCommandEnum& command, ByteEncoder& out) {
  // Indexes 8 and up go straight to their refusing overloads, so a refused command appends
  // nothing. Any other command writes its tag first: an AddMmapCommand, index 2, writes tag 2 and
  // then pid, fingerprint, address and size.
  if (command.index() >= 8) return std::visit(Encoder{out}, command);
  out.put<uint32_t>(static_cast<uint32_t>(command.index()));
  return std::visit(Encoder{out}, command);
}

Result<TrackingCommandEnum> decode_tracking_command(ByteDecoder& in) {
  auto tag = in.get<uint32_t>();
  if (!tag) return tag.error();
  // Tags are the variant indexes in TrackingCommandEnum's declaration order, so reordering that
  // variant changes the wire form.
  switch (tag.value()) {
    case 0: return decode_alloc_like<AddAllocationCommand>(in);
    case 2: return decode_alloc_like<AddMmapCommand>(in);
    case 1: {
      auto pid = in.get<uint32_t>();
      if (!pid) return pid.error();
      auto address = in.get<uint64_t>();
      if (!address) return address.error();
      return TrackingCommandEnum(RemoveAllocationCommand{pid.value(), address.value()});
    }
    case 3: {
      auto pid = in.get<uint32_t>();
      if (!pid) return pid.error();
      auto address = in.get<uint64_t>();
      if (!address) return address.error();
      auto size = in.get<uint64_t>();
      if (!size) return size.error();
      return TrackingCommandEnum(RemoveMmapCommand{pid.value(), address.value(), size.value()});
    }
    case 4: {
      auto id = in.get<uint64_t>();
      if (!id) return id.error();
      auto filename = in.get_bytes();
      if (!filename) return filename.error();
      auto function = in.get_bytes();
      if (!function) return function.error();
      auto table = in.get_bytes();
      if (!table) return table.error();
      auto first_line = in.get<int32_t>();
      if (!first_line) return first_line.error();
      // The Linetable is rebuilt from its bytes and first_line, the same order the encoder wrote
      // them.
      return TrackingCommandEnum(RegisterFunctionCommand{id.value(), std::move(filename).value(),
                                                         std::move(function).value(),
                                                         Linetable{std::move(table).value(), first_line.value()}});
    }
    case 5: {
      auto fingerprint = CallstackFingerprint::decode(in);
      if (!fingerprint) return fingerprint.error();
      auto callstack = Callstack::decode(in);
      if (!callstack) return callstack.error();
      return TrackingCommandEnum(RegisterCallstackCommand{fingerprint.value(), std::move(callstack).value()});
    }
    // ResetCommand has no fields, so the tag alone makes up the whole command.
    case 6: return TrackingCommandEnum(ResetCommand{});
    case 7: {
      auto value = in.get<uint64_t>();
      if (!value) return value.error();
      return TrackingCommandEnum(ReleaseFunctionCommand{value.value()});
    }
    // Tags 8 and 9 are never written, so they fall here together with any unknown value.
    default:
      return Error("invalid value: integer `" + std::to_string(tag.value()) +
                   "`, expected variant index 0 <= i < 8");
  }
}

}  // namespace kelvorine

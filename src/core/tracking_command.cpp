#include "core/tracking_command.hpp"

#include <string>
#include <type_traits>
#include <variant>

namespace kelvorine {

namespace {

// Each tag names the alternative of TrackingCommandEnum at its index, and the commands that never
// cross come after the last tag.
template <TrackingCommandTag tag, typename Command>
constexpr bool tag_names =
    std::is_same_v<std::variant_alternative_t<static_cast<size_t>(tag), TrackingCommandEnum>, Command>;
static_assert(tag_names<TrackingCommandTag::AddAllocation, AddAllocationCommand>);
static_assert(tag_names<TrackingCommandTag::RemoveAllocation, RemoveAllocationCommand>);
static_assert(tag_names<TrackingCommandTag::AddMmap, AddMmapCommand>);
static_assert(tag_names<TrackingCommandTag::RemoveMmap, RemoveMmapCommand>);
static_assert(tag_names<TrackingCommandTag::RegisterFunction, RegisterFunctionCommand>);
static_assert(tag_names<TrackingCommandTag::RegisterCallstack, RegisterCallstackCommand>);
static_assert(tag_names<TrackingCommandTag::Reset, ResetCommand>);
static_assert(tag_names<TrackingCommandTag::ReleaseFunction, ReleaseFunctionCommand>);
static_assert(tag_names<TrackingCommandTag::AddReservation, AddReservationCommand>);
static_assert(tag_names<TrackingCommandTag::ReservationResident, ReservationResidentCommand>);
static_assert(static_cast<uint32_t>(TrackingCommandTag::ReservationResident) + 1 == TRACKING_COMMAND_TAG_COUNT);

template <typename Command, size_t index = 0>
constexpr size_t index_in_command_variant() {
  if constexpr (std::is_same_v<std::variant_alternative_t<index, TrackingCommandEnum>, Command>) return index;
  else return index_in_command_variant<Command, index + 1>();
}
static_assert(index_in_command_variant<DumpCommand>() >= TRACKING_COMMAND_TAG_COUNT);
static_assert(index_in_command_variant<GetCurrentAllocatedMemoryCommand>() >= TRACKING_COMMAND_TAG_COUNT);
static_assert(index_in_command_variant<ProcessEndedCommand>() >= TRACKING_COMMAND_TAG_COUNT);

// The wire form, little-endian, fixed width, no padding; "bytes" is a u64 length and the bytes,
// a fingerprint is hash1 u64 | hash2 u64, a call stack is laid out in callstack/callstack.hpp
// (n: the lengths of the texts, or the call stack's size):
//
//   command (tag)           bytes  fields after the u32 tag
//   AddAllocation (0)          40  pid u32 | fingerprint | address u64 | size u64
//   RemoveAllocation (1)       16  pid u32 | address u64
//   AddMmap (2)                40  pid u32 | fingerprint | address u64 | size u64
//   RemoveMmap (3)             24  pid u32 | address u64 | size u64
//   RegisterFunction (4)     40+n  id u64 | filename bytes | function bytes | linetable bytes |
//                                  first_line i32
//   RegisterCallstack (5)    20+n  fingerprint | call stack
//   Reset (6)                   4  -
//   ReleaseFunction (7)        12  id u64
//   AddReservation (8)         40  pid u32 | fingerprint | address u64 | size u64
//   ReservationResident (9)    24  pid u32 | address u64 | resident u64
//
//   e.g. AddAllocation: 00 00 00 00 | pid | hash1 | hash2 | address | size
//
// The encoder below writes the fields; encode_tracking_command writes the tag before them.
struct Encoder {
  ByteEncoder& out;

  Status operator()(const AddAllocationCommand& c) { return alloc_like(c.pid, c.callstack_fingerprint, c.address, c.size); }
  Status operator()(const AddMmapCommand& c) { return alloc_like(c.pid, c.callstack_fingerprint, c.address, c.size); }
  Status operator()(const AddReservationCommand& c) {
    return alloc_like(c.pid, c.callstack_fingerprint, c.address, c.size);
  }
  Status operator()(const ReservationResidentCommand& c) { return pid_and_two(c.pid, c.address, c.resident); }
  Status operator()(const RemoveAllocationCommand& c) {
    out.put<uint32_t>(c.pid);
    out.put<uint64_t>(c.address);
    return ok_status();
  }
  Status operator()(const RemoveMmapCommand& c) { return pid_and_two(c.pid, c.address, c.size); }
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
  Status operator()(const DumpCommand&) {
    return Error("a DumpCommand stays in its process: it has no wire form");
  }
  Status operator()(const GetCurrentAllocatedMemoryCommand&) {
    return Error("a GetCurrentAllocatedMemoryCommand stays in its process: it has no wire form");
  }
  Status operator()(const ProcessEndedCommand&) {
    return Error("a ProcessEndedCommand stays in its process: it has no wire form");
  }

  Status pid_and_two(ProcessUid pid, uint64_t first, uint64_t second) {
    out.put<uint32_t>(pid);
    out.put<uint64_t>(first);
    out.put<uint64_t>(second);
    return ok_status();
  }
  Status alloc_like(ProcessUid pid, const CallstackFingerprint& f, uint64_t address, uint64_t size) {
    out.put<uint32_t>(pid);
    f.encode(out);
    out.put<uint64_t>(address);
    out.put<uint64_t>(size);
    return ok_status();
  }
};

// Decodes the fields of an allocation-like command (AddAllocation, AddMmap, AddReservation).
template <typename Command>
Result<TrackingCommandEnum> decode_alloc_like(ByteDecoder& in) {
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

// Decodes a command of a process id and two 64-bit fields (RemoveMmap, ReservationResident).
template <typename Command>
Result<TrackingCommandEnum> decode_pid_and_two(ByteDecoder& in) {
  auto pid = in.get<uint32_t>();
  if (!pid) return pid.error();
  auto first = in.get<uint64_t>();
  if (!first) return first.error();
  auto second = in.get<uint64_t>();
  if (!second) return second.error();
  return TrackingCommandEnum(Command{pid.value(), first.value(), second.value()});
}

}  // namespace

Status encode_tracking_command(const TrackingCommandEnum& command, ByteEncoder& out) {
  // The in-process commands (after the last tag) refuse, and write nothing.
  if (command.index() >= TRACKING_COMMAND_TAG_COUNT) return std::visit(Encoder{out}, command);
  // The tag is the command's index in the variant (asserted above).
  out.put<uint32_t>(static_cast<uint32_t>(command.index()));
  return std::visit(Encoder{out}, command);
}

Result<TrackingCommandEnum> decode_tracking_command(ByteDecoder& in) {
  auto tag = in.get<uint32_t>();
  if (!tag) return tag.error();
  switch (static_cast<TrackingCommandTag>(tag.value())) {
    case TrackingCommandTag::AddAllocation: return decode_alloc_like<AddAllocationCommand>(in);
    case TrackingCommandTag::AddMmap: return decode_alloc_like<AddMmapCommand>(in);
    case TrackingCommandTag::AddReservation: return decode_alloc_like<AddReservationCommand>(in);
    case TrackingCommandTag::ReservationResident: return decode_pid_and_two<ReservationResidentCommand>(in);
    case TrackingCommandTag::RemoveAllocation: {
      auto pid = in.get<uint32_t>();
      if (!pid) return pid.error();
      auto address = in.get<uint64_t>();
      if (!address) return address.error();
      return TrackingCommandEnum(RemoveAllocationCommand{pid.value(), address.value()});
    }
    case TrackingCommandTag::RemoveMmap: return decode_pid_and_two<RemoveMmapCommand>(in);
    case TrackingCommandTag::RegisterFunction: {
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
      return TrackingCommandEnum(RegisterFunctionCommand{id.value(), std::move(filename).value(),
                                                         std::move(function).value(),
                                                         Linetable{std::move(table).value(), first_line.value()}});
    }
    case TrackingCommandTag::RegisterCallstack: {
      auto fingerprint = CallstackFingerprint::decode(in);
      if (!fingerprint) return fingerprint.error();
      auto callstack = Callstack::decode(in);
      if (!callstack) return callstack.error();
      return TrackingCommandEnum(RegisterCallstackCommand{fingerprint.value(), std::move(callstack).value()});
    }
    case TrackingCommandTag::Reset: return TrackingCommandEnum(ResetCommand{});
    case TrackingCommandTag::ReleaseFunction: {
      auto value = in.get<uint64_t>();
      if (!value) return value.error();
      return TrackingCommandEnum(ReleaseFunctionCommand{value.value()});
    }
  }
  return Error("unknown tracking command tag " + std::to_string(tag.value()) + " (the known tags are 0 to " +
               std::to_string(TRACKING_COMMAND_TAG_COUNT - 1) + ")");
}

}  // namespace kelvorine

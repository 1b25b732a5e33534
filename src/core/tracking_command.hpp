// The commands of the memory state thread, and their wire form when a child forwards them to its
// parent: a u32 TrackingCommandTag, then the fields in order (the byte layout of each command is
// drawn beside the encoder, in tracking_command.cpp). DumpCommand and
// GetCurrentAllocatedMemoryCommand carry in-process channels and never cross; ProcessEndedCommand
// is the parent's own word about a child and never crosses either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "callstack/callstack.hpp"
#include "base/error.hpp"
#include "callstack/fingerprint.hpp"
#include "callstack/linetable.hpp"
#include "memtrack/allocation.hpp"

namespace kelvorine {

using memory::ProcessUid;

struct CurrentJob;  // the running job, owned by the job lifecycle

struct AllocatedMemory {
  uint64_t current_allocated_bytes = 0;
  uint64_t peak_allocated_bytes = 0;
};

struct AddAllocationCommand {
  ProcessUid pid = 0;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address = 0;
  uint64_t size = 0;
  bool operator==(const AddAllocationCommand&) const = default;
};
struct RemoveAllocationCommand {
  ProcessUid pid = 0;
  uint64_t address = 0;
  bool operator==(const RemoveAllocationCommand&) const = default;
};
struct AddMmapCommand {
  ProcessUid pid = 0;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address = 0;
  uint64_t size = 0;
  bool operator==(const AddMmapCommand&) const = default;
};
struct RemoveMmapCommand {
  ProcessUid pid = 0;
  uint64_t address = 0;
  uint64_t size = 0;
  bool operator==(const RemoveMmapCommand&) const = default;
};
struct RegisterFunctionCommand {
  FunctionId id = 0;
  std::string filename;
  std::string function;
  Linetable linetable;
  bool operator==(const RegisterFunctionCommand&) const = default;
};
struct RegisterCallstackCommand {
  CallstackFingerprint fingerprint;
  Callstack callstack;
  bool operator==(const RegisterCallstackCommand& o) const {
    return fingerprint == o.fingerprint && callstack == o.callstack &&
           callstack.cached_callstack_id == o.callstack.cached_callstack_id;
  }
};
struct ResetCommand {
  bool operator==(const ResetCommand&) const = default;
};
// A code object that the sending process registered under `id` was deallocated (sent once per
// registration of a code object, from the code object's deallocation). The state thread counts
// the live code objects of every function, and drops the names and line table of a function that
// has none left once no recorded call stack refers to it.
struct ReleaseFunctionCommand {
  FunctionId id = 0;
  bool operator==(const ReleaseFunctionCommand&) const = default;
};
struct DumpCommand {
  ChannelSender<Unit> done;
  std::shared_ptr<CurrentJob> job;
  // Whether anyone receives the job's report (an output path or a report-service session); a
  // report nobody receives is not built, and nobody waits for it.
  bool report_has_receiver = false;
  bool operator==(const DumpCommand&) const { return false; }
};
struct GetCurrentAllocatedMemoryCommand {
  ChannelSender<AllocatedMemory> reply;
  bool operator==(const GetCurrentAllocatedMemoryCommand&) const { return false; }
};

// An anonymous mapping that only reserves address space (PROT_NONE, or MAP_NORESERVE): it counts
// by its resident bytes, which its process measures and sends as ReservationResidentCommand.
struct AddReservationCommand {
  ProcessUid pid = 0;
  CallstackFingerprint callstack_fingerprint;
  uint64_t address = 0;
  uint64_t size = 0;
  bool operator==(const AddReservationCommand&) const = default;
};
// The resident bytes, just measured, of the reservation that starts at `address`.
struct ReservationResidentCommand {
  ProcessUid pid = 0;
  uint64_t address = 0;
  uint64_t resident = 0;
  bool operator==(const ReservationResidentCommand&) const = default;
};
// A child process has ended (its connection to the parent closed, after every command it sent
// on it): whatever it still held is released. Made by the parent only.
struct ProcessEndedCommand {
  ProcessUid pid = 0;
  bool operator==(const ProcessEndedCommand&) const = default;
};

using TrackingCommandEnum =
    std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand, RemoveMmapCommand,
                 RegisterFunctionCommand, RegisterCallstackCommand, ResetCommand, ReleaseFunctionCommand,
                 AddReservationCommand, ReservationResidentCommand, DumpCommand,
                 GetCurrentAllocatedMemoryCommand, ProcessEndedCommand>;

// The wire tag of each command that crosses to the parent: the index of its alternative in
// TrackingCommandEnum (checked where the encoder stands). The commands that never cross have none.
enum class TrackingCommandTag : uint32_t {
  AddAllocation = 0,
  RemoveAllocation = 1,
  AddMmap = 2,
  RemoveMmap = 3,
  RegisterFunction = 4,
  RegisterCallstack = 5,
  Reset = 6,
  ReleaseFunction = 7,
  AddReservation = 8,
  ReservationResident = 9,
};
// One past the last tag: a tag read from the wire is known when it is below this.
inline constexpr uint32_t TRACKING_COMMAND_TAG_COUNT = 10;

// How soon the receiver must see `command`: a question or a dump that a thread waits on wakes it
// at once; records of the program's memory (and the registrations they need) may wait for the
// receiver's next look, which keeps a wake-up out of every allocating thread's way.
inline Wake wake_for(const TrackingCommandEnum& command) {
  return std::holds_alternative<DumpCommand>(command) || std::holds_alternative<GetCurrentAllocatedMemoryCommand>(command)
             ? Wake::Now
             : Wake::Soon;
}

// Appends the wire form of `command`; the in-process commands (DumpCommand,
// GetCurrentAllocatedMemoryCommand, ProcessEndedCommand) append nothing and return an error. Decoding an unknown tag or
// a cut-off command is an error.
Status encode_tracking_command(const TrackingCommandEnum& command, ByteEncoder& out);
Result<TrackingCommandEnum> decode_tracking_command(ByteDecoder& in);

}  // namespace kelvorine

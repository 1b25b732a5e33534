// The commands of the memory state thread, and their wire form when a child forwards them to its
// parent.
//
// Wire form (little-endian, fixed width, no padding):
//   u32 variant index, then the fields in order.
//   pid u32 | FunctionId, address, size, hash1, hash2 u64 | text and bytes: u64 length + bytes |
//   Linetable: bytes, then i32 first_line | Callstack: see callstack/callstack.hpp
//   e.g. AddAllocationCommand = tag(4) pid(4) hash1(8) hash2(8) address(8) size(8) = 40 bytes.
// DumpCommand and GetCurrentAllocatedMemoryCommand carry in-process channels and never cross.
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
  bool operator==(const DumpCommand&) const { return false; }
};
struct GetCurrentAllocatedMemoryCommand {
  ChannelSender<AllocatedMemory> reply;
  bool operator==(const GetCurrentAllocatedMemoryCommand&) const { return false; }
};

using TrackingCommandEnum =
    std::variant<AddAllocationCommand, RemoveAllocationCommand, AddMmapCommand, RemoveMmapCommand,
                 RegisterFunctionCommand, RegisterCallstackCommand, ResetCommand, ReleaseFunctionCommand,
                 DumpCommand, GetCurrentAllocatedMemoryCommand>;

// How soon the receiver must see `command`: a question or a dump that a thread waits on wakes it
// at once; records of the program's memory (and the registrations they need) may wait for the
// receiver's next look, which keeps a wake-up out of every allocating thread's way.
inline Wake wake_for(const TrackingCommandEnum& command) {
  return std::holds_alternative<DumpCommand>(command) || std::holds_alternative<GetCurrentAllocatedMemoryCommand>(command)
             ? Wake::Now
             : Wake::Soon;
}

// Appends the wire form of `command`; variants 8 and 9 refuse with an error.
Status encode_tracking_command(const TrackingCommandEnum& command, ByteEncoder& out);
Result<TrackingCommandEnum> decode_tracking_command(ByteDecoder& in);

}  // namespace kelvorine

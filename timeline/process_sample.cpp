/*
 * Writes and reads ProcessPerformanceSample field by field in the fixed order of its wire form,
 * and defines the equality of CallstackWithStatus. Decoding stops at the first failed read and
 * passes that error back. Counts read from the wire are capped by the bytes that remain before any
 * room is reserved. A status travels as its u32 index, and status counts travel as the raw bits of
 * their floats.
 */
#include "timeline/process_sample.hpp"

#include <algorithm>
#include <bit>

namespace kelvorine {

// Unstarted and Finished carry no data, so equal tags are enough for them. For Sampled values, the
// same pointer settles equality at once. Otherwise both pointers must be non-null with equal
// stacks, so a null stack against a non-null one compares unequal.
bool CallstackWithStatus::operator==(const CallstackWithStatus& other) const {
  if (tag != other.tag) return false;
  if (tag != Tag::Sampled) return true;
  if (status != other.status) return false;
  if (callstack == other.callstack) return true;
  return callstack != nullptr && other.callstack != nullptr && *callstack == *other.callstack;
}

void encode_thread_status(ByteEncoder& out, ThreadStatus status) { out.put<uint32_t>(thread_status_index(status)); }

Result<ThreadStatus> decode_thread_status(ByteDecoder& in) {
  auto index = in.get<uint32_t>();
  if (!index) return index.error();
  // Any index from ALL_THREAD_STATUSES.size() upward is rejected before the cast. For example,
  // index 4 yields the message that the test searches for.
  if (index.value() >= ALL_THREAD_STATUSES.size())
    return Error("invalid value: integer `" + std::to_string(index.value()) +
                 "`, expected variant index 0 <= i < 4");
  return static_cast<ThreadStatus>(index.value());
}

namespace {

void encode_status_counts(ByteEncoder& out, const StatusCounts& counts) {
  // bit_cast keeps the exact bits, so values such as -0.0 or NaN come back unchanged.
  for (float value : counts.counts) out.put<uint32_t>(std::bit_cast<uint32_t>(value));
}

Result<StatusCounts> decode_status_counts(ByteDecoder& in) {
  StatusCounts counts;
  for (float& value : counts.counts) {
    auto bits = in.get<uint32_t>();
    if (!bits) return bits.error();
    value = std::bit_cast<float>(bits.value());
  }
  return counts;
}

// A count read from the wire reserves no more room than the remaining bytes could fill, so a
// corrupt length cannot make us allocate wildly before decoding fails.
size_t bounded_reserve(uint64_t count, const ByteDecoder& in, size_t smallest_element) {
  // Example: a count of 2^64-1 with 10 bytes left and 49-byte elements reserves 0, while a count
  // of 3 with 1000 bytes left reserves 3. Callers pass only nonzero element sizes.
  return static_cast<size_t>(std::min<uint64_t>(count, in.remaining() / smallest_element));
}

}  // namespace

void ProcessPerformanceSample::encode(ByteEncoder& out) const {
  out.put<uint64_t>(process_uid);
  out.put<uint64_t>(callstacks.size());
  for (const ThreadCallstack& entry : callstacks) {
    out.put<uint64_t>(entry.thread);
    entry.callstack.encode(out);
    encode_thread_status(out, entry.status);
    out.put<uint64_t>(entry.serial);
    out.put<uint32_t>(entry.kernel_tid);
    out.put_bytes(entry.native_name);
    out.put_bytes(entry.python_name);
  }
  // Library entries are written in the map's iteration order. Decoding them back into a map makes
  // that order irrelevant to equality.
  out.put<uint64_t>(native_thread_status_counts.size());
  for (const auto& [library, counts] : native_thread_status_counts) {
    out.put<uint64_t>(library);
    encode_status_counts(out, counts);
  }
  out.put_bytes(program);
}

Result<ProcessPerformanceSample> ProcessPerformanceSample::decode(ByteDecoder& in) {
  ProcessPerformanceSample sample;
  auto uid = in.get<uint64_t>();
  if (!uid) return uid.error();
  sample.process_uid = uid.value();

  auto threads = in.get<uint64_t>();
  if (!threads) return threads.error();
  // Smallest thread entry: id (8), an empty call stack (8 + 1), status (4), serial (8), tid (4),
  // two empty names (8 + 8).
  sample.callstacks.reserve(bounded_reserve(threads.value(), in, 49));
  for (uint64_t i = 0; i < threads.value(); ++i) {
    ThreadCallstack entry;
    auto thread = in.get<uint64_t>();
    if (!thread) return thread.error();
    entry.thread = thread.value();
    // A failure inside the call stack ends the whole decode, and the entries decoded so far are
    // thrown away.
    auto callstack = Callstack::decode(in);
    if (!callstack) return callstack.error();
    entry.callstack = std::move(callstack).value();
    auto status = decode_thread_status(in);
    if (!status) return status.error();
    entry.status = status.value();
    auto serial = in.get<uint64_t>();
    if (!serial) return serial.error();
    entry.serial = serial.value();
    auto tid = in.get<uint32_t>();
    if (!tid) return tid.error();
    entry.kernel_tid = tid.value();
    auto native_name = in.get_bytes();
    if (!native_name) return native_name.error();
    entry.native_name = std::move(native_name).value();
    auto python_name = in.get_bytes();
    if (!python_name) return python_name.error();
    entry.python_name = std::move(python_name).value();
    sample.callstacks.push_back(std::move(entry));
  }

  auto libraries = in.get<uint64_t>();
  if (!libraries) return libraries.error();
  // 24 = an 8-byte FunctionId plus four 4-byte floats.
  sample.native_thread_status_counts.reserve(bounded_reserve(libraries.value(), in, 24));
  for (uint64_t i = 0; i < libraries.value(); ++i) {
    auto library = in.get<uint64_t>();
    if (!library) return library.error();
    auto counts = decode_status_counts(in);
    if (!counts) return counts.error();
    // If a library id appears twice, the later entry's counts replace the earlier one's.
    sample.native_thread_status_counts.insert_or_assign(library.value(), counts.value());
  }
  auto program = in.get_bytes();
  if (!program) return program.error();
  sample.program = std::move(program).value();
  return sample;
}

}  // namespace kelvorine

#include "ipc/get_current_process_callstacks.hpp"

namespace kelvorine {

Result<ProcessSnapshot> ProcessSnapshot::decode(ByteDecoder& in) {
  auto uid = in.get<uint64_t>();
  if (!uid) return uid.error();
  // Entries are skipped by count only while no sender produces any (see the header).
  for (int i = 0; i < 2; ++i) {
    auto count = in.get<uint64_t>();
    if (!count) return count.error();
    if (count.value() != 0) return Error("process snapshots with thread entries are not understood yet");
  }
  return ProcessSnapshot{uid.value()};
}

}  // namespace kelvorine

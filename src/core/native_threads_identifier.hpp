// Which shared library started each thread that the thread-start shim ran: a copy of the
// process-wide thread -> library map (TID_TO_DLL) taken at one instant, for the process snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "callstack/callstack.hpp"
#include "core/thread_library.hpp"
#include "core/current_python_frames.hpp"

namespace kelvorine {

class NativeThreadsIdentifier {
 public:
  using Map = ThreadLibraryMap;

  // The snapshot (copies TID_TO_DLL under its lock).
  static NativeThreadsIdentifier create();

  // No entry: nullptr (the thread was not started through the shim, or not yet recorded).
  const LibraryId* find(ThreadId thread) const {
    auto it = map_.find(thread);
    return it == map_.end() ? nullptr : &it->second;
  }
  const Map& map() const { return map_; }

  explicit NativeThreadsIdentifier(Map map) : map_(std::move(map)) {}

 private:
  Map map_;
};

}  // namespace kelvorine

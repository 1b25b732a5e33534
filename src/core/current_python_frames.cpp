#include "core/current_python_frames.hpp"

#include <algorithm>
#include <cstring>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/fatal.hpp"
#include "core/frame_chain.hpp"
#include "core/thread_state.hpp"

namespace kelvorine {

constinit ProcessLazy<CurrentPythonFrames> ALL_THREAD_FRAMES;

void CurrentPythonFrames::register_current_thread(std::shared_ptr<ThreadStack> stack) {
  NoTracking guard;
  ThreadId key = static_cast<ThreadId>(pthread_self());
  std::shared_ptr<ThreadStack> replaced;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : threads_) {
    if (entry.first == key) {
      replaced = std::exchange(entry.second, std::move(stack));
      return;
    }
  }
  threads_.emplace_back(key, std::move(stack));
}

void CurrentPythonFrames::unregister_current_thread() {
  NoTracking guard;
  ThreadId key = static_cast<ThreadId>(pthread_self());
  std::shared_ptr<ThreadStack> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (threads_[i].first != key) continue;
    removed = std::move(threads_[i].second);
    if (i + 1 != threads_.size()) threads_[i] = std::move(threads_.back());
    threads_.pop_back();
    return;
  }
}

std::vector<std::pair<ThreadId, Callstack>> CurrentPythonFrames::get_callstacks() {
  MemoryReader reader = MemoryReader::self();
  std::vector<std::pair<ThreadId, Callstack>> result;
  std::lock_guard<std::mutex> lock(mutex_);
  result.reserve(threads_.size());
  for (const auto& [id, stack] : threads_) result.emplace_back(id, stack->to_callstack(reader));
  return result;
}

std::vector<ThreadCallstack> CurrentPythonFrames::get_threads() {
  if (frames_from_chain()) return get_chain_threads();
  MemoryReader reader = MemoryReader::self();
  std::vector<ThreadCallstack> result;
  std::lock_guard<std::mutex> lock(mutex_);
  result.reserve(threads_.size());
  for (const auto& [id, stack] : threads_) {
    ThreadStack::Names names = stack->names();
    result.push_back({id, stack->to_callstack(reader), ThreadStatus::Other, stack->serial, stack->kernel_tid,
                      std::move(names.native), std::move(names.python)});
  }
  return result;
}

namespace {

// Fault-safe reads for one snapshot, a page at a time: a page read once serves every later read
// that falls into it (consecutive frames of a thread share its data stack's pages, the functions of
// all threads their code objects' pages). The copy of a page is as of its first read: within one
// snapshot, as consistent as reading each field at its own moment.
class SnapshotMemory {
 public:
  static constexpr uint64_t PAGE = 4096;

  bool read(uint64_t address, void* out, size_t size) const {
    auto* to = static_cast<unsigned char*>(out);
    while (size > 0) {
      const uint64_t page = address & ~(PAGE - 1);
      const size_t within = address - page, part = std::min<size_t>(size, PAGE - within);
      const unsigned char* copy = page_copy(page);
      if (copy == nullptr) return false;
      std::memcpy(to, copy + within, part);
      to += part, address += part, size -= part;
    }
    return true;
  }

 private:
  const unsigned char* page_copy(uint64_t page) const {
    if (page == 0) return nullptr;
    auto [it, inserted] = pages_.try_emplace(page, NO_PAGE);
    if (inserted) {
      auto copy = std::make_unique_for_overwrite<unsigned char[]>(PAGE);
      if (reader_.read(page, copy.get(), PAGE)) {
        it->second = copies_.size();
        copies_.push_back(std::move(copy));
      }
    }
    return it->second == NO_PAGE ? nullptr : copies_[it->second].get();
  }

  static constexpr size_t NO_PAGE = ~size_t{0};
  MemoryReader reader_ = MemoryReader::self();
  mutable boost::unordered_flat_map<uint64_t, size_t> pages_;  // page -> index in copies_, or NO_PAGE
  mutable std::vector<std::unique_ptr<unsigned char[]>> copies_;
};

// Thread states of the main interpreter, by pthread id: the innermost frame of the first one
// listed with a frame. The list is walked without the interpreter's lock: a thread state freed
// meanwhile reads as garbage or fails, which at worst drops a thread from this snapshot.
boost::unordered_flat_map<ThreadId, uint64_t> main_interpreter_frames(const SnapshotMemory& memory) {
  boost::unordered_flat_map<ThreadId, uint64_t> frames;
  const uint64_t interpreter = CHAIN_INTERPRETER.main_interpreter;
  uint64_t state = 0;
  if (interpreter == 0 || !read_value(memory, interpreter + KELVORINE_INTERP_THREADS_HEAD_OFFSET, state)) return frames;
  constexpr size_t MAX_THREAD_STATES = 1 << 16;  // a torn list may loop
  for (size_t n = 0; state != 0 && n < MAX_THREAD_STATES; ++n) {
    uint64_t next = 0, owner = 0, thread = 0;
    if (!read_value(memory, state + KELVORINE_TSTATE_NEXT_OFFSET, next) ||
        !read_value(memory, state + KELVORINE_TSTATE_INTERP_OFFSET, owner) ||
        !read_value(memory, state + KELVORINE_TSTATE_THREAD_ID_OFFSET, thread))
      break;
    if (owner == interpreter) {
      if (uint64_t top = thread_state_current_frame(memory, state); top != 0) frames.try_emplace(thread, top);
    }
    state = next;
  }
  return frames;
}

}  // namespace

std::vector<ThreadCallstack> CurrentPythonFrames::get_chain_threads() {
  std::vector<ThreadCallstack> result;
  if (PROFILING_BROKEN) return result;
  SnapshotMemory memory;
  boost::unordered_flat_map<ThreadId, uint64_t> frames = main_interpreter_frames(memory);
  if (frames.empty()) return result;
  // Function ids by code object, for this snapshot.
  boost::unordered_flat_map<uint64_t, FunctionId> ids;
  auto id_of = [&](const FrameRecord& frame) {
    auto [it, inserted] = ids.try_emplace(frame.code, UNKNOWN_FUNCTION_ID);
    if (!inserted) return it->second;
    if (auto cached = cached_function_id(memory, frame.code, CHAIN_INTERPRETER.code_index)) {
      it->second = *cached;
    } else if (auto known = CODE_ID_CACHE.find(memory, frame.code)) {
      it->second = *known;
    } else {
      it->second = describe_and_announce(MemoryReader::self(), frame.code);
    }
    return it->second;
  };
  std::lock_guard<std::mutex> lock(mutex_);
  result.reserve(threads_.size());
  for (const auto& [id, stack] : threads_) {
    auto top = frames.find(id);
    if (top == frames.end()) continue;  // no Python code running on it
    Callstack callstack;
    // A torn chain leaves the thread with an empty stack in this snapshot.
    chain_callstack(memory, top->second, id_of, callstack);
    ThreadStack::Names names = stack->names();
    result.push_back({id, std::move(callstack), ThreadStatus::Other, stack->serial, stack->kernel_tid,
                      std::move(names.native), std::move(names.python)});
  }
  return result;
}

void CurrentPythonFrames::for_each_stack(const std::function<void(ThreadStack&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : threads_) visit(*entry.second);
}

size_t CurrentPythonFrames::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

}  // namespace kelvorine

// Fingerprints of the calling thread's call stack: computed on every recorded allocation; the
// full call stack is sent to the state thread only the first time this process meets it.
#pragma once

#include <mutex>

#include <boost/unordered/unordered_flat_set.hpp>

#include "callstack/callstack.hpp"
#include "callstack/fingerprint.hpp"
#include "base/hash_seed.hpp"
#include "core/process_lazy.hpp"

namespace kelvorine {

struct FingerprintHasher {
  using is_avalanching = void;
  SeededHasher keyed = SeededHasher::random();  // the set's own hashing is randomly keyed
  size_t operator()(const CallstackFingerprint& f) const noexcept { return keyed(f.hash1 ^ (f.hash2 * 0x9e3779b97f4a7c15ULL)); }
};

class FingerprintRegistry {
 public:
  // True when `fingerprint` was not yet in the set (it is now).
  bool insert(const CallstackFingerprint& fingerprint);

 private:
  std::mutex mutex_;
  boost::unordered_flat_set<CallstackFingerprint, FingerprintHasher> seen_;  // guarded by mutex_
};

// Created empty on first use; never cleared between jobs; replaced in a forked child.
extern constinit ProcessLazy<FingerprintRegistry> LOCAL_PROCESS_FINGERPRINT_REGISTRY;

// The calling thread's call stack: its hooked frames, or, outside Python code, its library's
// one-frame stack (the all-ones id for threads we did not see start), or the empty stack on the
// system's own threads.
Callstack current_thread_callstack_or_library();

// Called with tracking suspended. Registers the stack with the state thread on first sight.
CallstackFingerprint get_current_thread_callstack_fingerprint();

}  // namespace kelvorine

#include "store/session_host.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <system_error>
#include <thread>

namespace kelvorine {

namespace {

// Blocks every signal on the calling thread until destroyed, then puts the previous mask back.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

bool start_background_thread(std::function<void()> body) {
  AllSignalsBlocked blocked;
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A session's thread has nobody to report to; its waiters see it end without a result.
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void log_errors_to_stderr(StoreLogLevel level, std::string_view message) {
  if (level != StoreLogLevel::Error) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace kelvorine

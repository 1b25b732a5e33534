#include "state_thread/send_to_state_thread.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/support_contact.hpp"
#include "core/configuration.hpp"
#include "core/fatal.hpp"
#include "core/logging.hpp"
#include "state_thread/state_thread.hpp"
#include "python/callstack_fingerprint.hpp"
#include "python/default_eval.hpp"
#include "core/registration_sink.hpp"
#include "state_thread/child_command_channel.hpp"
#include "core/thread_state.hpp"
#include "core/detached_thread.hpp"

namespace kelvorine {

constinit ProcessLazy<SendToStateThread> UPDATE_STATE;

namespace {
// 0 = not yet computed; reset in a forked child.
std::atomic<uint32_t> PID{0};

// Frame tracking's first sightings become registration commands on the channel.
class StateThreadRegistrations final : public RegistrationSink {
 public:
  void register_function(FunctionId id, std::string filename, std::string function, Linetable linetable) override {
    UPDATE_STATE->try_send(RegisterFunctionCommand{id, std::move(filename), std::move(function), std::move(linetable)});
  }
  void register_callstack(const CallstackFingerprint& fingerprint, Callstack callstack) override {
    UPDATE_STATE->try_send(RegisterCallstackCommand{fingerprint, std::move(callstack)});
  }
  void release_function(FunctionId id) override { UPDATE_STATE->try_send(ReleaseFunctionCommand{id}); }
};

constinit StateThreadRegistrations REGISTRATIONS;
}  // namespace

void install_state_thread_registrations() { set_registration_sink(&REGISTRATIONS); }

uint32_t current_pid() {
  uint32_t pid = PID.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<uint32_t>(getpid());
    PID.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void reset_pid_after_fork() { PID.store(0, std::memory_order_relaxed); }

void SendToStateThread::start_thread() {
  NoTracking guard;
  SendingSection sending;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!std::holds_alternative<NotStarted>(state_)) return;
  if (CONFIGURATION->is_child()) {
    if (auto sender = CHILD_COMMAND_CHANNEL->take_sender()) {
      state_ = std::move(*sender);
      forwarded_at_ = CHILD_COMMAND_CHANNEL->forwarded_at;
      running_.store(true, std::memory_order_release);
    } else {
      std::string text = std::string("=Kelvorine= No IPC sender; this is a bug in memory profiling startup, email ");
      text += SUPPORT_EMAIL;
      text += "\n";
      ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
      (void)ignored;
    }
    return;
  }
  auto [sender, receiver] = make_channel<TrackingCommandEnum>();
  auto shared_receiver = std::make_shared<ChannelReceiver<TrackingCommandEnum>>(std::move(receiver));
  if (!start_detached_thread([shared_receiver] { run_parent_state_thread(*shared_receiver); }))
    fatal_error("Failed to start the memory state thread");
  state_ = std::move(sender);
  running_.store(true, std::memory_order_release);
}

bool SendToStateThread::send_locked(TrackingCommandEnum&& command) {
  auto* sender = std::get_if<ChannelSender<TrackingCommandEnum>>(&state_);
  if (sender == nullptr) return false;
  if (const auto* add = std::get_if<AddAllocationCommand>(&command)) {
    std::lock_guard<std::mutex> lock(reported_mutex_);
    reported_blocks_.insert(add->address);
  } else if (std::holds_alternative<ResetCommand>(command)) {
    std::lock_guard<std::mutex> lock(reported_mutex_);
    reported_blocks_.clear();
  }
  const Wake wake = wake_for(command);
  // Registrations are never dropped: there is one for each function and call stack the process
  // meets, and the commands that follow a gap in the queue still need them. Nor are releases:
  // each balances one registration, and a lost one would keep a function's name for good.
  if (!forwarded_at_ || std::holds_alternative<RegisterFunctionCommand>(command) ||
      std::holds_alternative<RegisterCallstackCommand>(command) ||
      std::holds_alternative<ReleaseFunctionCommand>(command)) {
    // On failure the command comes back and is destroyed here, inside the sending section.
    return sender->send(std::move(command), wake).has_value();
  }
  size_t limit = CHILD_QUEUE_LIMIT;
  if (sender->queued() >= limit &&
      steady_now_ns() - forwarded_at_->load(std::memory_order_relaxed) <= CHILD_FORWARDING_STALL_NS) {
    limit = CHILD_QUEUE_HARD_LIMIT;
  }
  // A refused command is destroyed inside send_within, still inside the sending section.
  switch (sender->send_within(std::move(command), limit, wake)) {
    case ChannelSender<TrackingCommandEnum>::Outcome::Sent:
      return false;
    case ChannelSender<TrackingCommandEnum>::Outcome::Disconnected:
      return true;
    case ChannelSender<TrackingCommandEnum>::Outcome::Full:
      break;
  }
  if (dropped_.fetch_add(1, std::memory_order_relaxed) == 0) {
    // Once per process, from whichever thread meets the full queue first: a constant text and one
    // write, nothing allocated under the lock. The count follows at exit.
    static constexpr char WARNING[] =
        "=Kelvorine= The parent process is not taking this process's tracking commands in time; "
        "commands beyond the queue's limit are dropped, and this process's memory will be incomplete "
        "in the report\n";
    ssize_t ignored = write(STDERR_FILENO, WARNING, sizeof WARNING - 1);
    (void)ignored;
  }
  return false;
}

bool SendToStateThread::forget_reported_block(uint64_t address) {
  std::lock_guard<std::mutex> lock(reported_mutex_);
  return reported_blocks_.erase(address) != 0;
}

bool SendToStateThread::is_reported_block(uint64_t address) {
  std::lock_guard<std::mutex> lock(reported_mutex_);
  return reported_blocks_.contains(address);
}

void SendToStateThread::remove_reported_block(uint64_t address) {
  // Nothing to send to, or a free made inside the sender on this thread: it would wait for itself.
  if (!is_running() || is_sending()) return;
  // The removal goes out before the caller releases the block, so before any reuse of its address.
  if (forget_reported_block(address)) try_send(RemoveAllocationCommand{current_pid(), address});
}

void SendToStateThread::stop_after_failed_send() {
  log_error("kelvorine::memory::api", "Sending to kelvorine state thread failed (the state thread has ended), stopping tracking.");
  abort_profiling();
}

bool SendToStateThread::try_send(TrackingCommandEnum command) {
  // Nothing to send to, or a free made inside the sender on this thread: it would wait for itself.
  if (!is_running() || is_sending()) return true;
  bool failed;
  {
    SendingSection sending;
    std::lock_guard<std::mutex> lock(mutex_);
    failed = send_locked(std::move(command));
  }
  if (failed) {
    stop_after_failed_send();
    return false;
  }
  return true;
}

// Allocations and mappings carry the calling thread's call-stack fingerprint; on first sight of a
// call stack its registration is sent first, so it precedes the command on the channel.
template <typename Command>
void SendToStateThread::send_with_fingerprint(uint64_t address, uint64_t size) {
  if (PROFILING_BROKEN) {
    abort_profiling();
    return;
  }
  uint32_t pid = current_pid();
  CallstackFingerprint fingerprint = get_current_thread_callstack_fingerprint();
  try_send(Command{pid, fingerprint, address, size});
}

void SendToStateThread::add_allocation(uint64_t address, uint64_t size) {
  send_with_fingerprint<AddAllocationCommand>(address, size);
}

void SendToStateThread::add_mmap(uint64_t address, uint64_t size) { send_with_fingerprint<AddMmapCommand>(address, size); }

void SendToStateThread::add_reservation(uint64_t address, uint64_t size) {
  send_with_fingerprint<AddReservationCommand>(address, size);
}

void SendToStateThread::abort_profiling() {
  // Suspended twice and never resumed: the calling thread never tracks again.
  no_tracking_enter();
  no_tracking_enter();
  if (mark_profiling_broken()) schedule_reinstall_default_eval_function();
  SendingSection sending;
  std::variant<NotStarted, ChannelSender<TrackingCommandEnum>, Stopped> released;  // dropped unlocked
  std::lock_guard<std::mutex> lock(mutex_);
  running_.store(false, std::memory_order_release);
  released = std::exchange(state_, Stopped{});
}

bool SendToStateThread::is_disconnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* sender = std::get_if<ChannelSender<TrackingCommandEnum>>(&state_);
  return sender != nullptr && sender->is_disconnected();
}

ChannelSender<TrackingCommandEnum> SendToStateThread::clone_sender() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto* sender = std::get_if<ChannelSender<TrackingCommandEnum>>(&state_)) return *sender;
  return {};
}

void SendToStateThread::stop_sending() {
  SendingSection sending;
  std::variant<NotStarted, ChannelSender<TrackingCommandEnum>, Stopped> released;  // dropped unlocked
  std::lock_guard<std::mutex> lock(mutex_);
  running_.store(false, std::memory_order_release);
  released = std::exchange(state_, Stopped{});
}

}  // namespace kelvorine

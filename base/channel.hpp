// An unbounded multi-producer, single-consumer channel with disconnection: sends never wait for
// space and fail only once the receiver is gone (send_within also refuses beyond a length of the
// caller's choosing); the receiver sees disconnection once every sender is gone and the queue is
// drained.
//
// A value sent with `Wake::Soon` is a record that the receiver may take a little later: the sender
// wakes a sleeping receiver only when it sleeps without a time limit or when the queue has grown
// long; otherwise the receiver, which sleeps at most DEFERRED_WAKE_PERIOD while such values keep
// coming, finds it on its own. Senders of frequent small records then pay no wake-up system call
// and the receiver no context switch per record. `Wake::Now` (the default) wakes it at once, and
// takes every value queued before it along.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvorine {

// How soon a sent value must reach a sleeping receiver.
enum class Wake { Now, Soon };

// The longest a `Wake::Soon` value waits for a receiver that sleeps.
inline constexpr std::chrono::milliseconds DEFERRED_WAKE_PERIOD{10};
// A queue this long wakes the receiver whatever its values asked for, bounding what waits.
inline constexpr size_t DEFERRED_WAKE_LENGTH = 4096;

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  // Guarded by mutex. A vector, swapped whole with the receiver's batch, so that buffers travel
  // back and forth with their capacity instead of being allocated by the senders and freed by the
  // receiver: freeing another thread's blocks contends for its malloc arena lock.
  std::vector<T> queue;
  size_t senders = 0;   // guarded by mutex
  bool receiver_alive = true;
  // True while the receiver sleeps on `ready` (guarded by mutex): senders wake it only then, so a
  // busy receiver costs them no wake-up call.
  bool receiver_sleeping = false;
  // True while that sleep has no time limit (guarded by mutex): then even a deferred value wakes it.
  bool receiver_sleeps_for_ever = false;
  // True when a value sent with Wake::Now waits in the queue (guarded by mutex).
  bool prompt_value_queued = false;
  // Queue length, readable without the lock, for the receiver's short spin before it sleeps.
  std::atomic<size_t> length{0};
};
}  // namespace detail

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel();

template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) { acquire(); }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Hands `value` to the receiver. When the receiver is gone, returns the value back.
  std::optional<T> send(T value, Wake when = Wake::Now) {
    if (push(value, SIZE_MAX, when) == Outcome::Sent) return std::nullopt;
    return std::optional<T>(std::move(value));
  }

  enum class Outcome { Sent, Full, Disconnected };

  // Like send, for a producer that must not let the queue grow without bound: when `limit`
  // values wait in the shared queue already, `value` is refused. A value refused for either
  // reason is destroyed before the call returns. The receiver may hold up to one more queue's
  // worth that it has taken and not yet handed out, so at most twice `limit` values are waiting.
  Outcome send_within(T value, size_t limit, Wake when = Wake::Now) { return push(value, limit, when); }

  // How many values wait in the shared queue, read without the lock (a moment's view).
  size_t queued() const { return state_ ? state_->length.load(std::memory_order_acquire) : 0; }

  explicit operator bool() const { return state_ != nullptr; }

  // True once the receiver is gone: every later send fails.
  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Drops this handle (the channel disconnects when it was the last sender).
  void reset() {
    release();
    state_.reset();
  }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { acquire(); }
  void acquire() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->senders;
  }
  // Moves `value` into the queue unless the receiver is gone or `limit` values wait already (then
  // `value` is left as it was).
  Outcome push(T& value, size_t limit, Wake when) {
    if (!state_) return Outcome::Disconnected;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->receiver_alive) return Outcome::Disconnected;
      if (state_->queue.size() >= limit) return Outcome::Full;
      state_->queue.push_back(std::move(value));
      state_->length.store(state_->queue.size(), std::memory_order_release);
      if (when == Wake::Now) {
        state_->prompt_value_queued = true;
        wake = state_->receiver_sleeping;
      } else {
        wake = state_->receiver_sleeping &&
               (state_->receiver_sleeps_for_ever || state_->queue.size() >= DEFERRED_WAKE_LENGTH);
      }
    }
    if (wake) state_->ready.notify_one();
    return Outcome::Sent;
  }

  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    batch_.clear();
  }

  // The next value, blocking without limit; nothing once the channel is disconnected and empty.
  // After a batch that held a prompt value, an empty queue is first watched for a few
  // microseconds: such values tend to come in bursts, and catching the next one awake spares its
  // sender a wake-up system call. (Deferred values wake nobody, so watching for them would only
  // burn a core.) While deferred values keep coming, the receiver sleeps at most
  // DEFERRED_WAKE_PERIOD at a time; after one such sleep that brought nothing, without limit.
  // Values are taken from the shared queue a whole batch at a time, so that a busy receiver
  // contends for the lock with its senders once per batch rather than once per value.
  std::optional<T> recv() {
    if (next_ == batch_.size()) {
      recycle_batch();
      if (last_batch_prompt_ && state_->length.load(std::memory_order_acquire) == 0) spin_briefly();
      std::unique_lock<std::mutex> lock(state_->mutex);
      while (state_->queue.empty() && state_->senders != 0) {
        state_->receiver_sleeping = true;
        if (recent_values_) {
          const bool timed_out = state_->ready.wait_for(lock, DEFERRED_WAKE_PERIOD) == std::cv_status::timeout;
          if (timed_out && state_->queue.empty()) recent_values_ = false;
        } else {
          state_->receiver_sleeps_for_ever = true;
          state_->ready.wait(lock);
          state_->receiver_sleeps_for_ever = false;
        }
        state_->receiver_sleeping = false;
      }
      take_queue();
    }
    if (next_ == batch_.size()) return std::nullopt;
    return std::move(batch_[next_++]);
  }

  // The next value, waiting at most `timeout`; nothing when the time is up or the channel is
  // disconnected (is_disconnected() tells which).
  std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
    if (next_ == batch_.size()) {
      recycle_batch();
      std::unique_lock<std::mutex> lock(state_->mutex);
      const auto until = std::chrono::steady_clock::now() + timeout;
      while (state_->queue.empty() && state_->senders != 0) {
        state_->receiver_sleeping = true;
        // Deferred values wait at most DEFERRED_WAKE_PERIOD here too.
        const auto step = std::min(until, std::chrono::steady_clock::now() + DEFERRED_WAKE_PERIOD);
        const bool timed_out = state_->ready.wait_until(lock, step) == std::cv_status::timeout;
        state_->receiver_sleeping = false;
        if (timed_out && std::chrono::steady_clock::now() >= until) break;
      }
      take_queue();
    }
    if (next_ == batch_.size()) return std::nullopt;
    return std::move(batch_[next_++]);
  }

  // Every sender is gone and every value has been received.
  bool is_disconnected() const {
    if (next_ != batch_.size()) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

 private:
  // With the lock held: the whole queue becomes the batch.
  void take_queue() {
    batch_.swap(state_->queue);
    state_->length.store(0, std::memory_order_release);
    last_batch_prompt_ = state_->prompt_value_queued;
    state_->prompt_value_queued = false;
    if (!batch_.empty()) recent_values_ = true;
  }

  // Empties the consumed batch, keeping its buffer for the next swap unless a burst made it large.
  void recycle_batch() {
    batch_.clear();
    next_ = 0;
    if (batch_.capacity() > 65536) std::vector<T>().swap(batch_);
  }

  void spin_briefly() {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    do {
      for (int i = 0; i < 64; ++i) {
        if (state_->length.load(std::memory_order_acquire) != 0) return;
        __builtin_ia32_pause();
      }
    } while (std::chrono::steady_clock::now() < until);
  }

  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>();
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
  std::vector<T> batch_;  // taken from the shared queue, owned by the receiving thread
  size_t next_ = 0;       // first value of batch_ not yet handed out
  bool last_batch_prompt_ = false;  // the last batch held a value sent with Wake::Now
  bool recent_values_ = false;      // values came since the last sleep that brought nothing
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace kelvorine

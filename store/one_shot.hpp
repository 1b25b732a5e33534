// A one-shot channel: one value, sent at most once, received with a time limit. The sending end
// may outlive the receiver (a thread that finishes after its waiter gave up) and the receiver
// learns when the sending end was dropped without a value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvorine {

template <typename T>
class OneShot {
  struct Shared {
    std::mutex mutex;  // guards both fields below
    std::condition_variable changed;
    std::optional<T> value;
    bool sender_dropped = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->sender_dropped = true;
      }
      shared_->changed.notify_all();
    }

    void send(T value) && {
      {
        std::lock_guard lock(shared_->mutex);
        shared_->value = std::move(value);
        shared_->sender_dropped = true;
      }
      shared_->changed.notify_all();
      shared_.reset();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  OneShot() : shared_(std::make_shared<Shared>()) {}

  Sender sender() const { return Sender(shared_); }

  // The value, or nothing when the time limit passed or the sender was dropped without one.
  std::optional<T> receive_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, limit, [&] { return shared_->sender_dropped; });
    return std::move(shared_->value);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvorine

// The parent's side of the child connections: accepts children on the IPC socket, forwards each
// child's tracking commands to the parent's own sink (the memory state thread's channel), says
// when a child's connection has ended (after its last command), and lets
// another thread (the sampler) ask every connected child for a response with a 5 ms limit.
//
// Everything asynchronous runs on one single-threaded Asio runtime, driven by the thread that calls
// `serve` (the parent IPC thread). An exchange started from another thread is posted to that same
// runtime and the caller blocks until it ends; so the connection map, the pending-answer map and all
// handles are only ever touched on the IPC thread, and the two mutexes (each held for one map
// operation, never across a wait, never both) only guard against that changing.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "base/error.hpp"
#include "ipc/descriptor.hpp"
#include "ipc/diagnostic.hpp"
#include "ipc/frame.hpp"
#include "ipc/messages.hpp"
#include "ipc/peer_credentials.hpp"

namespace kelvorine::ipc {

inline constexpr std::chrono::nanoseconds CHILD_ANSWER_LIMIT{5'000'000};

template <typename Tracking, CallableToRunInChild Command>
class ChildProcessManager {
 public:
  using Response = typename Command::Response;
  using Message = MessageFromChild<Tracking, Response>;
  // Hands one tracking command to the parent's state thread; false once that thread is gone.
  using TrackingSink = std::function<bool(Tracking&&)>;
  // Where one connection's tracking commands go: `forward` takes each of them in the order they
  // arrived; `ended` runs once when the connection has ended, however it ended, after the last
  // command was forwarded.
  struct ConnectionSink {
    TrackingSink forward;
    std::function<void()> ended;
  };
  // Makes the sink of each new connection.
  using ConnectionSinks = std::function<ConnectionSink()>;

  ChildProcessManager() : shared_(std::make_shared<Shared>()) {
    // The runtime's reactor opens its descriptors with the first I/O object made on it, and they
    // hold low numbers until they are moved high (descriptor.cpp). Made here, on the thread that
    // makes the manager (the process's initialisation), rather than by `serve` on the IPC thread
    // while the program may be opening files alongside and find a low number taken.
    asio::steady_timer reactor_opened(shared_->runtime);
  }

  // The body of the parent IPC thread: accepts children on `listening_fd` (a bound, listening Unix
  // stream socket, kept open by the caller) and serves them; returns only when `stop` is called or
  // when setting the socket up fails (with the error, which the caller treats as fatal).
  Status serve(int listening_fd, TrackingSink sink) {
    return serve(listening_fd, ConnectionSinks([sink] { return ConnectionSink{sink, [] {}}; }));
  }
  Status serve(int listening_fd, ConnectionSinks sinks) {
    int on = 1;
    if (::ioctl(listening_fd, FIONBIO, &on) != 0) return Error("Couldn't set IPC socket to non-blocking?!");
    int own_fd = duplicate_private(listening_fd);
    std::error_code code;
    Acceptor acceptor(shared_->runtime);
    if (own_fd >= 0) acceptor.assign(asio::local::stream_protocol(), own_fd, code);
    if (own_fd < 0 || code) {
      if (own_fd >= 0) ::close(own_fd);
      return Error("Failed to listen on Unix socket");
    }
    asio::co_spawn(shared_->runtime, listen(shared_, std::move(acceptor), std::move(sinks)), asio::detached);
    shared_->runtime.run();
    return ok_status();
  }

  // Ends `serve` (for tests and tools; the parent IPC thread itself never ends).
  void stop() { shared_->runtime.stop(); }

  // One exchange: sends a fresh command to every connected child and returns the responses that
  // came back within the limit, in the order of the children in the connection map. Blocks the
  // calling thread (never the IPC thread) until the exchange ends. Never fails.
  std::vector<Response> run_command_in_children() {
    // The completion sets a promise of our own. (Asio's use_future would complete through the
    // system executor, whose lazily started thread pool a forked child inherits without its
    // threads, and whose destruction at the child's exit then waits forever.)
    auto promise = std::make_shared<std::promise<std::vector<Response>>>();
    std::future<std::vector<Response>> result = promise->get_future();
    asio::co_spawn(shared_->runtime, exchange(shared_),
                   [promise](std::exception_ptr failure, std::vector<Response> responses) {
                     if (failure) responses.clear();
                     promise->set_value(std::move(responses));
                   });
    return result.get();
  }

  // Number of children connected right now (tests and diagnostics).
  size_t connection_count() {
    std::lock_guard<std::mutex> lock(shared_->connections_mutex);
    return shared_->connections.size();
  }

 private:
  using Acceptor = asio::local::stream_protocol::acceptor;
  using Clock = std::chrono::steady_clock;

  struct Connection {
    explicit Connection(FrameSocket s) : sending(std::move(s)) {}
    FrameSocket sending;
    bool task_alive = true;  // false once the connection's reading task has ended
  };
  using ConnectionMap = boost::unordered_flat_map<int, std::shared_ptr<Connection>>;

  // The sending end of a one-shot channel for one response, and its receiving side's wait.
  struct OneShot {
    explicit OneShot(asio::io_context& runtime) : timer(runtime) {}
    std::optional<Response> value;
    bool sender_gone = false;
    asio::steady_timer timer;

    void deliver(Response response) {
      if (value || sender_gone) return;
      value = std::move(response);
      timer.cancel();
    }
    void drop_sender() {
      sender_gone = true;
      timer.cancel();
    }
    // The response, unless the sender went away or `deadline` passed first.
    asio::awaitable<std::optional<Response>> wait(Clock::time_point deadline) {
      if (!value && !sender_gone) {
        timer.expires_at(deadline);
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      co_return std::move(value);
    }
  };

  struct Shared {
    asio::io_context runtime{1};
    std::atomic<uint64_t> next_command_id{0};
    std::mutex connections_mutex;
    ConnectionMap connections;  // guarded by connections_mutex
    std::mutex pending_mutex;
    boost::unordered_flat_map<uint64_t, std::shared_ptr<OneShot>> pending_responses;  // guarded by pending_mutex
  };

  static asio::awaitable<void> listen(std::shared_ptr<Shared> shared, Acceptor acceptor, ConnectionSinks sinks) {
    for (;;) {
      std::error_code code;
      FrameSocket stream = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, code));
      if (code == asio::error::would_block || code == asio::error::try_again) continue;
      if (code) {
        write_diagnostic_line("=Kelvorine= Error accepting unix socket for subprocess IPC: " +
                              IoError::from_error_code(code).text());
        if (code == asio::error::no_descriptors || code == asio::error::no_buffer_space) {
          // Out of descriptors: let some connection end instead of spinning on the same failure.
          asio::steady_timer pause(shared->runtime, std::chrono::milliseconds(10));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, code));
        }
        continue;
      }
      int fd = stream.release(code);
      if (code) {
        write_diagnostic_line("=Kelvorine= Error accepting unix socket for subprocess IPC: " +
                              IoError::from_error_code(code).text());
        continue;
      }
      // The accepted descriptor is the connection's key for as long as it lasts (see
      // handle_connection): out of the program's way (ipc/descriptor.hpp).
      fd = keep_private(fd);
      if (fd < 0) {
        write_diagnostic_line("=Kelvorine= Error accepting unix socket for subprocess IPC: " +
                              IoError::from_errno(errno).text());
        continue;
      }
      // Only a process of our own user may talk to us; anyone else is dropped unread.
      IoResult<uid_t> peer = peer_user(fd);
      if (!peer || peer.value() != ::geteuid()) {
        write_diagnostic_line(peer ? "=Kelvorine= Refused a subprocess IPC connection from user id " +
                                         std::to_string(peer.value()) + " (not our own user)"
                                   : "=Kelvorine= Refused a subprocess IPC connection: " + peer.error().text());
        ::close(fd);
        continue;
      }
      asio::co_spawn(shared->runtime, handle_connection(shared, fd, sinks()), asio::detached);
    }
  }

  static void forget_connection(Shared& shared, int key, const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> removed;  // closed after the lock is released
    std::lock_guard<std::mutex> lock(shared.connections_mutex);
    auto it = shared.connections.find(key);
    if (it != shared.connections.end() && it->second == connection) {
      removed = std::move(it->second);
      shared.connections.erase(it);
    }
  }

  // One task per child. `fd` (the accepted socket, whose number is the connection key) stays open
  // until the task ends, so no other live connection can be given the same key.
  static asio::awaitable<void> handle_connection(std::shared_ptr<Shared> shared, int fd, ConnectionSink sink) {
    IoResult<ConnectionHandles> handles = split_connection(shared->runtime.get_executor(), fd);
    if (!handles) {
      ::close(fd);
      report_connection_end(handles.error());
      co_return;
    }
    auto connection = std::make_shared<Connection>(std::move(handles.value().sending));
    FrameSocket receiving = std::move(handles.value().receiving);
    {
      std::shared_ptr<Connection> replaced;
      std::lock_guard<std::mutex> lock(shared->connections_mutex);
      auto [it, inserted] = shared->connections.try_emplace(fd, connection);
      if (!inserted) {
        replaced = std::move(it->second);
        it->second = connection;
      }
    }

    std::optional<IoError> failure;
    for (;;) {
      IoResult<std::vector<uint8_t>> payload = co_await receive_frame(receiving);
      if (!payload) {
        failure = payload.error();
        break;
      }
      IoResult<Message> message = decode_message_from_child<Tracking, Response>(payload.value());
      if (!message) {
        failure = message.error();
        break;
      }
      if (auto* tracking = std::get_if<typename Message::TrackingCommand>(&message.value().message)) {
        if (!sink.forward(std::move(tracking->command))) {
          failure = IoError::other("sending on a closed channel");
          break;
        }
      } else {
        auto& response = std::get<typename Message::Response>(message.value().message);
        std::shared_ptr<OneShot> waiting;
        {
          std::lock_guard<std::mutex> lock(shared->pending_mutex);
          auto it = shared->pending_responses.find(response.id);
          if (it != shared->pending_responses.end()) {
            waiting = std::move(it->second);
            shared->pending_responses.erase(it);
          }
        }
        // A late answer, or one to an id never issued, is dropped without a word.
        if (waiting) waiting->deliver(std::move(response.response));
      }
    }
    connection->task_alive = false;
    forget_connection(*shared, fd, connection);
    std::error_code ignored;
    receiving.close(ignored);
    ::close(fd);
    if (sink.ended) sink.ended();
    report_connection_end(*failure);
  }

  static void report_connection_end(const IoError& error) {
    if (error.is_disconnection()) return;
    write_diagnostic_line("=Kelvorine= Error handling subprocess IPC in parent: Err(" + error.text() + ")");
  }

  // `count` fresh commands, each with the receiving side of its one-shot channel. Every earlier
  // pending answer is given up first, so a late answer can never reach a later exchange.
  static std::vector<std::pair<RunCommandInChild<Command>, std::shared_ptr<OneShot>>> new_commands(Shared& shared,
                                                                                                     size_t count) {
    std::vector<std::pair<RunCommandInChild<Command>, std::shared_ptr<OneShot>>> commands;
    commands.reserve(count);
    std::lock_guard<std::mutex> lock(shared.pending_mutex);
    for (auto& entry : shared.pending_responses) entry.second->drop_sender();
    shared.pending_responses.clear();
    for (size_t i = 0; i < count; ++i) {
      uint64_t id = shared.next_command_id.fetch_add(1, std::memory_order_relaxed);
      auto one_shot = std::make_shared<OneShot>(shared.runtime);
      shared.pending_responses.insert_or_assign(id, one_shot);
      commands.emplace_back(RunCommandInChild<Command>{id, Command{}}, std::move(one_shot));
    }
    return commands;
  }

  static asio::awaitable<std::vector<Response>> exchange(std::shared_ptr<Shared> shared) {
    ConnectionMap taken;
    {
      std::lock_guard<std::mutex> lock(shared->connections_mutex);
      taken.swap(shared->connections);
    }
    auto commands = new_commands(*shared, taken.size());
    // One limit for all: every wait started now, before any command is sent.
    const Clock::time_point deadline = Clock::now() + CHILD_ANSWER_LIMIT;

    std::vector<std::shared_ptr<Connection>> entries;
    std::vector<int> keys;
    for (auto& [key, connection] : taken) {
      keys.push_back(key);
      entries.push_back(connection);
    }
    std::vector<bool> failed(entries.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
      IoResult<std::vector<uint8_t>> payload = encode_payload(commands[i].first);
      // (No co_await inside a conditional expression: GCC 12 miscompiles that.)
      IoStatus sent = payload.ok() ? IoStatus(Unit{}) : IoStatus(payload.error());
      if (payload.ok()) sent = co_await send_frame(entries[i]->sending, payload.value());
      if (!sent) {
        failed[i] = true;
        if (!sent.error().is_disconnection()) {
          write_diagnostic_line("=Kelvorine= Unexpected error sending command to child process via IPC: " +
                                sent.error().text());
        }
      }
    }

    std::vector<Response> responses;
    for (auto& command : commands) {
      std::optional<Response> response = co_await command.second->wait(deadline);
      if (response) responses.push_back(std::move(*response));
    }

    {
      ConnectionMap replaced;  // closed after the lock is released
      std::lock_guard<std::mutex> lock(shared->connections_mutex);
      for (size_t i = 0; i < entries.size(); ++i) {
        // A connection whose task ended while it was out of the map is not put back.
        if (failed[i] || !entries[i]->task_alive) continue;
        auto [it, inserted] = shared->connections.try_emplace(keys[i], entries[i]);
        if (!inserted) {
          replaced.emplace(keys[i], std::move(it->second));
          it->second = entries[i];
        }
      }
    }
    co_return responses;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvorine::ipc

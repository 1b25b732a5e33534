#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/child_process_manager.hpp"
#include "ipc/socket_path.hpp"
#include "process_link/tracking_command_codec.hpp"
#include "ipc_test_support.hpp"

namespace kelvorine::ipc {
namespace {

using testing::SampleStandIn;
using testing::SnapshotCommand;
using Manager = ChildProcessManager<TrackingCommandEnum, SnapshotCommand>;
using Message = MessageFromChild<TrackingCommandEnum, SampleStandIn>;

// A manager serving a socket in a private directory on its own thread, and what reached its sink.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelvorine-ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory = pattern;
    path = ipc_socket_path(directory);
    listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listening, 64), 0);
    server = std::thread([this] {
      Status served = manager.serve(listening, Manager::ConnectionSinks([this] {
        return Manager::ConnectionSink{[this](TrackingCommandEnum&& command) {
                                         std::lock_guard<std::mutex> lock(received_mutex);
                                         received.push_back(std::move(command));
                                         return sink_open;
                                       },
                                       [this] {
                                         std::lock_guard<std::mutex> lock(received_mutex);
                                         ended_after.push_back(received.size());
                                       }};
      }));
      EXPECT_TRUE(served.ok());
    });
  }
  void TearDown() override {
    for (int fd : children) ::close(fd);
    manager.stop();
    server.join();
    ::close(listening);
    std::filesystem::remove_all(directory);
  }

  // A fake child: a plain blocking connection to the socket.
  int connect_child() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    children.push_back(fd);
    return fd;
  }
  void wait_for_connections(size_t count) {
    for (int i = 0; i < 2000 && manager.connection_count() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(manager.connection_count(), count);
  }
  size_t received_count() {
    std::lock_guard<std::mutex> lock(received_mutex);
    return received.size();
  }
  void wait_for_received(size_t count) {
    for (int i = 0; i < 2000 && received_count() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(received_count(), count);
  }
  static void send_message(int fd, const Message& message) {
    auto payload = encode_payload(message);
    ASSERT_TRUE(payload.ok());
    ASSERT_TRUE(testing::write_frame(fd, payload.value()));
  }
  // Answers the next command with a snapshot of `process`, once `release` is ready (at once without
  // one); its id goes to `id_out`.
  static std::thread answer_next(int fd, uint64_t process, uint64_t* id_out = nullptr,
                                 std::shared_future<void> release = {}) {
    return std::thread([=] {
      auto frame = testing::read_frame(fd);
      ASSERT_TRUE(frame.has_value());
      auto command = decode_run_command<SnapshotCommand>(*frame);
      ASSERT_TRUE(command.ok());
      if (id_out != nullptr) *id_out = command.value().id;
      if (release.valid()) release.wait();
      send_message(fd, Message{Message::Response{command.value().id, SampleStandIn{process, {}, {}}}});
    });
  }

  std::string directory;
  std::string path;
  int listening = -1;
  Manager manager;
  std::thread server;
  std::vector<int> children;
  std::mutex received_mutex;
  std::vector<TrackingCommandEnum> received;
  std::vector<size_t> ended_after;  // for each connection that ended: how many commands had arrived
  bool sink_open = true;
};

std::vector<uint64_t> processes(const std::vector<SampleStandIn>& samples) {
  std::vector<uint64_t> out;
  for (const auto& s : samples) out.push_back(s.process_uid);
  return out;
}

TEST_F(ManagerFixture, NoChildGivesAnEmptyExchangeAtOnce) {
  EXPECT_TRUE(manager.run_command_in_children().empty());
}

TEST_F(ManagerFixture, ForwardsTrackingCommandsInOrderAndCollectsAnswers) {
  int a = connect_child();
  int b = connect_child();
  wait_for_connections(2);
  const CallstackFingerprint f{1, 2};
  for (uint64_t i = 0; i < 100; ++i) send_message(a, Message{Message::TrackingCommand{AddAllocationCommand{7, f, i, 16}}});
  wait_for_received(100);
  for (uint64_t i = 0; i < 100; ++i) {
    EXPECT_EQ(std::get<AddAllocationCommand>(received[i]).address, i);
  }

  // An exchange waits only a few milliseconds for its answers, and a loaded machine can keep an
  // answering thread from running that long: an exchange that missed an answer is made again (the
  // late answer is dropped, see the next test). Returns the samples of the exchange that had both,
  // the id child `a` was asked with in it, and how many exchanges that took.
  auto exchange_with_both = [&](uint64_t& id_a, int& exchanges) {
    std::vector<SampleStandIn> samples;
    for (exchanges = 1; exchanges <= 50; ++exchanges) {
      std::thread answer_a = answer_next(a, 100, &id_a);
      std::thread answer_b = answer_next(b, 200);
      samples = manager.run_command_in_children();
      answer_a.join();
      answer_b.join();
      if (samples.size() == 2) break;
    }
    return samples;
  };
  uint64_t first_id = 0, second_id = 0;
  int exchanges = 0;
  auto got = processes(exchange_with_both(first_id, exchanges));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{100, 200}));

  // Each exchange gives the same child the next id (ids are numbered across both children).
  EXPECT_EQ(exchange_with_both(second_id, exchanges).size(), 2u);
  EXPECT_EQ(second_id, first_id + 2 * static_cast<uint64_t>(exchanges));
  EXPECT_EQ(manager.connection_count(), 2u);
}

TEST_F(ManagerFixture, ConnectionEndComesOnceAfterItsLastCommand) {
  int child = connect_child();
  wait_for_connections(1);
  const CallstackFingerprint f{1, 2};
  for (uint64_t i = 0; i < 50; ++i) send_message(child, Message{Message::TrackingCommand{AddAllocationCommand{7, f, i, 16}}});
  ::close(children.back());  // everything written goes first, then the end of the connection
  children.pop_back();
  wait_for_connections(0);
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(received_mutex);
      if (!ended_after.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(received_mutex);
  EXPECT_EQ(received.size(), 50u);
  EXPECT_EQ(ended_after, (std::vector<size_t>{50}));
}

TEST_F(ManagerFixture, LateAndUnknownAnswersAreDroppedSilently) {
  int child = connect_child();
  wait_for_connections(1);
  ::testing::internal::CaptureStderr();
  // The child answers only once the exchange has given up on it: the exchange ends without it.
  std::promise<void> exchange_over;
  std::thread late = answer_next(child, 42, nullptr, exchange_over.get_future().share());
  EXPECT_TRUE(manager.run_command_in_children().empty());
  exchange_over.set_value();
  late.join();
  send_message(child, Message{Message::Response{999999, SampleStandIn{43, {}, {}}}});
  // A connection's frames are handled in order: once this command is through, so are the late
  // and the unknown answers before it.
  send_message(child, Message{Message::TrackingCommand{ResetCommand{}}});
  wait_for_received(1);
  std::thread on_time = answer_next(child, 44);
  EXPECT_EQ(processes(manager.run_command_in_children()), (std::vector<uint64_t>{44}));
  on_time.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(manager.connection_count(), 1u);
}

TEST_F(ManagerFixture, ConnectionEndsAreSilentOnlyForDisconnections) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame_payload;  // sent before closing; empty: close at once
    const char* message;                 // expected on standard error ("" for none)
  };
  const std::vector<Case> cases = {
      {"child exits", {}, ""},
      {"payload too short", {1, 0, 0, 0, 7}, ""},
      {"message index 5", {5, 0, 0, 0, 1},
       "=Kelvorine= Error handling subprocess IPC in parent: Err(invalid value: integer `5`, expected variant index 0 <= i < 2)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int child = connect_child();
    wait_for_connections(1);
    ::testing::internal::CaptureStderr();
    if (!c.frame_payload.empty()) {
      ASSERT_TRUE(testing::write_frame(child, c.frame_payload));
    }
    if (c.frame_payload.empty() || std::string(c.message).empty()) ::shutdown(child, SHUT_RDWR);
    wait_for_connections(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST_F(ManagerFixture, ChildGoneBeforeTheExchangeIsDroppedWithoutAWord) {
  connect_child();
  wait_for_connections(1);
  ::testing::internal::CaptureStderr();
  ::close(children.back());
  children.pop_back();
  EXPECT_TRUE(manager.run_command_in_children().empty());
  wait_for_connections(0);
  EXPECT_TRUE(manager.run_command_in_children().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ManagerFixture, ClosedStateThreadChannelEndsTheConnection) {
  int child = connect_child();
  wait_for_connections(1);
  sink_open = false;
  ::testing::internal::CaptureStderr();
  send_message(child, Message{Message::TrackingCommand{ResetCommand{}}});
  wait_for_connections(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "=Kelvorine= Error handling subprocess IPC in parent: Err(sending on a closed channel)\n");
}

TEST_F(ManagerFixture, ConnectionFromAnotherUserIsRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Open the directory and the socket to everyone, as a shared directory would be.
  ::chmod(directory.c_str(), 0777);
  ::chmod(path.c_str(), 0777);
  ::testing::internal::CaptureStderr();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    Message message{Message::TrackingCommand{ResetCommand{}}};
    auto payload = encode_payload(message);
    testing::write_frame(fd, payload.value());
    char byte;
    // The parent closes the connection without reading: the read sees its end (or a reset,
    // since our frame was left unread).
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "=Kelvorine= Refused a subprocess IPC connection from user id 65534 (not our own user)\n");
  EXPECT_EQ(received_count(), 0u);
  EXPECT_EQ(manager.connection_count(), 0u);
}

}  // namespace
}  // namespace kelvorine::ipc

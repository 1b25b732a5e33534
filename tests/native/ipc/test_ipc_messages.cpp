#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "ipc/frame.hpp"
#include "ipc/messages.hpp"
#include "ipc/socket_path.hpp"
#include "process_link/get_current_process_callstacks.hpp"
#include "process_link/tracking_command_codec.hpp"
#include "ipc_test_support.hpp"

namespace kelvorine::ipc {
namespace {

using testing::SampleStandIn;
using testing::SnapshotCommand;
using Message = MessageFromChild<TrackingCommandEnum, SampleStandIn>;

// bytes narrows each int to one byte, and u64 and u32 use ByteEncoder, so they carry its
// little-endian order (id 5 encodes as 5, 0, 0, ...).
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
std::vector<uint8_t> u64(uint64_t v) {
  ByteEncoder out;
  out.put<uint64_t>(v);
  return out.take();
}
std::vector<uint8_t> u32(uint32_t v) {
  ByteEncoder out;
  out.put<uint32_t>(v);
  return out.take();
}

// memory.sock is appended, with a '/' added only when the directory lacks one.
TEST(IpcSocketPath, AddsTheSeparatorOnlyWhenMissing) {
  EXPECT_EQ(ipc_socket_path("/tmp/.tmpAbc123"), "/tmp/.tmpAbc123/memory.sock");
  EXPECT_EQ(ipc_socket_path("/tmp/.tmpAbc123/"), "/tmp/.tmpAbc123/memory.sock");
}

TEST(IpcFrame, HeaderIsLengthThenDescriptorCountLittleEndian) {
  // The header is a u32 payload length then a u32 descriptor count, both little-endian: 0x01020304
  // is written as 4, 3, 2, 1.
  EXPECT_EQ(encode_frame_header({9, 0}), (std::array<uint8_t, 8>{9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_frame_header({0x01020304, 2}), (std::array<uint8_t, 8>{4, 3, 2, 1, 2, 0, 0, 0}));
  EXPECT_EQ(decode_frame_header({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}), (FrameHeader{0xffffffffu, 0}));
}

TEST(IpcMessages, PayloadsHaveTheirExactBytes) {
  const CallstackFingerprint f{1, 2};
  struct Case {
    const char* name;
    IoResult<std::vector<uint8_t>> payload;
    std::vector<uint8_t> expected;
  };
  ByteEncoder add;
  ASSERT_TRUE(encode_tracking_command(AddAllocationCommand{42, f, 0x1000, 64}, add).ok());
  // A run command is the u64 id, then the empty command body, then a final 1 byte. A response is
  // u32 variant index 1, the id, the uid, two zero u64 counts and a final 1. A tracking command is
  // index 0, its encoding, then a final 1.
  const std::vector<Case> cases = {
      {"command id 5", encode_payload(RunCommandInChild<SnapshotCommand>{5, {}}), bytes({5, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"empty snapshot of process 42 answering id 7",
       encode_payload(Message{Message::Response{7, SampleStandIn{42, {}, {}}}}),
       concat(concat(concat(concat(bytes({1, 0, 0, 0}), u64(7)), u64(42)), zeros(16)), bytes({1}))},
      {"tracking command with an allocation",
       encode_payload(Message{Message::TrackingCommand{AddAllocationCommand{42, f, 0x1000, 64}}}),
       concat(concat(bytes({0, 0, 0, 0}), add.bytes()), bytes({1}))},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.payload.ok()) << c.name << ": " << c.payload.error().text();
    EXPECT_EQ(c.payload.value(), c.expected) << c.name;
  }
  // 4 + 8 + 8 + 16 + 1 = 37, and 45 leaves 40 bytes for the allocation command's own encoding.
  EXPECT_EQ(cases[1].payload.value().size(), 37u);
  EXPECT_EQ(cases[2].payload.value().size(), 45u);
}

// The real command and answer of the extension: the same bytes as the stand-ins above.
TEST(IpcMessages, SnapshotCommandAndAnswerHaveTheirExactBytes) {
  using Real = MessageFromChild<TrackingCommandEnum, ProcessPerformanceSample>;
  // Fails the build if the real command does not meet the concept run_command_in_children needs.
  static_assert(CallableToRunInChild<GetCurrentProcessCallstacks>);
  auto command = encode_payload(RunCommandInChild<GetCurrentProcessCallstacks>{5, {}});
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command.value(), bytes({5, 0, 0, 0, 0, 0, 0, 0, 1}));
  ProcessPerformanceSample empty;
  empty.process_uid = 42;
  auto answer = encode_payload(Real{Real::Response{7, empty}});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), concat(concat(concat(concat(bytes({1, 0, 0, 0}), u64(7)), u64(42)), zeros(24)), bytes({1})));

  ProcessPerformanceSample full = empty;
  full.callstacks.push_back({9, Callstack({{3, LineNumberInfo::line_number(4)}}), ThreadStatus::Uninterruptible});
  full.native_thread_status_counts[UNKNOWN_FUNCTION_ID][ThreadStatus::Waiting] = 2.0f;
  auto encoded = encode_payload(Real{Real::Response{8, full}});
  ASSERT_TRUE(encoded.ok());
  // ... each thread entry with its serial, tid and two empty names; the empty program at the end.
  EXPECT_EQ(encoded.value().size(), 4u + 8 + 8 + 8 + (8 + 8 + 16 + 1 + 4 + 8 + 4 + 8 + 8) + 8 + 24 + 8 + 1);
  auto back = decode_message_from_child<TrackingCommandEnum, ProcessPerformanceSample>(encoded.value());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(std::get<Real::Response>(back.value().message).response, full);

  // Status index 4 in the one call-stack entry.
  auto bad = encoded.value();
  // 4 + 8 + 8 + 8 skips the index, id, uid and entry count. Another 8 + 8 + 16 + 1 skips the
  // thread and call stack, which reaches byte 61, the low byte of the status.
  bad[4 + 8 + 8 + 8 + 8 + 8 + 16 + 1] = 4;
  auto refused = decode_message_from_child<TrackingCommandEnum, ProcessPerformanceSample>(bad);
  ASSERT_FALSE(refused.ok());
  // An out-of-range status is a format error (Other), not a disconnection.
  EXPECT_EQ(refused.error().kind(), IoErrorKind::Other);
  EXPECT_NE(refused.error().text().find("variant index 0 <= i < 4"), std::string::npos) << refused.error().text();
}

TEST(IpcMessages, ResponseWithEntriesHasItsDocumentedOffsets) {
  SampleStandIn sample{42, {{7, Callstack({{9, LineNumberInfo::line_number(3)}}), 2}}, {{~0ULL, {1, 0, 0, 0.5f}}}};
  auto payload = encode_payload(Message{Message::Response{3, sample}});
  ASSERT_TRUE(payload.ok());
  const auto& p = payload.value();
  // index, id, process uid, call-stack count, one entry (8 + 8+16+1 + 4), native count, one 24-byte entry, 1
  ASSERT_EQ(p.size(), 4u + 8 + 8 + 8 + 37 + 8 + 24 + 1);
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 20, p.begin() + 28), u64(1));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 65, p.begin() + 73), u64(1));
  EXPECT_EQ(p.back(), 1);
  auto back = decode_message_from_child<TrackingCommandEnum, SampleStandIn>(p);
  ASSERT_TRUE(back.ok()) << back.error().text();
  const auto& response = std::get<Message::Response>(back.value().message);
  EXPECT_EQ(response.id, 3u);
  EXPECT_EQ(response.response, sample);
}

TEST(IpcMessages, EveryEncodableTrackingCommandRoundTrips) {
  const CallstackFingerprint f{0xa1, 0xb2};
  // Each command kind that may cross processes is listed here, including a negative bytecode index
  // that has to survive the round trip.
  const std::vector<TrackingCommandEnum> commands = {
      AddAllocationCommand{1, f, 2, 3},     RemoveAllocationCommand{1, 2},
      AddMmapCommand{1, f, 4096, 8192},     RemoveMmapCommand{1, 4096, 8192},
      RegisterFunctionCommand{5, "a.py", "f", Linetable{"\x01\x02", 7}},
      RegisterCallstackCommand{f, Callstack({{5, LineNumberInfo::bytecode_index(-2)}})},
      ResetCommand{},                       ReleaseFunctionCommand{11},
  };
  for (const auto& command : commands) {
    auto payload = encode_payload(Message{Message::TrackingCommand{command}});
    ASSERT_TRUE(payload.ok());
    auto back = decode_message_from_child<TrackingCommandEnum, SampleStandIn>(payload.value());
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(std::get<Message::TrackingCommand>(back.value().message).command, command);
  }
}

TEST(IpcMessages, InProcessTrackingCommandsDoNotEncode) {
  // DumpCommand has no wire form, so encoding fails with Other.
  auto payload = encode_payload(Message{Message::TrackingCommand{DumpCommand{}}});
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error().kind(), IoErrorKind::Other);
  EXPECT_NE(payload.error().text().find("DumpCommand stays in its process"), std::string::npos);
}

TEST(IpcMessages, DecodingFailuresHaveTheirKindAndText) {
  // empty_response is a complete empty answer minus its final byte. one_thread has a single entry
  // with thread 9, an empty call stack and status 4.
  const auto empty_response = concat(concat(bytes({1, 0, 0, 0}), u64(7)), concat(u64(42), zeros(16)));
  const auto one_thread = concat(concat(concat(bytes({1, 0, 0, 0}), u64(7)), concat(u64(42), u64(1))),
                                 concat(concat(u64(9), concat(u64(0), bytes({0}))), u32(4)));
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    IoErrorKind kind;
    const char* text;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"message index 2", concat(u32(2), bytes({1})), IoErrorKind::Other, "variant index 0 <= i < 2"},
      {"message index 5", concat(u32(5), bytes({1})), IoErrorKind::Other, "integer `5`, expected variant index 0 <= i < 2"},
      {"tracking command index 10", concat(concat(u32(0), u32(10)), bytes({1})), IoErrorKind::Other,
       "unknown tracking command tag 10"},
      {"thread status index 4", concat(one_thread, concat(u64(0), bytes({1}))), IoErrorKind::Other,
       "variant index 0 <= i < 4"},
      {"final byte 2", concat(empty_response, bytes({2})), IoErrorKind::Other, "expected a boolean"},
      {"empty payload", {}, IoErrorKind::UnexpectedEof, "unexpected end"},
      {"final byte missing", empty_response, IoErrorKind::UnexpectedEof, "unexpected end"},
      {"response cut inside the process uid", concat(concat(u32(1), u64(7)), bytes({42})), IoErrorKind::UnexpectedEof,
       "unexpected end"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message_from_child<TrackingCommandEnum, SampleStandIn>(c.payload);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().kind(), c.kind) << c.name;
    EXPECT_NE(decoded.error().text().find(c.text), std::string::npos) << c.name << ": " << decoded.error().text();
    // Only unexpected-end failures count as disconnections; malformed content never does.
    EXPECT_EQ(decoded.error().is_disconnection(), c.kind != IoErrorKind::Other) << c.name;
  }
}

TEST(IpcMessages, CommandDecodingAcceptsEitherFinalByteAndIgnoresTheRest) {
  struct Case {
    std::vector<uint8_t> payload;
    bool ok;
  };
  // The u64 id is followed by a boolean byte: 0 or 1 is accepted, 3 fails, and trailing bytes are
  // ignored. A missing boolean or a cut id fails.
  const std::vector<Case> cases = {
      {concat(u64(5), bytes({1})), true},
      {concat(u64(5), bytes({0})), true},
      {concat(u64(5), bytes({1, 9, 9})), true},
      {concat(u64(5), bytes({3})), false},
      {u64(5), false},
      {bytes({5, 0, 0}), false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_run_command<SnapshotCommand>(c.payload);
    EXPECT_EQ(decoded.ok(), c.ok);
    if (decoded.ok()) {
      EXPECT_EQ(decoded.value().id, 5u);
    }
  }
}

TEST(IpcIoError, ThreeKindsMeanThePeerHasGone) {
  // Reset, broken pipe and unexpected end mean the peer is gone. Other errno values keep their
  // system text.
  EXPECT_EQ(IoError::from_errno(ECONNRESET).kind(), IoErrorKind::ConnectionReset);
  EXPECT_EQ(IoError::from_errno(EPIPE).kind(), IoErrorKind::BrokenPipe);
  EXPECT_TRUE(IoError::from_errno(ECONNRESET).is_disconnection());
  EXPECT_TRUE(IoError::from_errno(EPIPE).is_disconnection());
  EXPECT_TRUE(IoError::unexpected_eof().is_disconnection());
  EXPECT_FALSE(IoError::from_errno(ENOENT).is_disconnection());
  EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory");
}

// Frames over a real socket pair: one end on a runtime, the other written by hand.
class IpcFrameSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The handles hold their own duplicated descriptors, so closing fds[0] right after does not
    // affect them.
    auto handles = split_connection(runtime.get_executor(), fds[0]);
    ::close(fds[0]);
    ASSERT_TRUE(handles.ok());
    ours.emplace(std::move(handles.value()));
    peer = fds[1];
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
  }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
  IoResult<std::vector<uint8_t>> receive() {
    // After run() returns, the io_context stays stopped, so restart() is needed before each later
    // run. run() returns once the coroutine has finished, so future.get() does not block.
    auto future = asio::co_spawn(runtime, receive_frame(ours->receiving), asio::use_future);
    runtime.restart();
    runtime.run();
    return future.get();
  }
  IoStatus send(std::vector<uint8_t> payload) {
    // payload is captured by reference, which is sound because run() completes the send before
    // this function returns.
    auto future = asio::co_spawn(
        runtime, [&]() -> asio::awaitable<IoStatus> { co_return co_await send_frame(ours->sending, payload); },
        asio::use_future);
    runtime.restart();
    runtime.run();
    return future.get();
  }

  asio::io_context runtime;
  std::optional<ConnectionHandles> ours;
  int peer = -1;
};

TEST_F(IpcFrameSocket, FramesArriveWholeInBothDirections) {
  ASSERT_TRUE(send(bytes({5, 0, 0, 0, 0, 0, 0, 0, 1})).ok());
  EXPECT_EQ(testing::read_frame(peer), bytes({5, 0, 0, 0, 0, 0, 0, 0, 1}));
  // The writer runs on its own thread: a blocking write of 3 MiB would fill the socket buffer
  // before receive() starts reading.
  std::vector<uint8_t> big(3 << 20, 0xab);  // larger than the socket buffer and the read step
  std::thread writer([&] { testing::write_frame(peer, big); });
  auto received = receive();
  writer.join();
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received.value(), big);
}

TEST_F(IpcFrameSocket, DescriptorsAreDuplicatesAboveTheStandardOnes) {
  EXPECT_GE(ours->sending.native_handle(), 3);
  EXPECT_NE(ours->sending.native_handle(), ours->receiving.native_handle());
  std::error_code ignored;
  ours->sending.close(ignored);  // the other handle stays usable
  ASSERT_TRUE(testing::write_frame(peer, bytes({1})));
  EXPECT_TRUE(receive().ok());
}

TEST_F(IpcFrameSocket, ZeroLengthFrameGivesAnEmptyPayloadThatDoesNotDecode) {
  // A zero-length frame is valid at the frame level; only decoding its empty payload fails.
  ASSERT_TRUE(testing::write_frame(peer, {}));
  auto received = receive();
  ASSERT_TRUE(received.ok());
  EXPECT_TRUE(received.value().empty());
  auto decoded = decode_message_from_child<TrackingCommandEnum, SampleStandIn>(received.value());
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST_F(IpcFrameSocket, PeerClosingAnywhereIsAnUnexpectedEnd) {
  struct Case {
    const char* name;
    std::vector<uint8_t> written;
  };
  // Between frames, inside the header, inside a payload, and a header announcing 4 GiB - 1 bytes.
  const std::vector<Case> cases = {
      {"between frames", {}},
      {"inside the header", bytes({9, 0, 0})},
      {"inside the payload", bytes({9, 0, 0, 0, 0, 0, 0, 0, 5, 0})},
      {"after a huge header", bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 1, 2, 3})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh socket pair, so the fixture is torn down and set up again by hand.
    TearDown();
    SetUp();
    ASSERT_TRUE(testing::write_all(peer, c.written.data(), c.written.size()) || c.written.empty());
    close_peer();
    auto received = receive();
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_TRUE(received.error().is_disconnection());
  }
}

TEST_F(IpcFrameSocket, SendingToAClosedPeerIsADisconnection) {
  close_peer();
  // 1 MiB is written to a closed peer, and the failure must read as a disconnection.
  IoStatus sent = send(std::vector<uint8_t>(1 << 20, 1));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is_disconnection()) << sent.error().text();
}

// The blocking forms used by the child follow the same rules.
TEST(IpcBlockingFrame, SameRulesOnAPlainDescriptor) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<uint8_t> big(3 << 20, 0x5a);
  std::thread writer([&] { EXPECT_TRUE(send_frame_blocking(fds[0], big).ok()); });
  auto received = receive_frame_blocking(fds[1]);
  writer.join();
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received.value(), big);

  // The header announces 9 bytes but only one follows before the close, so the blocking read ends
  // with UnexpectedEof.
  ASSERT_TRUE(testing::write_all(fds[0], "\x09\0\0\0\0\0\0\0\x05", 9));
  ::close(fds[0]);
  auto cut = receive_frame_blocking(fds[1]);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), IoErrorKind::UnexpectedEof);

  // The other end is closed, so sending on fds[1] must fail as a disconnection.
  IoStatus sent = send_frame_blocking(fds[1], bytes({1, 2, 3}));
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.error().is_disconnection()) << sent.error().text();
  ::close(fds[1]);
}

}  // namespace
}  // namespace kelvorine::ipc

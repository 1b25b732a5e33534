/*
 * Tests the wire form of tracking commands and the in-process channel that carries them. Each
 * encodable variant goes through ByteEncoder and back through ByteDecoder, and must match its
 * expected byte count, start with its variant index, decode to an equal value and leave no bytes
 * unread. One layout test pins the exact little-endian byte order. Commands that hold channels or
 * pointers must refuse to encode and write nothing. Decoding must reject unknown tags and every
 * truncated prefix, and the channel tests check delivery order and what happens when either end
 * goes away.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/channel.hpp"
#include "core/tracking_command.hpp"

namespace kelvorine {
namespace {

// A failed encode is reported as a test failure, but whatever bytes were already written are still
// returned.
std::vector<uint8_t> encode(const TrackingCommandEnum& command) {
  ByteEncoder out;
  Status status = encode_tracking_command(command, out);
  EXPECT_TRUE(status.ok()) << status.error().message();
  return out.take();
}

// With cached_callstack_id set, the size table counts 1 + 8 trailing bytes for this stack and only
// 1 for an empty Callstack.
Callstack two_call_stack() {
  Callstack c({{0x1122334455667788ULL, LineNumberInfo::bytecode_index(-4)}, {7, LineNumberInfo::line_number(12)}});
  c.cached_callstack_id = std::make_pair(3u, 4u);
  return c;
}

TEST(TrackingCommand, EncodableVariantsRoundTripWithTheirWireSize) {
  struct Case {
    TrackingCommandEnum command;
    size_t size;
  };
  const CallstackFingerprint f{0xa1a2a3a4a5a6a7a8ULL, 0xb1b2b3b4b5b6b7b8ULL};
  // Sizes traced, for example AddAllocation: a 4-byte tag, a 4-byte id and four 8-byte fields, 40
  // in all. RegisterFunction: tag, 8-byte id, then each string as an 8-byte length plus its bytes
  // ("fünction" is 9 bytes in UTF-8), then a final 4-byte integer.
  std::vector<Case> cases = {
      {AddAllocationCommand{42, f, 0x7f0000001000, 1 << 20}, 40},
      {RemoveAllocationCommand{42, 0x7f0000001000}, 16},
      {AddMmapCommand{43, f, 0x7f0000002000, 12288}, 40},
      {RemoveMmapCommand{43, 0x7f0000003000, 4096}, 24},
      {RegisterFunctionCommand{99, "dir/file.py", "fünction", Linetable{std::string("\x80\x00\x01", 3), -1}},
       4 + 8 + (8 + 11) + (8 + 9) + (8 + 3) + 4},
      {RegisterCallstackCommand{f, two_call_stack()}, 4 + 16 + 8 + 2 * 16 + 1 + 8},
      {RegisterCallstackCommand{f, Callstack()}, 4 + 16 + 8 + 1},
      {ResetCommand{}, 4},
      {ReleaseFunctionCommand{0xdeadbeef}, 12},
      {AddReservationCommand{44, f, 0x7f0000004000, 1 << 30}, 40},
      {ReservationResidentCommand{44, 0x7f0000004000, 100 << 20}, 24},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = encode(c.command);
    EXPECT_EQ(bytes.size(), c.size) << "variant " << c.command.index();
    // The tag is a little-endian 4-byte integer, so its low byte comes first.
    EXPECT_EQ(bytes[0], c.command.index());  // the wire tag is the variant index
    ByteDecoder in(bytes);
    auto decoded = decode_tracking_command(in);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value(), c.command) << "variant " << c.command.index();
    // The decoder must consume exactly what the encoder wrote, or the next command in a stream
    // would start at the wrong byte.
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(TrackingCommand, AddAllocationLayoutIsLittleEndianFieldsInOrder) {
  std::vector<uint8_t> bytes = encode(AddAllocationCommand{0x01020304, {0x1112131415161718ULL, 0x2122232425262728ULL},
                                                           0x3132333435363738ULL, 0x4142434445464748ULL});
  // The tag 0 as four bytes, then the id 0x01020304 with its low byte first.
  std::vector<uint8_t> expected = {0, 0, 0, 0, 4, 3, 2, 1};
  for (uint64_t v : {0x1112131415161718ULL, 0x2122232425262728ULL, 0x3132333435363738ULL, 0x4142434445464748ULL})
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
  EXPECT_EQ(bytes, expected);
}

// The channels exist only so the commands can be built. The empty output after three refusals
// shows a refused command writes no partial bytes.
TEST(TrackingCommand, InProcessVariantsRefuseToEncode) {
  auto [done, done_rx] = make_channel<Unit>();
  auto [reply, reply_rx] = make_channel<AllocatedMemory>();
  ByteEncoder out;
  Status dump = encode_tracking_command(DumpCommand{done, nullptr}, out);
  ASSERT_FALSE(dump.ok());
  EXPECT_EQ(dump.error().message(), "a DumpCommand stays in its process: it has no wire form");
  Status query = encode_tracking_command(GetCurrentAllocatedMemoryCommand{reply}, out);
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error().message(), "a GetCurrentAllocatedMemoryCommand stays in its process: it has no wire form");
  // The parent's word that a child ended: a child cannot send it, so no child can release another.
  Status ended = encode_tracking_command(ProcessEndedCommand{42}, out);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "a ProcessEndedCommand stays in its process: it has no wire form");
  EXPECT_TRUE(out.bytes().empty());
}

TEST(TrackingCommand, DecodingRejectsBadTagsAndTruncatedInput) {
  // Each tag is written as four little-endian bytes, so even 0xffffffff is read as a tag before it
  // is rejected.
  for (uint32_t tag : {10u, 11u, 12u, 0xffffffffu}) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                                  static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 24)};
    ByteDecoder in(bytes);
    auto decoded = decode_tracking_command(in);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(),
              "unknown tracking command tag " + std::to_string(tag) + " (the known tags are 0 to 9)");
  }
  std::vector<uint8_t> full = encode(RegisterCallstackCommand{{1, 2}, two_call_stack()});
  // Every prefix fails, from zero bytes up to one byte short of the whole command.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    ByteDecoder in(full.data(), cut);
    EXPECT_FALSE(decode_tracking_command(in).ok()) << "cut at " << cut;
  }
}

// The copied sender is moved into the producer thread and destroyed when the thread ends. The
// original is reset only afterwards, so every send finds the receiver alive, and an empty optional
// means the send succeeded.
TEST(CommandChannel, DeliversInOrderAndReportsDisconnection) {
  auto [sender, receiver] = make_channel<int>();
  {
    ChannelSender<int> second = sender;
    std::thread producer([s = std::move(second)]() mutable {
      for (int i = 0; i < 1000; ++i) EXPECT_FALSE(s.send(i).has_value());
    });
    producer.join();
  }
  sender.reset();
  for (int i = 0; i < 1000; ++i) {
    auto v = receiver.recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, i);
  }
  // Values already queued are still received after every sender is gone; only then does recv
  // report disconnection.
  EXPECT_FALSE(receiver.recv().has_value());  // every sender gone, queue drained
}

// The receiver is moved into an inner scope and destroyed there, so the send fails and hands back
// the value it could not deliver.
TEST(CommandChannel, SendFailsOnceTheReceiverIsGoneAndReturnsTheValue) {
  auto [sender, receiver] = make_channel<std::string>();
  { auto dropped = std::move(receiver); }
  auto back = sender.send("lost");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "lost");
}

}  // namespace
}  // namespace kelvorine

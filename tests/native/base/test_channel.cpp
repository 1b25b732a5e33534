// Waiting with a time limit, and telling a time-out from a disconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/channel.hpp"

namespace kelvorine {
namespace {

using namespace std::chrono_literals;

TEST(Channel, RecvForTimesOutWhileSendersLive) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_EQ(receiver.recv_for(5ms), std::nullopt);
  EXPECT_FALSE(receiver.is_disconnected());
  EXPECT_FALSE(sender.is_disconnected());
}

TEST(Channel, RecvForGetsAValueSentWhileWaiting) {
  auto [sender, receiver] = make_channel<int>();
  std::thread later([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(5ms);
    s.send(7);
  });
  EXPECT_EQ(receiver.recv_for(10s), 7);
  later.join();
  EXPECT_TRUE(receiver.is_disconnected());  // the sender went with the thread
}

TEST(Channel, DisconnectionAfterTheLastValue) {
  auto [sender, receiver] = make_channel<int>();
  sender.send(1);
  sender.send(2);
  sender.reset();
  EXPECT_FALSE(receiver.is_disconnected());
  EXPECT_EQ(receiver.recv_for(1s), 1);
  EXPECT_FALSE(receiver.is_disconnected());
  EXPECT_EQ(receiver.recv_for(1s), 2);
  EXPECT_EQ(receiver.recv_for(1s), std::nullopt);
  EXPECT_TRUE(receiver.is_disconnected());
}

TEST(Channel, SenderSeesTheReceiverGo) {
  auto [sender, receiver] = make_channel<int>();
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_disconnected());
  EXPECT_EQ(sender.send(3), 3);
}

// Deferred values reach a receiver however it sleeps: without limit (the first value wakes it),
// between deferred values (it looks again on its own), and when a prompt value follows them (all
// come in send order). Two senders run at once; each one's order is kept.
TEST(Channel, DeferredValuesArriveInOrderWhateverTheReceiverDoes) {
  auto [sender, receiver] = make_channel<int>();
  std::thread first_in_sleep([s = sender]() mutable {
    std::this_thread::sleep_for(20ms);  // the receiver is asleep without limit by now
    s.send(1, Wake::Soon);
  });
  EXPECT_EQ(receiver.recv(), 1);
  first_in_sleep.join();

  constexpr int PER_SENDER = 3000;
  auto produce = [](ChannelSender<int> s, int base) {
    for (int i = 0; i < PER_SENDER; ++i) {
      s.send(base + i, i % 1000 == 999 ? Wake::Now : Wake::Soon);
      if (i % 500 == 0) std::this_thread::sleep_for(1ms);
    }
  };
  std::thread a(produce, sender, 100'000);
  std::thread b(produce, sender, 200'000);
  sender.reset();
  std::vector<int> from_a, from_b;
  while (std::optional<int> value = receiver.recv()) (*value < 200'000 ? from_a : from_b).push_back(*value);
  a.join();
  b.join();
  ASSERT_EQ(from_a.size(), size_t{PER_SENDER});
  ASSERT_EQ(from_b.size(), size_t{PER_SENDER});
  for (int i = 0; i < PER_SENDER; ++i) {
    EXPECT_EQ(from_a[i], 100'000 + i);
    EXPECT_EQ(from_b[i], 200'000 + i);
  }
  EXPECT_TRUE(receiver.is_disconnected());
}

// A lone deferred value sent while the receiver naps between deferred values is still received,
// by recv and by recv_for alike.
TEST(Channel, ALoneDeferredValueIsFoundWithoutAWakeUp) {
  auto [sender, receiver] = make_channel<int>();
  sender.send(1, Wake::Soon);
  EXPECT_EQ(receiver.recv(), 1);  // the receiver now naps for deferred values
  std::thread later([s = sender]() mutable {
    std::this_thread::sleep_for(2ms);
    s.send(2, Wake::Soon);
    std::this_thread::sleep_for(30ms);
    s.send(3, Wake::Soon);
  });
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv_for(10s), 3);
  later.join();
}

// send_within refuses past its limit, accepts again once the receiver has taken values, and tells
// a refusal for length from one for a receiver that has gone.
TEST(Channel, SendWithinRefusesPastTheLimit) {
  using Outcome = ChannelSender<int>::Outcome;
  auto [sender, receiver] = make_channel<int>();
  EXPECT_EQ(sender.send_within(1, 2), Outcome::Sent);
  EXPECT_EQ(sender.send_within(2, 2), Outcome::Sent);
  EXPECT_EQ(sender.send_within(3, 2), Outcome::Full);
  EXPECT_EQ(sender.send(4), std::nullopt);  // the plain send knows no limit
  EXPECT_EQ(receiver.recv_for(1s), 1);      // takes the whole queue
  EXPECT_EQ(sender.send_within(5, 2), Outcome::Sent);
  EXPECT_EQ(receiver.recv_for(1s), 2);
  EXPECT_EQ(receiver.recv_for(1s), 4);
  EXPECT_EQ(receiver.recv_for(1s), 5);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.send_within(6, 2), Outcome::Disconnected);
}

}  // namespace
}  // namespace kelvorine

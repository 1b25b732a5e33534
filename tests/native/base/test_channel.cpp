// Waiting with a time limit, and telling a time-out from a disconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace kelvorine

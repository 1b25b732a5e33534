/*
 * Checks the sink that a child process's connection passes tracking commands through. forward()
 * puts each command onto a channel in arrival order. ended() then adds a ProcessEndedCommand for
 * each process uid the forwarded commands named, except the parent's. Once the receiving end is
 * destroyed, forward() reports false and ended() sends nothing.
 */
#include "process_link/child_connection_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace kelvorine {
namespace {

constexpr ProcessUid PARENT = 1;

// A zero timeout takes only what is already queued, without waiting, and the first empty receive
// stops the loop.
std::vector<TrackingCommandEnum> drain(ChannelReceiver<TrackingCommandEnum>& receiver) {
  std::vector<TrackingCommandEnum> out;
  while (auto command = receiver.recv_for(std::chrono::nanoseconds(0))) out.push_back(std::move(*command));
  return out;
}

TEST(ChildConnectionSink, ForwardsInOrderThenEndsEveryProcessItNamedButTheParent) {
  auto [sender, receiver] = make_channel<TrackingCommandEnum>();
  auto sink = child_connection_sink(sender, PARENT);
  const CallstackFingerprint f{1, 2};
  const std::vector<TrackingCommandEnum> commands = {
      RegisterCallstackCommand{f, Callstack()},
      AddAllocationCommand{5, f, 0x1000, 64},
      AddMmapCommand{5, f, 0x20000, 4096},
      RemoveAllocationCommand{6, 0x1000},
      AddAllocationCommand{PARENT, f, 0x3000, 8},  // never released through a child's connection
      RemoveMmapCommand{5, 0x20000, 4096},
  };
  for (TrackingCommandEnum command : commands) EXPECT_TRUE(sink.forward(std::move(command)));
  sink.ended();
  std::vector<TrackingCommandEnum> expected = commands;
  // Uids 5 (allocation, mmap) and 6 (removal) end; PARENT was named too but is excluded, and
  // RegisterCallstackCommand names no process.
  expected.emplace_back(ProcessEndedCommand{5});
  expected.emplace_back(ProcessEndedCommand{6});
  EXPECT_EQ(drain(receiver), expected);

  // Connections are independent: a second one that named nothing ends nothing.
  auto quiet = child_connection_sink(sender, PARENT);
  quiet.ended();
  EXPECT_TRUE(drain(receiver).empty());
}

TEST(ChildConnectionSink, RefusesOnceTheStateThreadHasGone) {
  auto [sender, receiver] = make_channel<TrackingCommandEnum>();
  auto sink = child_connection_sink(sender, PARENT);
  { ChannelReceiver<TrackingCommandEnum> gone = std::move(receiver); }
  EXPECT_FALSE(sink.forward(AddAllocationCommand{5, {1, 2}, 0x1000, 64}));
  sink.ended();  // nobody to tell: nothing happens
}

}  // namespace
}  // namespace kelvorine

#include "process_link/child_connection_sink.hpp"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvorine {

namespace {

struct ConnectionState {
  ChannelSender<TrackingCommandEnum> state_thread;
  ProcessUid parent;
  std::vector<ProcessUid> processes;  // in the order first named; almost always one

  void note(const TrackingCommandEnum& command) {
    std::visit(
        [this](const auto& c) {
          if constexpr (requires { c.pid; }) {
            // The same process as last time, nearly always: one comparison per command.
            if (!processes.empty() && processes.back() == c.pid) return;
            if (c.pid == parent) return;
            for (ProcessUid known : processes) {
              if (known == c.pid) return;
            }
            processes.push_back(c.pid);
          }
        },
        command);
  }
};

}  // namespace

ChildProcessManager::ConnectionSink child_connection_sink(ChannelSender<TrackingCommandEnum> state_thread,
                                                          ProcessUid parent) {
  auto state = std::make_shared<ConnectionState>(ConnectionState{std::move(state_thread), parent, {}});
  return ChildProcessManager::ConnectionSink{
      [state](TrackingCommandEnum&& command) {
        state->note(command);
        const Wake wake = wake_for(command);
        return !state->state_thread.send(std::move(command), wake).has_value();
      },
      [state] {
        // Queued behind every command of the connection, so each is applied before its process
        // is released. A state thread that has gone needs no word.
        for (ProcessUid process : state->processes) {
          (void)state->state_thread.send(ProcessEndedCommand{process}, Wake::Soon);
        }
        state->processes.clear();
      }};
}

}  // namespace kelvorine

// The entries of the report page's timeline section, in the order they are laid out: a header per
// process, then that process's thread timelines and native-thread charts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelvorine {

struct ProcessHeader {
  std::string title;
  bool operator==(const ProcessHeader&) const = default;
};

// A thread seen in fewer samples than this is listed with its process's other short-lived threads
// in one folded block instead of getting a panel of its own.
inline constexpr size_t MIN_SAMPLES_OF_A_SHOWN_THREAD = 2;

struct ThreadTimeline {
  std::string title;
  std::string path;  // of the timeline SVG, relative to the report root
  bool short_lived = false;  // sampled fewer than MIN_SAMPLES_OF_A_SHOWN_THREAD times
  bool operator==(const ThreadTimeline&) const = default;
};

struct NativeThreadsTimeline {
  std::string title;
  std::string path;  // of the chart SVG, relative to the report root
  bool operator==(const NativeThreadsTimeline&) const = default;
};

using TimelineHTMLElement = std::variant<ProcessHeader, ThreadTimeline, NativeThreadsTimeline>;

// Collects the elements of each process as they are made, then lays them out: for each process in
// the order in which it was first added, ProcessHeader("Process " + uid, followed by ": " and its
// program when one was named) and that process's elements in the order they were added.
class TimelineElementsByProcess {
 public:
  void add(uint64_t process_uid, TimelineHTMLElement element);
  void name_process(uint64_t process_uid, std::string program);
  std::vector<TimelineHTMLElement> take_in_order() &&;

 private:
  // A handful of processes at most: a vector searched from the front keeps the insertion order.
  std::vector<std::pair<uint64_t, std::vector<TimelineHTMLElement>>> processes_;
  std::vector<std::pair<uint64_t, std::string>> programs_;
};

}  // namespace kelvorine

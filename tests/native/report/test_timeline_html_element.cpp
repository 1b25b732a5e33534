/*
 * Checks that TimelineElementsByProcess groups timeline elements under one ProcessHeader per
 * process id. Processes come in the order of their first add, and each keeps its own elements in
 * add order. An empty collector yields no elements.
 */
#include "report/timeline_html_element.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvorine {
namespace {

TEST(TimelineElementsByProcess, EachProcessInOrderOfFirstAppearanceUnderItsHeader) {
  TimelineElementsByProcess by_process;
  by_process.add(42, ThreadTimeline{"Thread 5 timeline", "performance/thread-1.svg"});
  by_process.add(7, ThreadTimeline{"Thread 6 timeline", "performance/thread-2.svg"});
  by_process.add(42, NativeThreadsTimeline{"libz.so threads", "performance/nativethreads-1.svg"});
  by_process.add(42, ThreadTimeline{"Thread 8 timeline", "performance/thread-3.svg"});
  const std::vector<TimelineHTMLElement> expected{
      ProcessHeader{"Process 42"},
      ThreadTimeline{"Thread 5 timeline", "performance/thread-1.svg"},
      NativeThreadsTimeline{"libz.so threads", "performance/nativethreads-1.svg"},
      ThreadTimeline{"Thread 8 timeline", "performance/thread-3.svg"},
      ProcessHeader{"Process 7"},
      ThreadTimeline{"Thread 6 timeline", "performance/thread-2.svg"},
  };
  // Process 7's element was added between two of process 42's, yet it comes after all of 42's
  // because grouping is by process; take_in_order is called on an rvalue, so the collector is
  // consumed.
  EXPECT_EQ(std::move(by_process).take_in_order(), expected);
}

TEST(TimelineElementsByProcess, NothingAddedGivesNoElements) {
  // A temporary collector with nothing added gives an empty list, with no header.
  EXPECT_TRUE(TimelineElementsByProcess().take_in_order().empty());
}

}  // namespace
}  // namespace kelvorine

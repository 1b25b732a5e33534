/*
 * Checks how sampled call stacks become performance output: timeline and flamegraph text lines,
 * the files sent to an archiver, and the HTML elements that list the timelines. The fixture
 * registers four functions and builds CallstackLabels from a location reader, an identity cleanup
 * and no source lines, so frames print as path:line (name). MapArchiver records each accepted path
 * in order with its contents, and refuses chosen paths with a "disk full" error. The tests check
 * grouping by process, skipped empty native timelines, and how a refused file shows in the error
 * chain.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "callstack/function_locations_reader.hpp"
#include "render/status_labels.hpp"
#include "core/performance_files.hpp"

namespace kelvorine {
namespace {

// Ids for the fixture's four functions: two Python files and two shared libraries used as
// native-thread owners.
constexpr FunctionId MAIN = 1, WORK = 2, LIBFOO = 3, LIBBAR = 4;

// Keeps the added files; refuses the paths in `refuse`.
class MapArchiver final : public Archiver {
 public:
  // Contents of each accepted file, by path.
  std::map<std::string, std::string> files;
  // Accepted paths in the order they were added; refused paths never reach this list or files.
  std::vector<std::string> order;
  // Paths that add_file rejects with the "disk full" error.
  std::vector<std::string> refuse;
  Status add_file(std::string_view path, std::string_view contents) override {
    for (const auto& r : refuse)
      if (r == path) return Error("disk full");
    order.emplace_back(path);
    files[std::string(path)] = std::string(contents);
    return ok_status();
  }
  Status finish() override { return ok_status(); }
};

class PerformanceFilesTest : public ::testing::Test {
 protected:
  // LIBFOO's path ends in ".so.1", so the native timeline title later shows the file name
  // "libfoo.so.1".
  PerformanceFilesTest() {
    HashingFunctionLocations functions;
    functions.insert(MAIN, {"/app/main.py", "main"});
    functions.insert(WORK, {"/app/work.py", "work"});
    functions.insert(LIBFOO, {"/usr/lib/libfoo.so.1", "libfoo"});
    functions.insert(LIBBAR, {"/usr/lib/libbar.so", "libbar"});
    reader = FunctionLocationsReader({}, functions);
  }
  static std::shared_ptr<const Callstack> stack(std::vector<CallSiteId> calls) {
    return std::make_shared<const Callstack>(std::move(calls));
  }
  // Built fresh on each call from the fixture's members, so the reader it refers to must outlive
  // the returned labels.
  CallstackLabels labels() const { return CallstackLabels{reader, cleaner, sources}; }

  FunctionLocationsReader reader;
  IdentityCallstackCleanup cleaner;
  NoSourceLines sources;
  MapArchiver sink;
};

const CallSiteId MAIN_3{MAIN, LineNumberInfo::line_number(3)};
const CallSiteId WORK_7{WORK, LineNumberInfo::line_number(7)};

// Three slices (unstarted, waiting in main, finished) come back in reverse order, newest first.
// Each line ends with the same slice length, which is derived from the second argument, and the
// status label is the last frame.
TEST_F(PerformanceFilesTest, ThreadTimelineLinesRunNewestFirstWithTheSliceLength) {
  const std::vector<CallstackWithStatus> slices{
      CallstackWithStatus::unstarted(), CallstackWithStatus::sampled(ThreadStatus::Waiting, stack({MAIN_3})),
      CallstackWithStatus::finished()};
  EXPECT_EQ(thread_timeline_lines(slices, 2, labels()),
            (std::vector<std::string>{std::string(STATUS_DEAD) + " 94",
                                      // the post-processed form: a source-line frame (empty here) after each call
                                      "/app/main.py:3 (main);\u2800;" + std::string(STATUS_WAITING) + " 94",
                                      std::string(STATUS_UNSTARTED) + " 94"}));
}

TEST_F(PerformanceFilesTest, RuntimeLinesAreLargestFirstWithTheirStatus) {
  RuntimeCallstackCounts counts;
  counts.add(Callstack({MAIN_3}), ThreadStatus::Running);
  for (int i = 0; i < 3; ++i) counts.add(Callstack({MAIN_3, WORK_7}), ThreadStatus::Uninterruptible);
  EXPECT_EQ(runtime_flamegraph_lines(counts, false, labels()),
            (std::vector<std::string>{
                "/app/main.py:3 (main);/app/work.py:7 (work);" + std::string(STATUS_UNINTERRUPTIBLE) + " 3",
                "/app/main.py:3 (main);" + std::string(STATUS_RUNNING) + " 1"}));
}

// With no samples and no timelines: no HTML elements, exactly these four files in this order, and
// a .prof whose single placeholder stack has a count of 1.
TEST_F(PerformanceFilesTest, NoSamplesGiveTheNoRuntimeDataFiles) {
  auto elements = write_performance_files(RuntimeCallstackCounts(), {}, {}, 0, sink, labels());
  ASSERT_TRUE(elements) << elements.error().chain();
  EXPECT_TRUE(elements.value().empty());
  EXPECT_EQ(sink.order, (std::vector<std::string>{"performance.prof", "performance.svg", "performance-reversed.svg",
                                                  "performance/timeline_axis.svg"}));
  EXPECT_EQ(sink.files["performance.prof"], "No runtime data available, perhaps the job was too short-lived 1");
  EXPECT_NE(sink.files["performance.svg"].find("No runtime data available"), std::string::npos);
}

// Thread keys are {process, thread}. Process 200 is seen first, so it comes before 100, and native
// timelines follow their process's thread timelines.
TEST_F(PerformanceFilesTest, TimelinesAndChartsGroupedByProcessInFirstSeenOrder) {
  Timeline<ThreadKey, CallstackWithStatus> threads;
  threads.entries.push_back({{200, 11}, {CallstackWithStatus::sampled(ThreadStatus::Running, stack({MAIN_3}))}});
  threads.entries.push_back({{100, 12}, {CallstackWithStatus::sampled(ThreadStatus::Waiting, stack({WORK_7}))}});
  Timeline<NativeThreadsKey, StatusCounts> native;
  // LIBBAR's only slice has zero threads in every status, so it gets no file, but it still takes
  // number 1: LIBFOO's files are numbered 2.
  native.entries.push_back({{100, LIBBAR}, {StatusCounts{}}});  // no thread in any status: skipped
  native.entries.push_back({{100, LIBFOO}, {StatusCounts{{1.0f, 0, 0, 0.5f}}, StatusCounts{}}});
  // Thread 11 was sampled twice and is labelled with its ids, names and program; thread 12 once,
  // unlabelled: it is short-lived and named by its key alone.
  threads.entries[0].second.push_back(CallstackWithStatus::sampled(ThreadStatus::Running, stack({MAIN_3})));
  ThreadLabels thread_labels;
  // These fields appear in the title as "Thread 32513" (0x7f01), tid 4321, native name python3 and
  // Python name worker-1; the program text goes into the process header.
  thread_labels.threads[{200, 11}] = ThreadLabel{0x7f01, 4321, "python3", "worker-1"};
  thread_labels.programs[200] = "python3 app.py";
  auto elements = dump_timelines(threads, native, sink, labels(), thread_labels);
  ASSERT_TRUE(elements) << elements.error().chain();
  EXPECT_EQ(elements.value(),
            (std::vector<TimelineHTMLElement>{
                ProcessHeader{"Process 200: python3 app.py"},
                ThreadTimeline{"Thread 32513 timeline \u00B7 Python name: worker-1 \u00B7 native name: python3 \u00B7 tid 4321",
                               "performance/thread-1.svg", false},
                ProcessHeader{"Process 100"}, ThreadTimeline{"Thread 12 timeline", "performance/thread-2.svg", true},
                NativeThreadsTimeline{"libfoo.so.1 threads", "performance/nativethreads-2.svg"}}));
  // Confirms the skipped LIBBAR timeline wrote no SVG.
  EXPECT_EQ(sink.files.count("performance/nativethreads-1.svg"), 0u);
  EXPECT_NE(sink.files["performance/nativethreads-2.json"].find("\"shared_library\":\"libfoo.so.1\""), std::string::npos);
  const std::string& svg = sink.files["performance/thread-1.svg"];
  // The thread SVG must contain styled status frames and must not close a nested svg twice.
  EXPECT_NE(svg.find("class=\"running-frame\""), std::string::npos);
  EXPECT_NE(svg.find(".waiting-frame rect { fill: #ffb264; }"), std::string::npos);
  EXPECT_EQ(svg.find("</svg></svg>"), std::string::npos);
}

// A refused flamegraph SVG is skipped, but a refused timeline JSON fails the whole call, and that
// error names the timelines step. A refused .prof fails the flamegraphs step.
TEST_F(PerformanceFilesTest, SinkFailures) {
  Timeline<NativeThreadsKey, StatusCounts> native;
  native.entries.push_back({{1, LIBFOO}, {StatusCounts{{1.0f, 0, 0, 0}}}});
  sink.refuse = {"performance.svg", "performance/nativethreads-1.json"};
  auto elements = write_performance_files(RuntimeCallstackCounts(), {}, native, 0, sink, labels());
  ASSERT_FALSE(elements);
  EXPECT_EQ(elements.error().chain(), "Failed to dump timelines: disk full");
  // The reversed graph is still written after the forward one is refused.
  EXPECT_EQ(sink.files.count("performance-reversed.svg"), 1u);  // a refused graph is skipped

  MapArchiver refusing;
  refusing.refuse = {"performance.prof"};
  // A second archiver, so the first one's refusals and recorded files do not carry over.
  auto failed = write_performance_files(RuntimeCallstackCounts(), {}, {}, 0, refusing, labels());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "Failed to dump flamegraphs: disk full");
}

}  // namespace
}  // namespace kelvorine

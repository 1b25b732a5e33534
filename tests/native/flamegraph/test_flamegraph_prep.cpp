/*
 * Tests how recorded call stacks are prepared for flame graphs and rendered.
 * TrackerCallstackCleanup cuts a stack at a marker function and turns bytecode offsets into line
 * numbers through each function's line table. FunctionLocationsReader and a counting fake
 * SourceLineProvider then feed as_string and to_lines, which build labels, escape names and, when
 * post-processing is on, add a disguised source line after each frame. get_flamegraph and
 * get_flamegraph_with_options render those lines to SVG and restore the disguised text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flamegraph/flamegraph.hpp"
#include "callstack/flamegraph_callstacks.hpp"
#include "callstack/function_locations_reader.hpp"
#include "memtrack/tracker_callstack_cleanup.hpp"

namespace kelvorine {
namespace {

// NO_TABLE is given no line table, BROKEN gets a truncated one, and UNREGISTERED is never inserted
// into any function locations.
constexpr FunctionId MAIN = 1, WORK = 2, MARKER = 3, NO_TABLE = 4, BROKEN = 5, UNREGISTERED = 99;

// A call site holding a bytecode offset, which only cleanup turns into a line; at_line builds one
// whose line is already known.
CallSiteId at_offset(FunctionId f, int32_t offset) { return {f, LineNumberInfo::bytecode_index(offset)}; }
CallSiteId at_line(FunctionId f, uint32_t line) { return {f, LineNumberInfo::line_number(line)}; }

// Two entries of the "no columns" form (code 13), two code units each: bytes [0, 4) on line
// 10 + 2, bytes [4, 8) on line 12 + 3.
Linetable work_table() { return Linetable{std::string("\xE9\x04\xE9\x06", 4), 10}; }

// Members are initialised in declaration order, so cleaner is built after the line tables and the
// marker set it is given. WORK and MARKER share one table, and MARKER is the only marker.
class CleanupTest : public ::testing::Test {
 protected:
  LinetableMap linetables{{WORK, work_table()},
                          {MARKER, work_table()},
                          {BROKEN, Linetable{std::string("\xE9", 1), 1}}};  // varint cut off
  FunctionIdSet markers{MARKER};
  TrackerCallstackCleanup cleaner{linetables, markers};
};

TEST_F(CleanupTest, CutsAtTheOutermostMarkerAndTurnsOffsetsIntoLines) {
  Callstack cs({at_line(MAIN, 3), at_offset(WORK, 0), at_offset(MARKER, 6), at_offset(WORK, 6),
                at_offset(MARKER, 0), at_offset(NO_TABLE, 8), at_offset(BROKEN, 0), at_offset(WORK, -4)});
  // The cleaned stack has different calls, so a cached id set here must not survive.
  cs.cached_callstack_id = std::make_pair(1u, 2u);
  const Callstack cleaned = cleaner.cleanup(cs);
  EXPECT_EQ(cleaned.calls, (std::vector<CallSiteId>{at_line(MARKER, 15), at_line(WORK, 15), at_line(MARKER, 12),
                                                    at_line(NO_TABLE, 0), at_line(BROKEN, 0), at_line(WORK, 12)}));
  EXPECT_FALSE(cleaned.cached_callstack_id.has_value());
}

TEST_F(CleanupTest, WithoutMarkersTheWholeStackStays) {
  const FunctionIdSet none;
  const TrackerCallstackCleanup plain(linetables, none);
  const Callstack cs({at_line(MAIN, 3), at_offset(MARKER, 4)});
  EXPECT_EQ(plain.cleanup(cs).calls, (std::vector<CallSiteId>{at_line(MAIN, 3), at_line(MARKER, 15)}));
  EXPECT_EQ(cleaner.cleanup(Callstack({at_line(MAIN, 3)})).calls, (std::vector<CallSiteId>{at_line(MAIN, 3)}));
}

// Answers lookups from the lines map and returns an Error for any pair it lacks. calls counts
// every lookup and is mutable because get_source_line is const.
class FakeSourceLines : public SourceLineProvider {
 public:
  std::map<std::pair<std::string, uint32_t>, std::string> lines;
  mutable int calls = 0;
  Result<std::string> get_source_line(const std::string& filename, uint32_t line) const override {
    ++calls;
    auto it = lines.find({filename, line});
    if (it == lines.end()) return Error("no such file");
    return it->second;
  }
};

class LabelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HashingFunctionLocations functions;
    functions.insert(MAIN, {"/app/main.py", "main"});
    functions.insert(WORK, {"<ipython-input-3>", "work"});
    reader = FunctionLocationsReader(DisplayFilenames{{"<ipython-input-3>", "In [3]"}}, functions);
    source.lines[{"/app/main.py", 7}] = "\tif a;  b:  \r\n";
    source.lines[{"<ipython-input-3>", 2}] = "x = 1\n";
  }
  FunctionLocationsReader reader;
  FakeSourceLines source;
};

// The display filename comes from DisplayFilenames when it has an entry and is otherwise the
// filename. An unregistered id gives "UNKNOWN" in all three fields.
TEST_F(LabelTest, ReaderNamesFunctionsAndNotebookCells) {
  auto d = reader.get_function_and_filename_and_display_filename(WORK);
  EXPECT_EQ(d.function, "work");
  EXPECT_EQ(d.filename, "<ipython-input-3>");
  EXPECT_EQ(d.display_filename, "In [3]");
  d = reader.get_function_and_filename_and_display_filename(MAIN);
  EXPECT_EQ(d.display_filename, "/app/main.py");
  d = reader.get_function_and_filename_and_display_filename(UNREGISTERED);
  EXPECT_EQ(d.function, "UNKNOWN");
  EXPECT_EQ(d.filename, "UNKNOWN");
  EXPECT_EQ(d.display_filename, "UNKNOWN");
}

TEST_F(LabelTest, PlainLabels) {
  const Callstack cs({at_line(MAIN, 7), at_line(WORK, 2), at_offset(WORK, 4), at_line(UNREGISTERED, 5)});
  EXPECT_EQ(as_string(cs, false, reader, source, ";"),
            "/app/main.py:7 (main);In [3]:2 (work);In [3]:0 (work);UNKNOWN:5 (UNKNOWN)");
  // Plain labels never ask for source lines.
  EXPECT_EQ(source.calls, 0);
  EXPECT_EQ(as_string(Callstack(), true, reader, source, ";"), "[No Python stack]");
}

// name is the raw input and label is the exact expected output of append_escaped_name.
struct EscapeCase {
  std::string name;
  std::string label;
};

class NameEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(NameEscapeTest, NamesAreEscapedReversiblyAndNeverSplitALineOrAFrame) {
  std::string out;
  append_escaped_name(out, GetParam().name);
  EXPECT_EQ(out, GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameEscapeTest,
    ::testing::Values(EscapeCase{"plain_name.py", "plain_name.py"}, EscapeCase{"<lambda>", "<lambda>"},
                      EscapeCase{"a\nb", "a\\nb"}, EscapeCase{"a\r\nb\tc", "a\\r\\nb\\tc"},
                      EscapeCase{"back\\slash", "back\\\\slash"}, EscapeCase{"a;b", "a\\x3bb"},
                      EscapeCase{std::string("nul\0\x1f\x7f", 6), "nul\\x00\\x1f\\x7f"},
                      EscapeCase{"nel\u0085\u009f\u00a0", "nel\\x85\\x9f\u00a0"},
                      EscapeCase{"sep\u2028\u2029\u2027\u00e9", "sep\\u2028\\u2029\u2027\u00e9"}));

TEST_F(LabelTest, FunctionAndFileNamesAreEscapedInBothFlavours) {
  HashingFunctionLocations functions;
  functions.insert(MAIN, {"odd\nfile.py", "f\nname;x"});
  const FunctionLocationsReader odd(DisplayFilenames{}, functions);
  const Callstack cs({at_line(MAIN, 0)});
  EXPECT_EQ(as_string(cs, false, odd, source, ";"), "odd\\nfile.py:0 (f\\nname\\x3bx)");
  EXPECT_EQ(as_string(cs, true, odd, source, ";"), "odd\\nfile.py:0 (f\\nname\\x3bx);\u2800");
}

TEST_F(LabelTest, PostProcessedLabelsCarryTheDisguisedSourceLine) {
  const Callstack cs({at_line(MAIN, 7), at_line(WORK, 2), at_line(MAIN, 0), at_line(MAIN, 99)});
  // In the disguise, a tab becomes eight U+12E4 and each space one U+12E4, ';' becomes U+FF1B, and
  // the trailing spaces and CRLF are dropped. Each source line follows its frame as a separate
  // frame prefixed with U+2800.
  const std::string sp = "\u12E4", tab = sp + sp + sp + sp + sp + sp + sp + sp;
  EXPECT_EQ(as_string(cs, true, reader, source, ";"),
            "/app/main.py:7 (main);\u2800" + tab + "if" + sp + "a\uFF1B" + sp + sp + "b:" +
                ";In [3]:2 (work);\u2800x" + sp + "=" + sp + "1" +
                ";/app/main.py:0 (main);\u2800"  // line 0: no lookup
                ";/app/main.py:99 (main);\u2800");  // unreadable: empty
  EXPECT_EQ(source.calls, 3);
}

TEST_F(LabelTest, ToLinesCleansLabelsAndAsksForEachSourceLineOnce) {
  LinetableMap linetables{{MAIN, Linetable{std::string("\xE9\x0C", 2), 1}}};  // [0, 4) on line 7
  FunctionIdSet markers{WORK};
  FlamegraphCallstacks stacks;
  stacks.cleaner = std::make_shared<TrackerCallstackCleanup>(linetables, markers);
  stacks.data.emplace(Callstack({at_offset(MAIN, 2)}), 5);
  stacks.data.emplace(Callstack({at_line(MAIN, 1), at_line(WORK, 2), at_offset(MAIN, 0)}), 7);
  stacks.data.emplace(Callstack(), 3);

  std::vector<std::string> expected;
  // The expected lines are built in the map's own iteration order, the same order to_lines walks.
  for (const auto& [cs, amount] : stacks.data) {
    if (cs.calls.empty()) expected.push_back("[No Python stack] 3");
    else if (cs.calls.size() == 1) expected.push_back("/app/main.py:7 (main) 5");
    else expected.push_back("In [3]:2 (work);/app/main.py:7 (main) 7");
  }
  EXPECT_EQ(to_lines(stacks, false, reader, source), expected);

  const auto post = to_lines(stacks, true, reader, source);
  ASSERT_EQ(post.size(), 3u);
  // main.py:7 appears in two stacks but is fetched once, so lookups are shared across all stacks
  // in one call. The count is still 0 from the plain call.
  EXPECT_EQ(source.calls, 2);  // main.py:7 and the cell's line 2, each once
  const auto cell = std::find_if(post.begin(), post.end(), [](const std::string& line) { return line.starts_with("In [3]"); });
  ASSERT_NE(cell, post.end());
  EXPECT_TRUE(cell->starts_with("In [3]:2 (work);\u2800x\u12E4=\u12E41;/app/main.py:7 (main);\u2800")) << *cell;
  EXPECT_EQ(std::count(post.begin(), post.end(), "[No Python stack] 3"), 1);
}

TEST(GetFlamegraph, PostProcessingRestoresTheSourceText) {
  // The amounts are 2 MiB and 1 MiB of a 3 MiB total, so the first frame shows 2.00 MiB and
  // 66.67%.
  const std::vector<std::string> lines = {"/app/m.py:7 (main);\u2800for\u12E4x\uFF1B\u12E4\u12E4y 2097152",
                                          "/app/m.py:9 (other);\u2800 1048576"};
  auto svg = get_flamegraph(lines, false, "Peak", "a < b", "MiB", true);
  ASSERT_TRUE(svg.ok()) << svg.error().message();
  const std::string& s = svg.value();
  // Post-processing removes the U+2800 prefix and the subtitle placeholder, turns U+12E4 into
  // U+00A0 and turns U+FF1B back into ';'.
  for (std::string_view gone : {"\u12E4", "\uFF1B", "\u2800", "__ZEB-SUBTITLE-HERE__"}) {
    EXPECT_EQ(s.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(s.find(">a &lt; b</text>"), std::string::npos);
  EXPECT_NE(s.find("<title>for\u00A0x;\u00A0\u00A0y (2.00 MiB, 66.67%)</title>"), std::string::npos);
  EXPECT_NE(s.find("font-family:\"monospace\"; font-size:16px;"), std::string::npos);
  EXPECT_NE(s.find(">Peak</text>"), std::string::npos);

  // Reversing appends ", Reversed" to the title, and an empty subtitle leaves out the subtitle
  // element.
  auto reversed = get_flamegraph(lines, true, "Peak", "", "MiB", false);
  ASSERT_TRUE(reversed.ok());
  EXPECT_NE(reversed.value().find(">Peak, Reversed</text>"), std::string::npos);
  EXPECT_EQ(reversed.value().find("id=\"subtitle\""), std::string::npos);
  EXPECT_NE(reversed.value().find("\u2800"), std::string::npos);  // left alone without post-processing
}

TEST(GetFlamegraph, RendererErrorsAreReturned) {
  // "bad" has no amount, and the error names the 1-based line number and the quoted text.
  auto svg = get_flamegraph({"good 1", "bad"}, false, "t", "s", "samples", true);
  ASSERT_FALSE(svg.ok());
  EXPECT_NE(svg.error().message().find("line 2: \"bad\""), std::string::npos) << svg.error().message();
}

TEST(GetFlamegraph, WithOptionsFillsTheSubtitleOnlyWhenGiven) {
  FlamegraphOptions options;
  options.subtitle = std::string(SUBTITLE_PLACEHOLDER);
  options.flame_chart = true;
  const std::vector<std::string> lines = {"a;\u2800x\u12E4y 1"};
  // A given subtitle replaces the placeholder, while nullopt leaves the placeholder text.
  // Post-processing of the frames happens either way.
  auto with = get_flamegraph_with_options(lines, true, options, "real");
  auto without = get_flamegraph_with_options(lines, true, options, std::nullopt);
  ASSERT_TRUE(with.ok() && without.ok());
  EXPECT_NE(with.value().find(">real</text>"), std::string::npos);
  EXPECT_NE(without.value().find(">__ZEB-SUBTITLE-HERE__</text>"), std::string::npos);
  EXPECT_NE(without.value().find("x\u00A0y"), std::string::npos);
}

}  // namespace
}  // namespace kelvorine

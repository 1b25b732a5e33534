/*
 * Tests NativeThreadStatusCountTimeline, which from_slices builds from per-sample thread counts in
 * four statuses for one shared library, and its JSON and SVG output. from_slices gives nothing
 * when every status sums to zero. A status whose own sum is zero is kept as an absent series,
 * which JSON writes as null and the chart leaves out. max_threads, the largest per-slice sum
 * rounded up, sets the chart's vertical scale.
 */
#include "report/native_thread_timeline.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

namespace kelvorine {
namespace {

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();

// A failed build records a test failure, and the default timeline it returns lets the calling test
// go on.
NativeThreadStatusCountTimeline timeline(const std::vector<StatusCountsSlice>& slices,
                                         std::string_view library = "/usr/lib/libfoo.so") {
  auto t = NativeThreadStatusCountTimeline::from_slices(slices, library);
  EXPECT_TRUE(t.has_value());
  return t.value_or(NativeThreadStatusCountTimeline{});
}

// Returns an empty string on error, so the comparison that follows fails with visible text.
std::string json(const NativeThreadStatusCountTimeline& t) {
  auto r = t.to_json();
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::string();
}

// Slice fields are Running, Waiting, Uninterruptible and Other, in JSON key order. Whole values
// print with one decimal, as in 1.0.
TEST(NativeThreadTimeline, AbsentSeriesAreNullAndFieldsKeepTheirOrder) {
  const auto t = timeline({{1.0f, 0, 0, 0.5f}, {0, 0, 0, 0}});
  EXPECT_EQ(t.max_threads, 2u);  // 1.5 rounded up
  EXPECT_EQ(t.num_samples, 2u);
  EXPECT_FALSE(t.status_counts[1].has_value());
  EXPECT_FALSE(t.status_counts[2].has_value());
  EXPECT_EQ(t.title(), "libfoo.so threads");
  EXPECT_EQ(json(t),
            "{\"max_threads\":2,\"status_counts\":{\"Running\":[1.0,0.0],\"Waiting\":null,\"Uninterruptible\":null,"
            "\"Other\":[0.5,0.0]},\"num_samples\":2,\"shared_library\":\"libfoo.so\"}");
}

// All-zero slices and no slices at all both give no timeline.
TEST(NativeThreadTimeline, NoActivityGivesNoTimeline) {
  EXPECT_FALSE(NativeThreadStatusCountTimeline::from_slices(std::vector<StatusCountsSlice>{{0, 0, 0, 0}, {0, 0, 0, 0}},
                                                            "libz.so"));
  EXPECT_FALSE(NativeThreadStatusCountTimeline::from_slices({}, "libz.so"));
  // A series whose values cancel out adds up to exactly 0: absent as well.
  EXPECT_FALSE(NativeThreadStatusCountTimeline::from_slices(std::vector<StatusCountsSlice>{{1, 0, 0, 0}, {-1, 0, 0, 0}},
                                                            "libz.so"));
}

struct MaxThreadsCase {
  std::vector<StatusCountsSlice> slices;
  uint32_t expected;
};

class MaxThreadsTest : public testing::TestWithParam<MaxThreadsCase> {};

TEST_P(MaxThreadsTest, LargestSliceSumRoundedUp) { EXPECT_EQ(timeline(GetParam().slices).max_threads, GetParam().expected); }

// Cases traced: 1 + 1 + 0.01 = 2.01 rounds to 3. A slice summing to -3 loses to one summing to 1.
// 5e9 saturates at the uint32 maximum. A NaN sum counts as 0, so the other slice's 1 wins.
INSTANTIATE_TEST_SUITE_P(
    Sums, MaxThreadsTest,
    testing::Values(MaxThreadsCase{{{2, 0, 0, 0}}, 2}, MaxThreadsCase{{{1, 1, 0, 0.01f}, {0.5f, 0, 0, 0}}, 3},
                    MaxThreadsCase{{{0.25f, 0, 0, 0}}, 1}, MaxThreadsCase{{{-3, 0, 0, 0}, {0, 0, 1, 0}}, 1},
                    MaxThreadsCase{{{5e9f, 0, 0, 0}}, std::numeric_limits<uint32_t>::max()},
                    MaxThreadsCase{{{NAN_F, 0, 0, 0}, {0, 1, 0, 0}}, 1}));

// Each float prints as its shortest text that reads back to the same float, so 0.1 rather than a
// longer expansion. NaN and infinity both print as null, and large or tiny values take exponent
// form.
TEST(NativeThreadTimeline, NumbersAreTheShortestTextOfTheFloat) {
  const auto t = timeline({{0.1f, 1.0f / 3, 1e20f, NAN_F}, {INF_F, 2.5f, 1e-7f, 0}});
  // The sums are NaN (counts as 0) and infinite (saturates).
  EXPECT_EQ(json(t),
            "{\"max_threads\":4294967295,\"status_counts\":{\"Running\":[0.1,null],\"Waiting\":[0.33333334,2.5],"
            "\"Uninterruptible\":[1e+20,1e-07],\"Other\":[null,0.0]},\"num_samples\":2,\"shared_library\":\"libfoo.so\"}");
}

struct LibraryCase {
  std::string path;
  std::string json_name;
};

class LibraryNameTest : public testing::TestWithParam<LibraryCase> {};

// Only the text after the last slash is kept, so a trailing slash leaves an empty name. Quotes,
// backslashes and newlines get JSON escapes, and an invalid byte such as 0xFF becomes the UTF-8
// replacement character.
TEST_P(LibraryNameTest, FileNameAfterTheLastSlashJsonEscaped) {
  const std::string text = json(timeline({{1, 0, 0, 0}}, GetParam().path));
  EXPECT_NE(text.find(",\"shared_library\":" + GetParam().json_name + "}"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Names, LibraryNameTest,
                         testing::Values(LibraryCase{"/usr/lib/x86_64-linux-gnu/libgomp.so.1", "\"libgomp.so.1\""},
                                         LibraryCase{"libnoslash.so", "\"libnoslash.so\""},
                                         LibraryCase{"/odd/", "\"\""},
                                         LibraryCase{"/q/lib\"x\\y\n.so", "\"lib\\\"x\\\\y\\n.so\""},
                                         LibraryCase{"/b/lib\xff.so", "\"lib\xEF\xBF\xBD.so\""}));

TEST(NativeThreadTimeline, ChartHasOneLinePerPresentStatusAndStretches) {
  const auto t = timeline({{1.0f, 0, 0, 0.5f}, {0, 0, 0, 0}});
  auto svg = t.to_svg();
  ASSERT_TRUE(svg.ok()) << svg.error().chain();
  const std::string& text = svg.value();
  // Captures each series' path data, stroke colour and title text.
  static const std::regex series_re("<path d=\"(M [^\"]*)\" stroke=\"([^\"]+)\"[^>]*>\\s*<title>([^<]*)</title>");
  std::vector<std::string> series;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), series_re); it != std::sregex_iterator(); ++it) {
    series.push_back((*it)[3].str() + " " + (*it)[2].str() + ": " + (*it)[1].str());
  }
  // x from 0 to num_samples - 1 over 1150 pixels; y from 0 (y 278) to max_threads + 1 = 3 (y 10).
  EXPECT_EQ(series, (std::vector<std::string>{"CPU rgb(178,178,255): M 0 188.67 L 1150 278",
                                              "Other rgb(255,178,100): M 0 233.33 L 1150 278"}));
  // preserveAspectRatio none lets the chart stretch to any width while keeping its 288-unit
  // height.
  EXPECT_NE(text.find("<svg preserveAspectRatio=\"none\" height=\"288\" viewBox=\"0 0 1150 288\""), std::string::npos);
  EXPECT_NE(text.find("># threads</text>"), std::string::npos);
  EXPECT_NE(text.find("font-family=\"monospace\""), std::string::npos);
}

TEST(NativeThreadTimeline, StatusStylesInStatusOrder) {
  std::vector<std::string> seen;
  // The style list runs in the same order as the JSON keys. Running is shown as CPU, and
  // Uninterruptible gets a longer display name.
  for (const auto& s : STATUS_SERIES_STYLES) seen.push_back(std::string(s.json_key) + "/" + std::string(s.display_name));
  EXPECT_EQ(seen, (std::vector<std::string>{"Running/CPU", "Waiting/Waiting", "Uninterruptible/Uninterruptible wait",
                                            "Other/Other"}));
}

}  // namespace
}  // namespace kelvorine

/*
 * Checks that peak_memory_title gives a byte count in mebibytes with one decimal.
 */
#include "report/memory_files.hpp"

#include <gtest/gtest.h>

namespace kelvorine {
namespace {

struct TitleCase {
  uint64_t bytes;
  const char* mib;
};

class PeakMemoryTitleTest : public testing::TestWithParam<TitleCase> {};

TEST_P(PeakMemoryTitleTest, MebibytesWithExactlyOneDecimal) {
  EXPECT_EQ(peak_memory_title(GetParam().bytes), std::string("Peak tracked memory usage (") + GetParam().mib + " MiB)");
}

INSTANTIATE_TEST_SUITE_P(Peaks, PeakMemoryTitleTest,
                         testing::Values(TitleCase{1572864, "1.5"}, TitleCase{0, "0.0"}, TitleCase{1048576, "1.0"},
                                         TitleCase{104857, "0.1"}, TitleCase{262144, "0.2"}, TitleCase{786432, "0.8"},
                                         TitleCase{10ull << 30, "10240.0"}));

}  // namespace
}  // namespace kelvorine

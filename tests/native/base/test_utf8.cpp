// Bytes to UTF-8 text with invalid sequences replaced: one U+FFFD per maximal ill-formed subpart,
// the cut Python's bytes.decode("utf-8", "replace") makes (the expected values come from it).
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace kelvorine {
namespace {

// One table row: name labels the test instance, bytes is the input, and text is the expected
// output with each replacement written as R.
struct LossyCase {
  const char* name;
  std::string bytes;
  std::string text;
};

const std::string R = "\xef\xbf\xbd";  // U+FFFD

// Rows whose text equals their bytes check that valid input passes through unchanged. The NUL row
// builds its strings with an explicit length of 3, because a plain literal would stop at the NUL.
const LossyCase LOSSY_CASES[] = {
    {"ascii_path", "/usr/lib/libopenblas.so", "/usr/lib/libopenblas.so"},
    {"empty", "", ""},
    {"two_byte", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"three_byte", "\xe2\x82\xac", "\xe2\x82\xac"},
    {"four_byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"invalid_byte_between_ascii", "a\xff" "b", "a" + R + "b"},
    {"truncated_two_byte", "\xc3", R},
    {"truncated_three_byte_is_one_subpart", "\xe2\x82", R},
    {"truncated_four_byte_is_one_subpart", "\xf0\x9f\x98", R},
    {"interrupted_by_ascii", "x\xe2\x82y", "x" + R + "y"},
    {"surrogate_is_three_subparts", "\xed\xa0\x80", R + R + R},
    {"overlong_three_byte", "\xe0\x80\xaf", R + R + R},
    {"overlong_two_byte", "\xc0\xaf", R + R},
    {"above_u10ffff", "\xf4\x90\x80\x80", R + R + R + R},
    {"lone_continuations", "\x80\x80", R + R},
    {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
};

class LossyUtf8 : public testing::TestWithParam<LossyCase> {};

TEST_P(LossyUtf8, ReplacesEachIllFormedSubpart) {
  const LossyCase& c = GetParam();
  std::string text = lossy_utf8(c.bytes);
  EXPECT_EQ(text, c.text);
  // Whatever the input, the output must itself be valid UTF-8.
  EXPECT_TRUE(is_valid_utf8(text));
}

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Table, LossyUtf8, testing::ValuesIn(LOSSY_CASES),
                         [](const testing::TestParamInfo<LossyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvorine

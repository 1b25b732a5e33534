#include "callstack/function_id.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelvorine {
namespace {

struct IdCase {
  std::string filename;
  std::string function;
  int32_t first_line;
  FunctionId expected;
};

// Expected ids from the reference implementation in tests/reference/hashes.py (Python integers, byte
// slicing); the file names walk through every length class of the string absorption: 0, 1, 2-3,
// 4-8, 9-16, and above 16 with zero, one and two whole 16-byte blocks before the tail.
TEST(FunctionId, MatchesReferenceValues) {
  const std::vector<IdCase> cases = {
      {"", "run", 17, 0xbd3568222252053a},
      {"/", "run", 17, 0xee47380599a263b2},
      {"/u", "run", 17, 0x079d9940cd824a6f},
      {"/us", "run", 17, 0x7a1c98acffd0b91a},
      {"/usr", "run", 17, 0x16fc47a7e4f21d36},
      {"/usr/lib", "run", 17, 0x9e44848dc83307ce},
      {"/usr/lib/", "run", 17, 0x058c1536446767aa},
      {"/usr/lib/python3", "run", 17, 0xaceb8c91941d2c7a},
      {"/usr/lib/python3.", "run", 17, 0xd3fed27c6900fc65},
      {"/usr/lib/python3.11/site-package", "run", 17, 0x28b0823ce9e567f0},
      {"/usr/lib/python3.11/site-packages", "run", 17, 0xabb4dc24a27f8554},
      {"/usr/lib/python3.11/site-packages/pkg/mo", "run", 17, 0xb42656a853bfce2d},
      {"test", "func", 1, 0x6fc0f8dc524480be},
      {"lib.so", "non-python-thread", 0, 0xa0dbbd703bb092eb},
      {"a.py", "", -1, 0x1c25331e97a15dbf},
      {"", "<module>", 2147483647, 0x150ccf02c162b529},
      {"caf\xc3\xa9.py", "\xe2\x9c\x93", 3, 0xb11490c478834508},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(compute_function_id(c.filename, c.function, c.first_line), c.expected)
        << "\"" << c.filename << "\" (" << c.filename.size() << " bytes), \"" << c.function << "\", "
        << c.first_line;
  }
}

TEST(FunctionId, EachInputTakesPart) {
  const FunctionId base = compute_function_id("pkg/mod.py", "handler", 40);
  EXPECT_EQ(compute_function_id(std::string("pkg/mod.py"), std::string("handler"), 40), base);
  EXPECT_NE(compute_function_id("pkg/mod2.py", "handler", 40), base);
  EXPECT_NE(compute_function_id("pkg/mod.py", "handlers", 40), base);
  EXPECT_NE(compute_function_id("pkg/mod.py", "handler", 41), base);
  // The boundary between the two names is part of the identity.
  EXPECT_NE(compute_function_id("pkg/mod.pyh", "andler", 40), base);
  // Only the bytes of the view count, not what lies after them.
  const std::string longer = "pkg/mod.py.bak";
  EXPECT_EQ(compute_function_id(std::string_view(longer).substr(0, 10), "handler", 40), base);
}

TEST(FunctionId, EveryByteOfLongNamesTakesPart) {
  // Flipping any single byte of a 40-byte name (head, overlapping tail, whole blocks) changes the id.
  const std::string name = "/usr/lib/python3.11/site-packages/pkg/mo";
  const FunctionId base = compute_function_id(name, "f", 1);
  for (size_t i = 0; i < name.size(); ++i) {
    std::string changed = name;
    changed[i] ^= 0x01;
    EXPECT_NE(compute_function_id(changed, "f", 1), base) << "byte " << i;
  }
}

}  // namespace
}  // namespace kelvorine

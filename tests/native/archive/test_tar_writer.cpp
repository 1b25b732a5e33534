/*
 * Checks TarWriter's output byte for byte. It covers the header layout with its octal fields and
 * checksum, and how paths are normalised or refused as entry names. It also covers the stream
 * itself: header, zero-padded contents and two zero end blocks, which finish writes only once.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "archive/file_io.hpp"
#include "archive/tar_writer.hpp"

namespace kelvorine {
namespace {

TEST(TarWriter, HeaderBytesAreExactlyTheDocumentedLayout) {
  auto header = tar_header("performance/index.html", 1234, 1700000000);
  ASSERT_TRUE(header.ok()) << header.error().message();
  TarHeader expected{};
  std::memcpy(expected.data(), "performance/index.html", 22);
  std::memcpy(expected.data() + 124, "00000002322", 12);  // 1234 in octal, then a zero byte
  std::memcpy(expected.data() + 136, "14524770400", 12);  // 1700000000 in octal
  // The magic "ustar" followed by a space, then a version of a space and a zero byte.
  std::memcpy(expected.data() + 257, "ustar ", 6);
  std::memcpy(expected.data() + 263, " ", 2);
  // The checksum field is still zero in expected, so its eight bytes are counted as spaces up
  // front.
  unsigned sum = 8 * ' ';
  for (uint8_t b : expected) sum += b;
  char checksum[9];
  std::snprintf(checksum, sizeof checksum, "%07o", sum);
  std::memcpy(expected.data() + 148, checksum, 8);  // seven digits and a zero byte
  EXPECT_EQ(header.value(), expected);
  EXPECT_EQ(header.value()[155], 0);  // no space after the checksum's zero byte
  EXPECT_EQ(header.value()[156], 0);  // type flag: regular file
}

TEST(TarWriter, EntryNames) {
  struct Case {
    std::string path;
    std::string name;   // empty: fails with `error`
    std::string error;
  };
  const std::string hundred(100, 'a');
  // Normalisation drops "." components, the empty components from "//" and a trailing slash, and
  // exactly 100 bytes still fit. The last string is built with an explicit length of 3, so the
  // zero byte stays inside it.
  const Case cases[] = {
      {"index.html", "index.html", ""},
      {"performance/timeline.svg", "performance/timeline.svg", ""},
      {"./a//b/./c/", "a/b/c", ""},
      {hundred, hundred, ""},
      {hundred + "b", "", "path is too long for a tar header (101 bytes, at most 100): " + hundred + "b"},
      {"/etc/passwd", "", "paths in archives must be relative"},
      {"a/../b", "", "paths in archives must not have `..`"},
      {"..", "", "paths in archives must not have `..`"},
      {"", "", "paths in archives must have at least one component"},
      {"./", "", "paths in archives must have at least one component"},
      {std::string("a\0b", 3), "", "paths in archives must not contain a zero byte"},
  };
  for (const Case& c : cases) {
    auto name = tar_entry_name(c.path);
    if (c.name.empty()) {
      ASSERT_FALSE(name.ok()) << c.path;
      EXPECT_EQ(name.error().message(), c.error);
    } else {
      ASSERT_TRUE(name.ok()) << c.path << ": " << name.error().message();
      EXPECT_EQ(name.value(), c.name);
    }
  }
}

TEST(TarWriter, StreamIsHeaderPaddedContentsThenTwoZeroBlocks) {
  VectorWriter out;
  TarWriter tar(out);
  ASSERT_TRUE(tar.add_file("a.txt", "hello", 1).ok());
  ASSERT_TRUE(tar.add_file("empty", "", 1).ok());
  ASSERT_TRUE(tar.add_file("block", std::string(512, 'x'), 1).ok());
  // A refused path writes nothing, as the total size below shows.
  Status refused = tar.add_file("../escape", "no", 1);
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(tar.finish().ok());
  ASSERT_TRUE(tar.finish().ok());  // the end blocks are written once
  const std::vector<uint8_t>& bytes = out.bytes();
  // a.txt takes a header plus one padded block, the empty file a header only, and the 512-byte
  // file a header plus exactly one block. Two end blocks follow, for 7 × 512 = 3584 bytes.
  ASSERT_EQ(bytes.size(), 512u * (2 + 1 + 2 + 2));
  EXPECT_EQ(std::string(bytes.begin() + 512, bytes.begin() + 517), "hello");
  EXPECT_TRUE(std::all_of(bytes.begin() + 517, bytes.begin() + 1024, [](uint8_t b) { return b == 0; }));
  // The name field is zero-terminated, so reading it as a C string stops right after the name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 1024)), "empty");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 1536)), "block");
  EXPECT_TRUE(std::all_of(bytes.end() - 1024, bytes.end(), [](uint8_t b) { return b == 0; }));
  // No file is accepted after finish.
  EXPECT_FALSE(tar.add_file("late", "x", 1).ok());
}

}  // namespace
}  // namespace kelvorine

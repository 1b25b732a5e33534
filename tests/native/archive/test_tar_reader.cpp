/*
 * Checks TarReader, which pulls a tar stream through a read callback and yields one entry at a
 * time. next() returns the following file's header, or no value at the end, and copy_data() writes
 * that file's contents. Streams come either from TarWriter or from header blocks built by hand in
 * the POSIX ustar layout. This covers GNU long names, POSIX extended headers, base-256 sizes,
 * streams without end blocks, and damaged, truncated or oversized input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/tar_reader.hpp"
#include "archive/tar_writer.hpp"

namespace kelvorine {
namespace {

// Every file gets mtime 1'700'000'000, which read_all checks; without end_blocks the stream stops
// right after the last file's data.
std::vector<uint8_t> tar_of(const std::vector<std::pair<std::string, std::string>>& files, bool end_blocks = true) {
  VectorWriter out;
  TarWriter tar(out);
  for (const auto& [path, contents] : files) {
    EXPECT_TRUE(tar.add_file(path, contents, 1'700'000'000).ok());
  }
  if (end_blocks) {
    EXPECT_TRUE(tar.finish().ok());
  }
  return out.take();
}

// Reads `bytes` in pieces of at most 700 bytes, as a decompressor hands them over.
TarReader reader_of(const std::vector<uint8_t>& bytes, size_t& at) {
  // The callback holds bytes and at by reference, so both must outlive the reader. It returns 0
  // once every byte is handed over. Since 700 is not a multiple of 512, headers and data straddle
  // reads.
  return TarReader([&bytes, &at](std::span<uint8_t> out) -> Result<size_t> {
    const size_t n = std::min({out.size(), bytes.size() - at, size_t{700}});
    std::copy_n(bytes.begin() + at, n, out.begin());
    at += n;
    return n;
  });
}

Result<std::vector<std::pair<std::string, std::string>>> read_all(const std::vector<uint8_t>& bytes, bool skip_data = false) {
  size_t at = 0;
  TarReader reader = reader_of(bytes, at);
  std::vector<std::pair<std::string, std::string>> files;
  for (;;) {
    auto next = reader.next();
    // An error ends reading, and an empty optional means the end of the archive.
    if (!next) return next.error();
    if (!next.value()) return files;
    EXPECT_TRUE(next.value()->regular());
    EXPECT_EQ(next.value()->mtime, 1'700'000'000);
    VectorWriter data;
    if (!skip_data) {
      // With skip_data set the contents are not copied, so the following next() must move past
      // them itself.
      if (Status s = reader.copy_data(data); !s) return s.error();
    }
    files.emplace_back(next.value()->path, std::string(data.bytes().begin(), data.bytes().end()));
  }
}

const std::vector<std::pair<std::string, std::string>> FILES = {
    {"index.html", "<html></html>"}, {"performance/a.svg", std::string(1300, 'a')}, {"empty", ""}};

TEST(TarReader, ReadsWhatTheWriterWritesWithOrWithoutTheEndBlocks) {
  for (bool end_blocks : {true, false}) {
    auto files = read_all(tar_of(FILES, end_blocks));
    ASSERT_TRUE(files.ok()) << files.error().chain();
    EXPECT_EQ(files.value(), FILES);
  }
  auto names = read_all(tar_of(FILES), true);  // data left unread is skipped
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value().size(), 3u);
  EXPECT_EQ(names.value()[2].first, "empty");
}

TEST(TarReader, DamagedOrTruncatedStreamsFail) {
  const std::vector<uint8_t> good = tar_of(FILES);
  auto damaged = good;
  damaged[512 + 10] ^= 1;  // inside the second file's data: fine; its header next is not
  damaged[512 * 2 + 1] ^= 1;
  // Only header blocks carry a checksum, so the flipped data byte passes while the flip at offset
  // 1025, inside the second header, is caught.
  auto checksum = read_all(damaged);
  ASSERT_FALSE(checksum.ok());
  EXPECT_EQ(checksum.error().chain(), "tar: damaged header (wrong checksum)");
  // The cut is 1624 bytes. Two headers and the first file's padded data take 1536, leaving 88 of
  // the second file's 1300 data bytes.
  const std::vector<uint8_t> cut(good.begin(), good.begin() + 512 * 2 + 600);
  auto truncated = read_all(cut);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().chain(), "tar: the archive ends inside an entry");
  const std::vector<uint8_t> half_header(good.begin(), good.begin() + 300);
  // A stream that stops inside the first header also fails; its message is not checked.
  EXPECT_FALSE(read_all(half_header).ok());
}


// A header block as other tar writers lay it out: `size` in octal unless `size_field` is given.
std::vector<uint8_t> header_block(const std::string& name, char type, uint64_t size,
                                  const std::vector<uint8_t>& size_field = {}) {
  // Fields sit at the ustar offsets: name 0, mode 100, size 124, mtime 136, checksum 148, type
  // 156, and magic and version 257.
  std::vector<uint8_t> block(512, 0);
  std::copy(name.begin(), name.end(), block.begin());
  std::memcpy(&block[100], "0000644", 7);
  if (size_field.empty()) {
    // Eleven octal digits and a terminating zero fill the 12-byte field.
    std::snprintf(reinterpret_cast<char*>(&block[124]), 12, "%011llo", static_cast<unsigned long long>(size));
  } else {
    std::copy(size_field.begin(), size_field.end(), block.begin() + 124);
  }
  std::memcpy(&block[136], "14524770400", 11);  // 1'700'000'000
  block[156] = static_cast<uint8_t>(type);
  std::memcpy(&block[257], "ustar\0" "00", 8);
  // The checksum is summed with its own field counted as eight spaces. Six digits and a zero byte
  // are then written, leaving the eighth byte a space.
  std::memset(&block[148], ' ', 8);
  unsigned sum = 0;
  for (uint8_t byte : block) sum += byte;
  std::snprintf(reinterpret_cast<char*>(&block[148]), 8, "%06o", sum);
  return block;
}

// `data` and its padding to the next block.
void append_data(std::vector<uint8_t>& out, const std::string& data) {
  out.insert(out.end(), data.begin(), data.end());
  // Pads with zeros to a multiple of 512: 5 bytes get 507 more, 512 bytes get none.
  out.resize(out.size() + (512 - data.size() % 512) % 512, 0);
}

TEST(TarReader, ReadsLongNamesExtendedHeadersAndBase256Sizes) {
  const std::string long_path = "performance/" + std::string(150, 'n') + "/graph.svg";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string path;
    std::string data;
  };
  std::vector<Case> cases;
  {  // GNU: a long name in an entry of its own before the file's header
    // The size counts the name's terminating zero byte: 172 + 1 = 173.
    std::vector<uint8_t> bytes = header_block("././@LongLink", 'L', long_path.size() + 1);
    append_data(bytes, long_path + '\0');
    // The file's own header has a short name, which the long name replaces.
    auto file = header_block("short", '0', 5);
    bytes.insert(bytes.end(), file.begin(), file.end());
    append_data(bytes, "hello");
    cases.push_back({"GNU long name", bytes, long_path, "hello"});
  }
  {  // POSIX: the path and size in an extended header win over the file header's own
    const std::string record = "path=" + long_path + "\n";
    // The record is 178 bytes, and 178 + 4 = 182 covers the three digits, the space and the
    // record, so the stated length matches.
    std::string text = std::to_string(record.size() + 4) + " " + record;  // 3 digits, a space
    text += "10 size=3\n";
    // The text is 192 bytes: 182 for the path record and 10 for the size record.
    ASSERT_EQ(text.substr(0, 3), std::to_string(text.size() - 10));
    std::vector<uint8_t> bytes = header_block("PaxHeader", 'x', text.size());
    append_data(bytes, text);
    // This header says size 0, but size=3 from the extended header makes the reader return three
    // bytes.
    auto file = header_block("short", '0', 0);
    bytes.insert(bytes.end(), file.begin(), file.end());
    append_data(bytes, "abc");
    cases.push_back({"POSIX extended header", bytes, long_path, "abc"});
  }
  {  // GNU: a size in base 256
    std::vector<uint8_t> field(12, 0);
    // A first byte with the high bit set marks the field as base-256; the rest is big-endian, so
    // the last byte alone gives size 4.
    field[0] = 0x80;
    field[11] = 4;
    std::vector<uint8_t> bytes = header_block("binary-size", '0', 0, field);
    append_data(bytes, "four");
    cases.push_back({"base-256 size", bytes, "binary-size", "four"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t at = 0;
    TarReader reader = reader_of(c.bytes, at);
    auto entry = reader.next();
    ASSERT_TRUE(entry.ok()) << entry.error().chain();
    ASSERT_TRUE(entry.value().has_value());
    EXPECT_EQ(entry.value()->path, c.path);
    VectorWriter data;
    ASSERT_TRUE(reader.copy_data(data).ok());
    EXPECT_EQ(std::string(data.bytes().begin(), data.bytes().end()), c.data);
    auto end = reader.next();
    ASSERT_TRUE(end.ok());
    // Long-name entries and extended headers are not returned as entries of their own; each stream
    // holds just one file.
    EXPECT_FALSE(end.value().has_value());
  }
}

TEST(TarReader, RefusesDamagedExtendedHeadersAndHugeMetadata) {
  // The cases are a length that does not match the record (99 for 10 bytes), a length that is not
  // a number, and a record with no '=' whose stated length of 9 exceeds its 8 bytes.
  for (const std::string& text : {std::string("99 path=x\n"), std::string("x path=y\n"), std::string("9 pathy\n")}) {
    SCOPED_TRACE(text);
    std::vector<uint8_t> bytes = header_block("PaxHeader", 'x', text.size());
    append_data(bytes, text);
    size_t at = 0;
    TarReader reader = reader_of(bytes, at);
    auto entry = reader.next();
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error().chain(), "tar: damaged extended header");
  }
  // The stream is only this header. The expected message shows that the size is refused before the
  // reader looks for the missing name data.
  std::vector<uint8_t> huge = header_block("././@LongLink", 'L', uint64_t{1} << 40);
  size_t at = 0;
  TarReader reader = reader_of(huge, at);
  auto entry = reader.next();
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().chain(), "tar: an entry's metadata is too large");
}

}  // namespace
}  // namespace kelvorine

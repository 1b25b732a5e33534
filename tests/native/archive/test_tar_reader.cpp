#include <gtest/gtest.h>

#include <algorithm>

#include "archive/tar_reader.hpp"
#include "archive/tar_writer.hpp"

namespace kelvorine {
namespace {

std::vector<uint8_t> tar_of(const std::vector<std::pair<std::string, std::string>>& files, bool end_blocks = true) {
  VectorWriter out;
  TarWriter tar(out);
  for (const auto& [path, contents] : files) EXPECT_TRUE(tar.add_file(path, contents, 1'700'000'000).ok());
  if (end_blocks) EXPECT_TRUE(tar.finish().ok());
  return out.take();
}

// Reads `bytes` in pieces of at most 700 bytes, as a decompressor hands them over.
TarReader reader_of(const std::vector<uint8_t>& bytes, size_t& at) {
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
    if (!next) return next.error();
    if (!next.value()) return files;
    EXPECT_TRUE(next.value()->regular());
    EXPECT_EQ(next.value()->mtime, 1'700'000'000);
    VectorWriter data;
    if (!skip_data) {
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
  auto checksum = read_all(damaged);
  ASSERT_FALSE(checksum.ok());
  EXPECT_EQ(checksum.error().chain(), "tar: damaged header (wrong checksum)");
  const std::vector<uint8_t> cut(good.begin(), good.begin() + 512 * 2 + 600);
  auto truncated = read_all(cut);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().chain(), "tar: the archive ends inside an entry");
  const std::vector<uint8_t> half_header(good.begin(), good.begin() + 300);
  EXPECT_FALSE(read_all(half_header).ok());
}

}  // namespace
}  // namespace kelvorine

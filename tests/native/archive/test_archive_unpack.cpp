/*
 * Tests the version-1 archive end to end. Files are archived by ArchiverV1 into in-memory files
 * and the bytes are checked: the magic, the chunk sizes and a single zstd frame. The archives are
 * then unpacked into scratch directories. Failure tests compare the whole error chain and check
 * that no destination appears. Further tests check that existing files and links are replaced
 * rather than followed, and how entry paths are cleaned.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <chrono>

#include "archive/encryption.hpp"
#include "archive_test_support.hpp"

namespace kelvorine {
namespace {

namespace fs = std::filesystem;
using testing::archive_of;
using testing::generated_key;
using testing::read_text;
using testing::TempDir;
using testing::unpack_bytes;

using Files = std::vector<std::pair<std::string, std::string>>;

// The three files cover a nested directory, a file of several tar blocks and an empty file.
const Files REPORT = {
    {"index.html", "<html><body>report</body></html>"},
    {"performance/timeline.svg", std::string(3000, 's')},
    {"empty.prof", ""},
};

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

mode_t current_umask() {
  // The umask can only be read by setting it. It is set to 0 and at once put back, and the value
  // returned is the mask in force before.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(Archive, FilesRoundTripWithDirectoriesTimesAndDefaultPermissions) {
  const std::string key = generated_key();
  // Times at whole seconds taken around archiving. Each unpacked file's mtime must fall within
  // this window.
  const int64_t before = now_seconds();
  std::vector<uint8_t> archive = archive_of(REPORT, key);
  const int64_t after = now_seconds();
  TempDir dir;
  auto result = unpack_bytes(archive, key, dir.path() / "out");
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(result.value().files, REPORT.size());
  EXPECT_TRUE(result.value().skipped.empty());
  for (const auto& [path, contents] : REPORT) {
    const fs::path file = dir.path() / "out" / path;
    EXPECT_EQ(read_text(file), contents) << path;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Default modes follow the umask: with 022, 0666 & ~022 gives 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~current_umask()) << path;
    EXPECT_GE(st.st_mtime, before);
    EXPECT_LE(st.st_mtime, after);
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "performance"));
}

TEST(Archive, FileIsMagicThenChunksOfOneZstdFrame) {
  const std::string key = generated_key();
  std::vector<uint8_t> archive = archive_of(REPORT, key);
  ASSERT_GE(archive.size(), 4u);
  EXPECT_EQ(std::string(archive.begin(), archive.begin() + 4), "ZEB1");
  auto compressed = decrypt_v1(key, std::span(archive).subspan(4));
  ASSERT_TRUE(compressed.ok()) << compressed.error().chain();
  const size_t n = compressed.value().size();
  // Each chunk holds up to 1000 compressed bytes plus 16. For n = 2500 that gives 3 chunks and 4 +
  // 2500 + 48 = 2552 bytes.
  EXPECT_EQ(archive.size(), 4 + n + 16 * ((n + 999) / 1000));
  // Exactly one complete frame, holding the tar stream: 3 headers, 1 + 6 + 0 data blocks, 2 end blocks.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(compressed.value().data(), n), n);
  // index.html (32 bytes) fills 1 block and timeline.svg (3000 bytes) fills 6.
  std::vector<uint8_t> tar(512 * 12);
  EXPECT_EQ(ZSTD_decompress(tar.data(), tar.size(), compressed.value().data(), n), 512u * 12);
}

TEST(Archive, ArchiverRefusesBadPathsWithoutWritingAndWorkOnlyOnce) {
  const std::string key = generated_key();
  UniqueFd file = testing::memory_file();
  UniqueFd keep(::dup(file.get()));
  auto archiver = ArchiverV1::create(std::move(file), key);
  ASSERT_TRUE(archiver.ok());
  ASSERT_TRUE(archiver.value()->add_file("a.txt", "a").ok());
  // These are an absolute path, a ".." component and a 101-character name.
  for (const std::string& bad : std::vector<std::string>{"/abs", "x/../y", std::string(101, 'n')})
    EXPECT_FALSE(archiver.value()->add_file(bad, "zz").ok()) << bad;
  ASSERT_TRUE(archiver.value()->finish().ok());
  Status again = archiver.value()->finish();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "the archive is already finished");
  EXPECT_FALSE(archiver.value()->add_file("b.txt", "b").ok());
  TempDir dir;
  // Only a.txt unpacks, so neither the refused paths nor the add after finish wrote anything.
  auto result = unpack_bytes(testing::file_bytes(keep.get()), key, dir.path());
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(result.value().files, 1u);
  EXPECT_EQ(read_text(dir.path() / "a.txt"), "a");
}

TEST(Archive, ArchiverRejectsABadKeyAtOnce) {
  // The key is refused at creation, before any file is written.
  auto archiver = ArchiverV1::create(testing::memory_file(), "c2hvcnQ");
  ASSERT_FALSE(archiver.ok());
  EXPECT_EQ(archiver.error().message(), "Key is too short");
}

TEST(Unpack, BadInputFailsWithItsMessageAndWritesNothing) {
  const std::string key = generated_key();
  const std::vector<uint8_t> good = archive_of(REPORT, key);
  // Flips the top bit of one byte of an otherwise valid archive.
  auto changed = [&](size_t at) {
    auto v = good;
    v[at] ^= 0x80;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> archive;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"bad magic", changed(3), key, "Unrecognizable archive; perhaps it was corrupted somehow?"},
      {"not an archive", {'P', 'K', 3, 4, 0, 0, 0, 0}, key, "Unrecognizable archive; perhaps it was corrupted somehow?"},
      {"shorter than the magic", {'Z', 'E', 'B'}, key, "unexpected end of file"},
      {"empty file", {}, key, "unexpected end of file"},
      {"magic alone", {'Z', 'E', 'B', '1'}, key, "decryption failure, last chunk"},
      {"tampered final chunk", changed(good.size() - 20), key, "decryption failure, last chunk"},
      {"wrong key", good, generated_key(), good.size() > 4 + 1016 ? "decryption failure" : "decryption failure, last chunk"},
      {"key too short", good, "c2hvcnQ", "Key is too short"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto result = unpack_bytes(c.archive, c.key, dir.path() / "out");
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().chain(), c.error) << c.name;
    // The destination directory must not be created when unpacking fails.
    EXPECT_FALSE(fs::exists(dir.path() / "out")) << c.name;
  }
}

TEST(Unpack, TamperedOrTruncatedMultiChunkArchivesFail) {
  const std::string key = generated_key();
  // Incompressible contents, so the archive has several chunks.
  std::string noise(5000, '\0');
  uint32_t x = 12345;
  // Pseudo-random bytes that zstd cannot shrink, so 5000 bytes span several chunks.
  for (char& ch : noise) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  const std::vector<uint8_t> good = archive_of({{"noise.bin", noise}}, key);
  // More than three full chunks, so the offsets below all fall inside the archive.
  ASSERT_GT(good.size(), 4u + 3 * 1016);
  auto changed = good;
  // Flips a bit 7 bytes into the second chunk.
  changed[4 + 1016 + 7] ^= 1;
  auto swapped = good;
  // Swaps the first two chunks. Each chunk is intact, so only a check of their order can catch
  // this.
  std::swap_ranges(swapped.begin() + 4, swapped.begin() + 4 + 1016, swapped.begin() + 4 + 1016);
  // Keeps two whole chunks and drops the final one.
  const std::vector<uint8_t> truncated(good.begin(), good.begin() + 4 + 2 * 1016);
  for (const auto& [name, archive, error] :
       {std::tuple{"tampered", changed, "decryption failure"}, std::tuple{"swapped", swapped, "decryption failure"},
        std::tuple{"truncated after a chunk", truncated, "decryption failure, last chunk"}}) {
    TempDir dir;
    auto result = unpack_bytes(archive, key, dir.path());
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().chain(), error) << name;
  }
  TempDir dir;
  auto result = unpack_bytes(good, key, dir.path());
  ASSERT_TRUE(result.ok()) << result.error().chain();
  // The untouched archive still unpacks, so each failure above comes from its change.
  EXPECT_EQ(read_text(dir.path() / "noise.bin"), noise);
}

TEST(Unpack, ExistingFilesAndLinksAreReplacedNeverWrittenThrough) {
  const std::string key = generated_key();
  TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path outside = dir.path() / "outside.txt";
  fs::create_directories(out / "performance");
  { std::ofstream(outside) << "keep me"; }
  { std::ofstream(out / "empty.prof") << "old contents, longer than the new ones"; }
  // Links at entry paths point outside the destination; unpacking must replace them, not write
  // through.
  fs::create_symlink(outside, out / "index.html");
  fs::create_symlink(outside, out / "performance" / "timeline.svg");
  auto result = unpack_bytes(archive_of(REPORT, key), key, out);
  ASSERT_TRUE(result.ok()) << result.error().chain();
  // The target is unchanged. The loop below also shows that the longer old empty.prof was replaced
  // by the empty one.
  EXPECT_EQ(read_text(outside), "keep me");
  for (const auto& [path, contents] : REPORT) {
    EXPECT_FALSE(fs::is_symlink(out / path)) << path;
    EXPECT_EQ(read_text(out / path), contents) << path;
  }
}

TEST(Unpack, DirectoriesAreNeverCreatedOrEnteredThroughALink) {
  const std::string key = generated_key();
  TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  // The entry's parent directory is a link to a directory, so creating files there would write
  // into `elsewhere`.
  fs::create_directory_symlink(elsewhere, out / "performance");
  auto result = unpack_bytes(archive_of(REPORT, key), key, out);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(),
            "cannot create directory performance: something that is not a directory is in the way");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(Unpack, DestinationProblemsAreErrors) {
  const std::string key = generated_key();
  const std::vector<uint8_t> archive = archive_of(REPORT, key);
  TempDir dir;
  { std::ofstream(dir.path() / "a-file") << "x"; }
  auto under_a_file = unpack_bytes(archive, key, dir.path() / "a-file" / "out");
  ASSERT_FALSE(under_a_file.ok());
  // rfind with position 0 tests that the chain starts with the prefix; the text after the prefix
  // is not compared.
  EXPECT_EQ(under_a_file.error().chain().rfind("cannot create the destination directory ", 0), 0u)
      << under_a_file.error().chain();
  // A directory named like a file entry blocks writing that entry.
  fs::create_directories(dir.path() / "out" / "index.html");
  auto directory_in_the_way = unpack_bytes(archive, key, dir.path() / "out");
  ASSERT_FALSE(directory_in_the_way.ok());
  EXPECT_EQ(directory_in_the_way.error().chain(), "cannot write index.html: a directory of that name is in the way");
}

TEST(Unpack, EntryPathsAreCleanedOrSkipped) {
  struct Case {
    const char* path;
    std::vector<std::string> components;  // empty: skipped
  };
  const Case cases[] = {
      {"index.html", {"index.html"}},
      {"/etc/passwd", {"etc", "passwd"}},
      {"./a//b/", {"a", "b"}},
      {"a/../../b", {}},
      {"..", {}},
      {"/", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(unpack_path_components(c.path), c.components) << c.path;
}

}  // namespace
}  // namespace kelvorine

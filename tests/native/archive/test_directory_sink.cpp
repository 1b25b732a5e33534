/*
 * Checks DirectorySink, which writes added files under a directory. Fed through TeeArchiver
 * alongside an encrypted archive, it must produce exactly the files that unpacking the archive
 * yields. It must also refuse the paths the archive refuses and never write through symbolic links
 * placed in its tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <map>

#include "archive/directory_sink.hpp"
#include "archive/tee_archiver.hpp"
#include "archive_test_support.hpp"

namespace kelvorine {
namespace {

namespace fs = std::filesystem;
using testing::generated_key;
using testing::memory_file;
using testing::read_text;
using testing::TempDir;
using testing::unpack_bytes;

using Files = std::vector<std::pair<std::string, std::string>>;

// The third path holds a redundant "./" and "//", which both sides store as
// performance/thread-1.svg; the last file is empty.
const Files REPORT = {
    {"index.html", "<html><body>report</body></html>"},
    {"performance/timeline.svg", std::string(3000, 's')},
    {"./performance//thread-1.svg", "t"},
    {"empty.prof", ""},
};

// Maps each regular file's path, relative to root, to its contents; directories are skipped.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) found[fs::relative(entry.path(), root).string()] = read_text(entry.path());
  return found;
}

// One pass through the tee: the directory holds, byte for byte, what the archive unpacks to.
TEST(DirectorySink, WritesTheFilesTheArchiveUnpacksTo) {
  const std::string key = generated_key();
  TempDir dir;
  UniqueFd file = memory_file();
  // The descriptor is duplicated before the original moves into the archiver, so the test still
  // holds one to read the archive back from.
  UniqueFd keep(::dup(file.get()));
  auto archiver = ArchiverV1::create(std::move(file), key);
  ASSERT_TRUE(archiver.ok());
  // The nested directory does not exist yet; open succeeding and the files appearing there show
  // that it is created.
  auto local = DirectorySink::open((dir.path() / "local" / "nested").string());
  ASSERT_TRUE(local.ok()) << local.error().chain();
  TeeArchiver tee(*local.value(), *archiver.value());
  for (const auto& [path, contents] : REPORT) ASSERT_TRUE(tee.add_file(path, contents).ok()) << path;
  ASSERT_TRUE(tee.finish().ok());

  auto unpacked = unpack_bytes(testing::file_bytes(keep.get()), key, dir.path() / "unpacked");
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().chain();
  const auto written = files_below(dir.path() / "local" / "nested");
  // Four entries, so the empty file is written too.
  EXPECT_EQ(written.size(), 4u);
  EXPECT_EQ(written, files_below(dir.path() / "unpacked"));
  EXPECT_EQ(written.at("performance/thread-1.svg"), "t");
}

TEST(DirectorySink, RefusesWhatTheArchiveRefusesAndNeverWritesThroughALink) {
  TempDir dir;
  auto local = DirectorySink::open((dir.path() / "out").string());
  ASSERT_TRUE(local.ok());
  // These match the tar name rules: a parent step, an absolute path, 101 bytes against a 100-byte
  // limit, and a parent step that climbs out.
  for (const std::string& path : std::vector<std::string>{"../escape", "/", std::string(101, 'a'), "a/../../b"})
    EXPECT_FALSE(local.value()->add_file(path, "x").ok()) << path;
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "out" / "performance");
  // Adding below a directory link fails instead of following the link.
  EXPECT_FALSE(local.value()->add_file("performance/x.svg", "x").ok());
  fs::create_symlink(dir.path() / "elsewhere" / "target", dir.path() / "out" / "index.html");
  // A link at the file's own path is replaced by a regular file, so the link's target is never
  // created.
  ASSERT_TRUE(local.value()->add_file("index.html", "page").ok());
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "out" / "index.html"));
  EXPECT_EQ(read_text(dir.path() / "out" / "index.html"), "page");
}

}  // namespace
}  // namespace kelvorine

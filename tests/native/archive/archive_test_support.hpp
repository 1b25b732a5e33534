// Scratch directories and in-memory files for the archive tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "archive/archiver_v1.hpp"
#include "archive/combo_key.hpp"
#include "archive/file_io.hpp"
#include "archive/unpack.hpp"

namespace kelvorine::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvorine-archive-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An anonymous in-memory file holding `bytes`, positioned at its start.
inline UniqueFd memory_file(const std::vector<uint8_t>& bytes = {}) {
  // A memfd lives only in memory and needs no path, so nothing is left on disk.
  UniqueFd fd(::memfd_create("archive-test", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  // The write leaves the offset at the end, hence the rewind before returning.
  FdWriter(fd.get()).write_all(bytes);
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Rewinds first, because the descriptor may share its offset with a writer. A failed read fails
// the test and yields an empty vector.
inline std::vector<uint8_t> file_bytes(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  auto bytes = read_to_end(fd);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? bytes.value() : std::vector<uint8_t>{};
}

// An empty key is returned only after the failed expectation has been recorded.
inline std::string generated_key() {
  auto key = generate_combo_key();
  EXPECT_TRUE(key.ok());
  return key.ok() ? key.value() : std::string();
}

// The bytes of a whole archive file holding `files`, written by ArchiverV1.
inline std::vector<uint8_t> archive_of(const std::vector<std::pair<std::string, std::string>>& files,
                                       const std::string& key) {
  UniqueFd file = memory_file();
  int fd = file.get();
  // ArchiverV1 takes ownership of `file`, so this duplicate keeps a descriptor for reading the
  // bytes back. It shares the file offset, which file_bytes rewinds.
  UniqueFd keep(::dup(fd));
  auto archiver = ArchiverV1::create(std::move(file), key);
  EXPECT_TRUE(archiver.ok()) << archiver.error().chain();
  for (const auto& [path, contents] : files) {
    Status added = archiver.value()->add_file(path, contents);
    EXPECT_TRUE(added.ok()) << added.error().chain();
  }
  Status finished = archiver.value()->finish();
  EXPECT_TRUE(finished.ok()) << finished.error().chain();
  return file_bytes(keep.get());
}

inline Result<UnpackSummary> unpack_bytes(const std::vector<uint8_t>& archive, const std::string& key,
                                          const std::filesystem::path& destination) {
  // The memory file stays open until unpack has returned.
  UniqueFd fd = memory_file(archive);
  return unpack(key, fd.get(), destination.string());
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads bytes unchanged; a file that cannot be opened reads as empty.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kelvorine::testing

/*
 * Unpacks a v1 archive: the magic is checked, the rest of the descriptor is decrypted into memory,
 * and extract_tar pulls the tar stream through ZstdSource, writing each regular entry with a
 * usable path under the destination and recording the others as skipped.
 */
#include "archive/unpack.hpp"

#include <sys/stat.h>
#include <zstd.h>

#include <cstring>
#include <memory>
#include <utility>

#include "archive/archiver_v1.hpp"
#include "archive/confined_directory.hpp"
#include "archive/encryption.hpp"
#include "archive/entry_path.hpp"
#include "archive/file_io.hpp"
#include "archive/tar_reader.hpp"

namespace kelvorine {

namespace {

// Decompresses the zstd stream for the tar reader as it asks for more, so the tar stream is never
// held whole in memory.
class ZstdSource {
 public:
  explicit ZstdSource(std::span<const uint8_t> compressed)
      : in_{compressed.data(), compressed.size(), 0}, context_(ZSTD_createDCtx()) {}
  ~ZstdSource() { ZSTD_freeDCtx(context_); }
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  // Fills the front of `out`; 0 once every frame is complete and the input is used up.
  Result<size_t> read(std::span<uint8_t> out) {
    // A failed context creation is reported here, at the first read, since the constructor has no
    // way to return an error.
    if (context_ == nullptr) return Error("zstd: cannot create a decompression context");
    // decompressStream may consume input without producing output, for example a frame header, so
    // this loops until bytes come out or the input is used up.
    for (;;) {
      if (in_.pos == in_.size) {
        if (last_result_ != 0) return Error("zstd: the compressed data ends inside a frame");
        return size_t{0};
      }
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      last_result_ = ZSTD_decompressStream(context_, &o, &in_);
      if (ZSTD_isError(last_result_))
        return Error(std::string("zstd decompression failed: ") + ZSTD_getErrorName(last_result_));
      if (o.pos > 0) return o.pos;
    }
  }

 private:
  ZSTD_inBuffer in_;
  ZSTD_DCtx* context_;
  size_t last_result_ = 0;  // 0 when the last frame is complete
};

Status set_mtime(int fd, const TarEntry& entry, const std::string& shown) {
  if (!entry.mtime) return ok_status();
  // UTIME_OMIT leaves the access time alone; the modification time gets the entry's whole seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*entry.mtime), 0}};
  if (::futimens(fd, times) != 0) return os_error("cannot set the modification time of " + shown);
  return ok_status();
}

Result<UnpackSummary> extract_tar(std::span<const uint8_t> compressed, const std::string& destination) {
  auto directory = ConfinedDirectory::open(destination);
  if (!directory) return directory.error();
  ZstdSource source(compressed);
  // The callback refers to source, which is declared first and so outlives reader.
  TarReader reader([&source](std::span<uint8_t> out) { return source.read(out); });

  UnpackSummary summary;
  for (;;) {
    auto next = reader.next();
    if (!next) return next.error();
    if (!next.value()) return summary;
    const TarEntry& entry = *next.value();
    // Only regular files; links, directories, devices and the like are skipped with their data.
    std::vector<std::string> components =
        entry.regular() ? unpack_path_components(entry.path) : std::vector<std::string>{};
    if (components.empty()) {
      summary.skipped.push_back(entry.path);
      continue;
    }
    auto file = directory.value().create_file(components);
    if (!file) return file.error();
    const std::string shown = destination + "/" + entry.path;
    FdWriter out(file.value().get());
    // Data is copied before the time is set, since writing afterwards would move the modification
    // time again.
    if (Status s = reader.copy_data(out); !s) return s.error().context("cannot unpack " + shown);
    if (Status s = set_mtime(file.value().get(), entry, shown); !s) return s.error();
    ++summary.files;
  }
}

}  // namespace

std::vector<std::string> unpack_path_components(std::string_view entry_path) {
  auto components = entry_path_components(entry_path);
  // An invalid path becomes an empty list, which extract_tar treats as an entry to skip.
  if (!components) return {};
  return std::move(components).value();
}

Result<UnpackSummary> unpack(std::string_view key_text, int fd, const std::string& destination) {
  uint8_t magic[4];
  // The magic is checked before decryption, which then reads from fd just past it.
  if (Status s = read_exact(fd, magic); !s) return s.error();
  if (std::memcmp(magic, kArchiveMagicV1, sizeof magic) != 0)
    return Error("Unrecognizable archive; perhaps it was corrupted somehow?");
  auto compressed = decrypt_v1(key_text, fd);
  if (!compressed) return compressed.error();
  return extract_tar(compressed.value(), destination);
}

}  // namespace kelvorine

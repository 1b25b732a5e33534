#include "archive/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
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

namespace kelvorine {

namespace {

// Decompresses the zstd stream for libarchive's reader as it asks for more, so the tar stream is
// never held whole in memory.
struct ZstdSource {
  std::span<const uint8_t> input;
  ZSTD_inBuffer in{};
  ZSTD_DCtx* context = nullptr;
  std::vector<uint8_t> out;
  size_t last_result = 0;  // 0 when the last frame is complete

  explicit ZstdSource(std::span<const uint8_t> compressed)
      : input(compressed), in{compressed.data(), compressed.size(), 0}, context(ZSTD_createDCtx()),
        out(ZSTD_DStreamOutSize()) {}
  ~ZstdSource() { ZSTD_freeDCtx(context); }
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  static la_ssize_t read(struct archive* a, void* self, const void** buffer) {
    auto* s = static_cast<ZstdSource*>(self);
    if (s->context == nullptr) {
      archive_set_error(a, ENOMEM, "zstd: cannot create a decompression context");
      return ARCHIVE_FATAL;
    }
    for (;;) {
      if (s->in.pos == s->in.size) {
        if (s->last_result != 0) {
          archive_set_error(a, EINVAL, "zstd: the compressed data ends inside a frame");
          return ARCHIVE_FATAL;
        }
        return 0;
      }
      ZSTD_outBuffer o{s->out.data(), s->out.size(), 0};
      s->last_result = ZSTD_decompressStream(s->context, &o, &s->in);
      if (ZSTD_isError(s->last_result)) {
        archive_set_error(a, EINVAL, "zstd decompression failed: %s", ZSTD_getErrorName(s->last_result));
        return ARCHIVE_FATAL;
      }
      if (o.pos > 0) {
        *buffer = s->out.data();
        return static_cast<la_ssize_t>(o.pos);
      }
    }
  }
};

struct ArchiveReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadDeleter>;

Error tar_error(struct archive* a) {
  const char* message = archive_error_string(a);
  return Error(std::string("tar: ") + (message != nullptr ? message : "unreadable archive"));
}

// Copies the current entry's data into `fd`.
Status copy_entry_data(struct archive* a, int fd, const std::string& shown) {
  FdWriter out(fd);
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return tar_error(a).context("cannot read " + shown + " from the archive");
    if (n == 0) return ok_status();
    if (Status s = out.write_all(std::span(buffer.data(), static_cast<size_t>(n))); !s)
      return s.error().context("cannot write " + shown);
  }
}

Status set_mtime(int fd, struct archive_entry* entry, const std::string& shown) {
  if (!archive_entry_mtime_is_set(entry)) return ok_status();
  struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), 0}};
  if (::futimens(fd, times) != 0) return os_error("cannot set the modification time of " + shown);
  return ok_status();
}

Result<UnpackSummary> extract_tar(std::span<const uint8_t> compressed, const std::string& destination) {
  auto directory = ConfinedDirectory::open(destination);
  if (!directory) return directory.error();
  ZstdSource source(compressed);
  ArchiveReader reader(archive_read_new());
  if (!reader) return Error("tar: cannot create a reader");
  struct archive* a = reader.get();
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &source, nullptr, &ZstdSource::read, nullptr) != ARCHIVE_OK) return tar_error(a);

  UnpackSummary summary;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return summary;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return tar_error(a);
    const char* raw_path = archive_entry_pathname(entry);
    const std::string path = raw_path != nullptr ? raw_path : "";
    // A hard link entry is typed as a regular file; it carries a link target instead of data.
    const bool regular = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    std::vector<std::string> components = regular ? unpack_path_components(path) : std::vector<std::string>{};
    if (components.empty()) {
      summary.skipped.push_back(path);
      continue;  // the reader skips the entry's data by itself
    }
    auto file = directory.value().create_file(components);
    if (!file) return file.error();
    const std::string shown = destination + "/" + path;
    if (Status s = copy_entry_data(a, file.value().get(), shown); !s) return s.error();
    if (Status s = set_mtime(file.value().get(), entry, shown); !s) return s.error();
    ++summary.files;
  }
}

}  // namespace

std::vector<std::string> unpack_path_components(std::string_view entry_path) {
  auto components = entry_path_components(entry_path);
  if (!components) return {};
  return std::move(components).value();
}

Result<UnpackSummary> unpack(std::string_view key_text, int fd, const std::string& destination) {
  uint8_t magic[4];
  if (Status s = read_exact(fd, magic); !s) return s.error();
  if (std::memcmp(magic, kArchiveMagicV1, sizeof magic) != 0)
    return Error("Unrecognizable archive; perhaps it was corrupted somehow?");
  auto compressed = decrypt_v1(key_text, fd);
  if (!compressed) return compressed.error();
  return extract_tar(compressed.value(), destination);
}

}  // namespace kelvorine

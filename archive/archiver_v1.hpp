// The encrypted report archive, version 1:
//
//   "ZEB1" | encrypt_v1( zstd frame, level 19 ( tar stream of the added files ) )
//
// The compressed tar stream grows in memory while files are added; `finish` encrypts it into the
// destination file in one go. Used by one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "archive/archiver.hpp"
#include "archive/file_io.hpp"
#include "archive/tar_writer.hpp"
#include "archive/zstd_compressor.hpp"

namespace kelvorine {

inline constexpr char kArchiveMagicV1[4] = {'Z', 'E', 'B', '1'};
inline constexpr int kArchiveZstdLevel = 19;

class ArchiverV1 final : public Archiver {
 public:
  // `file` is the destination, already open for writing; `key_text` a report key text. `workers`:
  // zstd compression threads (0: compress on the calling thread; negative: the default, up to 4).
  static Result<std::unique_ptr<ArchiverV1>> create(UniqueFd file, std::string key_text, int workers = -1);
  ~ArchiverV1() override;

  // The file's modification time in the archive is the time of this call.
  Status add_file(std::string_view path, std::string_view contents) override;
  // On failure the file holds a partial archive.
  Status finish() override;

 private:
  ArchiverV1(UniqueFd file, std::string key_text, std::unique_ptr<ZstdCompressor> compressor);

  UniqueFd file_;
  std::string key_text_;
  std::unique_ptr<ZstdCompressor> compressor_;
  TarWriter tar_;
  bool finished_ = false;
};

}  // namespace kelvorine

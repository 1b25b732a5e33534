/*
 * Builds the version 1 report archive. create checks the key text and starts a zstd compressor,
 * and add_file streams each file into a tar writer that writes into that compressor. finish closes
 * the tar stream, takes the whole compressed buffer and writes the four magic bytes, then its
 * encrypted chunks, to the destination descriptor. The key text is kept until finish and is wiped
 * by the destructor.
 */
#include "archive/archiver_v1.hpp"

#include <sodium.h>

#include <chrono>

#include "archive/combo_key.hpp"
#include "archive/encryption.hpp"

namespace kelvorine {

namespace {

constexpr size_t kInitialBufferBytes = 1'000'000;

// A clock set before 1970 fails here instead of becoming a huge unsigned modification time.
Result<uint64_t> seconds_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return Error("System clock was before 1970.");
  return static_cast<uint64_t>(seconds);
}

}  // namespace

Result<std::unique_ptr<ArchiverV1>> ArchiverV1::create(UniqueFd file, std::string key_text, int workers) {
  // The key is only needed by finish(); checking it here fails before any work is done.
  if (auto key = decode_combo_key(key_text); !key) return key.error();
  auto compressor = ZstdCompressor::create(kArchiveZstdLevel, workers < 0 ? default_zstd_workers() : workers,
                                           kInitialBufferBytes);
  if (!compressor) return compressor.error();
  return std::unique_ptr<ArchiverV1>(
      new ArchiverV1(std::move(file), std::move(key_text), std::move(compressor.value())));
}

// compressor_ is declared before tar_, so it is already set when tar_ binds to *compressor_.
// Swapping the two fields would dereference it before it is set.
ArchiverV1::ArchiverV1(UniqueFd file, std::string key_text, std::unique_ptr<ZstdCompressor> compressor)
    : file_(std::move(file)), key_text_(std::move(key_text)), compressor_(std::move(compressor)), tar_(*compressor_) {}

ArchiverV1::~ArchiverV1() { sodium_memzero(key_text_.data(), key_text_.size()); }

Status ArchiverV1::add_file(std::string_view path, std::string_view contents) {
  if (finished_) return Error("the archive is already finished");
  auto now = seconds_since_epoch();
  if (!now) return now.error();
  return tar_.add_file(path, contents, now.value());
}

Status ArchiverV1::finish() {
  if (finished_) return Error("the archive is already finished");
  // This is set before any step can fail, so a second call fails even when the first one stopped
  // partway and left the destination partial.
  finished_ = true;
  if (Status s = tar_.finish(); !s) return s;
  auto compressed = compressor_->finish();
  if (!compressed) return compressed.error();
  FdWriter out(file_.get());
  if (Status s = out.write_all(std::span(reinterpret_cast<const uint8_t*>(kArchiveMagicV1), 4)); !s) return s;
  return encrypt_v1(key_text_, compressed.value(), out);
}

}  // namespace kelvorine

// A streaming zstd compressor that accumulates one standard zstd frame in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "archive/file_io.hpp"
#include "base/error.hpp"

struct ZSTD_CCtx_s;

namespace kelvorine {

class ZstdCompressor final : public Writer {
 public:
  // `workers` > 0 compresses in that many zstd worker threads (the frame stays a standard single
  // frame); 0 compresses on the calling thread.
  static Result<std::unique_ptr<ZstdCompressor>> create(int level, int workers, size_t initial_capacity);
  ~ZstdCompressor() override;

  // Compresses `bytes` into the buffer.
  Status write_all(std::span<const uint8_t> bytes) override;
  // Ends the frame and hands over the compressed bytes; the compressor takes no more input.
  Result<std::vector<uint8_t>> finish();

 private:
  ZstdCompressor(ZSTD_CCtx_s* context, size_t initial_capacity);
  Status drive(std::span<const uint8_t> input, bool end_frame);

  ZSTD_CCtx_s* context_;
  std::vector<uint8_t> out_;
  size_t used_ = 0;
  bool finished_ = false;
};

// How many zstd workers make level-19 compression of a report fast on this machine: the CPUs this
// process may run on, at most 4; 0 (no worker threads) on a single CPU.
int default_zstd_workers();

}  // namespace kelvorine

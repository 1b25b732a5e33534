#include "archive/zstd_compressor.hpp"

#include <sched.h>
#include <zstd.h>

#include <algorithm>
#include <string>

namespace kelvorine {

namespace {

Error zstd_error(const char* what, size_t code) {
  return Error(std::string(what) + ": " + ZSTD_getErrorName(code));
}

// Worker threads at level 19. With zstd's default overlap (the whole window) each job re-reads its
// predecessor's window and a report of a few megabytes compresses no faster than on one thread.
// Jobs of 2 MiB overlapping by 1/32 of the window (256 KiB at level 19) compress a 5 MB report
// about twice as fast on two CPUs, for an output about 2% larger (benchmarks/native/archive_steps.cpp).
constexpr int kJobBytes = 2 << 20;
constexpr int kOverlapLog = 4;

}  // namespace

Result<std::unique_ptr<ZstdCompressor>> ZstdCompressor::create(int level, int workers, size_t initial_capacity) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) return Error("zstd: cannot create a compression context");
  std::unique_ptr<ZstdCompressor> compressor(new ZstdCompressor(context, initial_capacity));
  size_t rc = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(rc)) return zstd_error("zstd: cannot set the compression level", rc);
  rc = ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(rc)) return zstd_error("zstd: cannot enable the checksum", rc);
  if (workers > 0) {
    // A library built without thread support refuses; then compress on this thread.
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, workers))) {
      ZSTD_CCtx_setParameter(context, ZSTD_c_jobSize, kJobBytes);
      ZSTD_CCtx_setParameter(context, ZSTD_c_overlapLog, kOverlapLog);
    }
  }
  return compressor;
}

ZstdCompressor::ZstdCompressor(ZSTD_CCtx_s* context, size_t initial_capacity) : context_(context) {
  out_.resize(initial_capacity);
}

ZstdCompressor::~ZstdCompressor() { ZSTD_freeCCtx(context_); }

Status ZstdCompressor::drive(std::span<const uint8_t> input, bool end_frame) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  const size_t step = ZSTD_CStreamOutSize();
  for (;;) {
    // out_ is sized ahead and grown geometrically; used_ counts the compressed bytes in it.
    if (out_.size() - used_ < step) out_.resize(std::max(out_.size() * 2, used_ + step));
    ZSTD_outBuffer out{out_.data() + used_, out_.size() - used_, 0};
    const size_t rc = ZSTD_compressStream2(context_, &out, &in, end_frame ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(rc)) return zstd_error("zstd compression failed", rc);
    used_ += out.pos;
    // Ending: rc is what zstd still holds back. Continuing: done once all input is taken.
    if (end_frame ? rc == 0 : in.pos == in.size) return ok_status();
  }
}

Status ZstdCompressor::write_all(std::span<const uint8_t> bytes) {
  if (finished_) return Error("zstd: the frame is already finished");
  if (bytes.empty()) return ok_status();
  return drive(bytes, false);
}

Result<std::vector<uint8_t>> ZstdCompressor::finish() {
  if (finished_) return Error("zstd: the frame is already finished");
  finished_ = true;
  if (Status s = drive({}, true); !s) return s.error();
  out_.resize(used_);
  return std::move(out_);
}

int default_zstd_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return cpus <= 1 ? 0 : std::min(cpus, 4);
}

}  // namespace kelvorine

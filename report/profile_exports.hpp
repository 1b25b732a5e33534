// The report's exports for other tools, made from the same call stacks as its graphs:
// profile.speedscope.json (speedscope's file format) and profile.pb.gz (pprof's Profile message,
// gzip-compressed). Takes plain values: frames as (function, file, line), stacks as frame indices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvorine {

struct ExportFrame {
  std::string function;
  std::string file;
  uint32_t line = 0;  // 0 when unknown
};

// A call stack (indices into ProfileExport::frames, outermost first) with an amount.
struct ExportStack {
  std::vector<uint32_t> frames;
  uint64_t amount = 0;
};

// One thread's samples in time order; each amount is the time the sample stands for, in ms.
struct ExportThread {
  std::string name;
  std::vector<ExportStack> samples;
};

struct ProfileExport {
  std::vector<ExportFrame> frames;
  std::vector<ExportThread> threads;       // the speedscope file's sampled profiles, one a thread
  std::vector<ExportStack> cpu_samples;    // sample counts on a CPU, by call stack
  std::vector<ExportStack> wait_samples;   // sample counts off the CPU (waiting), by call stack
  std::vector<ExportStack> peak_memory;    // bytes held at the peak, by call stack
  uint64_t sampling_interval_ms = 0;
  uint64_t duration_ms = 0;
  int64_t started_unix_ns = 0;
};

inline constexpr std::string_view SPEEDSCOPE_FILE_NAME = "profile.speedscope.json";
inline constexpr std::string_view PPROF_FILE_NAME = "profile.pb.gz";

// Every thread as a sampled profile in milliseconds, then the peak memory as a sampled profile
// weighted in bytes.
std::string to_speedscope_json(const ProfileExport& profile, const std::string& name);

// The uncompressed Profile message: sample types cpu/samples, wait/samples, space/bytes; one
// location a frame, one function a (function, file) pair.
std::string to_pprof_profile(const ProfileExport& profile);

// to_pprof_profile, gzip-compressed, as pprof reads it.
Result<std::string> to_pprof_gz(const ProfileExport& profile);

}  // namespace kelvorine

// Micro-benchmarks of the profiler's hot paths, each next to the same operation without the
// profiler, so the report is a ratio measured in one run:
//   - a malloc+free pair of a small block through whatever `malloc` the process resolves (the
//     replacement when the extension is preloaded) against glibc's own __libc_malloc/__libc_free,
//     and a small realloc against __libc_realloc;
//   - one call-stack fingerprint at a few stack depths against a plain walk over the same call
//     sites, and against the copy into a Callstack that the allocation path makes as well.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
// glibc's real allocator entry points; exported, though no header declares them.
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
void* __libc_realloc(void* ptr, size_t size);
}

#if __has_include("callstack/fingerprint.hpp")
#include "callstack/callstack.hpp"
#include "callstack/fingerprint.hpp"
#define KELVORINE_HAVE_FINGERPRINT 1
#endif

namespace {

constexpr size_t SMALL_BLOCK = 64;

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(SMALL_BLOCK);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree);

void BM_LibcMallocFree_Baseline(benchmark::State& state) {
  for (auto _ : state) {
    void* p = __libc_malloc(SMALL_BLOCK);
    benchmark::DoNotOptimize(p);
    __libc_free(p);
  }
}
BENCHMARK(BM_LibcMallocFree_Baseline);

// A small block reallocated between 64 and 128 bytes: the realloc replacement's unsampled path.
void BM_Realloc(benchmark::State& state) {
  void* p = std::malloc(SMALL_BLOCK);
  size_t flip = 0;
  for (auto _ : state) {
    p = std::realloc(p, (++flip & 1) ? 2 * SMALL_BLOCK : SMALL_BLOCK);
    benchmark::DoNotOptimize(p);
  }
  std::free(p);
}
BENCHMARK(BM_Realloc);

void BM_LibcRealloc_Baseline(benchmark::State& state) {
  void* p = __libc_malloc(SMALL_BLOCK);
  size_t flip = 0;
  for (auto _ : state) {
    p = __libc_realloc(p, (++flip & 1) ? 2 * SMALL_BLOCK : SMALL_BLOCK);
    benchmark::DoNotOptimize(p);
  }
  __libc_free(p);
}
BENCHMARK(BM_LibcRealloc_Baseline);

#ifdef KELVORINE_HAVE_FINGERPRINT

std::vector<kelvorine::CallSiteId> make_call_sites(size_t depth) {
  std::vector<kelvorine::CallSiteId> sites;
  sites.reserve(depth);
  for (size_t i = 0; i < depth; ++i) {
    sites.push_back({0x9e3779b97f4a7c15ULL * (i + 1),
                     kelvorine::LineNumberInfo::bytecode_index(static_cast<int32_t>(2 * i + 10))});
  }
  return sites;
}

void BM_Fingerprint(benchmark::State& state) {
  const auto sites = make_call_sites(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto fingerprint = kelvorine::compute_fingerprint(std::span<const kelvorine::CallSiteId>(sites));
    benchmark::DoNotOptimize(fingerprint);
  }
}
BENCHMARK(BM_Fingerprint)->Arg(8)->Arg(32)->Arg(128);

// What the allocation path does per reported allocation: copy the frame stack into a Callstack,
// then hash it.
void BM_FingerprintWithCopy(benchmark::State& state) {
  const auto sites = make_call_sites(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    kelvorine::Callstack stack(sites);
    auto fingerprint = kelvorine::compute_fingerprint(stack);
    benchmark::DoNotOptimize(fingerprint);
  }
}
BENCHMARK(BM_FingerprintWithCopy)->Arg(8)->Arg(32)->Arg(128);

// Baseline: read every field of every call site once, combined with a cheap operation.
void BM_WalkCallSites_Baseline(benchmark::State& state) {
  const auto sites = make_call_sites(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    uint64_t acc = sites.size();
    for (const auto& site : sites) {
      acc = (acc ^ site.function) + (static_cast<uint64_t>(site.line_number.kind) << 32 |
                                     site.line_number.payload);
    }
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_WalkCallSites_Baseline)->Arg(8)->Arg(32)->Arg(128);

#endif

}  // namespace

BENCHMARK_MAIN();

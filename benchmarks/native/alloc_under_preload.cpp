// Times allocation pairs through whatever `malloc` this process resolves, for the benchmark runner
// to run once plainly and once with the extension in LD_PRELOAD:
//   malloc_free_64   N malloc(64)+free pairs (below the sampling threshold: the counting path)
//   sampled_size     N malloc(1 MiB)+free pairs (each one reaches the sampling threshold alone)
//   libc_malloc_free_64  the same small pairs through __libc_malloc/__libc_free: the in-run baseline
//   realloc_64       N reallocs of one small block between 64 and 128 bytes (the realloc replacement)
//   libc_realloc_64  the same reallocs through __libc_realloc: its in-run baseline
// No thread of this program is ever enrolled for tracking, so under the preload the replacements
// take their untracked fast path (the tracking test, then the real function).
//
// Output, one "name value" pair per line: "malloc_provider <path>", then "<bench> <ns per op>".
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
void* __libc_realloc(void* ptr, size_t size);
}

namespace {

// Keeps the compiler from pairing up and deleting a malloc/free whose block is never used.
inline void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

using MallocFn = void* (*)(size_t);
using FreeFn = void (*)(void*);
using ReallocFn = void* (*)(void*, size_t);

// Called through volatile pointers so the compiler cannot assume they are the builtin malloc.
MallocFn volatile g_malloc = &std::malloc;
FreeFn volatile g_free = &std::free;
ReallocFn volatile g_realloc = &std::realloc;

template <typename Body>
double ns_per_op(long count, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) body();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long small_count = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  const long sampled_count = argc > 2 ? std::atol(argv[2]) : 100'000;
  if (small_count < 5 || sampled_count < 5) {
    std::fprintf(stderr, "usage: %s [small-pairs] [sampled-pairs]\n", argv[0]);
    return 2;
  }

  Dl_info info{};
  const char* provider = dladdr(reinterpret_cast<void*>(g_malloc), &info) && info.dli_fname
                             ? info.dli_fname
                             : "unknown";
  std::printf("malloc_provider %s\n", provider);

  const MallocFn m = g_malloc;
  const FreeFn f = g_free;
  auto small_pair = [&] {
    void* p = m(64);
    escape(p);
    f(p);
  };
  auto sampled_pair = [&] {
    void* p = m(1 << 20);
    escape(p);
    f(p);
  };
  auto libc_pair = [&] {
    void* p = __libc_malloc(64);
    escape(p);
    __libc_free(p);
  };
  const ReallocFn r = g_realloc;
  void* block = m(64);
  void* libc_block = __libc_malloc(64);
  size_t flip = 0;
  auto realloc_step = [&] {
    block = r(block, (++flip & 1) ? 128 : 64);
    escape(block);
  };
  auto libc_realloc_step = [&] {
    libc_block = __libc_realloc(libc_block, (++flip & 1) ? 128 : 64);
    escape(libc_block);
  };
  // Warm the allocator's caches and the page tables before timing.
  ns_per_op(small_count / 10 + 1, small_pair);
  ns_per_op(sampled_count / 10 + 1, sampled_pair);

  // The three are interleaved over several rounds and the median kept, so a slow spell of the
  // machine does not land on one of them only.
  constexpr int ROUNDS = 5;
  std::vector<double> small, sampled, libc, reallocs, libc_reallocs;
  for (int round = 0; round < ROUNDS; ++round) {
    small.push_back(ns_per_op(small_count / ROUNDS, small_pair));
    sampled.push_back(ns_per_op(sampled_count / ROUNDS, sampled_pair));
    libc.push_back(ns_per_op(small_count / ROUNDS, libc_pair));
    reallocs.push_back(ns_per_op(small_count / ROUNDS, realloc_step));
    libc_reallocs.push_back(ns_per_op(small_count / ROUNDS, libc_realloc_step));
  }
  f(block);
  __libc_free(libc_block);
  std::printf("malloc_free_64 %.3f\n", median(small));
  std::printf("sampled_size %.3f\n", median(sampled));
  std::printf("libc_malloc_free_64 %.3f\n", median(libc));
  std::printf("realloc_64 %.3f\n", median(reallocs));
  std::printf("libc_realloc_64 %.3f\n", median(libc_reallocs));
  return 0;
}

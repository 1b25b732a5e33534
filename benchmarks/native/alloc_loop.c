/* Timed allocation loops, loaded with ctypes into a Python process (plain, or profiled, where the
 * calling thread is enrolled for tracking), so the profiled numbers include the tracking path of
 * the replacements: the byte counter on every call and, once per MiB, the report. */
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* ns per malloc+free pair of `size` bytes. */
__attribute__((visibility("default"))) double kelvorine_bench_malloc_free(long n, size_t size) {
  double start = now_ns();
  for (long i = 0; i < n; ++i) {
    void* volatile p = malloc(size);
    free(p);
  }
  return (now_ns() - start) / (double)n;
}

/* ns per free of a small block (the allocations are made, untimed, before). */
__attribute__((visibility("default"))) double kelvorine_bench_free(long n, size_t size) {
  void** blocks = (void**)malloc(sizeof(void*) * (size_t)n);
  for (long i = 0; i < n; ++i) blocks[i] = malloc(size);
  double start = now_ns();
  for (long i = 0; i < n; ++i) free(blocks[i]);
  double elapsed = now_ns() - start;
  free(blocks);
  return elapsed / (double)n;
}

/* The same pairs through given functions: lets an instruction-counting run (valgrind, which
 * cannot preload the library) call the replacements directly, next to glibc's own functions. */
typedef void* (*malloc_fn)(size_t);
typedef void (*free_fn)(void*);
__attribute__((visibility("default"))) double kelvorine_bench_malloc_free_via(long n, size_t size, malloc_fn m,
                                                                              free_fn f) {
  double start = now_ns();
  for (long i = 0; i < n; ++i) {
    void* volatile p = m(size);
    f(p);
  }
  return (now_ns() - start) / (double)n;
}

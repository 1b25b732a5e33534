/* Timed allocation loops, loaded with ctypes into a Python process (plain, or profiled, where the
 * calling thread is enrolled for tracking), so the profiled numbers include the tracking path of
 * the replacements: the byte counter on every call and, once per MiB, the report. */
#define _GNU_SOURCE /* mremap */
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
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

/* ns per realloc of a small block, alternating between `size` and `size` + 64 bytes: the
 * unsampled path of the replacement, which glibc mostly serves in place. */
__attribute__((visibility("default"))) double kelvorine_bench_realloc(long n, size_t size) {
  void* p = malloc(size);
  double start = now_ns();
  for (long i = 0; i < n; ++i) {
    void* q = realloc(p, (i & 1) ? size : size + 64);
    if (q != NULL) p = q;
  }
  double elapsed = now_ns() - start;
  free(p);
  return elapsed / (double)n;
}

static void* thread_body(void* arg) { return arg; }

/* ns per pthread_create+pthread_join of a thread that returns at once (`size` is unused). */
__attribute__((visibility("default"))) double kelvorine_bench_thread_start_join(long n, size_t size) {
  (void)size;
  double start = now_ns();
  for (long i = 0; i < n; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, thread_body, NULL) != 0) return -1.0;
    pthread_join(thread, NULL);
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

/* ns per mmap+munmap of an anonymous read-write mapping of `size` bytes: each one is reported on a
 * tracking thread (mappings are not sampled). */
__attribute__((visibility("default"))) double kelvorine_bench_mmap_munmap(long n, size_t size) {
  double start = now_ns();
  for (long i = 0; i < n; ++i) {
    void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -1.0;
    munmap(p, size);
  }
  return (now_ns() - start) / (double)n;
}

/* ns per mremap that grows an anonymous mapping of `size` bytes by a page and shrinks it back. */
__attribute__((visibility("default"))) double kelvorine_bench_mremap(long n, size_t size) {
  void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -1.0;
  size_t current = size;
  double start = now_ns();
  for (long i = 0; i < n; ++i) {
    size_t next = (i & 1) ? size : size + 4096;
    void* q = mremap(p, current, next, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) return -1.0;
    p = q;
    current = next;
  }
  double elapsed = now_ns() - start;
  munmap(p, current);
  return elapsed / (double)n;
}

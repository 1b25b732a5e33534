// Writing a whole report for a large job: 50 threads x 1000 timeline buckets, 10,000 distinct call
// stacks (depth 20, sharing their callers as a program's do) in the runtime counts and in the
// memory graphs, three native libraries. Times
// the report's steps as the end of a job runs them (memory files, performance files, page, archive
// with compression in the default zstd workers, unpack into a directory) and the same with
// compression on the calling thread, next to the baseline of writing the same files plainly; prints
// the report's size and the process's CPU time.
//
//   kelvorine_report_write_bench [rounds] [render|workers|local]
//
// "render" only renders the files and prints their sizes (KELVORINE_REPORT_DIR=dir also writes them
// there); "workers" leaves out the whole report with compression on the calling thread, "local"
// every archive run (a job without an upload writes its files straight into the output directory). Wall times on a busy machine wait for other work: the CPU time of each step
// is printed as well.
#include <fcntl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/archiver_v1.hpp"
#include "archive/combo_key.hpp"
#include "archive/directory_sink.hpp"
#include "archive/file_io.hpp"
#include "archive/unpack.hpp"
#include "flamegraph/flamegraph.hpp"
#include "report/memory_files.hpp"
#include "core/performance_files.hpp"
#include "report/report_page.hpp"

namespace fs = std::filesystem;
using namespace kelvorine;

namespace {

constexpr size_t THREADS = 50, BUCKETS = 1000, STACKS = 10'000, DEPTH = 20, FUNCTIONS = 2'000;

// Collects the files, as the archive's sink would receive them.
class Collect final : public Archiver {
 public:
  std::vector<std::pair<std::string, std::string>> files;
  Status add_file(std::string_view path, std::string_view contents) override {
    files.emplace_back(path, contents);
    return ok_status();
  }
  Status finish() override { return ok_status(); }
};

// Forwards to another sink and keeps nothing.
class Forward final : public Archiver {
 public:
  explicit Forward(Archiver& to) : to_(to) {}
  Status add_file(std::string_view path, std::string_view contents) override { return to_.add_file(path, contents); }
  Status finish() override { return ok_status(); }

 private:
  Archiver& to_;
};

struct Job {
  FunctionLocationsReader reader;
  RuntimeCallstackCounts counts;
  Timeline<ThreadKey, CallstackWithStatus> threads;
  Timeline<NativeThreadsKey, StatusCounts> native;
  FlamegraphCallstacks memory;
};

Job make_job() {
  std::mt19937_64 rng(42);
  Job job;
  HashingFunctionLocations functions;
  for (FunctionId f = 1; f <= FUNCTIONS; ++f)
    functions.insert(f, {"/srv/app/package/module_" + std::to_string(f % 97) + ".py", "function_" + std::to_string(f)});
  for (FunctionId lib = 1; lib <= 3; ++lib) functions.insert(FUNCTIONS + lib, {"/usr/lib/libnative" + std::to_string(lib) + ".so", "lib"});
  job.reader = FunctionLocationsReader({}, functions);
  job.memory.functions = functions;

  // The stacks form a call tree, as a program's do: stack s shares its outer frames with the stacks
  // near it (8 children per node, 5 levels of 4 frames each).
  for (size_t s = 0; s < STACKS; ++s) {
    std::vector<CallSiteId> calls;
    for (size_t d = 0; d < DEPTH; ++d) {
      const size_t node = s >> (3 * (4 - d / 4));
      calls.push_back({1 + (node * 131 + d * 17) % FUNCTIONS, LineNumberInfo::line_number(1 + (node + d) % 400)});
    }
    Callstack callstack(calls);
    const auto status = static_cast<ThreadStatus>(rng() % 4);
    for (uint64_t n = 1 + rng() % 20; n > 0; --n) job.counts.add(callstack, status);
    job.memory.data.emplace(Callstack(calls), 1 + rng() % 1'000'000);
  }
  // Each thread stays a while in what it does (70 % of buckets keep the previous stack), moves to a
  // neighbouring stack (20 %), or somewhere else.
  std::vector<std::shared_ptr<const Callstack>> distinct;
  for (const auto& [key, count] : job.counts.map()) distinct.push_back(key.callstack);
  for (size_t t = 0; t < THREADS; ++t) {
    std::vector<CallstackWithStatus> slices;
    size_t at = rng() % distinct.size();
    for (size_t b = 0; b < BUCKETS; ++b) {
      const uint64_t dice = rng() % 10;
      if (dice == 9) at = rng() % distinct.size();
      else if (dice >= 7) at = (at ^ (1 + rng() % 7)) % distinct.size();
      slices.push_back(CallstackWithStatus::sampled(static_cast<ThreadStatus>(at % 4), distinct[at]));
    }
    job.threads.entries.push_back({{1000, 140000 + t}, std::move(slices)});
  }
  job.threads.intervals_per_entry = 4;
  for (FunctionId lib = 1; lib <= 3; ++lib) {
    std::vector<StatusCounts> slices;
    for (size_t b = 0; b < BUCKETS; ++b)
      slices.push_back(StatusCounts{{float(rng() % 4), float(rng() % 3), 0, float(rng() % 2) * 0.5f}});
    job.native.entries.push_back({{1000, FUNCTIONS + lib}, std::move(slices)});
  }
  return job;
}

// The report's files, as the end of a job writes them (no source lines: no interpreter here).
Status write_files(const Job& job, Archiver& sink) {
  IdentityCallstackCleanup cleaner;
  NoSourceLines sources;
  for (bool reversed : {false, true}) {
    auto svg = get_flamegraph(to_lines(job.memory, true, job.reader, sources), reversed, peak_memory_title(123 << 20),
                              GRAPH_SUBTITLE, "MiB", true);
    if (!svg) return svg.error();
    if (Status s = sink.add_file(reversed ? "peak-memory-reversed.svg" : "peak-memory.svg", svg.value()); !s) return s;
  }
  std::string prof;
  for (const auto& line : to_lines(job.memory, false, job.reader, sources)) prof += line + "\n";
  if (Status s = sink.add_file("peak-memory.prof", prof); !s) return s;
  auto elements = write_performance_files(job.counts, job.threads, job.native, 4 * BUCKETS * 47, sink,
                                          CallstackLabels{job.reader, cleaner, sources});
  if (!elements) return elements.error();
  ReportTemplate values;
  values.timeline_elements = std::move(elements).value();
  return sink.add_file("index.html", render_report_page(values));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);  // all threads, zstd's workers too
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto made = std::chrono::steady_clock::now();
  const Job job = make_job();
  std::fprintf(stderr, "job made in %.1f ms\n", seconds_since(made) * 1e3);
  const std::string key = generate_combo_key().value();
  const fs::path scratch = fs::temp_directory_path() / ("kelvorine-report-bench-" + std::to_string(getpid()));
  const std::string mode = argc > 2 ? argv[2] : "";
  std::vector<double> render_s, plain_s, whole_s, whole_workers_s, unpack_s, render_cpu, whole_cpu, whole_workers_cpu, whole_local_s,
      whole_local_cpu;
  size_t report_bytes = 0, archive_bytes = 0, files = 0;
  for (int round = 0; round < rounds; ++round) {
    // The files alone, kept in memory.
    Collect collected;
    auto start = std::chrono::steady_clock::now();
    double cpu = cpu_seconds();
    if (Status s = write_files(job, collected); !s) return std::fprintf(stderr, "%s\n", s.error().chain().c_str()), 1;
    render_s.push_back(seconds_since(start));
    render_cpu.push_back(cpu_seconds() - cpu);
    std::fprintf(stderr, "round %d: files rendered in %.1f ms (CPU %.1f ms)\n", round, render_s.back() * 1e3,
                 render_cpu.back() * 1e3);
    files = collected.files.size();
    report_bytes = 0;
    for (const auto& [path, contents] : collected.files) report_bytes += contents.size();
    if (mode == "render") {
      // KELVORINE_REPORT_DIR: also write them there, to look at.
      if (const char* dir = getenv("KELVORINE_REPORT_DIR")) {
        for (const auto& [path, contents] : collected.files) {
          fs::create_directories((fs::path(dir) / path).parent_path());
          std::ofstream(fs::path(dir) / path, std::ios::binary).write(contents.data(), contents.size());
        }
      }
      for (const auto& [path, contents] : collected.files)
        if (contents.size() > 500'000) std::fprintf(stderr, "  %s %.2f MB\n", path.c_str(), contents.size() / 1e6);
      std::fprintf(stderr, "report %.1f MB\n", report_bytes / 1e6);
      return 0;
    }

    // Baseline: the same files written plainly into a directory.
    fs::remove_all(scratch);
    start = std::chrono::steady_clock::now();
    for (const auto& [path, contents] : collected.files) {
      fs::create_directories((scratch / "plain" / path).parent_path());
      std::ofstream(scratch / "plain" / path, std::ios::binary).write(contents.data(), contents.size());
    }
    plain_s.push_back(seconds_since(start));

    // The whole end of a job: files into the archive, finish, unpack. Compression on the calling
    // thread (as the memory state thread runs it) and, for comparison, with the default workers.
    // A job without an upload writes its files straight into the output directory.
    start = std::chrono::steady_clock::now();
    cpu = cpu_seconds();
    {
      auto local = DirectorySink::open((scratch / "local").string());
      if (!local) return std::fprintf(stderr, "%s\n", local.error().chain().c_str()), 1;
      if (Status s = write_files(job, *local.value()); !s) return 1;
      if (Status s = local.value()->finish(); !s) return 1;
    }
    whole_local_s.push_back(seconds_since(start));
    whole_local_cpu.push_back(cpu_seconds() - cpu);
    // "workers" and "local" leave out the slowest runs.
    struct Run {
      int workers;
      int level;
      std::vector<double>* wall;
      std::vector<double>* cpu;
    };
    const Run runs[] = {{0, kArchiveZstdLevel, &whole_s, &whole_cpu},
                        {-1, kArchiveZstdLevel, &whole_workers_s, &whole_workers_cpu}};
    for (const Run& run : runs) {
      const int workers = run.workers;
      if (mode == "local" || (workers == 0 && mode == "workers")) continue;
      const fs::path archive = scratch / ("report" + std::to_string(workers) + "-" + std::to_string(run.level) + ".zeb");
      start = std::chrono::steady_clock::now();
      cpu = cpu_seconds();
      int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      {
        auto archiver = ArchiverV1::create(UniqueFd(::dup(fd)), key, workers);
        if (!archiver) return std::fprintf(stderr, "%s\n", archiver.error().chain().c_str()), 1;
        if (Status s = write_files(job, *archiver.value()); !s) return 1;
        if (Status s = archiver.value()->finish(); !s) return std::fprintf(stderr, "%s\n", s.error().chain().c_str()), 1;
      }
      ::lseek(fd, 0, SEEK_SET);
      const auto unpack_start = std::chrono::steady_clock::now();
      auto unpacked = unpack(key, fd, (scratch / ("out" + std::to_string(workers))).string());
      ::close(fd);
      if (!unpacked) return std::fprintf(stderr, "%s\n", unpacked.error().chain().c_str()), 1;
      if (workers != 0) unpack_s.push_back(seconds_since(unpack_start));
      run.wall->push_back(seconds_since(start));
      run.cpu->push_back(cpu_seconds() - cpu);
      std::fprintf(stderr, "round %d: whole report (workers %d, level %d) in %.1f ms\n", round, workers, run.level,
                   seconds_since(start) * 1e3);
      archive_bytes = fs::file_size(archive);
    }
  }
  fs::remove_all(scratch);
  const double plain = median(plain_s);
  std::printf("report: %zu files, %.1f MB (archive %.2f MB)\n", files, report_bytes / 1e6, archive_bytes / 1e6);
  std::printf("%-44s %10s %8s %10s\n", "", "wall ms", "ratio", "CPU ms");
  const auto row = [&](const char* what, const std::vector<double>& wall, const std::vector<double>& cpu) {
    if (wall.empty()) return;
    std::printf("%-44s %10.1f %7.1fx", what, median(wall) * 1e3, median(wall) / plain);
    if (!cpu.empty()) std::printf(" %10.1f", median(cpu) * 1e3);
    std::printf("\n");
  };
  row("plain write of the files (baseline)", plain_s, {});
  row("render the files (in memory)", render_s, render_cpu);
  row("whole report, compression on this thread", whole_s, whole_cpu);
  row("whole report, default compression workers", whole_workers_s, whole_workers_cpu);
  row("whole report into a directory (no upload)", whole_local_s, whole_local_cpu);
  row("  of which unpacking", unpack_s, {});
  return 0;
}

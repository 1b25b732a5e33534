// The report archive's steps on a 5 MB report of SVG/HTML-like text, each timed on its own (median
// of a few rounds), next to the baseline of writing the same files plainly:
//
//   kelvorine_archive_bench [rounds]
//
// Steps: archiving with ArchiverV1 (tar + zstd level 19 with the default worker threads, then the
// encryption) and the same with compression on one thread; the encryption alone; the decryption
// alone; unpacking (decrypt + decompress + extract). Prints milliseconds, ratios against the plain
// write, and the compression ratio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/archiver_v1.hpp"
#include "archive/combo_key.hpp"
#include "archive/encryption.hpp"
#include "archive/file_io.hpp"
#include "archive/tar_writer.hpp"
#include "archive/unpack.hpp"
#include "archive/zstd_compressor.hpp"

namespace fs = std::filesystem;
using namespace kelvorine;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Flamegraph-like SVG: one <g> per frame with a title, a rect and a label, function names drawn
// from a fixed pool so the text repeats the way real reports do.
std::string svg(std::mt19937& rng, size_t bytes) {
  // Pool of 60 × 25 = 1500 names; each line picks one at random, so in a 1.2 MB file the same
  // names recur many times.
  std::vector<std::string> functions;
  for (int module = 0; module < 60; ++module)
    for (int f = 0; f < 25; ++f)
      functions.push_back("package/module_" + std::to_string(module) + ".py:function_" + std::to_string(f));
  // The loop adds one <g> line at a time until the size reaches `bytes`, so the result is a little
  // longer: it overshoots by part of a line, plus the closing tag.
  std::string out = "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg version=\"1.1\" width=\"1200\" "
                    "xmlns=\"http://www.w3.org/2000/svg\">\n";
  char line[512];
  while (out.size() < bytes) {
    const std::string& f = functions[rng() % functions.size()];
    // x runs from 0 to 1199.9 and w from 0 to 299.9, both in tenths. y is one of 120 rows 16
    // apart, from 0 to 1904.
    double x = (rng() % 12000) / 10.0, w = (rng() % 3000) / 10.0;
    int y = static_cast<int>(rng() % 120) * 16;
    // The label is the name cut to w/7 characters. For example, w = 70.0 keeps the first 10, and w
    // below 7 gives an empty label.
    std::snprintf(line, sizeof line,
                  "<g><title>%s (%u samples, %.2f%%)</title><rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" "
                  "height=\"15.0\" fill=\"rgb(%u,%u,%u)\" rx=\"2\" ry=\"2\"/><text x=\"%.2f\" y=\"%.1f\">%s</text></g>\n",
                  f.c_str(), static_cast<unsigned>(rng() % 100000), (rng() % 10000) / 100.0, x, y, w,
                  200 + static_cast<unsigned>(rng() % 56), static_cast<unsigned>(rng() % 230),
                  static_cast<unsigned>(rng() % 56), x + 3, y + 10.5, f.substr(0, static_cast<size_t>(w / 7)).c_str());
    out += line;
  }
  return out + "</svg>\n";
}

// Builds table rows of random thread, size and time cells until the text reaches `bytes`, with the
// same overshoot as svg().
std::string html(std::mt19937& rng, size_t bytes) {
  std::string out = "<!doctype html><html><head><title>Kelvorine report</title></head><body><table>\n";
  char line[256];
  while (out.size() < bytes) {
    std::snprintf(line, sizeof line, "<tr><td class=\"name\">thread-%u</td><td>%u.%02u MiB</td><td>%u ms</td></tr>\n",
                  static_cast<unsigned>(rng() % 64), static_cast<unsigned>(rng() % 4096),
                  static_cast<unsigned>(rng() % 100), static_cast<unsigned>(rng() % 100000));
    out += line;
  }
  return out + "</table></body></html>\n";
}

Files report() {
  // The fixed seed gives the same report on every run, so sizes and compression ratios can be
  // compared between runs.
  std::mt19937 rng(42);
  // Sizes add up to 1,000,000 + 2 × 1,200,000 + 800,000 + 8 × 100,000 = 5,000,000 bytes, before
  // each file's small overshoot.
  Files files = {
      {"index.html", html(rng, 1'000'000)},
      {"peak-memory.svg", svg(rng, 1'200'000)},
      {"peak-memory-reversed.svg", svg(rng, 1'200'000)},
      {"performance.svg", svg(rng, 800'000)},
  };
  // These paths have a directory part, so the plain writer and the unpacker must both create
  // performance/.
  for (int i = 0; i < 8; ++i) files.push_back({"performance/thread-" + std::to_string(i) + ".svg", svg(rng, 100'000)});
  return files;
}

double milliseconds(const std::function<void()>& step) {
  auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes the middle element after sorting. With 3 rounds that is index 1; with 4 rounds it is index
// 2, the upper of the two middle times.
double median_ms(int rounds, const std::function<void()>& step) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(milliseconds(step));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Exits with status 1 at the first failure, so no step goes on to time a broken result.
void check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().chain().c_str());
    std::exit(1);
  }
}

// Tar + zstd level 19 with `workers`; returns the compressed payload.
std::vector<uint8_t> compress(const Files& files, int workers) {
  auto compressor = ZstdCompressor::create(kArchiveZstdLevel, workers, 1'000'000);
  check(compressor.ok() ? ok_status() : Status(compressor.error()), "compressor");
  // The tar stream is written into the compressor. tar.finish() must come before the compressor's
  // finish, or the tar trailer would not be in the compressed payload.
  TarWriter tar(*compressor.value());
  // Every entry gets the same fixed modification time, so each round produces identical bytes.
  for (const auto& [path, contents] : files) check(tar.add_file(path, contents, 1700000000), "add_file");
  check(tar.finish(), "tar finish");
  auto out = compressor.value()->finish();
  check(out.ok() ? ok_status() : Status(out.error()), "zstd finish");
  return out.value();
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument gives atoi 0, which is raised to 1 round. The default is 3.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const Files files = report();
  size_t total = 0;
  for (const auto& [path, contents] : files) total += contents.size();
  const std::string key = generate_combo_key().value();
  // The process id in the name keeps runs that happen at the same time from sharing a scratch
  // directory.
  const fs::path scratch = fs::temp_directory_path() / ("kelvorine-archive-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);

  const double plain = median_ms(rounds, [&] {
    // Each round starts from an empty directory, so it creates files rather than overwriting the
    // previous round's files.
    fs::remove_all(scratch / "plain");
    for (const auto& [path, contents] : files) {
      fs::path target = scratch / "plain" / path;
      fs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
  });

  const fs::path archive_path = scratch / "report.zeb";
  const double archive = median_ms(rounds, [&] {
    // O_EXCL below fails if the file exists, so each round must remove the previous round's
    // archive first.
    fs::remove(archive_path);
    auto archiver = ArchiverV1::create(UniqueFd(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), key);
    for (const auto& [path, contents] : files) check(archiver.value()->add_file(path, contents), "add_file");
    check(archiver.value()->finish(), "finish");
  });
  // Each step keeps its last round's output. compressed feeds encrypt, sealed feeds decrypt, and
  // unpacking reads the archive file left by the archive step. Reordering these steps would hand a
  // later step empty input.
  std::vector<uint8_t> compressed;
  const double compress_threaded = median_ms(rounds, [&] { compressed = compress(files, default_zstd_workers()); });
  std::vector<uint8_t> single;
  const double compress_single = median_ms(rounds, [&] { single = compress(files, 0); });
  VectorWriter sealed;
  const double encrypt = median_ms(rounds, [&] {
    // Starting from an empty writer each round leaves exactly one ciphertext in sealed for
    // decrypt, not every round's output one after another.
    sealed = VectorWriter();
    check(encrypt_v1(key, compressed, sealed), "encrypt");
  });
  const double decrypt = median_ms(rounds, [&] {
    auto opened = decrypt_v1(key, sealed.bytes());
    check(opened.ok() ? ok_status() : Status(opened.error()), "decrypt");
  });
  const double unpacking = median_ms(rounds, [&] {
    fs::remove_all(scratch / "unpacked");
    UniqueFd fd(::open(archive_path.c_str(), O_RDONLY));
    auto result = unpack(key, fd.get(), (scratch / "unpacked").string());
    check(result.ok() ? ok_status() : Status(result.error()), "unpack");
  });
  // The archive size must be read before the scratch directory is removed below.
  const size_t archive_bytes = fs::file_size(archive_path);
  fs::remove_all(scratch);

  // The ratio is total over the archive size. For example, 5,000,000 bytes into 500,000 prints
  // 10.00 : 1.
  std::printf("report: %zu files, %zu bytes; archive file: %zu bytes (%.2f : 1)\n", files.size(), total,
              archive_bytes, double(total) / double(archive_bytes));
  std::printf("zstd 19 output: %zu bytes with workers (%.2f : 1), %zu bytes on one thread (%.2f : 1)\n",
              compressed.size(), double(total) / double(compressed.size()), single.size(),
              double(total) / double(single.size()));
  std::printf("zstd workers: %d; median of %d rounds\n\n", default_zstd_workers(), rounds);
  std::printf("%-44s %10s %10s\n", "step", "ms", "x plain");
  // The last column divides each step's time by the plain write. For example, 250 ms against 25 ms
  // prints 10.0.
  auto row = [&](const char* name, double ms) { std::printf("%-44s %10.1f %10.1f\n", name, ms, ms / plain); };
  row("plain write of the files (baseline)", plain);
  row("ArchiverV1: add_file all + finish", archive);
  row("  tar + zstd 19, default workers", compress_threaded);
  row("  tar + zstd 19, one thread", compress_single);
  row("  encrypt_v1 of the compressed bytes", encrypt);
  row("decrypt_v1", decrypt);
  row("unpack (decrypt + decompress + extract)", unpacking);
  return 0;
}

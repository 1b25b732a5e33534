// A sender that sends one small record now and then (every few microseconds of its own work, as
// a thread starting threads or mapping memory does) to a receiver that would otherwise sleep:
// the sender's time per record with every record waking the receiver (Wake::Now), and with the
// records left for the receiver's next look (Wake::Soon). The work alone is the baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "base/channel.hpp"

namespace kelvorine {
namespace {

// About two microseconds of the sender's own work between records.
uint64_t some_work(uint64_t seed) {
  for (int i = 0; i < 2000; ++i) seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed;
}

void send_records(benchmark::State& state, bool send, Wake wake) {
  auto [sender, receiver] = make_channel<uint64_t>();
  std::thread consumer([&receiver] {
    while (receiver.recv()) {
    }
  });
  uint64_t seed = 1;
  for (auto _ : state) {
    seed = some_work(seed);
    if (send) sender.send(seed, wake);
  }
  benchmark::DoNotOptimize(seed);
  sender.reset();
  consumer.join();
}

void BM_Work_Baseline(benchmark::State& state) { send_records(state, false, Wake::Now); }
void BM_WorkAndRecord_WakeNow(benchmark::State& state) { send_records(state, true, Wake::Now); }
void BM_WorkAndRecord_WakeSoon(benchmark::State& state) { send_records(state, true, Wake::Soon); }

BENCHMARK(BM_Work_Baseline)->UseRealTime();
BENCHMARK(BM_WorkAndRecord_WakeNow)->UseRealTime();
BENCHMARK(BM_WorkAndRecord_WakeSoon)->UseRealTime();

}  // namespace
}  // namespace kelvorine

BENCHMARK_MAIN();

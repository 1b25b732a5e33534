// The parent's side of the child connections, measured without an interpreter:
//  - exchange: one run_command_in_children() with 8 idle children that answer at once (median and
//    worst over 2,000 exchanges); the 5 ms limit bounds it when a child does not answer;
//  - forwarding: tracking-command frames of an allocation's size (45-byte payloads) sent by one
//    child over the socket and handed to the parent's sink, in commands per second.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/child_process_manager.hpp"
#include "ipc/socket_path.hpp"

using namespace kelvorine;
using namespace kelvorine::ipc;

namespace {

// An allocation-sized tracking command: u32 variant, u32 pid, four u64 (45-byte payload framed).
struct Tracking {
  // Forty opaque bytes, all zero here. The forwarding line prints the framed payload's actual
  // length.
  uint8_t bytes[40] = {};
  Status encode(ByteEncoder& out) const {
    for (uint8_t b : bytes) out.put<uint8_t>(b);
    return ok_status();
  }
  // Reads the 40 bytes back one at a time and returns the decoder's error at the first one
  // missing, so a short frame fails instead of giving a partial record.
  static Result<Tracking> decode(ByteDecoder& in) {
    Tracking t;
    for (uint8_t& b : t.bytes) {
      auto v = in.get<uint8_t>();
      if (!v) return v.error();
      b = v.value();
    }
    return t;
  }
};

struct Snapshot {
  uint64_t process = 0;
  // Three u64 go on the wire, and only the first carries a value.
  void encode(ByteEncoder& out) const {
    out.put<uint64_t>(process);
    out.put<uint64_t>(0);
    out.put<uint64_t>(0);
  }
  // Both trailing words are read and discarded, so a frame shorter than 24 bytes fails to decode.
  static Result<Snapshot> decode(ByteDecoder& in) {
    auto p = in.get<uint64_t>();
    if (!p) return p.error();
    for (int i = 0; i < 2; ++i) {
      auto n = in.get<uint64_t>();
      if (!n) return n.error();
    }
    return Snapshot{p.value()};
  }
};

struct Ask {
  using Response = Snapshot;
  Response call() const { return Snapshot{1}; }
  void encode(ByteEncoder&) const {}
  static Result<Ask> decode(ByteDecoder&) { return Ask{}; }
};

using Manager = ChildProcessManager<Tracking, Ask>;
using Message = MessageFromChild<Tracking, Snapshot>;

// Aborts if the connection fails, so no measurement runs with fewer children than it reports.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
  return fd;
}

}  // namespace

int main() {
  // mkdtemp fills in the XXXXXX in place, which is why the pattern is a writable array, not a
  // literal.
  char pattern[] = "/tmp/kelvorine-ipc-bench-XXXXXX";
  std::string directory = ::mkdtemp(pattern);
  std::string path = ipc_socket_path(directory);
  int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address was zeroed and at most sizeof - 1 bytes are copied, so sun_path always ends in a zero
  // byte.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // The backlog of 64 is well above the 9 connections this program opens.
  if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listening, 64) != 0) {
    return 1;
  }
  Manager manager;
  std::atomic<uint64_t> forwarded{0};
  std::thread server([&] {
    (void)manager.serve(listening, [&](Tracking&&) {
      forwarded.fetch_add(1, std::memory_order_relaxed);
      return true;
    });
  });

  // Exchange with 8 idle children, each answering on its own thread.
  std::vector<std::thread> children;
  std::vector<int> child_fds;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(path);
    child_fds.push_back(fd);
    // Each child thread answers every command with its id and Snapshot{42}. It returns on the
    // first receive, decode or send failure, which is how the shutdown below ends it.
    children.emplace_back([fd] {
      for (;;) {
        auto frame = receive_frame_blocking(fd);
        if (!frame) return;
        auto command = decode_run_command<Ask>(frame.value());
        if (!command) return;
        auto payload = encode_payload(Message{Message::Response{command.value().id, Snapshot{42}}});
        if (!send_frame_blocking(fd, payload.value())) return;
      }
    });
  }
  while (manager.connection_count() != 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> micros;
  size_t answered = 0;
  for (int i = 0; i < 2000; ++i) {
    auto start = std::chrono::steady_clock::now();
    // Adds the answers collected in one exchange. Dividing by 2000 below gives the average out of
    // 8.
    answered += manager.run_command_in_children().size();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("exchange, 8 idle children: median %.1f us, worst %.1f us, answers %.2f of 8 per exchange\n",
              micros[micros.size() / 2], micros.back(), static_cast<double>(answered) / 2000);
  // shutdown makes each blocked receive fail so its thread returns. The descriptors are closed
  // only after the joins, so none is closed while a thread still reads it.
  for (int fd : child_fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : children) t.join();
  for (int fd : child_fds) ::close(fd);

  // Forwarding throughput from one child.
  int child = connect_to(path);
  const uint64_t count = 2'000'000;
  // The payload is encoded once and resent unchanged 2,000,000 times.
  auto payload = encode_payload(Message{Message::TrackingCommand{Tracking{}}});
  forwarded.store(0);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    if (!send_frame_blocking(child, payload.value())) return 1;
  }
  while (forwarded.load() < count) std::this_thread::sleep_for(std::chrono::microseconds(100));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("forwarding from one child: %.0f commands/s (%zu-byte payloads)\n", count / seconds,
              payload.value().size());
  ::close(child);
  // stop() comes before join, so serve returns and the server thread can end.
  manager.stop();
  server.join();
  std::filesystem::remove_all(directory);
  return 0;
}

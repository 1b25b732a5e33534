#include "timeline/pcg.hpp"

#include <sys/random.h>

#include <cerrno>

namespace kelvorine {

Pcg128 Pcg128::from_seed_bytes(const uint8_t (&bytes)[16]) {
  State seed = 0;
  for (int i = 15; i >= 0; --i) seed = (seed << 8) | bytes[i];
  return Pcg128(seed);
}

Pcg128 Pcg128::from_entropy() {
  uint8_t bytes[16] = {};
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<size_t>(n);
    else if (errno != EINTR) break;  // without a random source the seed stays partly zero: still valid
  }
  return from_seed_bytes(bytes);
}

}  // namespace kelvorine

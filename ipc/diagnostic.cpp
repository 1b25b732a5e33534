#include "ipc/diagnostic.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvorine::ipc {

void write_diagnostic_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  // One write for the whole line, so that lines of several threads and processes do not mix.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kelvorine::ipc

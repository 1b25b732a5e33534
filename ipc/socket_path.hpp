#pragma once

#include <string>
#include <string_view>

namespace kelvorine::ipc {

inline constexpr std::string_view IPC_SOCKET_NAME = "memory.sock";

// The parent's listening socket inside the IPC directory: the directory, "/" unless it already
// ends with one, then "memory.sock".
inline std::string ipc_socket_path(std::string_view directory) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += IPC_SOCKET_NAME;
  return path;
}

}  // namespace kelvorine::ipc

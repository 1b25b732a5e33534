/*
 * Reads the user id of a connected Unix socket's peer through SO_PEERCRED, failing on an errno or
 * on a reply shorter than a full ucred.
 */
#include "ipc/peer_credentials.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace kelvorine::ipc {

IoResult<uid_t> peer_user(int fd) {
  struct ucred credentials {};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return IoError::from_errno(errno);
  if (size != sizeof(credentials)) return IoError::other("short peer credentials");
  return credentials.uid;
}

}  // namespace kelvorine::ipc

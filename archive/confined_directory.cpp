#include "archive/confined_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kelvorine {

namespace {

std::string joined(std::span<const std::string> components, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return out;
}

// Opens directory `name` below `parent`, creating it if missing; never follows a link.
Result<UniqueFd> open_or_create_subdirectory(int parent, const std::string& name, const std::string& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == ELOOP || errno == ENOTDIR)
      return Error("cannot create directory " + shown + ": something that is not a directory is in the way");
    if (errno != ENOENT) return os_error("cannot open directory " + shown);
    // EEXIST: someone else made it between the two calls; open it on the next round.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
      return os_error("cannot create directory " + shown);
  }
  return Error("cannot create directory " + shown + ": it keeps changing");
}

}  // namespace

Result<ConfinedDirectory> ConfinedDirectory::open(const std::string& path) {
  // The destination itself is the user's choice and trusted, links included.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error("cannot create the destination directory " + path + ": " + ec.message());
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("cannot open the destination directory " + path);
  return ConfinedDirectory(UniqueFd(fd));
}

Result<UniqueFd> ConfinedDirectory::create_file(std::span<const std::string> components) {
  if (components.empty()) return Error("cannot create a file without a name");
  UniqueFd parent;
  int at = fd_.get();
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto sub = open_or_create_subdirectory(at, components[i], joined(components, i + 1));
    if (!sub) return sub.error();
    parent = std::move(sub.value());
    at = parent.get();
  }
  const std::string& name = components.back();
  const std::string shown = joined(components, components.size());
  // Remove what is there (a file or a link, never what a link points to) and create anew; O_EXCL
  // with O_NOFOLLOW refuses anything that reappears in between.
  if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
    if (errno == EISDIR) return Error("cannot write " + shown + ": a directory of that name is in the way");
    return os_error("cannot replace " + shown);
  }
  int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("cannot create " + shown);
  return UniqueFd(fd);
}

}  // namespace kelvorine

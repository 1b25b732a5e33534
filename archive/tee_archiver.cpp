/*
 * Forwards each file, and then finish, to two archivers in a fixed order.
 */
#include "archive/tee_archiver.hpp"

namespace kelvorine {

Status TeeArchiver::add_file(std::string_view path, std::string_view contents) {
  Status first = first_.add_file(path, contents);
  Status second = second_.add_file(path, contents);
  // Both calls have already run, so neither sink misses a file.
  return first ? second : first;
}

Status TeeArchiver::finish() {
  Status first = first_.finish();
  Status second = second_.finish();
  return first ? second : first;
}

}  // namespace kelvorine

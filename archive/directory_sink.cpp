/*
 * Writes each report file into a local directory. add_file checks the path with the tar naming
 * rules, splits it into components, creates the file below the directory through ConfinedDirectory
 * and writes the contents at once. finish only marks the sink closed, and add_file refuses after
 * that.
 */
#include "archive/directory_sink.hpp"

#include "archive/entry_path.hpp"
#include "archive/file_io.hpp"
#include "archive/tar_writer.hpp"

namespace kelvorine {

Result<std::unique_ptr<DirectorySink>> DirectorySink::open(const std::string& directory) {
  auto opened = ConfinedDirectory::open(directory);
  if (!opened) return opened.error();
  return std::unique_ptr<DirectorySink>(new DirectorySink(directory, std::move(opened).value()));
}

Status DirectorySink::add_file(std::string_view path, std::string_view contents) {
  if (finished_) return Error("the report directory is already finished");
  // The archive's rules for names, so that both sinks accept and refuse the same paths.
  auto name = tar_entry_name(path);
  if (!name) return name.error();
  auto components = entry_path_components(name.value());
  if (!components) return components.error();
  auto file = directory_.create_file(components.value());
  if (!file) return file.error();
  FdWriter out(file.value().get());
  if (Status s = out.write_all(std::span(reinterpret_cast<const uint8_t*>(contents.data()), contents.size())); !s)
    return s.error().context("cannot write " + path_ + "/" + name.value());
  return ok_status();
}

Status DirectorySink::finish() {
  if (finished_) return Error("the report directory is already finished");
  finished_ = true;
  return ok_status();
}

}  // namespace kelvorine

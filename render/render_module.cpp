// The command-line renderer's entry point, built as a library of its own (_kelvorine_render.so):
// `kelvorine flamegraph` loads it with ctypes and calls kelvorine_render_flamegraph, so drawing an
// SVG loads neither the profiler nor the interpreter-facing code.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "base/error.hpp"
#include "render/flamegraph_options_text.hpp"
#include "render/flamegraph_svg.hpp"
#include "base/export.hpp"

namespace kelvorine {
namespace {

Result<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(std::string("Cannot read ") + path + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return Error(std::string("Cannot read ") + path + ": " + std::strerror(errno));
  return content.str();
}

Status write_file(const char* path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error(std::string("Cannot write ") + path + ": " + std::strerror(errno));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return Error(std::string("Cannot write ") + path + ": " + std::strerror(errno));
  return ok_status();
}

Status render_file(const char* input_path, const char* output_path, const char* options_text) {
  if (input_path == nullptr || output_path == nullptr) return Error("input and output paths are required");
  auto options = parse_flamegraph_options(options_text == nullptr ? "" : options_text);
  if (!options) return options.error();
  auto input = read_file(input_path);
  if (!input) return input.error();
  auto svg = render_flamegraph_text(input.value(), options.value());
  if (!svg) return svg.error();
  return write_file(output_path, svg.value());
}

void copy_message(const std::string& message, char* buffer, size_t length) {
  if (buffer == nullptr || length == 0) return;
  const size_t n = std::min(message.size(), length - 1);
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

}  // namespace
}  // namespace kelvorine

// Renders the folded stacks in `input_path` to an SVG at `output_path`, with options given as
// "key=value" lines (see render/flamegraph_options_text.hpp; NULL for the defaults). Returns 0
// on success; otherwise 1 with a one-line message in `error_buffer` (cut to fit, always
// terminated when error_length > 0).
extern "C" KELVORINE_EXPORT int kelvorine_render_flamegraph(const char* input_path, const char* output_path,
                                                            const char* options_text, char* error_buffer,
                                                            size_t error_length) {
  try {
    auto status = kelvorine::render_file(input_path, output_path, options_text);
    if (status.ok()) return 0;
    kelvorine::copy_message(status.error().chain(), error_buffer, error_length);
  } catch (const std::exception& e) {
    kelvorine::copy_message(std::string("Failed to render the flamegraph: ") + e.what(), error_buffer, error_length);
  } catch (...) {
    kelvorine::copy_message("Failed to render the flamegraph", error_buffer, error_length);
  }
  return 1;
}

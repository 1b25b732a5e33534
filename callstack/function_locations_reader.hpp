// The read side of the registered functions, used to label call stacks: function name, file name
// and the file name to show (notebook cells get the label the notebook shows), and the shorter
// name a graph's frame label may use (the path below the import-path entry that holds the file).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "callstack/callstack.hpp"
#include "callstack/function_locations.hpp"

namespace kelvorine {

using DisplayFilenames = boost::unordered_flat_map<std::string, std::string>;

struct FunctionDescription {
  std::string_view function;
  std::string_view filename;
  std::string_view display_filename;
  std::string_view short_filename;  // display_filename when no shorter name is known
};

inline constexpr std::string_view UNKNOWN_FUNCTION_TEXT = "UNKNOWN";

class FunctionLocationsReader {
 public:
  FunctionLocationsReader() = default;
  FunctionLocationsReader(DisplayFilenames display_filenames, HashingFunctionLocations functions)
      : display_filenames_(std::move(display_filenames)), functions_(std::move(functions)) {}
  FunctionLocationsReader(DisplayFilenames display_filenames, DisplayFilenames short_filenames,
                          HashingFunctionLocations functions)
      : display_filenames_(std::move(display_filenames)),
        short_filenames_(std::move(short_filenames)),
        functions_(std::move(functions)) {}

  // "UNKNOWN" three times for an id that was never registered. The views stay valid as long as
  // this reader lives.
  FunctionDescription get_function_and_filename_and_display_filename(FunctionId id) const;

  const DisplayFilenames& display_filenames() const { return display_filenames_; }

 private:
  DisplayFilenames display_filenames_;  // empty outside notebooks
  DisplayFilenames short_filenames_;    // file name -> its path below an import-path entry
  HashingFunctionLocations functions_;  // a shared snapshot
};

}  // namespace kelvorine

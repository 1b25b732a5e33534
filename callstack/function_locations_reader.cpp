#include "callstack/function_locations_reader.hpp"

namespace kelvorine {

FunctionDescription FunctionLocationsReader::get_function_and_filename_and_display_filename(FunctionId id) const {
  const FunctionLocation* location = functions_.find(id);
  if (location == nullptr) return {UNKNOWN_FUNCTION_TEXT, UNKNOWN_FUNCTION_TEXT, UNKNOWN_FUNCTION_TEXT};
  auto it = display_filenames_.find(location->filename);
  const std::string_view display = it == display_filenames_.end() ? location->filename : it->second;
  return {location->function, location->filename, display};
}

}  // namespace kelvorine

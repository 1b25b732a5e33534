/*
 * Resolves an id in priority order: an unknown id gives UNKNOWN everywhere, then a notebook
 * display name, then the file name, shortened when a short name exists.
 */
#include "callstack/function_locations_reader.hpp"

namespace kelvorine {

FunctionDescription FunctionLocationsReader::get_function_and_filename_and_display_filename(FunctionId id) const {
  const FunctionLocation* location = functions_.find(id);
  if (location == nullptr)
    return {UNKNOWN_FUNCTION_TEXT, UNKNOWN_FUNCTION_TEXT, UNKNOWN_FUNCTION_TEXT, UNKNOWN_FUNCTION_TEXT};
  auto it = display_filenames_.find(location->filename);
  // The notebook label fills both shown fields, so a graph never splits it into frame label and
  // tooltip.
  if (it != display_filenames_.end()) return {location->function, location->filename, it->second, it->second};
  auto short_name = short_filenames_.find(location->filename);
  const std::string_view shown = short_name == short_filenames_.end() ? location->filename : short_name->second;
  return {location->function, location->filename, location->filename, shown};
}

}  // namespace kelvorine

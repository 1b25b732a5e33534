/*
 * Writes the collected stacks in two outside formats. to_speedscope_json emits the shared frames,
 * then one sampled profile per thread, then one for peak memory, with each stack given as frame
 * indices and weighted by its amount. to_pprof_profile encodes the protobuf fields by hand with
 * ProtobufWriter: three sample types (cpu, wait, space), one sample per nonzero stack with its
 * amount in that type's slot, one location per frame, and one function per distinct pair of name
 * and file. All strings are interned in a StringTable that is written last, and to_pprof_gz
 * gzip-compresses the result.
 */
#include "report/profile_exports.hpp"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "report/gzip.hpp"
#include "report/protobuf_writer.hpp"

namespace kelvorine {

namespace {

nlohmann::json speedscope_profile(const std::string& name, std::string_view unit,
                                  const std::vector<ExportStack>& stacks) {
  nlohmann::json samples = nlohmann::json::array(), weights = nlohmann::json::array();
  // endValue is the sum of the kept weights, so the profile spans 0 to the total amount.
  uint64_t end = 0;
  for (const ExportStack& stack : stacks) {
    // Zero-amount stacks are skipped in both arrays at once, so samples[k] and weights[k] always
    // describe the same stack.
    if (stack.amount == 0) continue;
    samples.push_back(stack.frames);
    weights.push_back(stack.amount);
    end += stack.amount;
  }
  return {{"type", "sampled"}, {"name", name},       {"unit", unit},      {"startValue", 0},
          {"endValue", end},   {"samples", samples}, {"weights", weights}};
}

// The string table of a pprof profile: index 0 is the empty string.
class StringTable {
 public:
  // Interning the empty string first gives it index 0, as the pprof string table requires.
  StringTable() { index(""); }
  int64_t index(const std::string& s) {
    // A string that is already in the table returns its old index. A new string gets the next
    // index, which equals its position in strings_, so indices and write order agree.
    auto [it, inserted] = indices_.try_emplace(s, static_cast<int64_t>(strings_.size()));
    if (inserted) strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::map<std::string, int64_t> indices_;
  std::vector<std::string> strings_;
};

// Profile field numbers (pprof's profile.proto).
enum ProfileField : uint32_t {
  SAMPLE_TYPE = 1, SAMPLE = 2, LOCATION = 4, FUNCTION = 5, STRING_TABLE = 6,
  TIME_NANOS = 9, DURATION_NANOS = 10, PERIOD_TYPE = 11, PERIOD = 12, DEFAULT_SAMPLE_TYPE = 14,
};

ProtobufWriter value_type(StringTable& strings, const std::string& type, const std::string& unit) {
  ProtobufWriter w;
  // ValueType field 1 is the type and field 2 is the unit, both given as string-table indices.
  w.int64_field(1, strings.index(type));
  w.int64_field(2, strings.index(unit));
  return w;
}

// pprof shortens names as if they were C++: "<...>" goes as template arguments, so "<module>"
// would show as nothing. The shown name takes single angle quotation marks instead; the system
// name keeps the function's own name.
std::string pprof_display_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Example: "<module>" is shown with U+2039 and U+203A in place of the angle brackets, while
    // every other character is copied unchanged.
    if (c == '<') out += "\u2039";
    else if (c == '>') out += "\u203A";
    else out += c;
  }
  return out;
}

}  // namespace

std::string to_speedscope_json(const ProfileExport& profile, const std::string& name) {
  nlohmann::json frames = nlohmann::json::array();
  for (const ExportFrame& f : profile.frames) {
    nlohmann::json frame = {{"name", f.function}, {"file", f.file}};
    // A line of 0 is treated as unknown and is left out of the frame.
    if (f.line != 0) frame["line"] = f.line;
    frames.push_back(std::move(frame));
  }
  nlohmann::json profiles = nlohmann::json::array();
  for (const ExportThread& thread : profile.threads)
    profiles.push_back(speedscope_profile(thread.name, "milliseconds", thread.samples));
  // Peak memory always comes after the threads. activeProfileIndex 0 therefore opens the first
  // thread, or peak memory when there are no threads.
  profiles.push_back(speedscope_profile("Peak memory", "bytes", profile.peak_memory));
  nlohmann::json file = {{"$schema", "https://www.speedscope.app/file-format-schema.json"},
                         {"shared", {{"frames", frames}}},
                         {"profiles", profiles},
                         {"name", name},
                         {"activeProfileIndex", 0},
                         {"exporter", "kelvorine"}};
  // Invalid UTF-8 in names is written as U+FFFD instead of throwing.
  return file.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pprof_profile(const ProfileExport& profile) {
  StringTable strings;
  ProtobufWriter out;
  out.message_field(SAMPLE_TYPE, value_type(strings, "cpu", "samples"));
  out.message_field(SAMPLE_TYPE, value_type(strings, "wait", "samples"));
  out.message_field(SAMPLE_TYPE, value_type(strings, "space", "bytes"));

  // This order must match the order of the SAMPLE_TYPE entries above, so that values[type] lands
  // in the right column.
  const std::vector<ExportStack>* by_type[3] = {&profile.cpu_samples, &profile.wait_samples, &profile.peak_memory};
  for (size_t type = 0; type < 3; ++type) {
    for (const ExportStack& stack : *by_type[type]) {
      if (stack.amount == 0) continue;
      ProtobufWriter sample;
      std::vector<uint64_t> locations;  // leaf first; location ids are frame index + 1
      locations.reserve(stack.frames.size());
      // Frames are stored root first and pprof wants the leaf first. Example: frames {4, 7} become
      // locations {8, 5}.
      for (auto it = stack.frames.rbegin(); it != stack.frames.rend(); ++it) locations.push_back(uint64_t(*it) + 1);
      sample.packed_uint64_field(1, locations);
      // Each sample carries all three values, and only its own type's slot is nonzero. Example: a
      // wait stack of 30 gives {0, 30, 0}.
      std::vector<int64_t> values(3, 0);
      values[type] = static_cast<int64_t>(stack.amount);
      sample.packed_int64_field(2, values);
      out.message_field(SAMPLE, sample);
    }
  }

  std::map<std::pair<std::string, std::string>, uint64_t> function_ids;
  std::vector<const ExportFrame*> functions;
  for (size_t i = 0; i < profile.frames.size(); ++i) {
    const ExportFrame& f = profile.frames[i];
    // Function ids start at 1 and are keyed by name and file, so frames on different lines of the
    // same function share one function.
    auto [it, inserted] = function_ids.try_emplace({f.function, f.file}, functions.size() + 1);
    if (inserted) functions.push_back(&f);
    ProtobufWriter line;
    line.uint64_field(1, it->second);
    line.int64_field(2, f.line);
    ProtobufWriter location;
    // The location id i + 1 is the same id the samples above computed from frame index i.
    location.uint64_field(1, i + 1);
    location.message_field(4, line);
    out.message_field(LOCATION, location);
  }
  for (size_t i = 0; i < functions.size(); ++i) {
    ProtobufWriter function;
    function.uint64_field(1, i + 1);
    // Field 2 holds the display name with the replaced brackets. Field 3, the system name, keeps
    // the original text.
    function.int64_field(2, strings.index(pprof_display_name(functions[i]->function)));
    function.int64_field(3, strings.index(functions[i]->function));
    function.int64_field(4, strings.index(functions[i]->file));
    out.message_field(FUNCTION, function);
  }

  out.int64_field(TIME_NANOS, profile.started_unix_ns);
  // Milliseconds are turned into nanoseconds. Example: 1,500 ms is written as 1,500,000,000.
  out.int64_field(DURATION_NANOS, static_cast<int64_t>(profile.duration_ms) * 1'000'000);
  out.message_field(PERIOD_TYPE, value_type(strings, "cpu", "nanoseconds"));
  out.int64_field(PERIOD, static_cast<int64_t>(profile.sampling_interval_ms) * 1'000'000);
  // The string "cpu" is already in the table from the sample types, so this returns its existing
  // index.
  out.int64_field(DEFAULT_SAMPLE_TYPE, strings.index("cpu"));
  // Written last: every index above is in the table by now.
  for (const std::string& s : strings.strings()) out.bytes_field(STRING_TABLE, s);
  return out.take();
}

// A compression failure, such as zlib failing to load, is returned as the error result.
Result<std::string> to_pprof_gz(const ProfileExport& profile) { return gzip_compress(to_pprof_profile(profile)); }

}  // namespace kelvorine

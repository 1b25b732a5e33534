/*
 * Turns folded stack lines into the hot call-site summary. parse splits each line into frames and
 * a count. add_memory_lines credits every distinct frame of a stack with total bytes and the leaf
 * frame with self bytes. add_runtime_lines reads the last frame as the thread status and credits
 * the frame before it to the CPU table or the waiting table. Both rank with top, which sorts by
 * the chosen count, breaks ties by label and keeps HOT_CALL_SITES_SHOWN entries. Labels are
 * shortened only after sites have been grouped by their full labels.
 */
#include "report/hot_call_sites.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "render/status_labels.hpp"

namespace kelvorine {

namespace {

struct FoldedLine {
  std::vector<std::string_view> frames;
  uint64_t count = 0;
};

// "a;b;c 123" -> ({a, b, c}, 123); nullopt when the line has no count.
std::optional<FoldedLine> parse(std::string_view line) {
  // The search uses the last space, so spaces inside frame names such as "file:1 (fn)" stay part
  // of the stack.
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  FoldedLine parsed;
  const std::string_view count = line.substr(space + 1);
  // The line is rejected when the text after the last space does not start with a digit, or when
  // its value does not fit in 64 bits.
  if (std::from_chars(count.data(), count.data() + count.size(), parsed.count).ec != std::errc()) return std::nullopt;
  std::string_view stack = line.substr(0, space);
  // Splitting always yields at least one frame (an empty stack gives one empty frame), so the
  // callers' frames.back() always has a frame to read.
  while (true) {
    const size_t semicolon = stack.find(';');
    parsed.frames.push_back(stack.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    stack.remove_prefix(semicolon + 1);
  }
  return parsed;
}

// The first `HOT_CALL_SITES_SHOWN` of `sites` by `key`, largest first, ties by label.
template <typename Site, typename Key>
std::vector<Site> top(std::vector<Site> sites, Key key) {
  std::sort(sites.begin(), sites.end(), [&](const Site& a, const Site& b) {
    // Equal keys are ordered by label in ascending order, which makes the ranking the same from
    // run to run.
    return key(a) != key(b) ? key(a) > key(b) : a.label < b.label;
  });
  if (sites.size() > HOT_CALL_SITES_SHOWN) sites.resize(HOT_CALL_SITES_SHOWN);
  return sites;
}

std::vector<SampledCallSite> top_samples(const std::map<std::string, uint64_t>& counts) {
  std::vector<SampledCallSite> sites;
  // Counts are keyed by the full label. Two different paths that shorten to the same text
  // therefore stay as separate entries.
  for (const auto& [label, samples] : counts) sites.push_back({short_call_site_label(label), samples});
  return top(std::move(sites), [](const SampledCallSite& s) { return s.samples; });
}

}  // namespace

std::string short_call_site_label(std::string_view label) {
  // The file ends at the first ":<digits> (" that the rest of the label follows to a ")".
  for (size_t colon = label.find(':'); colon != std::string_view::npos; colon = label.find(':', colon + 1)) {
    // Example: in "src/app/main.py:12 (run)" the colon after "main.py" is followed by the digits
    // "12", then " (", and the label ends with ")". The result is "main.py:12 (run)".
    size_t end = colon + 1;
    while (end < label.size() && label[end] >= '0' && label[end] <= '9') ++end;
    // A colon with no digits after it, or one that is not followed by " (", is skipped and the
    // search moves on to the next colon.
    if (end == colon + 1 || label.substr(end, 2) != " (" || label.back() != ')') continue;
    const std::string_view file = label.substr(0, colon);
    const size_t slash = file.rfind('/');
    // The label is cut after the last slash that comes before that colon. A label with no such
    // slash is kept whole.
    return std::string(slash == std::string_view::npos ? label : label.substr(slash + 1));
  }
  return std::string(label);
}

void add_memory_lines(HotCallSites& hot, const std::vector<std::string>& folded_lines) {
  std::map<std::string, MemoryCallSite> sites;
  for (const std::string& line : folded_lines) {
    const std::optional<FoldedLine> parsed = parse(line);
    if (!parsed) continue;
    // Every parsed line adds its count to peak_bytes, whatever its frames are.
    hot.peak_bytes += parsed->count;
    std::set<std::string_view> seen;  // a recursive call site counts once per stack
    for (std::string_view frame : parsed->frames)
      if (seen.insert(frame).second) sites[std::string(frame)].total_bytes += parsed->count;
    sites[std::string(parsed->frames.back())].self_bytes += parsed->count;
  }
  // Sites are told apart by their whole labels; only what is shown is shortened.
  std::vector<MemoryCallSite> all;
  for (auto& [label, site] : sites) {
    // Sites that only ever appeared above the leaf have zero self bytes and are dropped, so the
    // ranking lists only leaf sites.
    if (site.self_bytes == 0) continue;
    site.label = short_call_site_label(label);
    all.push_back(std::move(site));
  }
  hot.memory = top(std::move(all), [](const MemoryCallSite& s) { return s.self_bytes; });
}

void add_runtime_lines(HotCallSites& hot, const std::vector<std::string>& folded_lines) {
  std::map<std::string, uint64_t> cpu, waiting;
  for (const std::string& line : folded_lines) {
    const std::optional<FoldedLine> parsed = parse(line);
    if (!parsed) continue;
    hot.samples += parsed->count;
    // The last frame is the status label, not a call site.
    const std::string_view status = parsed->frames.back();
    std::map<std::string, uint64_t>* kind = nullptr;
    if (status == STATUS_RUNNING) kind = &cpu;
    else if (status == STATUS_WAITING || status == STATUS_UNINTERRUPTIBLE) kind = &waiting;
    // Lines with any other status still count toward samples, but they enter neither table.
    if (kind == nullptr) continue;
    const std::string label =
        parsed->frames.size() >= 2 ? std::string(parsed->frames[parsed->frames.size() - 2]) : "[No Python stack]";
    (*kind)[label] += parsed->count;
  }
  hot.cpu = top_samples(cpu);
  hot.waiting = top_samples(waiting);
}

}  // namespace kelvorine

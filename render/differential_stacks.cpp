/*
 * Parses before/after folded lines. The trailing after amount is peeled off each line, and the
 * rest goes to the ordinary folded-stack parser, which yields the before amount. Each stack then
 * adds both amounts to every prefix path from the root. The stacks keep their after amounts for
 * layout.
 */
#include "render/differential_stacks.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace kelvorine {

std::string frame_path_key(const std::vector<std::string_view>& names) {
  std::string key;
  for (std::string_view name : names) {
    key += name;
    key += '\n';  // never part of a frame: folded lines are single lines
  }
  return key;
}

Result<DifferentialStacks> parse_differential_stacks(const std::vector<std::string_view>& lines,
                                                     bool reverse_stack_order) {
  // befores is indexed by input line, so a blank line leaves an empty view at its index.
  std::vector<std::string_view> befores(lines.size());
  std::vector<uint64_t> afters;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // The last space splits off the after amount: "a;b 120 240" gives the text "240" and leaves
    // "a;b 120" for the folded parser.
    const size_t space = line.rfind(' ');
    uint64_t after = 0;
    const std::string_view text = space == std::string_view::npos ? line : line.substr(space + 1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), after);
    if (space == std::string_view::npos || ec != std::errc() || end != text.data() + text.size()) {
      return Error(fmt::format("Invalid differential line {}: \"{}\": expected the stack, the amount before "
                               "and the amount after",
                               i + 1, std::string(line.substr(0, 300))));
    }
    befores[i] = line.substr(0, space);
    afters.push_back(after);
  }
  auto parsed = parse_folded_stacks(befores);
  if (!parsed) return parsed.error();
  std::vector<FoldedStack> stacks = std::move(parsed).value();

  DifferentialStacks result;
  std::vector<std::string_view> names;
  for (size_t i = 0; i < stacks.size(); ++i) {
    FoldedStack& stack = stacks[i];
    const uint64_t before = stack.amount, after = afters[i];
    if (reverse_stack_order) std::reverse(stack.frames.begin(), stack.frames.end());
    names.clear();
    // Depth 0 is the root with the empty key, then each prefix follows. For frames a;b the keys
    // are "", "a\n" and "a\nb\n", and only the full path gets the self amounts.
    for (size_t depth = 0; depth <= stack.frames.size(); ++depth) {
      if (depth > 0) names.push_back(stack.frames[depth - 1]);
      FrameChange& change = result.by_path[frame_path_key(names)];
      change.before += before;
      change.after += after;
      if (depth == stack.frames.size()) {
        change.before_self += before;
        change.after_self += after;
      }
    }
    result.before_total += before;
    result.after_total += after;
    // Reversing again restores the input order of the stored stacks, while the amount switches to
    // the after figure used for layout.
    if (reverse_stack_order) std::reverse(stack.frames.begin(), stack.frames.end());
    stack.amount = after;
  }
  result.after = std::move(stacks);
  return result;
}

ChangeKind change_kind(const FrameChange& change, uint64_t scale) {
  // The subtraction is done in double so that the difference of two unsigned amounts can go
  // negative.
  const double delta = static_cast<double>(change.after_self) - static_cast<double>(change.before_self);
  const double threshold = CHANGE_THRESHOLD * static_cast<double>(scale);
  // With scale 1000 the threshold is 20: a self amount going from 100 to 125 is Grew, and from 100
  // to 90 is Same.
  if (delta != 0 && delta >= threshold) return ChangeKind::Grew;
  if (delta != 0 && -delta >= threshold) return ChangeKind::Shrank;
  return ChangeKind::Same;
}

}  // namespace kelvorine

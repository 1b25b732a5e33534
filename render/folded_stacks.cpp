/*
 * Parses folded-stack lines into stacks of frame-name views and lays them out as a pre-order list
 * of frames. Parsing takes the last space-separated token as the amount and splits the rest at
 * ";". Layout first reorders the stacks, then sums their amounts with an overflow check. It then
 * merges each stack with the one before it: frames on their shared prefix widen, and the rest
 * become new frames starting at the running offset x.
 */
#include "render/folded_stacks.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace kelvorine {

namespace {

// Treating "\r" as white space lets CRLF input parse.
std::string_view trim_trailing_space(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The error shows the line as given, before any trimming, with its number counted from 1.
Error line_error(size_t number, std::string_view line, std::string_view problem) {
  // Long lines are cut so that one bad line cannot make an enormous message.
  constexpr size_t MAX_SHOWN = 300;
  std::string shown(line.substr(0, MAX_SHOWN));
  if (line.size() > MAX_SHOWN) shown += "...";
  return Error(fmt::format("Invalid folded-stack line {}: \"{}\": {}", number, shown, problem));
}

}  // namespace

// "a 1\nb 2\n" gives two lines, "a\n\nb" gives three with an empty middle one, and empty text
// gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Result<std::vector<FoldedStack>> parse_folded_stacks(const std::vector<std::string_view>& lines) {
  std::vector<FoldedStack> stacks;
  stacks.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim_trailing_space(lines[i]);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;

    // The last space is taken, so frame names may contain spaces: "a b;c 5" gives the frames "a b"
    // and "c".
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos) return line_error(i + 1, lines[i], "no amount after the stack");
    const std::string_view amount_text = line.substr(space + 1);
    uint64_t amount = 0;
    const auto [end, ec] = std::from_chars(amount_text.data(), amount_text.data() + amount_text.size(), amount);
    if (ec == std::errc::result_out_of_range) {
      return line_error(i + 1, lines[i], "the amount does not fit in 64 bits");
    }
    // from_chars takes no sign for an unsigned type; anything left over (a decimal point,
    // letters) makes the token something other than a plain count.
    if (ec != std::errc() || end != amount_text.data() + amount_text.size()) {
      return line_error(i + 1, lines[i], "the amount is not a non-negative integer");
    }

    FoldedStack stack;
    stack.amount = amount;
    const std::string_view frames = line.substr(0, space);
    // A line like " 5" gives a stack with no frames, whose amount counts toward the root only.
    // Empty names between or after ";" are kept.
    if (!frames.empty()) {
      size_t start = 0;
      while (true) {
        const size_t semi = frames.find(';', start);
        if (semi == std::string_view::npos) {
          stack.frames.push_back(frames.substr(start));
          break;
        }
        stack.frames.push_back(frames.substr(start, semi - start));
        start = semi + 1;
      }
    }
    stacks.push_back(std::move(stack));
  }
  return stacks;
}

Result<FlameLayout> lay_out_frames(std::vector<FoldedStack> stacks, const LayoutOrder& order) {
  if (order.reverse_stack_order) {
    for (auto& s : stacks) std::reverse(s.frames.begin(), s.frames.end());
  }
  if (order.sort) {
    // Stable, so the layout of equal stacks (and thus the output) depends only on the input.
    std::stable_sort(stacks.begin(), stacks.end(),
                     [](const FoldedStack& a, const FoldedStack& b) { return a.frames < b.frames; });
  } else if (order.reverse_input) {
    std::reverse(stacks.begin(), stacks.end());
  }

  FlameLayout layout;
  uint64_t total = 0;
  for (const auto& s : stacks) {
    // GCC/Clang builtin: it reports whether the sum wrapped.
    if (__builtin_add_overflow(total, s.amount, &total)) {
      return Error("Invalid folded-stack input: the amounts add up to more than 64 bits can hold");
    }
  }
  layout.total = total;
  // A zero total gives no frames, not even the root.
  if (total == 0) return layout;

  layout.frames.push_back(FlameFrame{ROOT_FRAME_NAME, 0, total, 0});
  // path[k] = index of the frame at depth k + 1 along the previous stack.
  std::vector<size_t> path;
  const std::vector<std::string_view>* previous = nullptr;
  uint64_t x = 0;
  for (const auto& s : stacks) {
    // Zero-amount stacks are skipped and never become `previous`, so the stacks on either side of
    // one can still merge.
    if (s.amount == 0) continue;
    size_t common = 0;
    if (previous != nullptr) {
      const size_t limit = std::min(previous->size(), s.frames.size());
      while (common < limit && (*previous)[common] == s.frames[common]) ++common;
    }
    // Frames along the shared prefix widen and the rest start at x. For "a;b 2" then "a;c 3": a
    // grows to 5, and c starts at 2 with amount 3 at depth 2.
    path.resize(common);
    for (size_t k = 0; k < common; ++k) layout.frames[path[k]].amount += s.amount;
    for (size_t k = common; k < s.frames.size(); ++k) {
      path.push_back(layout.frames.size());
      layout.frames.push_back(FlameFrame{s.frames[k], x, s.amount, static_cast<uint32_t>(k + 1)});
    }
    layout.max_depth = std::max(layout.max_depth, static_cast<uint32_t>(s.frames.size()));
    previous = &s.frames;
    // x moves past each stack, so new frames start where the stack before ended.
    x += s.amount;
  }
  return layout;
}

}  // namespace kelvorine

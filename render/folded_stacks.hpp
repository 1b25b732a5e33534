// Folded-stack input ("outer;middle;inner 123") and its layout as a tree of frames: which frame
// sits where, how wide, at what depth. The SVG renderer draws this layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvorine {

struct FoldedStack {
  std::vector<std::string_view> frames;  // outermost first; views into the input lines
  uint64_t amount = 0;
};

// Parses one stack per line: the frames separated by ";", one space, and a non-negative decimal
// amount (the last space-separated token). Blank lines are skipped and trailing white space is
// ignored. A line that does not parse is an error naming its number (from 1) and its text. The
// result views into `lines`, which must outlive it.
Result<std::vector<FoldedStack>> parse_folded_stacks(const std::vector<std::string_view>& lines);

// Splits text at line feeds (a trailing line feed does not start another line).
std::vector<std::string_view> split_lines(std::string_view text);

struct FlameFrame {
  std::string_view name;
  uint64_t start = 0;   // offset of the frame's left edge, in amount units
  uint64_t amount = 0;  // width, in amount units
  uint32_t depth = 0;   // 0 = the root ("all")
};

struct FlameLayout {
  // Depth-first pre-order: every frame comes after its parent and before its later siblings.
  // frames[0] is the root, covering everything, unless the total is 0 (then there are no frames).
  std::vector<FlameFrame> frames;
  uint64_t total = 0;
  uint32_t max_depth = 0;
};

struct LayoutOrder {
  bool reverse_stack_order = false;  // reverse each stack's frames (callees at the root)
  bool sort = true;                  // sort stacks by their frames, so equal prefixes meet
  bool reverse_input = false;        // lay the stacks out last line first (flame charts)
};

// Merges consecutive stacks that share a prefix into common frames (after the ordering steps, in
// the order: reverse frames, sort or reverse input). Sorted, every equal prefix is consecutive, so
// all stacks merge into one tree and repeated stacks add up; unsorted, only neighbours merge, which
// keeps the input order. Stacks with amount 0 take no space and are left out. Fails only when the
// total does not fit in 64 bits.
Result<FlameLayout> lay_out_frames(std::vector<FoldedStack> stacks, const LayoutOrder& order);

inline constexpr std::string_view ROOT_FRAME_NAME = "all";

}  // namespace kelvorine

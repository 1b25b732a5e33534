// Differential folded stacks: one stack per line with two amounts, before and after
// ("outer;inner 120 240"). The graph is laid out from the after amounts; every frame (named by its
// path from the root) keeps both totals and both self amounts, so it can be coloured by what
// changed in it and show the two values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/error.hpp"
#include "render/folded_stacks.hpp"

namespace kelvorine {

struct FrameChange {
  uint64_t before = 0;       // the frame's amount with its callees, before
  uint64_t after = 0;        // ... and after
  uint64_t before_self = 0;  // the amount of stacks that end in this frame, before
  uint64_t after_self = 0;   // ... and after
};

enum class ChangeKind { Same, Grew, Shrank };

struct DifferentialStacks {
  std::vector<FoldedStack> after;  // the stacks with their after amounts; views into the input
  boost::unordered_flat_map<std::string, FrameChange> by_path;  // frame_path_key -> change
  uint64_t before_total = 0;
  uint64_t after_total = 0;
};

// Parses "frames before after" lines (blank lines skipped). A line without both amounts is an
// error naming it. With `reverse_stack_order` the paths are those of the reversed stacks.
Result<DifferentialStacks> parse_differential_stacks(const std::vector<std::string_view>& lines,
                                                     bool reverse_stack_order);

// The key of the frame reached by `names` from the root (the root itself: no names).
std::string frame_path_key(const std::vector<std::string_view>& names);

// A frame grew or shrank when its self amount changed by at least this share of the larger of
// the two totals; smaller changes count as noise.
inline constexpr double CHANGE_THRESHOLD = 0.02;
ChangeKind change_kind(const FrameChange& change, uint64_t scale);

}  // namespace kelvorine

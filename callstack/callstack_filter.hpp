// Chooses the call stacks worth drawing: the 100 largest always, then more until together they
// cover more than 99 % of the total, never more than 10,000. This bounds the size of every graph.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "callstack/callstack.hpp"

namespace kelvorine {

inline constexpr size_t ALWAYS_SELECTED_CALLSTACKS = 100;
inline constexpr size_t MAX_SELECTED_CALLSTACKS = 10'000;

// total × 99 ÷ 100 in integer division, exact for every 64-bit total.
inline uint64_t ninety_nine_percent(uint64_t total) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(total) * 99 / 100);
}

// Returns the selected (key, amount) pairs, largest amount first; equal amounts keep their input
// order.
template <typename K>
std::vector<std::pair<K, uint64_t>> filter_to_useful_callstacks(std::vector<std::pair<K, uint64_t>> items,
                                                                 uint64_t total) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const unsigned __int128 threshold = ninety_nine_percent(total);
  unsigned __int128 selected_sum = 0;  // 128 bits: amounts need not fit their own sum in 64
  size_t selected = 0;
  for (; selected < items.size() && selected < MAX_SELECTED_CALLSTACKS; ++selected) {
    if (selected >= ALWAYS_SELECTED_CALLSTACKS && selected_sum > threshold) break;
    selected_sum += items[selected].second;
  }
  items.resize(selected);
  return items;
}

extern template std::vector<std::pair<CallstackId, uint64_t>> filter_to_useful_callstacks<CallstackId>(
    std::vector<std::pair<CallstackId, uint64_t>>, uint64_t);

}  // namespace kelvorine

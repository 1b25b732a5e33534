// The frame labels that end every call stack of the runtime graphs and the per-thread timelines:
// what a thread was doing in a sample, or that it had not started or had finished. The timelines
// colour frames by these labels (see timeline_style.hpp).
#pragma once

#include <string_view>

namespace kelvorine {

inline constexpr std::string_view STATUS_RUNNING = "\u27A4 CPU \u27A4";
inline constexpr std::string_view STATUS_WAITING = "\u29D7 Waiting \u29D7";
inline constexpr std::string_view STATUS_UNINTERRUPTIBLE = "\u29D7 Uninterruptible wait \u29D7";
inline constexpr std::string_view STATUS_OTHER = "? Other ?";
inline constexpr std::string_view STATUS_UNSTARTED = "\u25B7 (Unstarted thread) \u25B7";
inline constexpr std::string_view STATUS_DEAD = "\u25AA (Finished thread) \u25AA";

}  // namespace kelvorine

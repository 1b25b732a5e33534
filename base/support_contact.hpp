// Where users reach the people behind the profiler: the report page's help links and the messages
// that ask for a bug report both name it.
#pragma once

#include <string_view>

namespace kelvorine {

inline constexpr std::string_view SUPPORT_EMAIL = "support@kelvorine.dev";

}  // namespace kelvorine

// The report key of a new job.
#pragma once

#include <string>

namespace kelvorine {

std::string new_report_key();

}  // namespace kelvorine

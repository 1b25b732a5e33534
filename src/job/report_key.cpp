#include "job/report_key.hpp"

namespace kelvorine {

// PLACEHOLDER: the encrypted report archive generates the real key (generate_combo_key); until it
// is wired in here, jobs carry an empty key.
std::string new_report_key() { return std::string(); }

}  // namespace kelvorine

#include "job/report_key.hpp"

#include "archive/combo_key.hpp"
#include "core/logging.hpp"

namespace kelvorine {

std::string new_report_key() {
  Result<std::string> key = generate_combo_key();
  if (key) return std::move(key).value();
  // Without a key the report cannot be encrypted; storing it then fails with a clear message.
  log_error("kelvorine::job", "Failed to generate the report key: " + key.error().chain());
  return std::string();
}

}  // namespace kelvorine

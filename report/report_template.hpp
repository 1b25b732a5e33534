// The values the report page is filled with. Every text is inserted HTML-escaped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/hot_call_sites.hpp"
#include "report/timeline_html_element.hpp"

namespace kelvorine {

// The version the page shows and compares with the latest published one: the package's own,
// defined by the build from pyproject.toml.
inline constexpr const char* REPORT_VERSION = KELVORINE_VERSION;

struct ReportTemplate {
  std::string version = REPORT_VERSION;
  std::string job_id;          // "unknown" when the job has none
  std::string job_started;     // RFC 3339 (UTC), or "error-getting-time"
  std::string job_finished;    // the same form: when the report was written
  std::string command;         // the process's arguments joined by one space
  std::string hostname;        // "?" when unavailable
  std::string python_version;  // the interpreter's full version text
  std::string os;              // "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)"; "?" for an unknown part
  uint32_t available_cpus = 1;
  std::vector<TimelineHTMLElement> timeline_elements;
  HotCallSites hot_call_sites;  // the summary at the top of the page
};

}  // namespace kelvorine

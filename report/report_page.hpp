// The report's single page, index.html: job and system facts, the per-thread timelines with their
// zoom slider, the memory and runtime flamegraphs. Self-contained: everything it runs and styles is
// inline (the style sheet and scripts are the files in report/assets/, built in), it shows only
// files of the report, and a Content-Security-Policy keeps it that way. The one request that may
// leave the page is the optional check for a newer version, which fails silently offline and shows
// what it fetched as text only.
#pragma once

#include <string>

#include "report/report_template.hpp"

namespace kelvorine {

// The page's HTML (UTF-8), every template value HTML-escaped.
std::string render_report_page(const ReportTemplate& values);

}  // namespace kelvorine

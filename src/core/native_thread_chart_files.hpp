// The native-thread charts of a job's report: performance/nativethreads-N.svg and its JSON, one per
// native library whose threads were seen.
#pragma once

#include "archive/archiver.hpp"
#include "base/error.hpp"
#include "callstack/function_locations_reader.hpp"
#include "report/timeline_html_element.hpp"
#include "timeline/job_samples.hpp"

namespace kelvorine {

// The charts of the libraries that showed threads, each with its entry in `elements` under its
// process; `reader` names the libraries.
Status dump_native_thread_charts(const Timeline<NativeThreadsKey, StatusCounts>& native_thread_timelines,
                                 Archiver& sink, const FunctionLocationsReader& reader,
                                 TimelineElementsByProcess& elements);

}  // namespace kelvorine

/*
 * Groups timeline elements by process and flattens them into one list, each process's header
 * before its elements. Names may be given before or after the adds.
 */
#include "report/timeline_html_element.hpp"

#include <algorithm>

namespace kelvorine {

void TimelineElementsByProcess::add(uint64_t process_uid, TimelineHTMLElement element) {
  auto it = std::find_if(processes_.begin(), processes_.end(), [&](const auto& p) { return p.first == process_uid; });
  // A uid not seen before goes to the end, so processes keep the order of their first element.
  if (it == processes_.end()) it = processes_.insert(processes_.end(), {process_uid, {}});
  it->second.push_back(std::move(element));
}

void TimelineElementsByProcess::name_process(uint64_t process_uid, std::string program) {
  programs_.emplace_back(process_uid, std::move(program));
}

std::vector<TimelineHTMLElement> TimelineElementsByProcess::take_in_order() && {
  std::vector<TimelineHTMLElement> out;
  for (auto& [uid, elements] : processes_) {
    std::string title = "Process " + std::to_string(uid);
    // The first name given to a uid wins, and an empty one leaves the bare "Process <uid>". A
    // named uid with no elements gets no header.
    auto program = std::find_if(programs_.begin(), programs_.end(), [&](const auto& p) { return p.first == uid; });
    if (program != programs_.end() && !program->second.empty()) title += ": " + program->second;
    out.emplace_back(ProcessHeader{std::move(title)});
    for (auto& e : elements) out.push_back(std::move(e));
  }
  processes_.clear();
  return out;
}

}  // namespace kelvorine

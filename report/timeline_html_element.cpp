#include "report/timeline_html_element.hpp"

#include <algorithm>

namespace kelvorine {

void TimelineElementsByProcess::add(uint64_t process_uid, TimelineHTMLElement element) {
  auto it = std::find_if(processes_.begin(), processes_.end(), [&](const auto& p) { return p.first == process_uid; });
  if (it == processes_.end()) it = processes_.insert(processes_.end(), {process_uid, {}});
  it->second.push_back(std::move(element));
}

std::vector<TimelineHTMLElement> TimelineElementsByProcess::take_in_order() && {
  std::vector<TimelineHTMLElement> out;
  for (auto& [uid, elements] : processes_) {
    out.emplace_back(ProcessHeader{"Process " + std::to_string(uid)});
    for (auto& e : elements) out.push_back(std::move(e));
  }
  processes_.clear();
  return out;
}

}  // namespace kelvorine

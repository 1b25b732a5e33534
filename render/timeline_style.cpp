#include "render/timeline_style.hpp"

#include <string_view>

#include "render/status_colors.hpp"
#include "render/svg_writer.hpp"

namespace kelvorine {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + to.size());
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

}  // namespace

const std::string& timeline_svg_extra_content() {
  // Thread-safe initialisation of a function-local static; never freed.
  static const std::string* const CONTENT = new std::string(
      std::string("\n</svg>\n<style type=\"text/css\">\n.waiting-frame rect { fill: ") +
      short_hex_color(WAITING_COLOR) +
      "; }\n.dead-frame rect, .unstarted-frame rect { fill-opacity: 0.3; fill: white; }\n.running-frame rect { fill: " +
      short_hex_color(RUNNING_COLOR) +
      "; }\n#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, "
      "max(100% - 10px, 10px) 100%, 0% 100%); }\n#title { font-size: 18px !important; }\n</style>\n"
      "<script type=\"text/ecmascript\"><![CDATA[\n// Hacky disabling of built-in zoom() functionality:\n"
      "function zoom(obj) {}\n]]></script>\n</svg>\n");
  return *CONTENT;
}

std::string finish_timeline_svg(std::string svg) {
  if (!is_well_formed_utf8(svg)) return svg;
  replace_all(svg, "</svg></svg>", timeline_svg_extra_content());
  replace_all(svg, "font-family:\"monospace\";", "font-family:monospace;");
  return svg;
}

}  // namespace kelvorine

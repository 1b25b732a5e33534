#include "render/flamegraph_script.hpp"

#include <fmt/format.h>

#include "render/assets/flamegraph_css.hpp"
#include "render/assets/flamegraph_js.hpp"

namespace kelvorine {

std::string flamegraph_script() {
  std::string script("\n");
  script += FLAMEGRAPH_JS;
  return script;
}

std::string flamegraph_style(std::string_view font_family, unsigned font_size) {
  // The rules that carry values, then the fixed ones of the style sheet.
  std::string style = fmt::format(
      "\ntext {{ font-family:\"{}\"; font-size:{}px; fill:rgb(0,0,0); }}\n#title {{ text-anchor:middle; font-size:{}px; }}\n",
      font_family, font_size, font_size + 5);
  style += FLAMEGRAPH_CSS;
  return style;
}

}  // namespace kelvorine

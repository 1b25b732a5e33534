/*
 * Supplies the renderer settings and the finishing pass for a per-thread timeline flame chart.
 * timeline_options fills the options, including a frame-attribute table that gives each status
 * label a CSS class. After rendering, finish_timeline_svg swaps the "</svg></svg>" ending for
 * content that holds the rules colouring those classes. The class names in the table must match
 * the selectors in that content, or frames stay uncoloured.
 */
#include "render/timeline_style.hpp"

#include <string_view>
#include <utility>

#include "render/status_colors.hpp"
#include "render/status_labels.hpp"
#include "render/svg_writer.hpp"

namespace kelvorine {

namespace {

// Each status label with the class that colours its frames in the timelines.
FrameAttributes timeline_frame_classes() {
  std::string table;
  // Uninterruptible and Other share the waiting-frame class with Waiting, so all three are drawn
  // in the waiting colour.
  const std::pair<std::string_view, std::string_view> classes[] = {
      {STATUS_UNSTARTED, "unstarted-frame"}, {STATUS_RUNNING, "running-frame"},
      {STATUS_WAITING, "waiting-frame"},     {STATUS_UNINTERRUPTIBLE, "waiting-frame"},
      {STATUS_OTHER, "waiting-frame"},       {STATUS_DEAD, "dead-frame"},
  };
  // Each row becomes "label<TAB>class=name" plus a newline, which is the text form that
  // FrameAttributes::parse reads.
  for (const auto& [label, css_class] : classes) {
    table += label;
    table += "\tclass=";
    table += css_class;
    table += '\n';
  }
  // A table that does not parse leaves the frames without classes.
  Result<FrameAttributes> parsed = FrameAttributes::parse(table);
  return parsed ? std::move(parsed).value() : FrameAttributes();
}

}  // namespace

FlamegraphOptions timeline_options() {
  FlamegraphOptions options;
  options.title = "";
  options.count_name = "ms";
  options.font_type = "monospace";
  options.font_size = 16;
  options.frame_height = 22;
  options.background = Rgb{252, 252, 252};
  options.inverted = true;
  options.no_sort = true;
  options.flame_chart = true;
  options.color_diffusion = true;
  options.frame_attributes = timeline_frame_classes();
  return options;
}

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
  // An SVG that is not well-formed UTF-8 comes back untouched: it gets no style sheet, no arrow
  // shape and no zoom override.
  if (!is_well_formed_utf8(svg)) return svg;
  // If the rendering has no "</svg></svg>" ending, nothing is inserted and only the font-family
  // rewrite applies.
  replace_all(svg, "</svg></svg>", timeline_svg_extra_content());
  replace_all(svg, "font-family:\"monospace\";", "font-family:monospace;");
  return svg;
}

}  // namespace kelvorine

/*
 * Turns folded-stack lines into one SVG flamegraph that needs no other files. render_flamegraph
 * checks the options, parses the lines (plain, or before/after pairs in differential mode) and
 * lays them out with lay_out_frames. It then keeps only the frames wide enough to draw and
 * computes the Geometry from the deepest kept frame. The SVG goes through one XmlWriter in a fixed
 * order: write_header, then write_frame for each kept frame, then write_footer. In differential
 * mode each frame's path is looked up in by_path so it can be coloured by how its self amount
 * changed.
 */
#include "render/flamegraph_svg.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "render/flamegraph_script.hpp"
#include "render/differential_stacks.hpp"
#include "render/folded_stacks.hpp"
#include "render/svg_writer.hpp"

namespace kelvorine {

namespace {

constexpr double SIDE_PAD = 10;      // pixels left and right of the frames
constexpr double TEXT_PAD = 3;       // pixels between a frame's edge and its label
constexpr double GLYPH_WIDTH = 0.59;  // average glyph advance as a share of the font size

// Puts a comma before each digit that has a multiple of three digits after it. For 1234567, n = 7,
// so commas go before i = 1 and i = 4, giving "1,234,567". Twenty characters hold the largest
// uint64_t.
void append_with_thousands(std::string& out, uint64_t v) {
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  const size_t n = static_cast<size_t>(end - digits);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
}

// With divisor 1 the amount is written as an exact integer with commas. Any other divisor gives
// two fixed decimals, e.g. 1572864 / 1048576 gives "1.50".
void append_amount(std::string& out, uint64_t amount, uint64_t divisor) {
  if (divisor <= 1) return append_with_thousands(out, amount);
  // A non-zero amount should not read as nothing.
  if (amount > 0 && static_cast<double>(amount) * 100 < static_cast<double>(divisor)) {
    // The test is amount * 100 < divisor, so this covers any amount under one hundredth of the
    // divisor. For example, 5 with divisor 1000 gives "<0.01".
    out += "<0.01";
    return;
  }
  // Ample room for the fixed-notation text of any quotient a uint64_t can produce.
  char text[400];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<double>(amount) / static_cast<double>(divisor),
                                       std::chars_format::fixed, 2);
  out.append(text, end);
}

// The font family goes into a quoted CSS string inside CDATA: keep it to characters that cannot
// end either.
std::string sanitize_font_family(std::string_view family) {
  std::string out;
  for (char c : family) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == ';' || c == '{' || c == '}' ||
        static_cast<unsigned char>(c) < 0x20) {
      continue;
    }
    out += c;
  }
  // When every character was dropped, or the name was empty to begin with, the family falls back
  // to monospace.
  return out.empty() ? std::string("monospace") : out;
}

Error invalid_option(std::string_view what) { return Error(fmt::format("Invalid flamegraph option: {}", what)); }

// Every later size and position calculation relies on these ranges.
Status check_options(const FlamegraphOptions& o) {
  if (o.font_size == 0 || o.font_size > 1000) return invalid_option("font size must be between 1 and 1000");
  if (o.frame_height == 0 || o.frame_height > 1000) return invalid_option("frame height must be between 1 and 1000");
  if (o.image_width < 100 || o.image_width > 1000000) {
    return invalid_option("image width must be between 100 and 1000000 pixels");
  }
  // Written as !(x >= 0) so that NaN fails too, and isfinite also rejects infinity.
  if (!(o.min_width >= 0) || !std::isfinite(o.min_width)) return invalid_option("minimum width must be >= 0");
  if (o.count_divisor == 0) return invalid_option("count divisor must not be 0");
  return ok_status();
}

struct Geometry {
  double width;
  double frames_width;
  double char_width;
  double title_y;
  double subtitle_y;
  double frames_top;     // y of the first pixel below the header
  double frames_height;  // levels * frame height
  double height;
  double footer_y;
  double rect_height;  // a pixel less than the frame height, leaving a gap between levels
};

// With the defaults (font 12, frame height 16, width 1200), no subtitle and 5 levels: frames_width
// 1180, char_width 7.08, title_y 24, frames_top 36, frames_height 80, footer 34, height 150,
// footer_y 133, rect_height 15.
Geometry geometry(const FlamegraphOptions& o, uint32_t levels) {
  const double fs = o.font_size;
  Geometry g{};
  g.width = o.image_width;
  g.frames_width = g.width - 2 * SIDE_PAD;
  g.char_width = fs * GLYPH_WIDTH;
  g.title_y = fs * 2;
  g.subtitle_y = g.title_y + fs * 1.5;
  // A subtitle adds one and a half font sizes to the header, which makes room for it at
  // subtitle_y.
  g.frames_top = fs * 3 + (o.subtitle ? fs * 1.5 : 0);
  g.frames_height = static_cast<double>(levels) * o.frame_height;
  const double footer = fs * 2 + 10;
  g.height = g.frames_top + g.frames_height + footer;
  g.footer_y = g.height - footer / 2;
  // With a frame height of 1 the rect stays 1 pixel tall instead of 0.
  g.rect_height = o.frame_height > 1 ? o.frame_height - 1 : o.frame_height;
  return g;
}

// Leaves the #frames viewport open so the frames can be written into it; write_footer closes it.
// The #details, #unzoom, #search and #matched texts are the elements the embedded script expects.
void write_header(XmlWriter& w, const FlamegraphOptions& o, const Geometry& g, uint64_t total) {
  w.raw("<?xml version=\"1.0\" standalone=\"no\"?>");
  if (o.pretty_xml) w.raw("\n");
  w.raw(
      "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
      "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">");
  const std::string width = decimal_text(g.width), height = decimal_text(g.height);
  const std::string view_box = fmt::format("0 0 {} {}", width, height);
  w.open("svg", {{"version", "1.1"},
                 {"width", width},
                 {"height", height},
                 {"viewBox", view_box},
                 {"xmlns", "http://www.w3.org/2000/svg"},
                 {"xmlns:xlink", "http://www.w3.org/1999/xlink"}});

  // The gradient is defined only when no flat background is set, because only then does the fill
  // below refer to url(#background).
  if (!o.background) {
    w.open("defs");
    w.open("linearGradient", {{"id", "background"}, {"y1", "0"}, {"y2", "1"}, {"x1", "0"}, {"x2", "0"}});
    w.empty("stop", {{"stop-color", "#eeeeee"}, {"offset", "5%"}});
    w.empty("stop", {{"stop-color", "#eeeeb0"}, {"offset", "95%"}});
    w.close("linearGradient");
    w.close("defs");
  }
  w.cdata_element("style", {{"type", "text/css"}}, flamegraph_style(sanitize_font_family(o.font_type), o.font_size));
  w.cdata_element("script", {{"type", "text/ecmascript"}}, flamegraph_script());

  const std::string fill = o.background ? css_color(*o.background) : std::string("url(#background)");
  w.empty("rect", {{"x", "0"}, {"y", "0"}, {"width", "100%"}, {"height", "100%"}, {"fill", fill}});
  w.text_element("text", {{"id", "title"}, {"x", "50%"}, {"y", decimal_text(g.title_y)}}, o.title);
  if (o.subtitle) {
    w.text_element("text", {{"id", "subtitle"}, {"x", "50%"}, {"y", decimal_text(g.subtitle_y)}}, *o.subtitle);
  }
  const std::string left = decimal_text(SIDE_PAD), right = decimal_text(g.width - SIDE_PAD);
  const std::string top = decimal_text(g.title_y), bottom = decimal_text(g.footer_y);
  w.text_element("text", {{"id", "details"}, {"x", left}, {"y", bottom}}, " ");
  w.text_element("text", {{"id", "unzoom"}, {"class", "hide"}, {"x", left}, {"y", top}}, "Reset Zoom");
  w.text_element("text", {{"id", "search"}, {"x", right}, {"y", top}}, "Search");
  w.text_element("text", {{"id", "matched"}, {"x", right}, {"y", bottom}}, " ");

  // Frame coordinates inside this viewport are percentages of its width, so zooming only has to
  // rewrite x and width.
  const std::string total_text = std::to_string(total);
  w.open("svg", {{"id", "frames"},
                 {"x", left},
                 {"width", decimal_text(g.frames_width)},
                 {"data-total", total_text},
                 {"data-char-width", decimal_text(g.char_width)},
                 {"data-text-pad", decimal_text(TEXT_PAD)},
                 {"data-text-dy", decimal_text(g.rect_height / 2 + o.font_size * 0.35)}});
}

// Closes the two svg elements in the reverse order of opening and makes the output end with a line
// feed.
void write_footer(XmlWriter& w) {
  w.close("svg");  // #frames
  w.close("svg");
  if (w.out().back() != '\n') w.raw("\n");
}

// Appends "rgb(r,g,b)", as css_color writes it.
void append_css_color(std::string& out, Rgb color) {
  out += "rgb(";
  append_unsigned(out, color.r);
  out += ',';
  append_unsigned(out, color.g);
  out += ',';
  append_unsigned(out, color.b);
  out += ')';
}

// The sign comes from the comparison and the magnitude from subtracting the smaller value, so the
// unsigned subtraction never wraps. Before 300 and after 200 give "-100"; equal values give "+0".
void append_signed_amount(std::string& out, uint64_t before, uint64_t after, uint64_t divisor) {
  out += after >= before ? '+' : '-';
  append_amount(out, after >= before ? after - before : before - after, divisor);
}

// How a frame of a differential graph changed, and the scale its marks are measured against.
struct DifferentialFrame {
  const FrameChange* change;  // nullptr for a frame of no known path
  uint64_t scale;              // the larger of the two totals
  double largest_self_change;  // the largest |after_self - before_self| of all frames
};

// Grown frames are red, shrunk ones blue, the deeper the more they changed (against the largest
// change of the graph); unchanged ones a light grey.
Rgb change_color(const DifferentialFrame& d, ChangeKind kind) {
  if (kind == ChangeKind::Same || d.change == nullptr) return Rgb{222, 222, 222};
  const double delta = std::fabs(static_cast<double>(d.change->after_self) - static_cast<double>(d.change->before_self));
  const double k = 0.35 + 0.65 * std::min(1.0, d.largest_self_change > 0 ? delta / d.largest_self_change : 1.0);
  const auto fade = static_cast<uint8_t>(std::lround(70 + 160 * (1 - k)));  // labels stay readable
  return kind == ChangeKind::Grew ? Rgb{255, fade, fade} : Rgb{fade, fade, 255};
}

// Same falls through to the shared return; these strings are the values of data-change.
std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Grew: return "grew";
    case ChangeKind::Shrank: return "shrank";
    case ChangeKind::Same: break;
  }
  return "same";
}

// One frame: <g> with the layout data the script works from, the <title> that names it with its
// amount, the <rect>, and the label when any of it fits (the script adds one when a zoom widens
// the frame enough). Corner radii come from the style sheet.
void write_frame(XmlWriter& w, const FlamegraphOptions& o, const Geometry& g, const FlameFrame& f, uint64_t total,
                 std::string& scratch, const DifferentialFrame* diff) {
  // Frames outside differential mode, and frames whose path has no entry, count as unchanged.
  const ChangeKind kind =
      diff != nullptr && diff->change != nullptr ? change_kind(*diff->change, diff->scale) : ChangeKind::Same;
  const double t = static_cast<double>(total);
  // total is never zero here, because the layout has frames only when its total is non-zero.
  const double share = static_cast<double>(f.amount) / t;
  const double width_px = share * g.frames_width;
  const double x_pct = static_cast<double>(f.start) / t * 100;
  // Upright graphs put depth 0 at the bottom. With frames_top 36, frames_height 80 and frame
  // height 16, the root's y is 100 upright and 36 inverted.
  const double y = o.inverted ? g.frames_top + f.depth * double(o.frame_height)
                              : g.frames_top + g.frames_height - (f.depth + 1) * double(o.frame_height);

  w.begin_open("g");
  w.unsigned_attribute("data-s", f.start);
  w.unsigned_attribute("data-n", f.amount);
  w.unsigned_attribute("data-d", f.depth);
  if (diff != nullptr) w.attribute("data-change", change_kind_name(kind));
  if (!o.frame_attributes.empty()) {
    if (const auto* attrs = o.frame_attributes.find(f.name)) {
      for (const auto& a : *attrs) w.attribute(a.name, a.value);
    }
  }
  std::string_view label_name = f.name, title_name = f.name;
  // Splits the name only when it contains the separator. Only then is data-label written, and the
  // drawn label and the tooltip text differ.
  if (size_t at = f.name.find(FRAME_TOOLTIP_SEPARATOR); at != std::string_view::npos) {
    label_name = std::string_view(f.name).substr(0, at);
    title_name = std::string_view(f.name).substr(at + FRAME_TOOLTIP_SEPARATOR.size());
    w.attribute("data-label", label_name);
  }
  w.end_open();

  // The title's text is built in pieces, so its start tag is closed by hand, giving e.g. "main
  // (1,234 samples, 12.50%)".
  w.begin_open("title");
  w.raw(">");
  w.text(title_name);
  w.raw(" (");
  scratch.clear();
  append_amount(scratch, f.amount, o.count_divisor);
  scratch += ' ';
  scratch += o.count_name;
  scratch += ", ";
  append_decimal(scratch, share * 100, 2);
  scratch += '%';
  if (diff != nullptr && diff->change != nullptr) {
    const FrameChange& c = *diff->change;
    scratch += "; before ";
    append_amount(scratch, c.before, o.count_divisor);
    scratch += ", change ";
    append_signed_amount(scratch, c.before, c.after, o.count_divisor);
    scratch += ", self ";
    append_amount(scratch, c.before_self, o.count_divisor);
    scratch += " \u2192 ";
    append_amount(scratch, c.after_self, o.count_divisor);
  }
  scratch += ')';
  w.text(scratch);
  w.raw("</title>");

  w.begin_open("rect");
  w.number_attribute("x", x_pct, 4, "%");
  w.number_attribute("y", y, 2);
  w.number_attribute("width", share * 100, 4, "%");
  w.number_attribute("height", g.rect_height, 2);
  // The scratch buffer is reused for the fill so that no new string is built per frame.
  scratch.clear();
  append_css_color(scratch, diff != nullptr ? change_color(*diff, kind) : frame_color(f.name, share, o.color_diffusion));
  w.attribute("fill", scratch);
  w.end_empty();

  // Works out how many characters fit in pixels, e.g. (100 - 6) / 7.08 = 13.27, which rounds down
  // to 13. A 20-code-point name then becomes its first 11 code points plus "..". When fewer than 3
  // fit, no label is drawn at all.
  const double fit = std::floor((width_px - 2 * TEXT_PAD) / g.char_width);
  const size_t chars = fit > 0 ? static_cast<size_t>(fit) : 0;
  std::string_view label = label_name;
  bool cut = false;
  // Counts code points, not bytes, so multi-byte names are measured and cut by character.
  if (count_code_points(label_name) > chars) {
    label = chars < 3 ? std::string_view() : first_code_points(label_name, chars - 2);
    cut = !label.empty();
  }
  if (!label.empty()) {
    w.begin_open("text");
    w.number_attribute("x", x_pct + TEXT_PAD / g.frames_width * 100, 4, "%");
    w.number_attribute("y", y + g.rect_height / 2 + o.font_size * 0.35, 2);
    w.raw(">");
    w.text(label);
    if (cut) w.raw("..");
    w.raw("</text>");
  }
  w.close("g");
}

}  // namespace

// Each step stops at the first failure and passes its error on.
Result<std::string> render_flamegraph(const std::vector<std::string_view>& lines, const FlamegraphOptions& options) {
  if (auto status = check_options(options); !status) return status.error();
  std::optional<DifferentialStacks> differential;
  // Starts empty so that both branches only have to assign it.
  Result<std::vector<FoldedStack>> stacks = std::vector<FoldedStack>{};
  if (options.differential) {
    auto parsed = parse_differential_stacks(lines, options.reverse_stack_order);
    if (!parsed) return parsed.error();
    differential.emplace(std::move(parsed).value());
    // Only the after amounts are laid out; the before amounts reach the drawing only through
    // by_path.
    stacks = std::move(differential->after);
  } else {
    stacks = parse_folded_stacks(lines);
  }
  if (!stacks) return stacks.error();
  LayoutOrder order;
  order.reverse_stack_order = options.reverse_stack_order;
  // A flame chart never sorts, so reverse_input takes effect in lay_out_frames, which applies it
  // only when sort is off.
  order.sort = !options.no_sort && !options.flame_chart;
  order.reverse_input = options.flame_chart;
  auto laid_out = lay_out_frames(std::move(stacks).value(), order);
  if (!laid_out) return laid_out.error();
  const FlameLayout& layout = laid_out.value();

  // Pick the frames wide enough to draw first: the image height depends on the deepest of them.
  // A frame is never wider than its parent, so leaving one out leaves out its whole subtree.
  std::vector<const FlameFrame*> shown;
  uint32_t levels = 0;
  const double frames_width = options.image_width - 2 * SIDE_PAD;
  for (const FlameFrame& f : layout.frames) {
    // With a total of 0 there are no frames, so this loop never divides by zero.
    const double width_px = static_cast<double>(f.amount) / static_cast<double>(layout.total) * frames_width;
    // Frames of zero amount are dropped even when min_width is 0.
    if (f.amount == 0 || width_px < options.min_width) continue;
    shown.push_back(&f);
    levels = std::max(levels, f.depth + 1);
  }

  const bool no_data = shown.empty();
  // No data still gets one level of height, which gives the message below a band to sit in.
  const Geometry g = geometry(options, no_data ? 1 : levels);
  XmlWriter w(options.pretty_xml);
  // An estimate to cut down reallocations: a base amount plus a share per frame.
  w.out().reserve(4096 + shown.size() * 300);
  write_header(w, options, g, layout.total);
  if (no_data) {
    w.text_element("text",
                   {{"id", "nodata"},
                    {"x", "50%"},
                    {"y", decimal_text(g.frames_top + g.frames_height / 2 + options.font_size * 0.35, 2)},
                    {"text-anchor", "middle"}},
                   "No data to show");
  }
  std::string scratch;
  if (differential) {
    // The largest self change is taken over every path, hidden frames included, so colour depth
    // does not depend on min_width.
    DifferentialFrame d{nullptr, std::max(differential->before_total, differential->after_total), 0};
    for (const auto& [path, change] : differential->by_path) {
      d.largest_self_change = std::max(
          d.largest_self_change, std::fabs(double(change.after_self) - double(change.before_self)));
    }
    // Shown frames come in pre-order and every shown frame's parent is shown: the names by depth
    // give each frame's path.
    std::vector<std::string_view> names;
    for (const FlameFrame* f : shown) {
      // Keeps the depth - 1 names of the frame's ancestors and adds its own name; the root's path
      // is empty. Take all, a, b, c at depths 0, 1, 2, 1: b gets [a, b], and c is resized to []
      // and becomes [c].
      names.resize(f->depth > 0 ? f->depth - 1 : 0);
      if (f->depth > 0) names.push_back(f->name);
      auto it = differential->by_path.find(frame_path_key(names));
      d.change = it == differential->by_path.end() ? nullptr : &it->second;
      write_frame(w, options, g, *f, layout.total, scratch, &d);
    }
  } else {
    for (const FlameFrame* f : shown) write_frame(w, options, g, *f, layout.total, scratch, nullptr);
  }
  write_footer(w);
  return w.take();
}

// The views point into `lines`, which outlive the call.
Result<std::string> render_flamegraph(const std::vector<std::string>& lines, const FlamegraphOptions& options) {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return render_flamegraph(views, options);
}

// The line views point into `text` for the whole render.
Result<std::string> render_flamegraph_text(std::string_view text, const FlamegraphOptions& options) {
  return render_flamegraph(split_lines(text), options);
}

}  // namespace kelvorine

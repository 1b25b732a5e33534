/*
 * Tests the flame graph renderer end to end by reading its SVG output back into frames and
 * checking merging, order, depth, width cut-offs, labels, colours, options and errors. It also
 * tests the helpers it uses: xml_escape, truncate_label, FrameAttributes::parse and
 * parse_flamegraph_options. frames_of matches each frame group with one regex and turns it into a
 * DrawnFrame. render wraps render_flamegraph so that a failed render shows its error chain and
 * yields an empty string. find_frame picks a frame by name and by occurrence, so tests can tell
 * apart two frames that share a name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "render/flamegraph_options_text.hpp"
#include "render/flamegraph_svg.hpp"
#include "render/folded_stacks.hpp"
#include "render/frame_attributes.hpp"
#include "render/svg_writer.hpp"

namespace kelvorine {
namespace {

// One drawn frame as read back from the SVG: start, amount and depth come from the data-s, data-n
// and data-d attributes of the group, and y and fill come from its rect.
struct DrawnFrame {
  std::string name;  // as written in the <title>, still escaped
  // Offset along the graph in the same units as amount; a frame's next sibling starts at start +
  // amount.
  uint64_t start;
  uint64_t amount;
  uint32_t depth;
  std::string extra;  // attributes after data-d
  // Only compared between frames, to tell whether the root is drawn above or below its
  // descendants.
  double y;
  std::string fill;
  std::string text;  // the label; empty when the frame has none
};

// The frames of a rendered graph, in document order.
std::vector<DrawnFrame> frames_of(const std::string& svg) {
  // Static, so it is compiled once. Groups: 1 data-s, 2 data-n, 3 data-d, 4 the remaining group
  // attributes, 5 the title text before the last parenthesised count, 6 rect y, 7 rect fill, 8 the
  // optional label text. When a frame has no text element, group 8 is empty.
  static const std::regex frame_re(
      R"re(<g data-s="(\d+)" data-n="(\d+)" data-d="(\d+)"([^>]*)>\s*<title>(.*?) \([^()]*\)</title>\s*)re"
      R"re(<rect x="[^"]*" y="([^"]*)" width="[^"]*" height="[^"]*" fill="([^"]*)"[^>]*/>(?:\s*<text[^>]*>(.*?)</text>)?)re");
  std::vector<DrawnFrame> out;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), frame_re); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // The initializer order maps the groups onto the fields, so group 5 becomes name and group 4
    // becomes extra.
    out.push_back(DrawnFrame{m[5], std::stoull(m[1]), std::stoull(m[2]), static_cast<uint32_t>(std::stoul(m[3])),
                             m[4], std::stod(m[6]), m[7], m[8]});
  }
  return out;
}

// On failure the expectation reports the whole error chain and the empty result parses to no
// frames, so the assertions that follow fail rather than crash.
std::string render(const std::vector<std::string>& lines, const FlamegraphOptions& options = {}) {
  auto r = render_flamegraph(lines, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
  return r.ok() ? r.value() : std::string();
}

// nth is decremented only on a name match and is compared before the decrement, so nth 0 returns
// the first match and nth 1 the second. The pointer points into frames and is valid only while
// that vector lives.
const DrawnFrame* find_frame(const std::vector<DrawnFrame>& frames, const std::string& name, size_t nth = 0) {
  for (const auto& f : frames) {
    if (f.name == name && nth-- == 0) return &f;
  }
  return nullptr;
}

// Trace: all = 1 + 4 + 2 + 5 = 12, main = 12, a = 8, b = 3 and c = 4. That gives five frames, with
// b at depth 3 under all, main and a.
TEST(FlamegraphSvg, MergesSharedPrefixesAndRepeatedStacks) {
  const auto frames = frames_of(render({"main;a;b 1", "main;c 4", "main;a;b 2", "main;a 5"}));
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].name, "all");
  EXPECT_EQ(frames[0].amount, 12u);
  const auto* a = find_frame(frames, "a");
  const auto* b = find_frame(frames, "b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->amount, 8u);  // 1 + 2 through b, 5 of its own
  EXPECT_EQ(b->amount, 3u);  // the repeated stack adds up
  EXPECT_EQ(b->depth, 3u);
  // Both "main;a;b" lines end in a single b frame.
  EXPECT_EQ(find_frame(frames, "b", 1), nullptr);
  // Siblings are ordered by name, each starting where the previous ends.
  EXPECT_EQ(find_frame(frames, "c")->start, a->start + a->amount);
}

// Each stack is read leaf first: leaf;x;main 1, leaf;y;main 2 and y;main 4. The root's children
// are therefore leaf (1 + 2) and y (4), in name order.
TEST(FlamegraphSvg, ReversedStackOrderPutsCalleesAtTheRoot) {
  FlamegraphOptions o;
  o.reverse_stack_order = true;
  const auto frames = frames_of(render({"main;x;leaf 1", "main;y;leaf 2", "main;y 4"}, o));
  const auto* leaf = find_frame(frames, "leaf");
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->depth, 1u);
  EXPECT_EQ(leaf->amount, 3u);  // both calls of leaf merge
  std::string roots;
  for (const auto& f : frames) {
    if (f.depth == 1) roots += f.name + std::to_string(f.amount) + " ";
  }
  EXPECT_EQ(roots, "leaf3 y4 ");
  EXPECT_EQ(find_frame(frames, "main")->depth, 3u);  // leaf;x;main
}

// "b" occurs on two lines that are not neighbours, so the modes differ in whether the two are
// merged and in which order lines are laid out.
TEST(FlamegraphSvg, LayoutOrderOfTheModes) {
  const std::vector<std::string> lines = {"c 1", "b 1", "a 1", "b 1"};
  auto starts = [&](const FlamegraphOptions& o) {
    std::string order;
    for (const auto& f : frames_of(render(lines, o))) {
      if (f.depth == 1) order += f.name + std::to_string(f.start) + " ";
    }
    return order;
  };
  FlamegraphOptions sorted, no_sort, chart;
  no_sort.no_sort = true;
  chart.flame_chart = true;
  // Sorted and merged: a takes 0..1, the two b lines together take 1..3, and c starts at 3.
  EXPECT_EQ(starts(sorted), "a0 b1 c3 ");
  // Without sorting, the lines stay in input order and the two b lines remain separate frames.
  EXPECT_EQ(starts(no_sort), "c0 b1 a2 b3 ");
  // A flame chart lays the last line out first and merges only neighbours.
  EXPECT_EQ(starts(chart), "b0 a1 b2 c3 ");
  // The two p lines are separated by q, so a flame chart keeps two p frames under x.
  EXPECT_EQ(frames_of(render({"x;p 1", "x;q 1", "x;p 1"}, chart)).size(), 5u);  // all, x, p, q, p
}

// The total is 100000, so tiny gets 1/100000 of the width, far below 0.2. Its child deeper can be
// no wider than tiny and is dropped with it.
TEST(FlamegraphSvg, MinimumWidthDropsNarrowFrames) {
  const std::vector<std::string> lines = {"big 99999", "tiny;deeper 1"};
  FlamegraphOptions o;
  o.min_width = 0.2;  // 1 / 100000 of 1180 px is about 0.01 px
  auto frames = frames_of(render(lines, o));
  EXPECT_EQ(find_frame(frames, "tiny"), nullptr);
  EXPECT_EQ(find_frame(frames, "deeper"), nullptr);
  o.min_width = 0;
  frames = frames_of(render(lines, o));
  EXPECT_NE(find_frame(frames, "tiny"), nullptr);
  EXPECT_NE(find_frame(frames, "deeper"), nullptr);
}

// Both the path and the leaf name hold characters that must be escaped: &, <, >, double and single
// quotes.
TEST(FlamegraphSvg, LabelsAreEscapedAndTruncated) {
  const std::string svg = render({"a&b;<x> \"q\" 'r' 5", "wide 5"});
  EXPECT_EQ(svg.find("<x>"), std::string::npos);
  EXPECT_EQ(svg.find("a&b"), std::string::npos);
  EXPECT_NE(svg.find("<title>a&amp;b ("), std::string::npos);
  EXPECT_NE(svg.find("<title>&lt;x&gt; &quot;q&quot; &#39;r&#39; ("), std::string::npos);

  // Half of 1180 px holds about 83 characters of 12 px Verdana: a longer label is cut with "..",
  // without splitting a multi-byte character; the title keeps the whole label.
  std::string long_name;
  // 200 two-byte characters, far wider than half the graph, because the other line gives this
  // frame half of the total.
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA4";  // "ä"
  const auto frames = frames_of(render({long_name + " 1", "other 1"}));
  const auto* f = find_frame(frames, long_name);
  ASSERT_NE(f, nullptr);
  ASSERT_GE(f->text.size(), 4u);
  EXPECT_EQ(f->text.substr(f->text.size() - 2), "..");
  // Each kept character is two bytes, so a byte count equal to twice the code point count shows
  // that no character was split.
  EXPECT_EQ(count_code_points(f->text.substr(0, f->text.size() - 2)) * 2, f->text.size() - 2);
  EXPECT_LT(count_code_points(f->text), 100u);
}

// narrow (1 of 1001) and a (1 of 1001, under wide) are drawn, but each is too narrow to fit even a
// truncated label.
TEST(FlamegraphSvg, FramesTooNarrowForAnyLabelHaveNoTextElement) {
  const std::string svg = render({"wide 999", "narrow 1", "wide;a 1"});
  // Returns the markup from the frame's title up to the end of its group, or an empty string if
  // the frame is missing.
  const auto frame_markup = [&](const std::string& name) {
    const size_t at = svg.find("<title>" + name + " (");
    return at == std::string::npos ? std::string() : svg.substr(at, svg.find("</g>", at) - at);
  };
  EXPECT_NE(frame_markup("wide").find("<text"), std::string::npos);
  for (const char* narrow : {"narrow", "a"}) {
    ASSERT_NE(frame_markup(narrow), "") << narrow;
    EXPECT_EQ(frame_markup(narrow).find("<text"), std::string::npos) << narrow;
  }
  // What the script needs to add one when a zoom widens the frame.
  EXPECT_NE(svg.find("data-text-pad=\"3\" data-text-dy=\"11.7\""), std::string::npos);
}

TEST(FlamegraphSvg, InvalidUtf8AndControlCharactersBecomeReplacementCharacters) {
  // Each invalid byte and each control character other than tab becomes U+FFFD, encoded as EF BF
  // BD.
  EXPECT_EQ(xml_escape("a\xFF" "b\x01" "c\td"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\td");
  // The two leftover bytes of an incomplete sequence each give their own replacement character.
  EXPECT_EQ(xml_escape("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut-off sequence
  // truncate_label keeps a label that fits. Otherwise it keeps max - 2 characters and adds "..",
  // so 5 gives "abc..". At 2 there is no room for any character and the result is empty.
  EXPECT_EQ(truncate_label("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_label("abcdef", 5), "abc..");
  EXPECT_EQ(truncate_label("abcdef", 2), "");
}

// The bad line is the third input line, after a valid line and a blank one, so the message must
// count the blank line too.
TEST(FlamegraphSvg, UnparsableLinesNameTheLine) {
  struct Case {
    std::string line;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"a;b", "no amount"},
      {"a;b x", "not a non-negative integer"},
      {"a;b -1", "not a non-negative integer"},
      {"a;b 1.5", "not a non-negative integer"},
      {"a;b 99999999999999999999999", "does not fit"},
  };
  for (const auto& c : cases) {
    auto r = render_flamegraph(std::vector<std::string>{"ok 1", "", c.line}, FlamegraphOptions{});
    ASSERT_FALSE(r.ok()) << c.line;
    const std::string& msg = r.error().message();
    EXPECT_NE(msg.find("line 3"), std::string::npos) << msg;
    EXPECT_NE(msg.find("\"" + c.line + "\""), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.problem), std::string::npos) << msg;
  }
  // Each amount fits in 64 bits, but their sum exceeds the largest 64-bit value, so the render
  // fails.
  auto overflow = render_flamegraph(std::vector<std::string>{"a 18446744073709551615", "b 1"}, FlamegraphOptions{});
  EXPECT_FALSE(overflow.ok());
}

// Both an empty input and an input whose only stack has amount 0 (plus a whitespace-only line)
// still produce a complete document, closed by the same "</svg></svg>\n" ending as a normal graph.
TEST(FlamegraphSvg, NoDataGivesAValidGraphSayingSo) {
  for (const auto& lines : {std::vector<std::string>{}, std::vector<std::string>{"a;b 0", "  "}}) {
    const std::string svg = render(lines);
    EXPECT_NE(svg.find("No data to show"), std::string::npos);
    EXPECT_TRUE(frames_of(svg).empty());
    EXPECT_EQ(svg.substr(svg.size() - 13), "</svg></svg>\n");
  }
}

TEST(FlamegraphSvg, OutputIsDeterministic) {
  const std::vector<std::string> lines = {"main;b 3", "main;a 2", "other 1"};
  FlamegraphOptions o;
  o.color_diffusion = true;
  EXPECT_EQ(render(lines, o), render(lines, o));
  // Colour comes from the name: the same function looks the same in another graph.
  EXPECT_EQ(find_frame(frames_of(render(lines)), "a")->fill,
            find_frame(frames_of(render({"zzz;a 7", "main 1"})), "a")->fill);
}

// Each case changes one option from the defaults; the output must differ from the default render
// and pass the case's own check. The total is 3 + 1 + 2 = 6, so work (3) is 50%.
TEST(FlamegraphSvg, EachOptionChangesTheOutputAsIntended) {
  const std::vector<std::string> lines = {"main;work;inner 3", "main;idle 1", "➤ CPU ➤ 2"};
  struct Case {
    std::string name;
    std::function<void(FlamegraphOptions&)> set;
    std::function<void(const std::string& svg)> check;
  };
  // The divisor 2 turns work's 3 into 1.50. The divisor 1000 turns idle's 1 into 0.001, which is
  // shown as "<0.01". The font name loses its double quote and angle brackets. A frame height of
  // 30 draws rects 29 high. A width of 800 leaves a 780-wide frame area at x 10.
  const std::vector<Case> cases = {
      {"title", [](auto& o) { o.title = "Peak <memory>"; },
       [](const auto& svg) { EXPECT_NE(svg.find(">Peak &lt;memory&gt;</text>"), std::string::npos); }},
      {"subtitle", [](auto& o) { o.subtitle = "sub"; },
       [](const auto& svg) { EXPECT_NE(svg.find("<text id=\"subtitle\" x=\"50%\" y=\"42\">sub</text>"), std::string::npos); }},
      {"count name", [](auto& o) { o.count_name = "ms"; },
       [](const auto& svg) { EXPECT_NE(svg.find("<title>work (3 ms, 50%)</title>"), std::string::npos); }},
      {"count divisor", [](auto& o) { o.count_divisor = 2; },
       [](const auto& svg) { EXPECT_NE(svg.find("<title>work (1.50 samples, 50%)</title>"), std::string::npos); }},
      {"count divisor below the precision", [](auto& o) { o.count_divisor = 1000; },
       [](const auto& svg) { EXPECT_NE(svg.find("<title>idle (&lt;0.01 samples, "), std::string::npos); }},
      {"font", [](auto& o) { o.font_type = "monospace\"</style>"; o.font_size = 16; },
       [](const auto& svg) { EXPECT_NE(svg.find("text { font-family:\"monospace/style\"; font-size:16px;"), std::string::npos); }},
      {"frame height", [](auto& o) { o.frame_height = 30; },
       [](const auto& svg) { EXPECT_NE(svg.find("height=\"29\""), std::string::npos); }},
      {"image width", [](auto& o) { o.image_width = 800; },
       [](const auto& svg) {
         EXPECT_NE(svg.find("width=\"800\""), std::string::npos);
         EXPECT_NE(svg.find("<svg id=\"frames\" x=\"10\" width=\"780\""), std::string::npos);
       }},
      {"inverted", [](auto& o) { o.inverted = true; },
       [](const auto& svg) {
         const auto frames = frames_of(svg);
         EXPECT_LT(find_frame(frames, "all")->y, find_frame(frames, "inner")->y);
       }},
      {"colour diffusion", [](auto& o) { o.color_diffusion = true; },
       // The root covers the whole graph: fully hot, a red with no green or blue in it.
       [](const auto& svg) {
         EXPECT_TRUE(std::regex_match(find_frame(frames_of(svg), "all")->fill, std::regex(R"(rgb\(\d+,0,0\))")));
       }},
      {"background", [](auto& o) { o.background = Rgb{252, 252, 252}; },
       [](const auto& svg) {
         EXPECT_NE(svg.find("fill=\"rgb(252,252,252)\""), std::string::npos);
         EXPECT_EQ(svg.find("linearGradient"), std::string::npos);
       }},
      {"frame attributes",
       [](auto& o) { o.frame_attributes = FrameAttributes::parse("➤ CPU ➤\tclass=\"running-frame\"\tstyle=x\n").value(); },
       [](const auto& svg) {
         const auto frames = frames_of(svg);
         EXPECT_EQ(find_frame(frames, "➤ CPU ➤")->extra, " class=\"running-frame\" style=\"x\"");
         EXPECT_EQ(find_frame(frames, "main")->extra, "");
       }},
      {"pretty", [](auto& o) { o.pretty_xml = true; },
       [](const auto& svg) {
         EXPECT_NE(svg.find("\n    <g data-s="), std::string::npos);
         EXPECT_EQ(svg.substr(svg.size() - 16), "  </svg>\n</svg>\n");
       }},
  };
  // The default render, which every case is compared with.
  const std::string plain = render(lines);
  // The defaults: compact, gradient, root at the bottom, hashed colours.
  EXPECT_EQ(plain.find("\n  <"), std::string::npos);
  EXPECT_EQ(plain.substr(plain.size() - 13), "</svg></svg>\n");
  EXPECT_NE(plain.find("url(#background)"), std::string::npos);
  EXPECT_EQ(plain.find("id=\"subtitle\""), std::string::npos);
  EXPECT_GT(find_frame(frames_of(plain), "all")->y, find_frame(frames_of(plain), "inner")->y);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlamegraphOptions o;
    c.set(o);
    const std::string svg = render(lines, o);
    EXPECT_NE(svg, plain);
    c.check(svg);
  }
}

TEST(FlamegraphSvg, DiffusionMakesWiderFramesRedder) {
  FlamegraphOptions o;
  o.color_diffusion = true;
  // Same name at two widths: the green channel (towards yellow) falls as the width grows.
  const auto green = [](const std::string& fill) { return std::stoi(fill.substr(fill.find(',') + 1)); };
  // The first f covers 90 of 100 and the second, under x, covers 10.
  const auto frames = frames_of(render({"f 90", "x;f 10"}, o));
  EXPECT_LT(green(find_frame(frames, "f", 0)->fill), green(find_frame(frames, "f", 1)->fill));
}

TEST(FlamegraphSvg, InvalidOptionsAreErrors) {
  // A zero font size, zero frame height, a width of 10, a negative minimum width and a zero
  // divisor are each rejected before anything is drawn.
  for (auto set : std::vector<std::function<void(FlamegraphOptions&)>>{
           [](auto& o) { o.font_size = 0; }, [](auto& o) { o.frame_height = 0; },
           [](auto& o) { o.image_width = 10; }, [](auto& o) { o.min_width = -1; },
           [](auto& o) { o.count_divisor = 0; }}) {
    FlamegraphOptions o;
    set(o);
    EXPECT_FALSE(render_flamegraph(std::vector<std::string>{"a 1"}, o).ok());
  }
}

TEST(FrameAttributes, ParsesTheTable) {
  // Each line is a frame name, then tab-separated name=value pairs, with surrounding quotes
  // removed from values. CRLF endings and blank lines are accepted. The second "f one" line
  // replaces id=x with id=z and keeps class in first place. A bare name gets an empty list.
  auto table = FrameAttributes::parse("f one\tclass=\"a b\"\tid=x\r\n\ng\tclass=y\nf one\tid=z\nbare\n");
  ASSERT_TRUE(table.ok()) << table.error().message();
  const auto* f = table.value().find("f one");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*f, (std::vector<FrameAttribute>{{"class", "a b"}, {"id", "z"}}));
  EXPECT_EQ(table.value().find("g")->at(0).value, "y");
  EXPECT_TRUE(table.value().find("bare")->empty());
  EXPECT_EQ(table.value().find("h"), nullptr);

  for (const char* bad : {"f\tclass", "f\t1x=2", "f\tdata-s=1", "\tclass=x", "f\tbad name=1"}) {
    auto r = FrameAttributes::parse(std::string("ok\tclass=a\n") + bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("line 2"), std::string::npos) << r.error().message();
  }
}

TEST(FlamegraphOptionsText, ParsesEveryKey) {
  // The value is everything after the first '=', so title becomes "a=b". Booleans are accepted as
  // 1 or true, the background as #rrggbb, blank lines are skipped, and frame_attribute may repeat.
  auto o = parse_flamegraph_options(
      "title=a=b\nsubtitle=s\ncount_name=ms\ncount_divisor=4\nfont_type=mono\nfont_size=14\n"
      "frame_height=20\nmin_width=0.5\nimage_width=900\ninverted=1\nreverse=true\nflamechart=1\n"
      "no_sort=1\ncolor_diffusion=1\npretty=1\nbackground=#fcfcfd\n\n"
      "frame_attribute=f\tclass=x\nframe_attribute=g\tclass=y\n");
  ASSERT_TRUE(o.ok()) << o.error().message();
  const FlamegraphOptions& v = o.value();
  EXPECT_EQ(v.title, "a=b");
  EXPECT_EQ(v.subtitle, "s");
  EXPECT_EQ(v.count_name, "ms");
  EXPECT_EQ(v.count_divisor, 4u);
  EXPECT_EQ(v.font_type, "mono");
  EXPECT_EQ(v.font_size, 14u);
  EXPECT_EQ(v.frame_height, 20u);
  EXPECT_EQ(v.min_width, 0.5);
  EXPECT_EQ(v.image_width, 900u);
  EXPECT_TRUE(v.inverted && v.reverse_stack_order && v.flame_chart && v.no_sort && v.color_diffusion && v.pretty_xml);
  EXPECT_EQ(v.background, (Rgb{252, 252, 253}));
  EXPECT_EQ(v.frame_attributes.find("g")->at(0).value, "y");

  // Empty text gives the default options.
  EXPECT_EQ(parse_flamegraph_options("").value().title, FlamegraphOptions{}.title);
  for (const char* bad : {"colour=1", "inverted=yes", "font_size=-1", "min_width=x", "background=red", "title",
                          "frame_attribute=f\tnovalue"}) {
    EXPECT_FALSE(parse_flamegraph_options(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kelvorine

namespace kelvorine {
namespace {

// In differential mode each line has a before and an after amount. Widths use the after amount,
// and the change mark compares the frame's own before and after amounts.
TEST(FlamegraphSvg, DifferentialGraphMarksFramesByTheChangeOfTheirOwnAmount) {
  FlamegraphOptions options;
  options.differential = true;
  // grow doubles; keep stays; gone vanishes (no width left, so not drawn).
  auto svg = render_flamegraph(std::vector<std::string>{"main;grow 100 200", "main;keep 100 100", "main;gone 5 0"},
                               options);
  ASSERT_TRUE(svg.ok()) << svg.error().chain();
  std::map<std::string, std::pair<uint64_t, std::string>> by_name;
  for (const DrawnFrame& f : frames_of(svg.value())) by_name[f.name] = {f.amount, f.extra};
  ASSERT_EQ(by_name.size(), 4u);  // all, main, grow, keep
  EXPECT_EQ(by_name["grow"].first, 200u);
  EXPECT_NE(by_name["grow"].second.find("data-change=\"grew\""), std::string::npos);
  EXPECT_NE(by_name["keep"].second.find("data-change=\"same\""), std::string::npos);
  EXPECT_NE(by_name["main"].second.find("data-change=\"same\""), std::string::npos);  // no self amount
  EXPECT_EQ(by_name["all"].first, 300u);
  EXPECT_NE(svg.value().find("grow (200 samples, 66.67%; before 100, change +100, self 100"), std::string::npos);

  // Reversed, the stacks become grow;main and keep;main. Only the main under grow has an own
  // amount that changed (100 to 50), so it is the single frame marked shrank, at depth 2.
  options.reverse_stack_order = true;  // the callee is the root's child and the caller is a leaf
  auto reversed = render_flamegraph(std::vector<std::string>{"main;grow 100 50", "main;keep 100 100"}, options);
  ASSERT_TRUE(reversed.ok());
  std::vector<std::string> shrank;
  for (const DrawnFrame& f : frames_of(reversed.value()))
    if (f.extra.find("shrank") != std::string::npos) shrank.push_back(f.name + "@" + std::to_string(f.depth));
  EXPECT_EQ(shrank, std::vector<std::string>{"main@2"});

  // A single amount on a line is an error in differential mode, and the error chain names the
  // line.
  auto bad = render_flamegraph(std::vector<std::string>{"main;grow 100"}, options);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().chain().find("line 1"), std::string::npos);
}

}  // namespace
}  // namespace kelvorine

// From call stacks to flamegraph SVGs: frame labels (file, line, function and, for graphs, the
// source line itself), the renderer settings of our graphs, and the touch-ups of the rendered SVG.
//
// Labels meant for an SVG ("post-processed") carry the source line as a second frame after each
// call site. The renderer splits frames at ";" and collapses spaces, so the source text travels
// disguised and is restored in the finished SVG:
//
//   in the source      in the folded line        in the SVG
//   space              U+12E4                    U+00A0 (no-break space)
//   tab                8 x U+12E4                8 x U+00A0
//   ";"                U+FF1B                    ";"
//   (frame prefix)     U+2800                    removed
//
// Function and file names are the program's own and may hold anything a str holds (a code object
// can be renamed, a file name can hold a line feed). In every label they are escaped the way
// Python writes such characters in a repr, so that a folded line stays one line and a name stays
// one frame, in the .prof files and in the SVGs alike:
//
//   in the name                                     in the label
//   "\"                                             "\\"
//   line feed, carriage return, tab                 "\n", "\r", "\t"
//   ";" (the frame separator)                       "\x3b"
//   other C0 controls, DEL, C1 controls             "\x" and two lower-case hex digits
//   U+2028, U+2029 (line and paragraph separators)  "\u2028", "\u2029"
//
// Every other character is kept. The escaping is reversible: each escape is read back as the
// character it names, as in a Python string literal; a name without these characters is its own
// label.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callstack/callstack.hpp"
#include "callstack/flamegraph_callstacks.hpp"
#include "base/error.hpp"
#include "render/flamegraph_svg.hpp"
#include "callstack/function_locations_reader.hpp"
#include "callstack/source_lines.hpp"

namespace kelvorine {

inline constexpr std::string_view NO_PYTHON_STACK = "[No Python stack]";
inline constexpr std::string_view SUBTITLE_PLACEHOLDER = "__ZEB-SUBTITLE-HERE__";
inline constexpr std::string_view SOURCE_SPACE = "\u12E4";
inline constexpr std::string_view SOURCE_SEMICOLON = "\uFF1B";
inline constexpr std::string_view SOURCE_FRAME_PREFIX = "\u2800";

// `name` escaped as above, appended to `out`.
void append_escaped_name(std::string& out, std::string_view name);

// The call stack as one folded-stack text, outermost call first, labels joined by `separator`.
// Plain labels are "display_file:line (function)"; post-processed ones add ";", U+2800 and the
// disguised source line. Line 0 (unknown) and unreadable sources give an empty source text.
std::string as_string(const Callstack& callstack, bool to_be_post_processed, const FunctionLocationsReader& reader,
                      const SourceLineProvider& source_lines, std::string_view separator);

// One folded line per entry of `stacks.data`, in map order: the stack cleaned by `stacks.cleaner`
// (used as it is when there is none), labelled through `reader`, then one space and the amount.
// The reader (made from `stacks.functions` by the extension, which can ask the interpreter for
// notebook names) and the source lines (asked once per distinct line) come from the caller, so
// this library stays free of the interpreter.
std::vector<std::string> to_lines(const FlamegraphCallstacks& stacks, bool to_be_post_processed,
                                  const FunctionLocationsReader& reader, const SourceLineProvider& source_lines);

// Renders our standard graph: monospace 16 px, 22 px frames, 0.2 px minimum width, root at the
// top, pretty-printed, colour diffusion; reversed = callees at the root and ", Reversed" in the
// title. With to_be_post_processed the source-line disguise is undone and `subtitle` shown.
// Amounts counted in "MiB" are taken to be bytes and shown in MiB.
Result<std::string> get_flamegraph(const std::vector<std::string>& lines, bool reversed, std::string_view title,
                                   std::string_view subtitle, std::string_view count_name,
                                   bool to_be_post_processed);

// Renders with the caller's options; with to_be_post_processed, puts `subtitle` (when given) in
// place of the placeholder and undoes the source-line disguise.
Result<std::string> get_flamegraph_with_options(const std::vector<std::string>& lines, bool to_be_post_processed,
                                                const FlamegraphOptions& options,
                                                std::optional<std::string_view> subtitle);

}  // namespace kelvorine

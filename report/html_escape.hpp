// Escaping of values inserted into the report page, in text and in quoted attribute values alike.
#pragma once

#include <string>
#include <string_view>

namespace kelvorine {

// Appends `text` with < > & " ' written as &lt; &gt; &amp; &quot; &#x27;. The page is UTF-8:
// bytes that do not form well-formed UTF-8 (a command-line argument in another encoding, say)
// and NUL become U+FFFD, so the page stays valid whatever the value holds.
void append_html_escaped(std::string& out, std::string_view text);
std::string html_escape(std::string_view text);

}  // namespace kelvorine

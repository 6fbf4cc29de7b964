// utf8text: which bytes are UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF). The admin API refuses parameters that are not, and the JSON writer puts U+FFFD in
// place of the bad bytes of a stored text. A static library: each user links its own copy.
#pragma once
#include <cstddef>
#include <string_view>

namespace vor::utf8text {

// The sequence that starts a text. A well-formed one gives its length (1 to 4) and ok; an
// ill-formed one gives the length of its maximal subpart (1 to 3), the bytes that one U+FFFD
// stands for, as Unicode and the WHATWG decoder replace them. An empty text gives {0, false}.
struct Sequence {
  size_t length;
  bool ok;
};
Sequence first_sequence(std::string_view text);

// True when every byte belongs to a well-formed sequence; the empty text is.
bool is_utf8(std::string_view text);

// U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace vor::utf8text

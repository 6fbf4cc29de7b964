// The UTF-8 check: well-formed texts of every length kept, and each kind of ill-formed sequence
// (overlong, surrogate, above U+10FFFF, cut short, stray continuation) found with the length of
// its maximal subpart.
#include <gtest/gtest.h>

#include <string>

#include "utf8text.h"

namespace {

using vor::utf8text::first_sequence;
using vor::utf8text::is_utf8;

struct TextCase {
  const char* text;
  bool utf8;
};

const TextCase kTexts[] = {
    {"", true},
    {"plain ascii ~\x7f", true},
    {"\xC2\xA9", true},                  // U+00A9, the first two-byte lead
    {"\xDF\xBF", true},                  // U+07FF
    {"\xE0\xA0\x80", true},              // U+0800, the smallest three-byte form
    {"\xE4\xB8\xAD\xE6\x96\x87", true},  // two CJK characters
    {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
    {"\xEE\x80\x80", true},              // U+E000, just above them
    {"\xEF\xBF\xBD", true},              // U+FFFD itself
    {"\xF0\x90\x80\x80", true},          // U+10000
    {"\xF0\x9F\x98\x80", true},          // an emoji
    {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last code point
    {"\xC0\x80", false},                 // overlong NUL
    {"\xC1\xBF", false},                 // overlong U+007F
    {"\xE0\x80\xAF", false},             // overlong '/'
    {"\xE0\x9F\xBF", false},             // overlong U+07FF
    {"\xF0\x80\x80\xAF", false},         // overlong '/'
    {"\xF0\x8F\xBF\xBF", false},         // overlong U+FFFF
    {"\xED\xA0\x80", false},             // U+D800, a surrogate
    {"\xED\xBF\xBF", false},             // U+DFFF
    {"\xF4\x90\x80\x80", false},         // U+110000
    {"\xF5\x80\x80\x80", false},         // a lead past U+10FFFF
    {"\xF8\x88\x80\x80\x80", false},     // the old five-byte form
    {"\xFF", false},
    {"\xFE", false},
    {"\x80", false},                     // a continuation byte alone
    {"a\xBF" "b", false},
    {"\xC3", false},                     // cut short: two-byte lead at the end
    {"\xE4\xB8", false},                 // three-byte sequence missing its last byte
    {"\xF0\x9F\x98", false},             // four-byte sequence missing its last byte
    {"\xE4\xB8" "a", false},             // cut short inside the text
    {"\xB9\xE3\xB6\xAB", false},         // a GBK text
    {"\xD6\xD0\xCE\xC4", false},         // another
};

TEST(Utf8Text, WellFormedTextsPassAndEveryIllFormedKindIsFound) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(is_utf8(c.text), c.utf8);
  }
}

struct SequenceCase {
  const char* text;
  size_t length;
  bool ok;
};

// The maximal subpart: the longest start of a well-formed sequence, at least one byte.
const SequenceCase kSequences[] = {
    {"a\x80", 1, true},
    {"\xC3\xA9x", 2, true},
    {"\xE4\xB8\xAD", 3, true},
    {"\xF0\x9F\x98\x80", 4, true},
    {"\xC3", 1, false},
    {"\xC3x", 1, false},
    {"\xE4\xB8", 2, false},
    {"\xE4\xB8x", 2, false},
    {"\xF0\x9F\x98", 3, false},
    {"\xF0\x9F\x98\xC3", 3, false},
    {"\xF1\x80\x80\xE1", 3, false},
    {"\xE0\x80\x80", 1, false},  // E0 80 starts no well-formed sequence
    {"\xED\xA0\x80", 1, false},
    {"\xF0\x8F\xBF\xBF", 1, false},
    {"\xF4\x90\x80\x80", 1, false},
    {"\xC0\x80", 1, false},
    {"\xC1", 1, false},
    {"\xF5", 1, false},
    {"\x80\x80", 1, false},
    {"", 0, false},
};

TEST(Utf8Text, FirstSequenceGivesTheMaximalSubpartOfABadOne) {
  for (const SequenceCase& c : kSequences) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const vor::utf8text::Sequence s = first_sequence(c.text);
    EXPECT_EQ(s.length, c.length);
    EXPECT_EQ(s.ok, c.ok);
  }
}

}  // namespace

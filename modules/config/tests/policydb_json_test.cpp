// JSON members: escaping, numbers, the bounded formatter, and texts that python's json loads back.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "cu_wtb.h"
#include "policydb.h"
#include "vor_tempdir.h"

namespace {

struct WtbFree {
  void operator()(wtb* w) const { wtb_free(w); }
};
using Buffer = std::unique_ptr<wtb, WtbFree>;

std::string member(const char* name, const char* value) {
  Buffer b(wtb_make(nullptr, 0));
  json_StringValue(b.get(), name, value);
  return wtb_GetTextString(b.get());
}

struct StringCase {
  const char* value;
  const char* written;
};

const StringCase kStrings[] = {
    {"a/b\"c", R"("k":"a\/b\"c")"},
    {nullptr, R"("k":"")"},
    {"", R"("k":"")"},
    {"\b\t\n\f\r\\", R"("k":"\b\t\n\f\r\\")"},
    {"\x01x\x1f", R"("k":"\u0001x\u001f")"},
    {"\x7f\xc3\xa9", "\"k\":\"\x7f\xc3\xa9\""},  // DEL and UTF-8 bytes as they are
};

TEST(Json, StringValueEscapes) {
  for (const StringCase& c : kStrings) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(member("k", c.value), c.written);
  }
}

TEST(Json, MembersGoInAtTheCursorWithoutSeparators) {
  Buffer b(wtb_make("{}", 0));
  wtb_SetPos(b.get(), 1);
  json_StringValue(b.get(), "Return", "True");
  json_Int32Value(b.get(), "n", -5);
  json_Int64Value(b.get(), "big", 1000000000000);
  json_Int32Value(b.get(), "wrap", static_cast<int32_t>(2147483648u));
  json_Int64Value(b.get(), "min", INT64_MIN);
  EXPECT_STREQ(wtb_GetTextString(b.get()),
               R"({"Return":"True""n":"-5""big":"1000000000000""wrap":"-2147483648""min":"-9223372036854775808"})");
  json_StringValue(nullptr, "x", "y");
  json_Int32Value(nullptr, "x", 1);
  json_Int64Value(nullptr, "x", 1);
}

// A stored text that is not UTF-8 is written with U+FFFD for each maximal subpart of a bad
// sequence, so the reply stays UTF-8; well-formed texts are written byte for byte.
#define FFFD "\xEF\xBF\xBD"
const StringCase kRepaired[] = {
    {"\xC2\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"k\":\"\xC2\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},  // 2, 3, 4 bytes kept
    {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\"k\":\"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\""},
    {"\xB9\xE3\xB6\xAB", "\"k\":\"" FFFD "\xE3\xB6\xAB\""},  // GBK: the stray B9, then a valid 3-byte run
    {"\xD6\xD0\xCE\xC4", "\"k\":\"" FFFD FFFD FFFD FFFD "\""},
    {"\xC0\x80", "\"k\":\"" FFFD FFFD "\""},                  // overlong: each byte on its own
    {"\xE0\x80\xAF", "\"k\":\"" FFFD FFFD FFFD "\""},
    {"\xF0\x8F\xBF\xBF", "\"k\":\"" FFFD FFFD FFFD FFFD "\""},
    {"\xED\xA0\x80", "\"k\":\"" FFFD FFFD FFFD "\""},          // surrogate
    {"\xF4\x90\x80\x80", "\"k\":\"" FFFD FFFD FFFD FFFD "\""},  // above U+10FFFF
    {"\xF5\xFF", "\"k\":\"" FFFD FFFD "\""},
    {"a\xE4\xB8", "\"k\":\"a" FFFD "\""},                      // cut short at the end: one U+FFFD
    {"\xF0\x9F\x98\"", "\"k\":\"" FFFD "\\\"\""},              // cut short before an escaped quote
    {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",      // Unicode's own example
     "\"k\":\"a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d\""},
};

TEST(Json, StringValueReplacesBadBytesAndKeepsUtf8) {
  for (const StringCase& c : kRepaired) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(member("k", c.value), c.written);
  }
}

struct FormatCase {
  const char* text;
  int32_t limit;
  const char* written;
  int32_t count;
};

const FormatCase kFormats[] = {
    {"abcdef", 3, "abc", 3},
    {"\"\"\"", 3, R"(\"\"\")", 6},
    {"ab", 10, "ab", 2},
    {"a\x01" "b", 3, "a?b", 3},   // no room for \u0001 in 2 x limit + 1 bytes
    {"/\n", 1, R"(\/)", 2},
    {"", 4, "", 0},
    {"abc", 0, "", 0},
    {"\xE4\xB8\xAD\xC3\xA9", 5, "\xE4\xB8\xAD\xC3\xA9", 5},  // UTF-8 as it is
    {"\xD6\xD0" "ab", 4, FFFD FFFD "ab", 8},
    {"\xE4\xB8\xAD", 2, FFFD, 3},                         // cut by the limit inside a character
    {"\xFF\xFF" "abcd", 6, FFFD FFFD "abcd", 10},
    {"\xFF\xFF\xFF", 3, "???", 3},  // three U+FFFD would not fit in 2 x limit + 1 bytes
};

TEST(Json, FormatStringStaysInTwiceTheLimit) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.written);
    std::vector<char> out(2 * c.limit + 1, '#');
    EXPECT_EQ(json_FormatString(out.data(), c.text, c.limit), c.count);
    EXPECT_STREQ(out.data(), c.written);
  }
  char one[1];
  EXPECT_EQ(json_FormatString(one, nullptr, 0), 0);
  EXPECT_EQ(one[0], '\0');
}

// Random UTF-8 texts with every control character: each member, wrapped in braces, must load in
// python and give back the same bytes.
TEST(Json, RandomTextsLoadBackInPython) {
  std::mt19937 rng(20261210);
  printf("seed 20261210\n");
  vor::test::TempDir tmp;
  std::string members;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    const int len = static_cast<int>(rng() % 40);
    for (int j = 0; j < len; ++j) {
      const uint32_t pick = rng() % 4;
      uint32_t cp = pick == 0 ? 1 + rng() % 0x1f : pick == 1 ? 0x20 + rng() % 0x60 : pick == 2 ? 0x80 + rng() % 0x780
                                                                                                : 0x800 + rng() % 0xd000;
      if (cp < 0x80) {
        text += static_cast<char>(cp);
      } else if (cp < 0x800) {
        text += static_cast<char>(0xc0 | (cp >> 6));
        text += static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        text += static_cast<char>(0xe0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
    members += "{" + member("v", text.c_str()) + "}\n";
    for (unsigned char c : text) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", c);
      expected += hex;
    }
    expected += "\n";
  }
  vor::test::write_file(tmp.file("members"), members);
  const std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    print(json.loads(line)['v'].encode('utf-8').hex())\n";
  vor::test::write_file(tmp.file("load.py"), script);
  EXPECT_EQ(vor::test::shell_output("python3 " + tmp.file("load.py") + " " + tmp.file("members") + " 2>&1"), expected);
}

// Random bytes of every value: each member must be strict UTF-8 JSON whose text is what
// python's own decoder makes of the bytes with U+FFFD for the bad ones.
TEST(Json, RandomBytesComeOutAsPythonReplacesThem) {
  std::mt19937 rng(20260301);
  printf("seed 20260301\n");
  vor::test::TempDir tmp;
  std::string members;
  std::string inputs;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int j = 0; j < len; ++j) {
      // Mostly high bytes, where the sequences go wrong; never NUL, which ends a C text.
      const uint32_t pick = rng() % 4;
      text += static_cast<char>(pick == 0 ? 1 + rng() % 0x7f : 0x80 + rng() % 0x80);
    }
    members += "{" + member("v", text.c_str()) + "}\n";
    for (unsigned char c : text) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", c);
      inputs += hex;
    }
    inputs += "\n";
  }
  vor::test::write_file(tmp.file("members"), members);
  vor::test::write_file(tmp.file("inputs"), inputs);
  const std::string script =
      "import json,sys\n"
      "got = open(sys.argv[1], 'rb').read().decode('utf-8').splitlines()\n"
      "want = open(sys.argv[2]).read().splitlines()\n"
      "for g, w in zip(got, want):\n"
      "    if json.loads(g)['v'] != bytes.fromhex(w).decode('utf-8', 'replace'):\n"
      "        print('differs:', w, ascii(g))\n"
      "print(len(got), len(want))\n";
  vor::test::write_file(tmp.file("check.py"), script);
  EXPECT_EQ(vor::test::shell_output("python3 " + tmp.file("check.py") + " " + tmp.file("members") + " " +
                                    tmp.file("inputs") + " 2>&1"),
            "300 300\n");
}

}  // namespace

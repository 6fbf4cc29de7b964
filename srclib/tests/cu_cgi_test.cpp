/*
 * Tests the form-field parser. parse() wraps cu_cgi_malloc in a unique_ptr that releases through
 * cu_cgi_free, and lookup() reads one field through cu_cgi_FormString into a buffer prefilled with
 * 'X', so an unterminated result or an untouched buffer shows up. Table cases cover separators,
 * percent and plus decoding, line-break folding and first-match lookup. Further tests cover output
 * sizes, zero or negative lengths, reads at the very end of an exact-size heap buffer, and integer
 * parsing with clamping. The last test compares random forms against what python3's urlencode
 * writes.
 */
#include "cu_cgi.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vor_tempdir.h"

namespace {

struct CgiDeleter {
  void operator()(cu_cgi* c) const { cu_cgi_free(c); }
};
using Cgi = std::unique_ptr<cu_cgi, CgiDeleter>;

// The std::string keeps a terminating NUL just past the given length, so this helper cannot expose
// over-reads; the boundary tests copy into exact-size buffers instead.
Cgi parse(const std::string& data) { return Cgi(cu_cgi_malloc(data.data(), int32_t(data.size()))); }

// The value of name, or "<none>" when the field is missing.
std::string lookup(cu_cgi* cgi, const std::string& name, int32_t size = 4096) {
  // Prefilling with 'X' catches a missing terminator, and on failure the call must still have
  // written '\0' at the first byte.
  std::vector<char> out(size_t(size), 'X');
  if (!cu_cgi_FormString(cgi, name.c_str(), out.data(), size)) {
    EXPECT_EQ(out[0], '\0');
    return "<none>";
  }
  return out.data();
}

struct FormCase {
  const char* data;
  const char* name;
  std::string value;  // "<none>" when no field has the name
};

// Traces: a segment without '=' joins the next one, so "first&b=2" has the single name "first&b";
// "%G1" decodes as 0x01 because the non-hex 'G' counts as 0; "%0D%0A" folds to one "\n", while
// "%0D%0D%0A" gives two; lookups match case and return the first of repeated names.
const FormCase kForms[] = {
    {"a=1&b=2&", "b", "2"},
    {"a=1&b=2&", "", "<none>"},
    {"a=1&bare", "a", "1"},
    {"a=1&bare", "bare", "<none>"},
    {"first&b=2", "first&b", "2"},
    {"first&b=2", "b", "<none>"},
    {"=anon&x=1", "", "anon"},
    {"v=%41", "v", "A"},
    {"v=%4a%4A", "v", "JJ"},
    {"v=ab%", "v", "ab"},
    {"v=ab%4", "v", "ab"},
    {"v=ab%4&w=1", "w", "1"},
    {"v=ab%zzcd", "v", "ab"},  // non-hex digits count as 0: a NUL that ends the value
    {"v=%G1", "v", "\x01"},
    {"a+b=c+d", "a b", "c d"},
    {"v=%2B", "v", "+"},
    {"v=a=b=c", "v", "a=b=c"},
    {"k=one&k=two", "k", "one"},
    {"Name=1", "name", "<none>"},
    {"v=a%0D%0Ab", "v", "a\nb"},
    {"v=a%0Db", "v", "a\nb"},
    {"v=a%0A%0Ab", "v", "a\n\nb"},
    {"v=a%0D%0A%0D%0Ab", "v", "a\n\nb"},
    {"v=a%0D%0D%0Ab", "v", "a\n\nb"},
    {"", "a", "<none>"},
};

TEST(CgiForm, Table) {
  for (const auto& c : kForms) {
    SCOPED_TRACE(testing::Message() << c.data << " [" << c.name << "]");
    Cgi cgi = parse(c.data);
    ASSERT_NE(cgi, nullptr);
    EXPECT_EQ(lookup(cgi.get(), c.name), c.value);
  }
}

// Size 1 leaves room only for the terminator, and size 4 holds "hel" plus NUL. A null buffer or
// size 0 still reports that the field exists, and a name that is missing or null returns false.
TEST(CgiForm, OutputSizesAndExistenceChecks) {
  Cgi cgi = parse("v=hello&e=");
  char out[8];
  memset(out, 'X', sizeof out);
  EXPECT_TRUE(cu_cgi_FormString(cgi.get(), "v", out, 1));
  EXPECT_EQ(out[0], '\0');
  EXPECT_TRUE(cu_cgi_FormString(cgi.get(), "v", out, 4));
  EXPECT_STREQ(out, "hel");
  EXPECT_TRUE(cu_cgi_FormString(cgi.get(), "e", out, 8));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(cu_cgi_FormString(cgi.get(), "v", nullptr, 8));
  EXPECT_TRUE(cu_cgi_FormString(cgi.get(), "v", out, 0));
  EXPECT_FALSE(cu_cgi_FormString(cgi.get(), "w", nullptr, 0));
  EXPECT_FALSE(cu_cgi_FormString(cgi.get(), "w", out, -1));
  EXPECT_FALSE(cu_cgi_FormString(cgi.get(), nullptr, out, 8));
}

// Lengths of zero or below and a null data pointer still yield an object, but one with no fields.
TEST(CgiForm, NegativeOrZeroLengthGivesNoFields) {
  const char data[] = "a=1";
  for (int32_t len : {0, -1, INT32_MIN}) {
    Cgi cgi(cu_cgi_malloc(data, len));
    ASSERT_NE(cgi, nullptr);
    EXPECT_FALSE(cu_cgi_FormString(cgi.get(), "a", nullptr, 0));
  }
  Cgi null_data(cu_cgi_malloc(nullptr, 5));
  ASSERT_NE(null_data, nullptr);
  EXPECT_FALSE(cu_cgi_FormString(null_data.get(), "a", nullptr, 0));
}

// Reads stay inside the length given: data in an exact-size heap buffer, no NUL after it,
// '%' at each of its last two bytes (ASan sees any read past the end).
TEST(CgiForm, ReadsStayInsideTheGivenLength) {
  // Each input ends in a lone '%', a half escape or a bare name, right at the edge of the buffer,
  // yet "a" must still be found when present.
  for (const std::string data : {"a=1&v=xy%", "a=1&v=x%4", "a=1&v=%", "v=%%", "a=1&v"}) {
    SCOPED_TRACE(data);
    auto buffer = std::make_unique<char[]>(data.size());
    memcpy(buffer.get(), data.data(), data.size());
    Cgi cgi(cu_cgi_malloc(buffer.get(), int32_t(data.size())));
    ASSERT_NE(cgi, nullptr);
    EXPECT_EQ(lookup(cgi.get(), "a"), data.starts_with("a=1") ? "1" : "<none>");
  }
}

struct IntegerCase {
  const char* value;
  bool answer;
  int32_t number;  // kDefault when the default is expected
};
constexpr int32_t kDefault = -77;
// Rows show that leading decoded blanks (space, CR, LF, tab) and a plus sign are skipped. Text
// after the digits is ignored, so "4x" gives 4. Blanks alone give false and the default, and an
// empty value gives true and the default. A lone "-" gives 0, and out-of-range values clamp to
// INT32_MAX or INT32_MIN.
const IntegerCase kIntegers[] = {
    {"42", true, 42},
    {"%20%2042", true, 42},
    {"%0D%0A%09-5", true, -5},
    {"%2B7", true, 7},
    {"4x", true, 4},
    {"x4", false, kDefault},
    {"", true, kDefault},
    {"%20%20", false, kDefault},
    {"-", true, 0},
    {"2147483647", true, INT32_MAX},
    {"2147483648", true, INT32_MAX},
    {"99999999999999999999999", true, INT32_MAX},
    {"-2147483648", true, INT32_MIN},
    {"-2147483649", true, INT32_MIN},
    {"-99999999999999999999999", true, INT32_MIN},
};

TEST(CgiForm, IntegerTable) {
  for (const auto& c : kIntegers) {
    SCOPED_TRACE(c.value);
    Cgi cgi = parse(std::string("n=") + c.value);
    int32_t out = 12345;
    EXPECT_EQ(cu_cgi_FormInteger(cgi.get(), "n", &out, kDefault) != 0, c.answer);
    EXPECT_EQ(out, c.number);
    // The same call with a null output must give the same answer.
    EXPECT_EQ(cu_cgi_FormInteger(cgi.get(), "n", nullptr, kDefault) != 0, c.answer);
  }
  Cgi cgi = parse("n=1");
  int32_t out = 0;
  // A missing name returns false and still stores the default.
  EXPECT_FALSE(cu_cgi_FormInteger(cgi.get(), "m", &out, kDefault));
  EXPECT_EQ(out, kDefault);
}

// Two lowercase hex digits per byte, high nibble first: byte 0xA3 becomes "a3". This lets any byte
// cross the line-based file into python's bytes.fromhex.
std::string to_hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Models the parser's line-break folding: each run of CR and LF becomes max(cr, lf) newlines. For
// example "\r\r\n" has cr=2 and lf=1, giving "\n\n", and "\r\n\r\n" gives two.
std::string normalise_breaks(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    if (v[i] != '\r' && v[i] != '\n') {
      out += v[i++];
      continue;
    }
    size_t cr = 0, lf = 0;
    for (; i < v.size() && (v[i] == '\r' || v[i] == '\n'); ++i) ++(v[i] == '\r' ? cr : lf);
    out.append(std::max(cr, lf), '\n');
  }
  return out;
}

// Random names and values (bytes 1-255, the form's own separators, blanks, repeats) encoded by
// python3's urlencode: each name is found with its exact first value.
TEST(CgiForm, ReadsWhatPythonUrlencodeWrites) {
  // A fresh seed each run, printed by SCOPED_TRACE, so a failing run can be repeated.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const std::string special = "&=+ \r\n%";
  auto random_bytes = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), 'a');
    // About two thirds of the bytes come from the special set and the rest from 1-255, so NUL,
    // which ends a value, never occurs.
    for (auto& c : s) c = rng() % 3 ? special[rng() % special.size()] : char(1 + rng() % 255);
    return s;
  };
  // All rounds go through one python3 run: a blank line ends a round's pairs, and python prints
  // one encoded form per line.
  constexpr int kRounds = 10;
  std::vector<std::vector<std::pair<std::string, std::string>>> rounds(kRounds);
  std::string lines;
  for (auto& pairs : rounds) {
    for (int i = 0; i < 30; ++i) {
      // One time in four, once pairs exist, an earlier name is reused to test that the first value
      // wins.
      std::string name = (rng() % 4 == 0 && !pairs.empty()) ? pairs[rng() % pairs.size()].first : random_bytes(8);
      pairs.emplace_back(name, random_bytes(40));
      lines += to_hex(pairs.back().first) + "," + to_hex(pairs.back().second) + "\n";
    }
    lines += "\n";
  }
  vor::test::TempDir dir;
  const std::string input = dir.file("pairs");
  vor::test::write_file(input, lines);
  const std::string encoded = vor::test::shell_output(
      "python3 -c 'import sys, urllib.parse\n"
      "pairs = []\n"
      "for l in open(sys.argv[1]):\n"
      "    l = l.rstrip(\"\\n\")\n"
      "    if l: pairs.append(tuple(bytes.fromhex(h) for h in l.split(\",\")))\n"
      "    else: print(urllib.parse.urlencode(pairs)); pairs = []' '" + input + "'");
  // Each round's form is one output line, taken in order.
  size_t at = 0;
  for (const auto& pairs : rounds) {
    const size_t end = encoded.find('\n', at);
    ASSERT_NE(end, std::string::npos) << encoded;
    const std::string form = encoded.substr(at, end - at);
    at = end + 1;
    // An exact-size copy with no terminator, so any read past the form shows under ASan.
    auto data = std::make_unique<char[]>(form.size());
    memcpy(data.get(), form.data(), form.size());
    Cgi cgi(cu_cgi_malloc(data.get(), int32_t(form.size())));
    std::map<std::string, std::string> first;
    // emplace ignores later duplicates, keeping the first value as the parser does.
    for (const auto& [name, value] : pairs) first.emplace(name, value);
    for (const auto& [name, value] : first) {
      SCOPED_TRACE(to_hex(name));
      EXPECT_EQ(lookup(cgi.get(), name, 1000), normalise_breaks(value));
    }
  }
}

}  // namespace

/*
 * Tests the URI parser and builder against tables of inputs and expected results. Parsing is
 * checked component by component, along with refused inputs, a keep-raw mode, writing back,
 * in-place path normalisation, resolving and relativising against a base, path-to-URI conversion,
 * clone and cleanall, port capping and printing. Parsed records are held by the Uri wrapper, which
 * frees them when it goes out of scope. Strings the library hands over as caller-owned go through
 * taken, while borrowed strings go through or_null. An absent component is compared as the text
 * "(null)", so a table entry can expect it with N.
 */
#include "vor_uri.h"

#include "cu_malloc.h"
#include "vor_kit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Uri = vor::Owned<vor_uri, vor_uri_free>;

// Takes over a string the library allocated: it copies it, then frees it through _cu_free with the
// test's tag and line. A null result becomes "(null)", so a missing result compares equal to N.
std::string taken(char* s) {
  if (!s) return "(null)";
  std::string out = s;
  _cu_free(s, "test", __LINE__);
  return out;
}

// The same null mapping for borrowed strings, such as accessor results, which must not be freed
// here.
std::string or_null(const char* s) { return s ? s : "(null)"; }

// One expected decomposition. A field holds N where the component must be absent.
struct ParseCase {
  const char* text;
  const char* scheme;
  const char* host;
  // Read straight from the record, since no accessor is used. In the rows below, only text such as
  // "1.2.3" or "a..b" lands here instead of in host, and those rows expect port 0.
  const char* authority;
  const char* path;
  // The path as it is written back, re-escaped. "/a+b" gives "/a b" in path but "/a%20b" here,
  // while "/%7Euser" gives "/~user" in both.
  const char* path_raw;
  const char* query;
  const char* fragment;
  // What GetPort reports. With no port written it is the scheme's default (21 for ftp or FTP, 70
  // for gopher, 80 for http), and 0 in rows with no scheme or with an authority in place of a
  // host.
  int port;
};

// Matched by content through or_null, not by pointer.
const char* const N = "(null)";

// Worked cases: "/a/../../b" drops the ".." above the root and gives "/b", and "%20" in the query
// decodes to a space. Leading and trailing blanks are trimmed. "C:\\dir\\file" yields scheme "C"
// with the backslashes turned into slashes.
const ParseCase kParses[] = {
    {"/a/../../b?x=1%202#f", N, N, N, "/b", "/b", "x=1 2", "f", 0},
    {"ftp://Node1", "ftp", "Node1", N, "/", "/", N, N, 21},
    {"FTP://h/x", "FTP", "h", N, "/x", "/x", N, N, 21},
    {"gopher://h/", "gopher", "h", N, "/", "/", N, N, 70},
    {"ftp://h:8080/p", "ftp", "h", N, "/p", "/p", N, N, 8080},
    {"ftp://[::1]:81/x", "ftp", "::1", N, "/x", "/x", N, N, 81},
    {"http://[1:2:3:4:5:6:7:8]/", "http", "1:2:3:4:5:6:7:8", N, "/", "/", N, N, 80},
    {"http://[1:2:3:4::5:6:7]/", "http", "1:2:3:4::5:6:7", N, "/", "/", N, N, 80},
    {"ftp://1.2.3/", "ftp", N, "1.2.3", "/", "/", N, N, 0},
    {"ftp://a..b/", "ftp", N, "a..b", "/", "/", N, N, 0},
    {"http://10.0.0.1:8/a", "http", "10.0.0.1", N, "/a", "/a", N, N, 8},
    {"http://h.example#top", "http", N, "h.example", "/", "/", N, "top", 0},
    {"ftp:///x", "ftp", "x", N, "/", "/", N, N, 21},
    {"  ftp://h/", "ftp", "h", N, "/", "/", N, N, 21},
    {"/x  ", N, N, N, "/x", "/x", N, N, 0},
    {"/a+b", N, N, N, "/a b", "/a%20b", N, N, 0},
    {"/a:b", N, N, N, "/a:b", "/a%3Ab", N, N, 0},
    {"/%7Euser", N, N, N, "/~user", "/~user", N, N, 0},
    {"//a//b/./c/.", N, "a", N, "/b/c/", "/b/c/", N, N, 0},
    {"C:\\dir\\file", "C", N, N, "/dir/file", "/dir/file", N, N, 0},
    {"/%2e%2e/%2E%2E/etc/passwd", N, N, N, "/etc/passwd", "/etc/passwd", N, N, 0},
    {"http://u:pw@h:81/p;q?a=1&b#f", "http", "h", N, "/p;q", "/p;q", "a=1&b", "f", 81},
    {"g;x/y", N, N, N, "g;x/y", "g;x/y", N, N, 0},
    {"?y", N, N, N, N, N, "y", N, 0},
    {"mailto:a@b.c", "mailto", N, N, N, N, N, N, 0},
    {"http://h/%C3%A9", "http", "h", N, "/\xC3\xA9", "/%C3%A9", N, N, 80},
};

TEST(Uri, ParsesReferencesIntoTheirComponents) {
  for (const auto& c : kParses) {
    SCOPED_TRACE(c.text);
    Uri u(vor_uri_malloc(c.text));
    // ASSERT stops this test at the first input that fails to parse, so no accessor runs on a null
    // record.
    ASSERT_TRUE(u);
    EXPECT_EQ(or_null(vor_uri_GetScheme(u.get())), c.scheme);
    EXPECT_EQ(or_null(vor_uri_GetHost(u.get())), c.host);
    EXPECT_EQ(or_null(u->authority), c.authority);
    EXPECT_EQ(or_null(vor_uri_GetPath(u.get())), c.path);
    EXPECT_EQ(or_null(vor_uri_GetPathRaw(u.get())), c.path_raw);
    EXPECT_EQ(or_null(vor_uri_GetQuery(u.get())), c.query);
    EXPECT_EQ(or_null(vor_uri_GetFragment(u.get())), c.fragment);
    EXPECT_EQ(vor_uri_GetPort(u.get()), c.port);
    // The port string must be the decimal form of the port, "0" included.
    EXPECT_EQ(std::string(vor_uri_GetPortString(u.get())), std::to_string(c.port));
  }
}

// Raw accessors keep escapes as written. The request is the normalised path plus the raw query.
// The user part is decoded, and a URI without "//" keeps its part after the scheme in opaque.
TEST(Uri, KeepsQueryAsWrittenUserAndOpaque) {
  Uri u(vor_uri_malloc("/a/../../b?x=1%202#f"));
  ASSERT_TRUE(u);
  EXPECT_STREQ(vor_uri_GetQueryRaw(u.get()), "x=1%202");
  EXPECT_EQ(taken(vor_uri_GetURIRequest(u.get())), "/b?x=1%202");
  Uri v(vor_uri_malloc("http://u%20x:pw@h/"));
  ASSERT_TRUE(v);
  EXPECT_STREQ(vor_uri_GetUser(v.get()), "u x:pw");
  Uri m(vor_uri_malloc("mailto:a@b.c"));
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->opaque, "a@b.c");
  EXPECT_EQ(taken(vor_uri_GetURIString(m.get())), "mailto:a@b.c");
}

TEST(Uri, RefusesWhatIsNoReference) {
  for (const char* text : {"", "  /x", "/a b", "ftp://[::g]/", "ftp://[1:2]/", "ftp://[::1::2]/", "a b",
                           "/a%00b", "http://h/%00", "/x\x01", "http://[1:2:3:4::5:6:7:8]/"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(vor_uri_malloc(text), nullptr);
  }
  EXPECT_EQ(vor_uri_malloc(nullptr), nullptr);
}

TEST(Uri, KeepRawStoresComponentsAsWritten) {
  // With the keep-raw argument set, dot segments are still resolved ("/a%20b/../c%41" becomes
  // "/c%41"), but escapes and '+' stay as written.
  Uri u(vor_uri_mallocx("/a%20b/../c%41?q=%41+b", 1));
  ASSERT_TRUE(u);
  EXPECT_STREQ(vor_uri_GetPath(u.get()), "/c%41");
  EXPECT_STREQ(vor_uri_GetQuery(u.get()), "q=%41+b");
  EXPECT_EQ(u->flags, 2);
}

struct WriteCase {
  const char* text;
  const char* written;
};

const WriteCase kWrites[] = {
    {"ftp://h:8080/p", "ftp://h:8080/p"},
    {"ftp://h:21/p", "ftp://h/p"},
    {"http://u@h/a+b?x=1%202#f%20g", "http://u@h/a%20b?x=1%202#f%20g"},
    {"ftp://1.2.3/", "ftp://1.2.3/"},
    {"ftp://[::1]:81/x", "ftp://[::1]:81/x"},
    {"/a:b", "/a%3Ab"},
};

TEST(Uri, WritesTheUriBack) {
  for (const auto& c : kWrites) {
    SCOPED_TRACE(c.text);
    Uri u(vor_uri_malloc(c.text));
    ASSERT_TRUE(u);
    const std::string written = taken(vor_uri_GetURIString(u.get()));
    EXPECT_EQ(written, c.written);
    // Each written form must be accepted by the parser again.
    EXPECT_TRUE(Uri(vor_uri_malloc(written.c_str()))) << "written text parses again";
  }
}

// The path is rewritten in the caller's buffer, which works because the result is never longer
// than the input. The call returns 0, or -1 on null. A relative path keeps leading ".." ("../a/.."
// gives "../"), an absolute one clamps at the root ("/../../.." gives "/"), and "..b" is an
// ordinary segment.
TEST(Uri, NormalizesPathsInPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/../..", ""},       {"/../x", "/x"},       {"\\a\\\\b", "/a/b"},   {"/a/./b/.", "/a/b/"},
      {"/a/b/c/../../d", "/a/d"}, {"../a/..", "../"},   {"/../../..", "/"},     {"./x", "x"},
      {"//a///b", "/a/b"},      {"/a/b/..", "/a/"},    {"a/..b/c", "a/..b/c"}, {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    std::string buf = in;
    EXPECT_EQ(vor_uri_NormalizeURIPath(buf.data()), 0);
    EXPECT_STREQ(buf.c_str(), out);
  }
  EXPECT_EQ(vor_uri_NormalizeURIPath(nullptr), -1);
}

TEST(Uri, ResolvesReferencesAgainstABase) {
  const char* base = "ftp://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g", "ftp://a/b/c/g"},          {"../g", "ftp://a/b/g"},       {"?y", "ftp://a/b/c/d;p?y"},
      {"#s", "ftp://a/b/c/d;p?q#s"},   {"", "ftp://a/b/c/d;p?q"},     {"//g", "ftp://g/"},
      {"gopher://x/y", "gopher://x/y"}, {"../../../g", "ftp://a/g"},  {"/g", "ftp://a/g"},
      {"./g/", "ftp://a/b/c/g/"},       {"g?y#s", "ftp://a/b/c/g?y#s"}, {"..", "ftp://a/b/"},
  };
  for (const auto& [ref, out] : cases) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(taken(vor_uri_BuildURI(ref, base)), out);
  }
  // Edge cases: a null reference gives null, a null base gives a copy of the reference, and an
  // unparseable base gives the reference unchanged. An empty reference has nothing to fall back on
  // with a bad base, so it gives null, as does an unparseable reference.
  EXPECT_EQ(vor_uri_BuildURI(nullptr, base), nullptr);
  EXPECT_EQ(taken(vor_uri_BuildURI("g", nullptr)), "g");
  EXPECT_EQ(taken(vor_uri_BuildURI("g", "a b")), "g");
  EXPECT_EQ(vor_uri_BuildURI("", "a b"), nullptr);
  EXPECT_EQ(vor_uri_BuildURI("a b", base), nullptr);
}

// A '/' with nothing after it is part of the path: "/" is the root, "g/" a folder.
TEST(Uri, TrailingAndLoneSlashStayInThePath) {
  const std::pair<const char*, const char*> paths[] = {
      {"/", "/"}, {"/?x", "/"}, {"g/", "g/"}, {"/a/b/", "/a/b/"}, {"/a//", "/a/"}, {"http://h/d/?q", "/d/"},
  };
  for (const auto& [text, path] : paths) {
    SCOPED_TRACE(text);
    vor_uri* u = vor_uri_malloc(text);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(vor_uri_GetPath(u), path);
    vor_uri_free(u);
  }
}

// The reference resolution examples of RFC 3986 section 5.4 ("//g" keeps its root path).
TEST(Uri, ResolvesTheStandardExamples) {
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},       {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},          {"//g", "http://g/"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},   {"#s", "http://a/b/c/d;p?q#s"},  {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"}, {"g;x", "http://a/b/c/g;x"},   {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},        {"./", "http://a/b/c/"},         {"..", "http://a/b/"},
      {"../", "http://a/b/"},        {"../g", "http://a/b/g"},        {"../..", "http://a/"},
      {"../../", "http://a/"},       {"../../g", "http://a/g"},       {"/", "http://a/"},
      {"g:h", "g:h"},
  };
  for (const auto& [ref, out] : cases) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(taken(vor_uri_BuildURI(ref, base)), out);
  }
}

// With the same scheme and host, only the differing path is returned: "../c/d", "d", or "" when
// the two are equal. A different host or scheme returns the whole reference. '+' comes back as
// "%20". A null base returns the reference, and an empty or unparseable reference gives null.
TEST(Uri, RelativisesAgainstABase) {
  EXPECT_EQ(taken(vor_uri_BuildRelativeURI("ftp://a/b/c/d", "ftp://a/b/e/f")), "../c/d");
  EXPECT_EQ(taken(vor_uri_BuildRelativeURI("ftp://a/b/c/d", "ftp://z/b/e/f")), "ftp://a/b/c/d");
  EXPECT_EQ(taken(vor_uri_BuildRelativeURI("ftp://a/b/c/d", "ftp://a/b/c/d")), "");
  EXPECT_EQ(taken(vor_uri_BuildRelativeURI("ftp://a/b/c/d", "ftp://a/b/c/e")), "d");
  EXPECT_EQ(taken(vor_uri_BuildRelativeURI("http://a/x", "ftp://a/x")), "http://a/x");
  EXPECT_EQ(taken(vor_uri_BuildRelativeURI("/a/b+c", "/a/d")), "b%20c");
  EXPECT_EQ(taken(vor_uri_BuildRelativeURI("/a/b", nullptr)), "/a/b");
  EXPECT_EQ(vor_uri_BuildRelativeURI("", "/a"), nullptr);
  EXPECT_EQ(vor_uri_BuildRelativeURI("a b", "/a"), nullptr);
}

TEST(Uri, CanonicPathAndPathToUri) {
  EXPECT_EQ(taken(vor_uri_CanonicPath("/a/b")), "/a/b");
  EXPECT_EQ(taken(vor_uri_CanonicPath("http://h/a b")), "http://h/a%20b");
  EXPECT_EQ(taken(vor_uri_CanonicPath("C:\\my dir\\f")), "file:///C%3A/my%20dir/f");
  EXPECT_EQ(taken(vor_uri_CanonicPath("dir\\a b")), "dir/a b");
  EXPECT_EQ(vor_uri_CanonicPath(nullptr), nullptr);
  EXPECT_EQ(taken(vor_uri_PathToURI("/a/b")), "/a/b");
  EXPECT_EQ(taken(vor_uri_PathToURI("C:\\my dir\\f")), "file:///C%3A/my%20dir/f");
  EXPECT_EQ(taken(vor_uri_PathToURI("dir\\a b")), "dir/a%20b");
}

TEST(Uri, CloneAndCleanall) {
  Uri u(vor_uri_malloc("http://u@h:81/p?q#f"));
  ASSERT_TRUE(u);
  // The clone must write the same text and carry its own port string.
  Uri c(vor_uri_clone(u.get()));
  ASSERT_TRUE(c);
  EXPECT_EQ(taken(vor_uri_GetURIString(c.get())), taken(vor_uri_GetURIString(u.get())));
  EXPECT_STREQ(vor_uri_GetPortString(c.get()), "81");
  // Empties the record in place: host null, port 0 and port string "".
  vor_uri_cleanall(u.get());
  EXPECT_EQ(vor_uri_GetHost(u.get()), nullptr);
  EXPECT_EQ(vor_uri_GetPort(u.get()), 0);
  EXPECT_STREQ(vor_uri_GetPortString(u.get()), "");
  EXPECT_EQ(vor_uri_clone(nullptr), nullptr);
}

// A port beyond the int range is stored as INT32_MAX rather than wrapped, while GetPort reports
// 0xFFFF.
TEST(Uri, OverlongPortIsCappedNotWrapped) {
  Uri u(vor_uri_malloc("http://h:99999999999999/"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, INT32_MAX);
  EXPECT_EQ(vor_uri_GetPort(u.get()), 0xFFFF);
}

// Output goes to stdout, which is captured here. The null call adds nothing, and host:port shows
// http's default 80.
TEST(Uri, PrintsItsComponents) {
  Uri u(vor_uri_malloc("http://h/p?q"));
  testing::internal::CaptureStdout();
  vor_uri_print(u.get());
  vor_uri_print(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "==URI print==:\nuri : http://h/p?q\nscheme: [http]\nhost:port: [h:80]\npath: [/p]\npath_raw: [/p]\n"
            "query: [q]\nquery_raw: [q]\nrequest: [/p?q]\n");
}

}  // namespace

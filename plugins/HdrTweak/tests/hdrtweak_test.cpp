// HdrTweak in-process: loading its ini, the four actions on request and response heads byte for
// byte (also on a header sent twice), rule order, Append on a head from the cache, its entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hdrtweak.h"
#include "plugin_test_kit.h"
#include "vor_exports.h"

namespace vor::hdrtweak::test {
namespace {

using plugins::test::Head;
using plugins::test::IniFile;
using plugins::test::make_head;
using plugins::test::RecordingOutput;
using plugins::test::text_of;
using ::testing::ElementsAre;

// Each case pairs an action text with the name and value it should split into.
TEST(HdrTweakActions, NameBeforeTheFirstColonValueAfterColonsAndBlanks) {
  struct Case { const char* text; const char* name; const char* value; };
  const Case cases[] = {{"X-A: v", "X-A", "v"}, {"X-A:: :v w", "X-A", "v w"}, {"X-A", "X-A", ""},
                        {"X A : v", "X A ", "v"}, {":v", "", "v"}, {"X-A:", "X-A", ""}};
  for (const Case& c : cases) {
    Action action = parse_action(c.text);
    EXPECT_EQ(action.name, c.name) << c.text;
    EXPECT_EQ(action.value, c.value) << c.text;
  }
}

// 3.7.3 loads nothing and 3.7.9 loads the rule. Each failure writes one line to err() and the same
// to edge(), and nothing to out().
TEST(HdrTweakLoad, VersionAndMissingIniLoadNothing) {
  IniFile ini("[Request]\nMatch-Host-0=a\nSet-Header-0=X: 1\n");
  RecordingOutput out;
  EXPECT_TRUE(HdrTweak(ini.path(), "3.7.3", out).request_rules().empty());
  EXPECT_EQ(HdrTweak(ini.path(), "3.7.9", out).request_rules().size(), 1u);
  EXPECT_TRUE(HdrTweak("/nonexistent/HdrTweak.ini", "3.7.9", out).request_rules().empty());
  EXPECT_THAT(out.err(), ElementsAre("[plugin -> HdrTweak] quorin version is too low!\r\n",
                                     "[plugin -> HdrTweak] 'HdrTweak.ini' config file cann't be found!\r\n"));
  EXPECT_EQ(out.edge(), out.err());
  EXPECT_TRUE(out.out().empty());
}

// Request keeps 6 rules: the four hosts of index 0, the 300-character host of index 4, and index
// 10239. Index 1 has no action, 2 has a bad path (reported), 3 has a blank host list, and 10240 is
// past the range. Response keeps only index 2. Indexes 0 and 1 name X-Via, and 3 has a bad path.
TEST(HdrTweakLoad, HostListsViaBadPathsAndTheBak) {
  const std::string ini_text = "[Request]\n"
                               "Match-Host-0= \ta.test, b.test;c.test\td.test\nSet-Header-0=X-A: 1\n"
                               "Match-Host-1=e.test\n"  // no action
                               "Match-Host-2=f.test\nMatch-Path-2=^/(x\nSet-Header-2=X: 1\n"
                               "Match-Host-3= \t\nSet-Header-3=X: 1\n"
                               "Match-Host-4=" + std::string(300, 'h') + "\nDelete-Header-4=X\n"
                               "Match-Host-10239=last.test\nAppend-Header-10239=X: 1\n"
                               "Match-Host-10240=past.test\nAppend-Header-10240=X: 1\n"
                               "[Response]\n"
                               "Match-Host-0=a.test\nSet-Header-0=X-A: 1\nModify-Header-0=Server: my-x-via-proxy\n"
                               "Match-Host-1=a.test\nDelete-Header-1=x-VIA\n"
                               "Match-Host-2=a.test\nAppend-Header-2=X-Tweak: on\n"
                               "Match-Host-3=a.test\nMatch-Path-3=(\nSet-Header-3=Y: 1\n";
  // The ini itself is removed, so only its ".bak" can be read.
  IniFile ini("");
  std::remove(ini.path().c_str());
  IniFile::write(ini.path() + ".bak", ini_text);
  RecordingOutput out;
  HdrTweak plugin(ini.path(), "3.7.9", out);
  EXPECT_EQ(plugin.request_rules().size(), 6u);  // four hosts, the long one, index 10239
  EXPECT_EQ(plugin.response_rules().size(), 1u);
  EXPECT_THAT(out.err(), ElementsAre("[plugin -> HdrTweak.ini -> Request] 'Match-Path-2 =^/(x' fail to compile!\r\n",
                                     "[plugin -> HdrTweak.ini -> Response] 'Match-Path-3 =(' fail to compile!\r\n"));
  EXPECT_EQ(out.edge(), out.err());
}

// One head through the request hook and the whole head text expected after it.
struct EditCase {
  const char* what;
  const char* head;     // after the start line
  bool from_cache;
  const char* want;     // the whole head
};

// Rule 0 matches "*.a.test" and "a.test" on /api/ paths with all four actions. Rule 1 then sets
// X-Set again for a.test. Rule 2's set has no colon, so its value is empty. Rule 3's name has a
// blank. The Response rule appends a CORS line and deletes Server.
const char kRules[] = "[Request]\n"
                      "Match-Host-0=*.a.test a.test\nMatch-Path-0=^/api/\nSet-Header-0=X-Set: s\n"
                      "Append-Header-0=X-App: p\nModify-Header-0=Cache-Control: no-cache\nDelete-Header-0=Cookie\n"
                      "Match-Host-1=a.test\nMatch-Path-1=^/api/\nSet-Header-1=X-Set: second\n"
                      "Match-Host-2=b.test\nSet-Header-2=X-Empty\n"
                      "Match-Host-3=c.test\nSet-Header-3=Bad Name: v\n"
                      "[Response]\n"
                      "Match-Host-0=a.test\nAppend-Header-0=Access-Control-Allow-Origin: *\nDelete-Header-0=Server\n";

TEST(HdrTweakEdits, RequestRulesEditEveryLineInIndexOrder) {
  IniFile ini(kRules);
  RecordingOutput out;
  HdrTweak plugin(ini.path(), "3.7.9", out);
  const EditCase cases[] = {
      {"every action, rule 1 after rule 0",
       "GET /api/x HTTP/1.1\r\nHost: A.test\r\nCookie: a\r\nX-Set: old\r\nCache-Control: max-age=0\r\nCookie: b\r\n"
       "X-Set: old2\r\n",
       false, "GET /api/x HTTP/1.1\r\nHost: A.test\r\nX-App: p\r\nCache-Control: no-cache\r\nX-Set: second\r\n\r\n"},
      {"modify without the header changes nothing",
       "GET /api/x HTTP/1.1\r\nHost: www.a.test\r\n", false,
       "GET /api/x HTTP/1.1\r\nHost: www.a.test\r\nX-Set: s\r\nX-App: p\r\n\r\n"},
      {"other path", "GET /web HTTP/1.1\r\nHost: a.test\r\nCookie: a\r\n", false,
       "GET /web HTTP/1.1\r\nHost: a.test\r\nCookie: a\r\n\r\n"},
      {"set without colon: empty value", "GET / HTTP/1.1\r\nHost: b.test\r\nX-Empty: 1\r\nX-Empty: 2\r\n", false,
       "GET / HTTP/1.1\r\nHost: b.test\r\nX-Empty: \r\n\r\n"},
      {"a refused name changes nothing", "GET / HTTP/1.1\r\nHost: c.test\r\n", false,
       "GET / HTTP/1.1\r\nHost: c.test\r\n\r\n"},
  };
  // One plug-in serves every case, and each case gets a fresh head.
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.what);
    Head head = make_head(c.head);
    plugin.request(head.get());
    EXPECT_EQ(text_of(head.get()), c.want);
  }
}

// The fresh head loses both Server lines and gains the CORS line; X-Via stays, since no rule names
// it.
TEST(HdrTweakEdits, ResponseAppendHappensOnceOnAHeadFromTheCache) {
  IniFile ini(kRules);
  RecordingOutput out;
  HdrTweak plugin(ini.path(), "3.7.9", out);
  Head request = make_head("GET / HTTP/1.1\r\nHost: a.test\r\n");
  Head fresh = make_head("HTTP/1.1 200 OK\r\nServer: o\r\nServer: p\r\nX-Via: v\r\n");
  plugin.response(request.get(), fresh.get(), false);
  const std::string once = "HTTP/1.1 200 OK\r\nX-Via: v\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
  EXPECT_EQ(text_of(fresh.get()), once);
  // The stored head already holds the line; a hit runs the rules again on it.
  Head cached = make_head("HTTP/1.1 200 OK\r\nX-Via: v\r\nAccess-Control-Allow-Origin: *\r\n");
  // With from_cache true the same line is not added a second time. A cached head with a different
  // value for that header still gets the line appended.
  plugin.response(request.get(), cached.get(), true);
  EXPECT_EQ(text_of(cached.get()), once);
  Head other = make_head("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: x.test\r\n");
  plugin.response(request.get(), other.get(), true);
  EXPECT_EQ(text_of(other.get()),
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: x.test\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
}

// The HdrTweak library exports four entries, the response hook included, and no other name.
TEST(HdrTweak, ExportsExactlyItsEntries) {
  EXPECT_THAT(vor::test::exported_names(HDRTWEAK_LIB),
              ElementsAre("quo_plugin_exit", "quo_plugin_init", "quo_plugin_request_http", "quo_plugin_response_http"));
}

}  // namespace
}  // namespace vor::hdrtweak::test

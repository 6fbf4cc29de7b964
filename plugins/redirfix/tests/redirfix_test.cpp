// redirfix in-process: which responses it rewrites, the new Location's scheme, the key-equality
// test, a Location sent twice, its lines, and its entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin_test_kit.h"
#include "redirfix.h"
#include "vor_exports.h"

namespace vor::redirfix::test {
namespace {

using plugins::test::Head;
using plugins::test::IniFile;
using plugins::test::make_head;
using plugins::test::RecordingOutput;
using plugins::test::text_of;
using ::testing::ElementsAre;

// Rules 0 to 2 load; request-url-3 and response-location-url-4 are bad patterns and are reported,
// so rule_count is 3. The refuse list makes a.test/keep pass untouched.
const std::string kRules = "[rewrite]\n"
                           "request-url-0=^a\\.test/\nresponse-location-url-0=^http://old\\.test/(.*)$\n"
                           "response-location-rewrite-0=new.test/$1\n"
                           "request-url-1=^b\\.test/\nresponse-location-url-1=^old\\.test/(.*)$\n"
                           "response-location-rewrite-1=https://new.test/$1\n"
                           "request-url-2=^c\\.test/\nresponse-location-url-2=^(.*)$\nresponse-location-rewrite-2=C.test/X\n"
                           "request-url-3=(\nresponse-location-url-4=(\nrequest-url-4=x\nresponse-location-rewrite-4=x\n"
                           "[refuse]\nrefuse-url-0=^a\\.test/keep\n";

// One response case: the request's host and path, the status line, the Location lines sent and
// those expected afterwards.
struct Case {
  const char* host_path;
  const char* status;
  const char* location;  // the response's Location lines
  bool from_cache;
  const char* want;      // the head's Location lines afterwards
};

// Unchanged rows show each way out: status 307 is not in the default list, a cached response, a
// refused key, a host with no rule, and a rewrite naming the request itself.
const Case kCases[] = {
    {"a.test/x", "301 Moved Permanently", "Location: http://old.test/p\r\n", false, "Location: http://new.test/p\r\n"},
    {"a.test/x", "302 Found", "Location: https://old.test/p\r\n", false, "Location: https://new.test/p\r\n"},
    {"a.test/x", "302 Found", "Location: old.test/p\r\n", false, "Location: http://new.test/p\r\n"},
    {"a.test/x", "307 Temporary Redirect", "Location: http://old.test/p\r\n", false, "Location: http://old.test/p\r\n"},
    {"a.test/x", "301 Moved Permanently", "Location: http://old.test/p\r\n", true, "Location: http://old.test/p\r\n"},
    {"a.test/keep", "301 Moved Permanently", "Location: http://old.test/p\r\n", false, "Location: http://old.test/p\r\n"},
    {"z.test/x", "301 Moved Permanently", "Location: http://old.test/p\r\n", false, "Location: http://old.test/p\r\n"},
    {"b.test/x", "301 Moved Permanently", "Location: http://old.test/q\r\n", false, "Location: https://new.test/q\r\n"},
    // The new Location names the request itself: left as it is.
    {"c.test/x", "301 Moved Permanently", "Location: http://elsewhere/\r\n", false, "Location: http://elsewhere/\r\n"},
    // Sent twice: one line remains.
    {"a.test/x", "301 Moved Permanently", "Location: http://old.test/p\r\nLocation: http://old.test/2\r\n", false,
     "Location: http://new.test/p\r\n"},
};

// Joins every "Location: " line through its CRLF, so a header left twice shows up as two lines.
std::string location_lines(http_parser* head) {
  std::string text = text_of(head);
  std::string lines;
  // Searching from at + 1 moves past the match just taken.
  for (size_t at = text.find("Location: "); at != std::string::npos; at = text.find("Location: ", at + 1)) {
    lines += text.substr(at, text.find("\r\n", at) + 2 - at);
  }
  return lines;
}

TEST(Redirfix, RewritesTheLocationOfMatchingRedirects) {
  IniFile ini(kRules);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host_path) + " " + c.status + " " + c.location);
    RecordingOutput out;
    // A fresh plugin and output per case keeps each case's state apart.
    Redirfix plugin(ini.path(), out);
    const std::string host_path = c.host_path;
    const size_t slash = host_path.find('/');
    // Splits at the first slash: "a.test/x" gives the request line "GET /x" and "Host: a.test".
    Head request = make_head("GET " + host_path.substr(slash) + " HTTP/1.1\r\nHost: " + host_path.substr(0, slash) + "\r\n");
    Head response = make_head(std::string("HTTP/1.1 ") + c.status + "\r\nServer: o\r\n" + c.location);
    plugin.response(request.get(), response.get(), c.from_cache);
    EXPECT_EQ(location_lines(response.get()), c.want);
  }
}

TEST(Redirfix, LoadsReportsAndPrints) {
  // An empty limit-response-status is ignored, which the statuses() check below shows.
  IniFile ini("[system]\ndisplay_console=1\nlimit-response-status=\n" + kRules);
  RecordingOutput out;
  Redirfix plugin(ini.path(), out);
  EXPECT_EQ(plugin.rule_count(), 3u);
  EXPECT_EQ(plugin.statuses(), "301,302");
  // Both bad patterns are reported, in the order the rules are read.
  EXPECT_THAT(out.out(), ElementsAre("[plugin -> redirfix] request-url-3=( cann't create regex!\r\n",
                                     "[plugin -> redirfix] response-location-url-4=( cann't create regex!\r\n"));
  // So far only reports exist, and they reach the edge list as well as the console list.
  EXPECT_EQ(out.edge(), out.out());
  // /x is rewritten and /keep is refused, adding two console lines after the two reports.
  for (const char* path : {"/x", "/keep"}) {
    Head request = make_head(std::string("GET ") + path + " HTTP/1.1\r\nHost: a.test\r\n");
    Head response = make_head("HTTP/1.1 301 Moved\r\nLocation: http://old.test/p\r\n");
    plugin.response(request.get(), response.get(), false);
  }
  EXPECT_EQ(out.out()[2], "[plugin -> redirfix] 'http://a.test/x' location from 'http://old.test/p' to 'http://new.test/p'\r\n");
  EXPECT_EQ(out.out()[3], "[plugin -> redirfix: RefuseUrl] a.test/keep\r\n");
}

TEST(Redirfix, OtherStatusesWhenConfigured) {
  // The configured list replaces the default: 301 is now left alone and 307 is rewritten.
  IniFile ini("[system]\nlimit-response-status=307\n" + kRules);
  RecordingOutput out;
  Redirfix plugin(ini.path(), out);
  Head request = make_head("GET /x HTTP/1.1\r\nHost: a.test\r\n");
  Head moved = make_head("HTTP/1.1 301 Moved\r\nLocation: http://old.test/p\r\n");
  Head temporary = make_head("HTTP/1.1 307 Temporary\r\nLocation: http://old.test/p\r\n");
  plugin.response(request.get(), moved.get(), false);
  plugin.response(request.get(), temporary.get(), false);
  EXPECT_EQ(location_lines(moved.get()), "Location: http://old.test/p\r\n");
  EXPECT_EQ(location_lines(temporary.get()), "Location: http://new.test/p\r\n");
}

TEST(Redirfix, AMissingIniIsReported) {
  RecordingOutput out;
  // A missing file gives one report, and the plugin keeps its defaults.
  Redirfix plugin("/nonexistent/redirfix.ini", out);
  EXPECT_THAT(out.out(), ElementsAre("[plugin -> redirfix] 'redirfix.ini' is not found!\r\n"));
  EXPECT_EQ(out.edge(), out.out());
}

TEST(Redirfix, ExportsExactlyItsEntries) {
  // Only the three plugin entries are exported from the library.
  EXPECT_THAT(vor::test::exported_names(REDIRFIX_LIB),
              ElementsAre("quo_plugin_exit", "quo_plugin_init", "quo_plugin_response_http"));
}

}  // namespace
}  // namespace vor::redirfix::test

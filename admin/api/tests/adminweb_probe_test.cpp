// The streaming probes through sockets: a text probe that streams the rules store's lines, the
// HTML page with its head file and messages, the refusals, lines dropped while the client is far
// behind and resumed once it reads, and the probe removed when its connection closes.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>

#include "adminweb_console.h"
#include "adminweb_console_test_util.h"
#include "http_parser.h"
#include "panelhttp.h"

namespace {

using namespace adminweb_test;
using panelhttp_test::Client;

// The sid of the last command closed after the probes' 30 minutes.
std::atomic<int64_t> g_probe_sid{0};
// Records every close as before, and also keeps the sid of a close made with the probes' delay,
// which is how a test finds its probe.
void record_close(int64_t sid, int32_t delay) {
  if (delay == vor::adminweb::kProbeCloseDelay) g_probe_sid = sid;
  Closes::record(sid, delay);
}

struct EscapeCase {
  std::string in;
  std::string out;
};

// Markup characters become entities and spaces become &nbsp;. A CR LF pair is one <br>, while a
// lone CR or LF is one each. A tab becomes four &nbsp;. A NUL ends the input.
TEST(ProbeHtmlEscape, Table) {
  const EscapeCase kCases[] = {
      {"<a href='x'>&\"", "&lt;a&nbsp;href=&#39;x&#39;&gt;&amp;&quot;"},
      {"a\r\nb", "a<br>b"},
      {"a\rb\nc", "a<br>b<br>c"},
      {"\r\n\r\n", "<br><br>"},
      {"\t", "&nbsp;&nbsp;&nbsp;&nbsp;"},
      {std::string("a\0b", 3), "a"},
      {"plain", "plain"},
  };
  for (const EscapeCase& c : kCases) {
    SCOPED_TRACE(c.in);
    char out[8232];
    EXPECT_EQ(vor::adminweb::probe_html_escape(c.in.data(), c.in.size(), out), c.out.size());
    EXPECT_EQ(std::string(out), c.out);
  }
  // 5000 tabs would need far more room than the 8232-byte buffer. The output is cut to between
  // 8167 bytes and the buffer size and still terminated, so strlen matches the returned length.
  const std::string tabs(5000, '\t');
  char out[8232];
  const size_t n = vor::adminweb::probe_html_escape(tabs.data(), tabs.size(), out);
  EXPECT_GE(n, 8167u);
  EXPECT_LT(n, sizeof out);
  EXPECT_EQ(strlen(out), n);
}

// One probe request on its own connection, left open.
std::unique_ptr<Client> open_probe(const std::string& cmd, const Params& params, const std::string& session) {
  // The close seam is installed and the sid cleared before the request is sent, so a test that
  // waits for a nonzero sid sees this probe's close.
  env();
  vor::adminweb::seams::calls().close = record_close;
  g_probe_sid = 0;
  Params all = params;
  // An empty session leaves SessionID out entirely, which is how the refusal cases test a missing
  // session.
  if (!session.empty()) all.emplace_back("SessionID", session);
  auto client = std::make_unique<Client>(env().port());
  client->send_all("GET /quorin/zazudaza.quo?type=realtime&cmd=" + cmd + "&" + form_of(all) +
                   " HTTP/1.1\r\nHost: a\r\n\r\n");
  return client;
}

bool received(Client& c, const std::string& text) {
  return c.read_until([&](const std::string& got) { return got.find(text) != std::string::npos; });
}

// Reports one request of an unknown client until a line reaches the connection.
bool report_until(Client& c, const std::string& line, const std::string& host = "x.test") {
  const std::string head = "GET /p HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  http_parser* request = http_parser_make();
  http_parser_parse(request, head.data(), static_cast<int32_t>(head.size()));
  // Each try reports the request again and reads for 200 ms. Lines keep flowing until the wanted
  // one shows up, even if the probe was not yet registered on earlier tries.
  const bool got = vor::test::wait_until([&] {
    policydb_rtp__message(0, 0, 0, 0, request);
    c.drain_for(200);
    return c.received().find(line) != std::string::npos;
  });
  http_parser_free(request);
  return got;
}

TEST(TextProbe, StreamsLinesUntilItsConnectionCloses) {
  auto client = open_probe("instantrequest", {{"RequestUrl", "*"}, {"Icase", "0"}, {"Rules", "0"}, {"HitCache", "1"}},
                           admin_session());
  ASSERT_TRUE(received(*client, "\r\n\r\n"));
  const std::string head = client->received();
  // A streamed reply has no Content-Length, since the body only ends when the connection closes.
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  // HitCache=1 adds the cache result column, 0(MISS), to each line.
  ASSERT_TRUE(report_until(*client, "255.255.255.255 -> GET -> http://x.test/p -> 0(MISS)\r\n"));
  ASSERT_TRUE(vor::test::wait_until([] { return g_probe_sid != 0; }));
  const int64_t sid = g_probe_sid;
  RealtimeProbe probe{};
  ASSERT_TRUE(policydb_rtp__get(sid, &probe));
  EXPECT_EQ(probe.show_hit, 1);
  EXPECT_EQ(probe.show_time, 0);
  // Closing the client removes its probe, which the wait polls for.
  client.reset();
  EXPECT_TRUE(vor::test::wait_until([&] { return !policydb_rtp__get(sid, &probe); }));
}

TEST(TextProbe, ClientRangeFromIPLowAndIPHigh) {
  struct Case {
    Params range;
    uint32_t low, high;
  };
  // A lone IPLow sets both bounds. A reversed pair is swapped. An unreadable bound becomes 0, and
  // no range gives 0 for both bounds.
  const Case kCases[] = {
      {{{"IPLow", "10.0.0.1"}}, 0x0A000001, 0x0A000001},
      {{{"IPLow", "10.0.0.9"}, {"IPHigh", "10.0.0.1"}}, 0x0A000001, 0x0A000009},
      {{{"IPLow", "bad"}, {"IPHigh", "10.0.0.2"}}, 0, 0x0A000002},
      {{}, 0, 0},
  };
  for (const Case& c : kCases) {
    Params p{{"RequestUrl", "*"}, {"Icase", "0"}, {"Rules", "0"}};
    p.insert(p.end(), c.range.begin(), c.range.end());
    auto client = open_probe("instantrequest", p, admin_session());
    ASSERT_TRUE(vor::test::wait_until([] { return g_probe_sid != 0; }));
    RealtimeProbe probe{};
    ASSERT_TRUE(vor::test::wait_until([&] { return policydb_rtp__get(g_probe_sid, &probe) != 0; }));
    EXPECT_EQ(probe.client_low, c.low);
    EXPECT_EQ(probe.client_high, c.high);
  }
}

TEST(TextProbe, Refusals) {
  struct Case {
    const char* what;
    Params params;
    std::string session;
    int error;
  };
  // Each refusal arrives as an error body on the probe's own connection: 23 for missing or invalid
  // parameters and 21 for an unknown session. A RequestUrl of the scheme alone counts as missing.
  const Case kCases[] = {
      {"no Rules", {{"RequestUrl", "*"}, {"Icase", "0"}}, admin_session(), 23},
      {"no session", {{"RequestUrl", "*"}, {"Icase", "0"}, {"Rules", "0"}}, "", 23},
      {"dead session", {{"RequestUrl", "*"}, {"Icase", "0"}, {"Rules", "0"}}, std::string(32, 'd'), 21},
      {"scheme alone", {{"RequestUrl", "http://"}, {"Icase", "0"}, {"Rules", "0"}}, admin_session(), 23},
      {"url of 2049", {{"RequestUrl", std::string(2049, 'u')}, {"Icase", "0"}, {"Rules", "0"}}, admin_session(), 23},
      {"icase 2", {{"RequestUrl", "*"}, {"Icase", "2"}, {"Rules", "0"}}, admin_session(), 23},
      {"rules 3", {{"RequestUrl", "*"}, {"Icase", "0"}, {"Rules", "3"}}, admin_session(), 23},
      {"bad expression", {{"RequestUrl", "a(("}, {"Icase", "0"}, {"Rules", "1"}}, admin_session(), 23},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto client = open_probe("instantrequest", c.params, c.session);
    EXPECT_TRUE(received(*client, error_body(c.error)));
  }
}

TEST(TextProbe, DropsLinesWhileFarBehindAndResumes) {
  auto client = open_probe("instantrequest", {{"RequestUrl", "*"}, {"Icase", "0"}, {"Rules", "0"}}, admin_session());
  ASSERT_TRUE(report_until(*client, "http://x.test/p\r\n"));
  const int64_t sid = g_probe_sid;
  // The client reads nothing while long lines are reported.
  const std::string host(190, 'h');
  // Each report carries a path of about 3800 characters, and 2000 of them are sent while the
  // client reads nothing.
  const std::string head = "GET /" + std::string(3800, 'p') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  http_parser* request = http_parser_make();
  http_parser_parse(request, head.data(), static_cast<int32_t>(head.size()));
  uint32_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    policydb_rtp__message(0, 0, 0, 0, request);
    most = std::max(most, panelhttp_GetWritableLen(sid));
  }
  http_parser_free(request);
  // The queued bytes peak above 262144 but stay within 8192 of it, so lines are dropped once the
  // queue passes that mark, and at most one extra line gets in.
  EXPECT_GT(most, 262144u);
  EXPECT_LE(most, 262144u + 8192u);
  // Once it reads, the queue drains and new lines arrive.
  EXPECT_TRUE(report_until(*client, "http://resumed.test/p\r\n", "resumed.test"));
}

// With no RequestUrl the disk probe matches every URL and shows both time and location. Each line
// has a timestamp, the client, a fixed quoted location text, the method, the URL, the quoted path
// and the state.
TEST(DiskProbe, WithoutRequestUrlEverythingWithTimeAndLocation) {
  auto client = open_probe("diskcache", {}, admin_session());
  ASSERT_TRUE(received(*client, "\r\n\r\n"));
  ASSERT_TRUE(vor::test::wait_until([] { return g_probe_sid != 0; }));
  rtdiskcache_subscriber probe{};
  ASSERT_TRUE(vor::test::wait_until([&] { return policydb_rtdiskcache__get(g_probe_sid, &probe) != 0; }));
  EXPECT_STREQ(probe.rule.text, "*");
  EXPECT_EQ(probe.show_time, 1);
  EXPECT_EQ(probe.show_location, 1);
  policydb_rtdiskcache__message(0, nullptr, "a.test/x", "/c/p", 10);
  EXPECT_TRUE(client->read_until([](const std::string& g) {
    return std::regex_search(g, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> 255\\.255\\.255\\.255 -> "
                                           "\"\xE5\x85\xB6\xE5\xAE\x83\" -> GET -> http://a\\.test/x -> \"/c/p\" -> "
                                           "writing\r\n"));
  })) << client->received();
}

TEST(HtmlProbe, HeadFileMessagesAndEscapedLines) {
  env();
  // The head file is written relative to the working directory and loaded before any probe opens,
  // so every HTML reply below starts with it.
  fs::create_directories(fs::current_path().string() + "/../modules/vuved");
  vor::test::write_file(fs::current_path().string() + "/../modules/vuved/realtime-instantrequest-html-header.htm",
                        "<html><body><p>probe head</p>\r\n");
  vor::adminweb::probe_head_load();
  // ContentType is matched without case, since HTML and html both give HTML replies. With no Icase
  // or Rules, the message lists all four required parameter names, escaped.
  auto missing = open_probe("instantrequest", {{"ContentType", "HTML"}, {"RequestUrl", "*"}}, admin_session());
  EXPECT_TRUE(received(*missing,
                       "<html><body><p>probe head</p>\r\n"
                       "Request&nbsp;Parameter(RequestUrl,&nbsp;Icase,&nbsp;Rules,&nbsp;SessionID)&nbsp;Is&nbsp;Not"
                       "&nbsp;Exist!"))
      << missing->received();
  EXPECT_NE(missing->received().find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  auto dead = open_probe("instantrequest", {{"ContentType", "html"}, {"RequestUrl", "*"}, {"Icase", "0"},
                                            {"Rules", "0"}},
                         std::string(32, 'd'));
  EXPECT_TRUE(received(*dead, "Quorin&nbsp;Session&nbsp;Timeout,&nbsp;Please&nbsp;Login&nbsp;Again!"));
  auto empty = open_probe("diskcache", {{"ContentType", "html"}, {"RequestUrl", "HTTP://"}, {"Icase", "0"},
                                        {"Rules", "0"}},
                          admin_session());
  EXPECT_TRUE(received(*empty, "Request&nbsp;Parameter(RequestUrl)&nbsp;Is&nbsp;Null!"));
  auto page = open_probe("instantrequest", {{"ContentType", "html"}, {"RequestUrl", "*"}, {"Icase", "0"},
                                            {"Rules", "0"}, {"HitCache", "1"}},
                         admin_session());
  EXPECT_TRUE(report_until(*page, "255.255.255.255&nbsp;-&gt;&nbsp;GET&nbsp;-&gt;&nbsp;http://x.test/p&nbsp;-&gt;"
                                  "&nbsp;0(MISS)<br>"))
      << page->received();
  // The line's CR LF must turn into one <br>, not two.
  EXPECT_EQ(page->received().find("MISS)<br><br>"), std::string::npos);  // CR LF is one break
}

}  // namespace

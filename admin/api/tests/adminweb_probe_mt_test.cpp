// The text probe's writer under threads: eight threads report requests while the admin client
// reads, and go on while the client closes and its probe is removed; every line that arrives is
// whole.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adminweb_console.h"
#include "adminweb_console_test_util.h"
#include "http_parser.h"

namespace {

using namespace adminweb_test;

constexpr int kReporters = 8;
constexpr int kMaxEvents = 200000;  // a bound; reporters stop when told

std::atomic<int64_t> g_probe_sid{0};
void record_close(int64_t sid, int32_t delay) {
  if (delay == vor::adminweb::kProbeCloseDelay) g_probe_sid = sid;
  Closes::record(sid, delay);
}

TEST(TextProbeThreads, ReportersWhileTheClientReadsAndCloses) {
  env();
  vor::adminweb::seams::calls().close = record_close;
  auto client = std::make_unique<panelhttp_test::Client>(env().port());
  client->send_all("GET /quorin/zazudaza.quo?type=realtime&cmd=instantrequest&RequestUrl=*&Icase=0&Rules=0&SessionID=" +
                   admin_session() + " HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(vor::test::wait_until([] { return g_probe_sid != 0; }));
  RealtimeProbe probe{};
  const int64_t sid = g_probe_sid;
  ASSERT_TRUE(vor::test::wait_until([&] { return policydb_rtp__get(sid, &probe) != 0; }));

  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < kReporters; ++t) {
    reporters.emplace_back([t, &stop] {
      const std::string head = "GET /t" + std::to_string(t) + " HTTP/1.1\r\nHost: mt.test\r\n\r\n";
      http_parser* request = http_parser_make();
      http_parser_parse(request, head.data(), static_cast<int32_t>(head.size()));
      for (int i = 0; i < kMaxEvents && !stop.load(); ++i) policydb_rtp__message(0, 0, 0, 0, request);
      http_parser_free(request);
    });
  }
  // Every reporter's lines arrive.
  EXPECT_TRUE(client->read_until([](const std::string& got) {
    for (int t = 0; t < kReporters; ++t) {
      if (got.find("http://mt.test/t" + std::to_string(t) + "\r\n") == std::string::npos) return false;
    }
    return true;
  }));
  const std::string got = client->received();
  client.reset();
  EXPECT_TRUE(vor::test::wait_until([&] { return policydb_rtp__get(sid, &probe) == 0; }));
  stop.store(true);
  for (std::thread& t : reporters) t.join();
  const std::string body = got.substr(got.find("\r\n\r\n") + 4);
  const std::regex line("255\\.255\\.255\\.255 -> GET -> http://mt\\.test/t\\d\r\n");
  size_t at = 0, lines = 0;
  while (at + 1 < body.size()) {
    const size_t end = body.find("\r\n", at);
    if (end == std::string::npos) break;  // the last line may be cut by the close
    ASSERT_TRUE(std::regex_match(body.substr(at, end + 2 - at), line)) << body.substr(at, 80);
    at = end + 2;
    ++lines;
  }
  EXPECT_GE(lines, static_cast<size_t>(kReporters));
}

}  // namespace

// Live probes under threads: eight reporters of requests and disk-cache operations while probes
// are added and deleted; every line goes to a probe that was registered and is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "policydb.h"
#include "policydb_probe.h"
#include "policydb_urlrule.h"

namespace policydb::test {
namespace {

// Eight reporter threads each send a request event and a disk-cache event per pass. They stop at
// the bound or when the main thread sets stop, whichever comes first.
constexpr int kReporters = 8;
constexpr int kMaxEventsPerReporter = 2000000;  // a bound; they stop when the rounds end
constexpr int kRounds = 40;
constexpr int64_t kIds = 4;

// Both counters are atomic because count_line runs on every reporter thread at once.
std::atomic<int64_t> g_lines{0};
std::atomic<int64_t> g_bad{0};

// A line counts as bad when its user_data differs from its id (each round sets both to the same
// id) or the id lies outside 1..kIds. It is also bad when it lacks the trailing CRLF or the
// request's URL text. Every call adds one to g_lines, whether bad or not.
void count_line(int64_t user_data, int64_t id, const char* line, uint32_t length) {
  const std::string text(line, length);
  if (user_data != id || id < 1 || id > kIds || text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0 ||
      text.find("http://t.test/") == std::string::npos) {
    g_bad.fetch_add(1);
  }
  g_lines.fetch_add(1);
}

// The record takes the strdup'd text with the compiled wildcard and regex. If the registry refuses
// the record, the caller must release all three.
xcache_rules rule_of(const char* text) {
  url::Compiled compiled;
  EXPECT_TRUE(url::compile(text, 0, 0, url::Form::kObject, &compiled));
  return xcache_rules{strdup(text), 0, 0, compiled.wildcard, compiled.regex};
}

// Both hooks answer false for every sid, so no client has a known peer address or TLS.
bool no_peer(int64_t, char*, int32_t) { return false; }
bool no_tls(int64_t) { return false; }

TEST(ProbesThreaded, ReportersWhileProbesComeAndGo) {
  // The probe state is loaded before the client hooks are set and before any thread reports.
  probe::load();
  probe::client() = {no_peer, no_tls};
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> reporters;
  for (int t = 0; t < kReporters; ++t) {
    // Each reporter parses its one request before counting itself started. It then reuses that
    // parsed request for every event until stop or the bound.
    reporters.emplace_back([&stop, &started] {
      const std::string head = "GET /x HTTP/1.1\r\nHost: t.test\r\nUser-Agent: ua\r\n\r\n";
      http_parser* request = http_parser_make();
      http_parser_parse(request, head.data(), static_cast<int32_t>(head.size()));
      started.fetch_add(1);
      for (int i = 0; i < kMaxEventsPerReporter && !stop.load(); ++i) {
        // i & 1 alternates the hit flag between 0 and 1 on successive events.
        policydb_rtp__message(0, static_cast<uint8_t>(i & 1), 0, 0, request);
        // The URL is null, so the disk-cache line has to take its method and URL from the request.
        policydb_rtdiskcache__message(0, request, nullptr, "/c/p", 10);
      }
      http_parser_free(request);
    });
  }
  while (started.load() < kReporters) std::this_thread::yield();
  for (int round = 0; round < kRounds; ++round) {
    // Ids cycle 1, 2, 3, 4, 1, ..., so round 5 gives id 2. From round 3 on, an add can meet an id
    // that still holds a probe.
    const int64_t id = 1 + round % kIds;
    auto* p = static_cast<RealtimeProbe*>(calloc(1, sizeof(RealtimeProbe)));
    p->rule = rule_of("*");
    p->show_hit = 1;
    p->show_agent = 1;
    p->connection_id = id;
    p->writer = count_line;
    p->user_data = id;
    // A refused record stays the caller's, so its compiled rule, text and memory are released
    // here. An accepted one belongs to the registry.
    if (!policydb_rtp__add(id, p)) {
      url::Compiled compiled{p->rule.wildcard, p->rule.regex};
      url::release(&compiled);
      free(p->rule.text);
      free(p);
    }
    auto* d = static_cast<rtdiskcache_subscriber*>(calloc(1, sizeof(rtdiskcache_subscriber)));
    d->rule = rule_of("t.test/*");
    d->connection_id = id;
    d->writer = count_line;
    d->user_data = id;
    if (!policydb_rtdiskcache__add(id, d)) {
      url::Compiled compiled{d->rule.wildcard, d->rule.regex};
      url::release(&compiled);
      free(d->rule.text);
      free(d);
    }
    // On rounds 2, 5, 8, 11, 14, ... the ids deleted are 1, 2, 3, 4, 1, ... in turn, so later adds
    // at those ids can succeed again.
    if (round % 3 == 2) {
      policydb_rtp__delete(1 + (round / 3) % kIds);
      policydb_rtdiskcache__delete(1 + (round / 3) % kIds);
    }
    // Let the reporters meet this state.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
  }
  // The reporters are joined before reset, so no event can reach the registry while it is being
  // reset.
  stop.store(true);
  for (std::thread& t : reporters) t.join();
  probe::reset();
  EXPECT_GT(g_lines.load(), 0);
  EXPECT_EQ(g_bad.load(), 0);
  // After reset, no id from 1 to kIds may still hold a probe.
  RealtimeProbe left{};
  for (int64_t id = 1; id <= kIds; ++id) EXPECT_FALSE(policydb_rtp__get(id, &left));
}

}  // namespace
}  // namespace policydb::test

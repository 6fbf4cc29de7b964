// prewarm in-process: settings, the length range, the proxy target, the notes, queue and
// in-flight set against a model under seeded random steps, the Part's edge cases, its entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "prewarm_fake_env.h"
#include "vor_exports.h"

namespace vor::prewarm::test {
namespace {

using plugins::test::IniFile;
using plugins::test::RecordingOutput;
using ::testing::ElementsAre;

// Each case starts from the defaults 0 and 2147483647. "- 5 - -1" reads -5, takes "-" as the
// separator, then reads -1.
TEST(PrewarmSettings, LengthRanges) {
  struct Case { const char* text; int64_t min, max; };
  const Case cases[] = {{"10-1000", 10, 1000},      {"10,1000", 10, 1000},   {"10_1000", 10, 1000},
                        {" 10 \t 1000", 10, 1000},  {"- 5 - -1", -5, -1}, {"-5--10", -5, -5},     {"500-100", 500, 500},
                        {"x", 0, 2147483647},        {"100", 100, 2147483647}, {"100-x", 100, 2147483647},
                        {"", 0, 2147483647}};
  for (const Case& c : cases) {
    int64_t min = 0, max = 2147483647;
    parse_length_range(c.text, &min, &max);
    EXPECT_EQ(min, c.min) << c.text;
    EXPECT_EQ(max, c.max) << c.text;
  }
}

TEST(PrewarmSettings, TheProxyTarget) {
  struct Case { const char* edge; const char* daemon; const char* host; uint16_t port; };
  const Case cases[] = {
      {"[system]\nproxy_port=8081\n", "[system]\nproxy_port=8080\n", "127.0.0.1", 8081},
      {"[system]\n", "[system]\nproxy_port=8080\n", "127.0.0.1", 8080},
      {"[system]\n", "[system]\nproxy_port=0.0.0.0:8082\n", "127.0.0.1", 8082},
      {"[system]\n", "[system]\nproxy_port=127.0.0.7:8083\n", "127.0.0.7", 8083},
      {"[system]\n", "[system]\nproxy_port=70000\n", "127.0.0.1", 80},
      {"[system]\n", "[system]\n", "127.0.0.1", 80},
      {nullptr, nullptr, "127.0.0.1", 80},
      // The edge server's value is read as a listening value too, never cut to 16 bits.
      {"[system]\nproxy_port=127.0.0.1:8084\n", nullptr, "127.0.0.1", 8084},
      {"[system]\nproxy_port=127.0.0.9:8085\n", "[system]\nproxy_port=8080\n", "127.0.0.9", 8085},
      {"[system]\nproxy_port=0.0.0.0:8086\n", nullptr, "127.0.0.1", 8086},
      {"[system]\nproxy_port=70000\n", nullptr, "127.0.0.1", 80},
      {"[system]\nproxy_port=70000\n", "[system]\nproxy_port=8080\n", "127.0.0.1", 8080},
      {"[system]\nproxy_port=abc\n", nullptr, "127.0.0.1", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.edge ? c.edge : "no edge ini") + " / " + (c.daemon ? c.daemon : "no daemon ini"));
    // A null Config makes proxy_target skip cu_config_GetKey for that side.
    plugins::Config edge(c.edge ? cu_config_make1(c.edge) : nullptr);
    plugins::Config daemon(c.daemon ? cu_config_make1(c.daemon) : nullptr);
    const Target target = proxy_target(edge.get(), daemon.get());
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
  }
}

// "(" and "[" fail to compile and are reported in slot order. The empty limit-url-2 is skipped
// silently, and refuse-url-3 is read despite the gap.
TEST(PrewarmSettings, LoadingAndItsLines) {
  IniFile ini("[system]\ndebug=1\nlimit-cocurrent=5\n[active-url]\nlimit-url-0=^a\nlimit-url-1=(\nlimit-url-2=\n"
              "[refuse-url]\nrefuse-url-0=^b\nrefuse-url-3=[\n");
  RecordingOutput out;
  FakeEnv env;
  Prewarm plugin(ini.path(), out, env);
  EXPECT_EQ(plugin.limit(), 5);
  EXPECT_EQ(plugin.active_count(), 1u);
  EXPECT_EQ(plugin.refuse_count(), 1u);
  EXPECT_THAT(out.out(), ElementsAre("[plugin -> prewarm -> active] '(' pattern error!\r\n",
                                     "[plugin -> prewarm -> refuse] '[' pattern error!\r\n"));
  // Reports reach the edge record as well as the plain output record.
  EXPECT_EQ(out.edge(), out.out());
  RecordingOutput missing_out;
  // A missing file keeps limit 3 and reports once.
  Prewarm missing("/nonexistent/prewarm.ini", missing_out, env);
  EXPECT_EQ(missing.limit(), 3);
  EXPECT_THAT(missing_out.out(), ElementsAre("[plugin -> prewarm] 'prewarm.ini' config file cann't be found!\r\n"));
}

// Limit 2 and one active rule: k<digits>.test/, GET or HEAD, length 10 to 1000. k1.test/ matches
// the active rule, but the refuse list is checked first.
const char kIni[] = "[system]\ndisplay_console=1\nlimit-cocurrent=2\n[active-url]\n"
                    "limit-url-0=^k[0-9]+\\.test/\nlimit-method-0=GET,HEAD\nlimit-content-length-0=10-1000\n"
                    "[refuse-url]\nrefuse-url-0=^k1\\.test/\n";

struct World {
  IniFile ini{kIni};
  RecordingOutput out;
  FakeEnv env;
  Prewarm plugin{ini.path(), out, env};

  void respond(int64_t sid, const std::string& key, bool from_cache = false, int64_t length = 100,
               const char* method = "GET") {
    Head request = request_for(key, method);
    Head response = response_with(length);
    plugin.response(sid, request.get(), response.get(), from_cache);
  }
};

// The first five responses are each rejected for a different reason. The sixth has no length and
// is noted on sid 1. On sid 2, k3 is noted and k2 is not; closing sid 2 queues k3, and pump starts
// the front key, k2, on sid 1000.
TEST(PrewarmFlow, NotesQueuesAndReRequests) {
  World w;
  w.respond(1, "k2.test/a", true);  // from the cache
  w.respond(1, "k1.test/a");        // refused
  w.respond(1, "k2.test/a", false, 5000);  // too long
  w.respond(1, "k2.test/a", false, 100, "POST");
  w.respond(1, "x.test/a");
  EXPECT_TRUE(w.plugin.state().pending.empty());
  w.respond(1, "k2.test/a", false, -1);  // no length: any
  EXPECT_EQ(w.plugin.state().pending, (std::map<int64_t, std::string>{{1, "k2.test/a"}}));
  // The next response on the keep-alive connection queues it.
  w.respond(1, "x.test/b");
  EXPECT_EQ(w.plugin.state().queue, std::vector<std::string>{"k2.test/a"});
  w.respond(2, "k3.test/b");
  w.respond(2, "k2.test/a");  // queued already: not noted again
  w.plugin.sock_exit(2);
  Prewarm::State state = w.plugin.state();
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(state.queue, std::vector<std::string>{"k3.test/b"});
  EXPECT_EQ(state.in_flight, std::set<std::string>{"k2.test/a"});
  // 1000 is the first sid FakeEnv hands out.
  EXPECT_EQ(w.plugin.request_text(1000),
            "GET http://k2.test/a HTTP/1.1\r\nUser-Agent: Quorin/Plugins/prewarm\r\nAccept-Encoding: gzip, deflate\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(w.plugin.request_text(999), "");
  w.plugin.finished(1000);
  w.plugin.finished(1000);  // a second end report changes nothing
  EXPECT_TRUE(w.plugin.state().in_flight.empty());
  EXPECT_THAT(w.out.out(), ElementsAre("[plugin -> prewarm -> REFUSE-URL] k1.test/a\r\n",
                                       "[plugin -> prewarm -> HIT-URL] k2.test/a\r\n",
                                       "[plugin -> prewarm -> HIT-URL] k3.test/b\r\n",
                                       "[plugin -> prewarm -> re-request] k2.test/a\r\n"));
}

// k2 is dropped as cached with no connect. k3 and k4 start on sids 1000 and 1001, and the fourth
// close stops at limit 2. finish(1000) frees a slot, and the failing connect drops k5 instead of
// requeueing it.
TEST(PrewarmFlow, TheLimitHoldsAndCachedKeysAreDropped) {
  World w;
  for (const char* key : {"k2.test/", "k3.test/", "k4.test/", "k5.test/"}) EXPECT_TRUE(w.plugin.add_request_url(key));
  w.env.set_cached("k2.test/", true, true);
  w.plugin.sock_exit(9);  // k2 on disk: dropped, nothing started
  EXPECT_EQ(w.env.connects.load(), 0);
  w.plugin.sock_exit(9);
  w.plugin.sock_exit(9);
  w.plugin.sock_exit(9);  // limit 2: k5 stays queued
  Prewarm::State state = w.plugin.state();
  EXPECT_EQ(state.in_flight, (std::set<std::string>{"k3.test/", "k4.test/"}));
  EXPECT_EQ(state.queue, std::vector<std::string>{"k5.test/"});
  EXPECT_EQ(w.env.connects.load(), 2);
  w.env.fail_connects = true;
  w.plugin.finished(1000);
  w.plugin.sock_exit(9);  // the connect fails: k5 is dropped
  EXPECT_EQ(w.plugin.state().in_flight, std::set<std::string>{"k4.test/"});
  EXPECT_TRUE(w.plugin.state().queue.empty());
}

// 101 distinct keys fill the queue. A new key is then refused (false), while an already queued key
// still answers true.
TEST(PrewarmFlow, AtMost101KeysWait) {
  World w;
  for (int i = 0; i < 101; ++i) EXPECT_TRUE(w.plugin.add_request_url(("k" + std::to_string(i) + ".test/").c_str()));
  EXPECT_FALSE(w.plugin.add_request_url("k101.test/"));
  EXPECT_TRUE(w.plugin.add_request_url("k7.test/"));  // already queued
  EXPECT_EQ(w.plugin.state().queue.size(), 101u);
}

// The model: what the notes, the queue and the in-flight set hold after each step.
struct Model {
  std::map<int64_t, std::string> pending;
  std::deque<std::string> queue;
  std::set<std::string> in_flight;
  // This maps the sids handed out by successful connects, so finished can be aimed at real ones.
  std::map<int64_t, std::string> by_sid;
  // Like known_locked, this counts queue and in-flight keys but not pending notes.
  bool known(const std::string& key) const {
    return in_flight.count(key) || std::find(queue.begin(), queue.end(), key) != queue.end();
  }
  void enqueue(const std::string& key) {
    if (!known(key) && queue.size() < kQueueMax) queue.push_back(key);
  }
  void take(int64_t sid) {
    auto found = pending.find(sid);
    if (found == pending.end()) return;
    const std::string key = found->second;
    pending.erase(found);
    enqueue(key);
  }
};

// The fixed seed makes a failing step reproducible. Each operation is mirrored in the model, and
// the whole state is compared after every step.
TEST(PrewarmModel, RandomStepsAgreeWithTheModel) {
  const unsigned seed = 20261212;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  World w;
  Model m;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 20000; ++step) {
    const int op = pick(10);
    // Of these 160 keys only "k1.test/p" matches the refuse pattern; k10 to k159 do not.
    const std::string key = "k" + std::to_string(pick(160)) + ".test/p";
    const int64_t sid = 1 + pick(8);
    if (op < 4) {
      const bool from_cache = pick(4) == 0;
      // 5000 is outside 10 to 1000, -1 omits the header, and 100 fits.
      const int64_t length = pick(5) == 0 ? 5000 : (pick(3) == 0 ? -1 : 100);
      const char* method = pick(5) == 0 ? "POST" : "GET";
      w.respond(sid, key, from_cache, length, method);
      m.take(sid);
      // The model applies the same filters in the same order as response(): take the old note
      // first, then skip cached, known, refused, too long or POST.
      if (!from_cache && !m.known(key) && key.rfind("k1.", 0) != 0 && length != 5000 && std::string(method) == "GET") {
        m.pending[sid] = key;
      }
    } else if (op < 6) {
      const bool fail = pick(4) == 0;
      w.env.fail_connects = fail;
      // next is read first because the fake's sid advances only on a successful connect, so on
      // success the new sid equals next.
      const int64_t next = w.env.next_sid.load();
      w.plugin.sock_exit(sid);
      m.take(sid);
      // The front key leaves the queue whenever the limit allows. It is kept in flight only if it
      // is not cached and the connect succeeds.
      if (!m.queue.empty() && static_cast<int32_t>(m.in_flight.size()) < w.plugin.limit()) {
        const std::string first = m.queue.front();
        m.queue.pop_front();
        if (!w.env.cached(first) && !fail) {
          m.in_flight.insert(first);
          m.by_sid[next] = first;
        }
      }
    } else if (op < 8) {
      // Most of the time a real in-flight sid is finished; otherwise a random sid is sent, which
      // must change nothing.
      if (!m.by_sid.empty() && pick(5) != 0) {
        auto it = m.by_sid.begin();
        std::advance(it, pick(static_cast<int>(m.by_sid.size())));
        w.plugin.finished(it->first);
        m.in_flight.erase(it->second);
        m.by_sid.erase(it);
      } else {
        w.plugin.finished(1 + pick(5000));  // not ours, or ended already
      }
    } else if (op == 8) {
      w.env.set_cached(key, pick(2) == 0, pick(2) == 0);
    } else {
      const bool answer = w.plugin.add_request_url(key.c_str());
      m.enqueue(key);
      // The answer must equal the model's known() after the attempt, so a full queue with a new
      // key gives false.
      EXPECT_EQ(answer, m.known(key));
    }
    const Prewarm::State state = w.plugin.state();
    ASSERT_EQ(state.pending, m.pending) << "step " << step;
    ASSERT_EQ(state.queue, std::vector<std::string>(m.queue.begin(), m.queue.end())) << "step " << step;
    ASSERT_EQ(state.in_flight, m.in_flight) << "step " << step;
    ASSERT_LE(state.queue.size(), kQueueMax);
    ASSERT_LE(static_cast<int32_t>(state.in_flight.size()), w.plugin.limit());
    for (const std::string& queued : state.queue) ASSERT_EQ(state.in_flight.count(queued), 0u) << queued;
  }
}

TEST(Prewarm, ExportsExactlyItsEntries) {
  // The library must export exactly these five names, in sorted order.
  EXPECT_THAT(vor::test::exported_names(PREWARM_LIB),
              ElementsAre("quo_plugin_exit", "quo_plugin_init", "quo_plugin_prewarm_AddRequestUrl",
                          "quo_plugin_response_http", "quo_plugin_sock_exit"));
}

}  // namespace
}  // namespace vor::prewarm::test

// The flood guard against a small reference model: random connects, requests (host, cookie,
// forwarded addresses), closes, clock steps and sweeps, with the verdicts and every count
// compared after each step; after all closes and timers every count is 0, and two sweeps leave
// no host tables.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "floodguard.h"
#include "floodguard_fake_env.h"

namespace vor::floodguard::test {
namespace {

// One rule whose verdicts the Model below reproduces: up to 2 requests in flight per address, a 2
// s window of 5 requests, and 1 s blocking ticks.
constexpr int kConcurrent = 2;
constexpr int kTimeoutS = 2;
constexpr int kRequests = 5;
constexpr int kBlockingS = 1;
// Connections allowed per address. A fourth live connection from one address is refused.
constexpr int kLimit = 3;
// The three hN.test hosts match the rule "^h[0-9]\.test/", so each one gets its own tables.
const char* const kHosts[] = {"h1.test", "h2.test", "h3.test", "other.example"};  // the last matches no rule
const char* const kIps[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr char kCookieName[] = "quorin-mode-lTST";
constexpr char kCookieValue[] = "MODELMODELMODELMODELMODELMODEL12";

// What the guard should do, written as plainly as possible.
struct Model {
  struct Filter {
    uint32_t count = 0, cookies = 0;
    bool blocked = false;
    // For an unblocked filter this is the end of its window, after which it is dropped. For a
    // blocked one it is the next tick, where the block's rate is judged.
    int64_t due = 0;  // window end, or next tick
  };
  struct Host {
    std::map<std::string, uint32_t> inflight;
    std::map<std::string, Filter> filters;
    // True from creation, so a host needs two sweeps with no traffic between them before it goes.
    bool seen = true;
  };
  struct Conn {
    std::string ip;
    std::string counted;  // host of the counted request, "" when none
  };
  int64_t now = 0;
  std::map<int64_t, Conn> conns;
  std::map<std::string, uint32_t> ip_counts;
  std::map<std::string, Host> hosts;

  bool connect(int64_t sid, const std::string& ip) {
    // The check runs before the increment: with kLimit 3, the fourth live connection from one
    // address is refused and never enters conns.
    if (ip_counts[ip] + 1 > static_cast<uint32_t>(kLimit)) return false;
    ++ip_counts[ip];
    conns[sid] = Conn{ip, ""};
    return true;
  }
  static void lower(Host& host, const std::string& ip) {
    // Erasing at zero keeps empty entries out of the map, so inflight.empty() in sweep and the
    // summed census agree with the guard.
    if (--host.inflight[ip] == 0) host.inflight.erase(ip);
  }
  // True when the request passes.
  bool request(int64_t sid, const std::string& host, bool cookie) {
    auto found = conns.find(sid);
    // A request on a closed, refused or never-made sid is not judged and passes.
    if (found == conns.end()) return true;
    Conn& conn = found->second;
    // Each connection holds at most one counted request. Its previous one is taken off the host
    // where it was counted, even when the new request goes to another host.
    if (!conn.counted.empty()) lower(hosts[conn.counted], conn.ip);
    conn.counted.clear();
    // No key for this host matches the rule, so nothing is counted.
    if (host == "other.example") return true;
    if (!hosts.count(host)) {
      // A host's first request only creates its tables. It creates no filter and no in-flight
      // count, and it passes.
      hosts[host];
      return true;
    }
    Host& tables = hosts[host];
    tables.seen = true;
    conn.counted = host;
    // The in-flight count goes up even when the request ends up blocked, and it stays up until
    // this connection's next request or close. The 3rd request in flight from one address is over
    // kConcurrent 2.
    bool block = ++tables.inflight[conn.ip] > static_cast<uint32_t>(kConcurrent);
    // A new filter opens a window that ends kTimeoutS seconds from now.
    if (!tables.filters.count(conn.ip)) tables.filters[conn.ip].due = now + kTimeoutS * 1000;
    Filter& filter = tables.filters[conn.ip];
    ++filter.count;
    if (cookie) ++filter.cookies;
    // During a block the counts still grow, because the tick uses them to judge whether the flood
    // goes on.
    if (filter.blocked) return false;
    // A request passes while the window holds at most 5 requests and, from the 4th on, at least
    // one of them carried the cookie. Without a cookie the 4th counted request blocks; with one,
    // the 6th does.
    if (filter.count <= static_cast<uint32_t>(kRequests) && (filter.count < 4 || filter.cookies > 0)) return !block;
    filter.blocked = true;
    // Blocking starts a fresh count for the first tick, which comes kBlockingS seconds later.
    filter.count = filter.cookies = 0;
    filter.due = now + kBlockingS * 1000;
    return false;
  }
  void close(int64_t sid) {
    auto found = conns.find(sid);
    if (found == conns.end()) return;
    if (--ip_counts[found->second.ip] == 0) ip_counts.erase(found->second.ip);
    if (!found->second.counted.empty()) lower(hosts[found->second.counted], found->second.ip);
    conns.erase(found);
  }
  void advance(int64_t ms) {
    const int64_t target = now + ms;
    for (auto& [name, host] : hosts) {
      for (auto it = host.filters.begin(); it != host.filters.end();) {
        Filter& f = it->second;
        bool gone = false;
        while (!gone && f.due <= target) {
          if (!f.blocked) {
            gone = true;
          } else if (static_cast<float>(f.count) / kBlockingS > static_cast<float>(kRequests) / kTimeoutS) {
            f.count = f.cookies = 0;
            f.due += kBlockingS * 1000;
          } else {
            gone = true;
          }
        }
        // A filter whose window ended or whose block was released is removed at once. Its host
        // stays until the sweeps find it idle.
        it = gone ? host.filters.erase(it) : std::next(it);
      }
    }
    now = target;
  }
  void sweep() {
    for (auto it = hosts.begin(); it != hosts.end();) {
      Host& host = it->second;
      // Hosts still holding in-flight counts or filters are kept whatever their seen flag says. An
      // idle host is marked on one sweep and erased on the next.
      if (host.inflight.empty() && host.filters.empty() && !host.seen) {
        it = hosts.erase(it);
      } else {
        host.seen = false;
        ++it;
      }
    }
  }
};

// Drives the Model and the guard with the same seeded random steps and asserts, after each step,
// that their verdicts, closes and counts agree.
class ModelRun {
 public:
  explicit ModelRun(uint32_t seed) : random_(seed) {
    const std::string ini = "[floodguard]\nresponse-503-status=1\nmax-connections-per-ip=" + std::to_string(kLimit) +
                            "\n" + rule_ini(0, "^h[0-9]\\.test/", kConcurrent, kTimeoutS, kRequests, kBlockingS);
    // env_ is declared before guard_, so it exists when the guard is built and is destroyed only
    // after the guard.
    guard_ = std::make_unique<Guard>(env_, settings_from(ini, env_), kCookieName, kCookieValue);
    env_.guard = guard_.get();
  }
  // Unhooks the guard before the members are destroyed, so no late timer can reach a destroyed
  // guard.
  ~ModelRun() { env_.guard = nullptr; }

  void step() {
    // Of every 100 picks, 15 connect, 60 send a request, 13 close, 10 move the clock up to 1.5 s
    // and 2 sweep.
    const int what = pick(100);
    if (what < 15) {
      const int64_t sid = next_sid_++;
      const std::string ip = kIps[pick(3)];
      // The model decides first; the guard must force-close a refused connection exactly once and
      // never force-close an accepted one.
      const bool want = model_.connect(sid, ip);
      guard_->sock_init(sid, ip.c_str());
      ASSERT_EQ(env_.force_closes(sid), want ? 0u : 1u) << "connect " << sid;
    } else if (what < 75) {
      request();
    } else if (what < 88) {
      close(any_sid());
    } else if (what < 98) {
      const int64_t ms = pick(1500);
      model_.advance(ms);
      env_.advance(ms);
    } else {
      model_.sweep();
      guard_->sweep();
    }
  }

  void request() {
    const int64_t sid = any_sid();
    const std::string host = kHosts[pick(4)];
    const bool cookie = pick(2) == 0;
    std::string extra;
    if (cookie) extra += std::string("Cookie: ") + kCookieName + "=" + kCookieValue + "\r\n";
    // The model ignores X-Forwarded-For, so agreement here shows that forwarded addresses never
    // change a verdict or whose counts move.
    if (pick(3) == 0) extra += std::string("X-Forwarded-For: ") + kIps[pick(3)] + ", " + kIps[pick(3)] + "\r\n";
    const bool want = model_.request(sid, host, cookie);
    Head head = get(host, "/p", extra);
    const size_t closes = env_.faster_closes(sid);
    const bool passed = guard_->request(sid, head.get());
    ASSERT_EQ(passed, want) << "request " << sid << " " << host << " cookie " << cookie;
    // Each blocked request must cause exactly one faster close on its sid, and a passed one none.
    ASSERT_EQ(env_.faster_closes(sid), closes + (want ? 0 : 1));
  }

  void close(int64_t sid) {
    // Closing a sid that is already gone or was refused is a no-op in the model; the guard must
    // treat it the same way, or check will disagree.
    model_.close(sid);
    guard_->sock_exit(sid);
  }

  void check() {
    Guard::Census census = guard_->census();
    uint64_t inflight = 0, counted = 0;
    size_t filters = 0;
    for (auto& [name, host] : model_.hosts) {
      for (auto& [ip, n] : host.inflight) {
        inflight += n;
        // Rule index 0 is the only rule here. Each address the model holds must show the same
        // in-flight count in the guard.
        ASSERT_EQ(guard_->inflight_of(0, name, ip_of(ip.c_str())), n) << name << " " << ip;
      }
      // Only addresses with a model filter are checked, so both sides must agree on blocked for
      // each of them.
      for (auto& [ip, f] : host.filters) ASSERT_EQ(guard_->blocked(0, name, ip_of(ip.c_str())), f.blocked);
      filters += host.filters.size();
    }
    for (auto& [ip, n] : model_.ip_counts) {
      counted += n;
      ASSERT_EQ(guard_->connections_of(ip_of(ip.c_str())), n);
    }
    ASSERT_EQ(census.inflight, inflight);
    ASSERT_EQ(census.filters, filters);
    ASSERT_EQ(census.host_tables, model_.hosts.size());
    ASSERT_EQ(census.connections, model_.conns.size());
    ASSERT_EQ(census.counted_conns, counted);
  }

  // Closes everything, lets every timer run out and sweeps twice.
  void drain() {
    while (!model_.conns.empty()) close(model_.conns.begin()->first);
    // Timers that keep ticking past 20 s would leave timers() above 0 and fail the final check.
    for (int i = 0; i < 20 && env_.timers() > 0; ++i) {
      model_.advance(1000);
      env_.advance(1000);
    }
    // Two rounds of sweeps, because the first one only clears each idle host's seen flag.
    model_.sweep();
    guard_->sweep();
    model_.sweep();
    guard_->sweep();
  }

  FakeEnv& env() { return env_; }
  Guard& guard() { return *guard_; }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  int64_t any_sid() {
    // Mostly live connections, sometimes one that is gone or was refused.
    if (model_.conns.empty() || pick(10) == 0) return 1 + pick(static_cast<int>(next_sid_));
    auto it = model_.conns.begin();
    std::advance(it, pick(static_cast<int>(model_.conns.size())));
    return it->first;
  }

  std::mt19937 random_;
  FakeEnv env_;
  std::unique_ptr<Guard> guard_;
  Model model_;
  int64_t next_sid_ = 1;
};

TEST(FloodguardModel, AgreesWithTheModelAtEveryStepAndEndsEmpty) {
  // Twenty seeds of 3000 steps each, all checked after every step and then drained to nothing.
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun run(seed);
    for (int i = 0; i < 3000; ++i) {
      ASSERT_NO_FATAL_FAILURE(run.step()) << "step " << i;
      ASSERT_NO_FATAL_FAILURE(run.check()) << "step " << i;
    }
    run.drain();
    Guard::Census census = run.guard().census();
    EXPECT_EQ(census.connections, 0u);
    EXPECT_EQ(census.counted_conns, 0u);
    EXPECT_EQ(census.inflight, 0u);
    EXPECT_EQ(census.filters, 0u);
    EXPECT_EQ(census.host_tables, 0u);
    EXPECT_EQ(run.env().timers(), 0u);
  }
}

}  // namespace
}  // namespace vor::floodguard::test

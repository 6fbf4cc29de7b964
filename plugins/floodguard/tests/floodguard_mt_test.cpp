// The flood guard under threads: eight client threads connect, ask and close while a timer
// thread moves the clock (windows end, blocks tick) and sweeps; afterwards every count is 0.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "floodguard.h"
#include "floodguard_fake_env.h"

namespace vor::floodguard::test {
namespace {

TEST(FloodguardThreads, ClientsTimersAndClosesLeaveNoCounts) {
  FakeEnv env;
  // Rule 0 limits hN.test to 2 in flight and 20 requests a second-long window. The catch-all rule
  // 1 is loose. Six connections per address is more than the at most three threads that share an
  // address ever hold open at once.
  const std::string ini = "[floodguard]\nresponse-503-status=1\nmax-connections-per-ip=6\n" +
                          rule_ini(0, "^h[0-9]\\.test/", 2, 1, 20, 1) + rule_ini(1, "/", 50, 1, 1000, 1);
  // env is declared first, so it outlives guard at the end of the test.
  Guard guard(env, settings_from(ini, env), "quorin-thre-ads1", "THREADSTHREADSTHREADSTHREADSTHRE");
  env.guard = &guard;
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<bool> clients_done{false};
  std::thread clock([&] {
    // Each pass moves the fake clock 50 ms, so windows and blocks end while the clients work.
    // Every 20th pass, one fake second, it also sweeps.
    for (int i = 0; !clients_done.load() && i < 100000; ++i) {
      env.advance(50);
      if (i % 20 == 0) guard.sweep();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      // Threads t, t+3 and t+6 share an address, so their counts for that address race.
      const std::string ip = "127.0.0." + std::to_string(2 + t % 3);
      for (int round = 0; round < kRounds; ++round) {
        // The sid ranges are disjoint: rounds stay below 100000, so no two threads ever use the
        // same sid.
        const int64_t sid = static_cast<int64_t>(t) * 100000 + round + 1;
        guard.sock_init(sid, ip.c_str());
        for (int k = 0; k < 3; ++k) {
          // Rotates across h0..h3 so one connection's counted request moves between hosts, and
          // every second request carries forwarded addresses.
          Head head = get("h" + std::to_string((round + k) % 4) + ".test", "/x",
                          k == 1 ? "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n" : "");
          // Verdicts are not checked, because they depend on the interleaving; only the counts
          // after every close and timer must reach zero.
          guard.request(sid, head.get());
          Head response = make_head("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
          guard.response(sid, head.get(), response.get());
        }
        guard.sock_exit(sid);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // Set only after every client has joined, so the clock thread stops after the last close.
  clients_done.store(true);
  clock.join();
  // The final timers fire on this thread alone, and the two sweeps then clear the idle host
  // tables.
  for (int i = 0; i < 10 && env.timers() > 0; ++i) env.advance(1000);
  guard.sweep();
  guard.sweep();
  Guard::Census census = guard.census();
  EXPECT_EQ(census.connections, 0u);
  EXPECT_EQ(census.counted_conns, 0u);
  EXPECT_EQ(census.inflight, 0u);
  EXPECT_EQ(census.filters, 0u);
  EXPECT_EQ(census.host_tables, 0u);
  env.guard = nullptr;
}

}  // namespace
}  // namespace vor::floodguard::test

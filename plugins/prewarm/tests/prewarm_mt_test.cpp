// prewarm from 8 threads at once: responses, closes, re-request ends and outside keys; the queue
// never holds more than 101 keys, the in-flight set never more than the limit, and no key is
// queued and in flight at once.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "prewarm_fake_env.h"

namespace vor::prewarm::test {
namespace {

using plugins::test::IniFile;
using plugins::test::RecordingOutput;

TEST(PrewarmThreads, EightThreadsKeepTheBounds) {
  IniFile ini("[system]\nlimit-cocurrent=3\n[active-url]\nlimit-url-0=^k\n");
  RecordingOutput out;
  FakeEnv env;
  Prewarm plugin(ini.path(), out, env);
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1000u + static_cast<unsigned>(t));
      for (int step = 0; step < 3000; ++step) {
        const std::string key = "k" + std::to_string(rng() % 200) + ".test/";
        const int64_t sid = t * 100 + 1 + static_cast<int64_t>(rng() % 4);
        switch (rng() % 6) {
          case 0:
          case 1: {
            Head request = request_for(key);
            Head response = response_with(100);
            plugin.response(sid, request.get(), response.get(), false);
            break;
          }
          case 2:
            plugin.sock_exit(sid);
            break;
          case 3:
            plugin.finished(1000 + static_cast<int64_t>(rng() % 2000));
            break;
          case 4:
            plugin.add_request_url(key.c_str());
            break;
          default:
            env.set_cached(key, rng() % 2 == 0, rng() % 2 == 0);
        }
        if (step % 50 == 0) {
          const Prewarm::State state = plugin.state();
          if (state.queue.size() > kQueueMax || state.in_flight.size() > 3) broken = true;
          for (const std::string& queued : state.queue) {
            if (state.in_flight.count(queued)) broken = true;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(broken.load());
  // Every re-request ends: the in-flight set empties.
  for (int64_t sid = 1000; sid < env.next_sid.load(); ++sid) plugin.finished(sid);
  EXPECT_TRUE(plugin.state().in_flight.empty());
}

}  // namespace
}  // namespace vor::prewarm::test

#include "vor_sid_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

// Sids as the platform makes them: a descriptor in the low bits, a generation above bit 32.
int64_t sid_of(int fd, int generation) { return (static_cast<int64_t>(generation) << 32) | fd; }

// Random puts, erases (kept or not) and finds against a std::map, with sids that share their
// descriptor across generations; compared after every step. Few shards, so shards hold many.
TEST(SidMap, AgainstAModel) {
  const uint32_t seed = 20261212;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  vor::SidMap<int, 4> map;
  std::map<int64_t, int> model;
  for (int step = 0; step < 20000; ++step) {
    const int64_t sid = sid_of(static_cast<int>(rng() % 64), static_cast<int>(rng() % 3));
    const int value = static_cast<int>(rng() % 1000);
    switch (rng() % 4) {
      case 0:
        ASSERT_TRUE(map.put(sid, value));
        model[sid] = value;
        break;
      case 1: {
        const bool taken = map.erase(sid);
        ASSERT_EQ(taken, model.erase(sid) == 1);
        break;
      }
      case 2: {  // taken only when it holds the value asked for
        const auto it = model.find(sid);
        const bool held = it != model.end() && it->second == value;
        ASSERT_EQ(map.erase_unless(sid, [value](int had) { return had != value; }), held);
        if (held) model.erase(it);
        break;
      }
      default: {
        const auto it = model.find(sid);
        const int found = map.find(sid, [](int* v) { return v ? *v : -1; });
        ASSERT_EQ(found, it == model.end() ? -1 : it->second) << "step " << step;
      }
    }
    ASSERT_EQ(map.size(), model.size()) << "step " << step;
  }
  std::map<int64_t, int> walked;
  map.for_each([&](int64_t sid, int& v) { walked[sid] = v; });
  EXPECT_EQ(walked, model);
}

// Threads put, find and erase sids of their own while another walks the whole map: every thread
// finds its values, a walk sees only values some thread put, and the count ends at zero.
TEST(SidMap, ThreadsOnTheirOwnSidsBesideAWalker) {
  constexpr int kThreads = 8;
  constexpr int kSidsEach = 256;
  constexpr int kRounds = 40;
  vor::SidMap<int64_t> map;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread walker([&] {
    while (!done.load()) {
      map.for_each([&](int64_t sid, int64_t& v) {
        if (v != sid * 3) wrong.fetch_add(1);
      });
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kSidsEach; ++i) {
          const int64_t sid = sid_of(t * kSidsEach + i, round);
          if (!map.put(sid, sid * 3)) wrong.fetch_add(1);
        }
        for (int i = 0; i < kSidsEach; ++i) {
          const int64_t sid = sid_of(t * kSidsEach + i, round);
          if (map.find(sid, [](int64_t* v) { return v ? *v : -1; }) != sid * 3) wrong.fetch_add(1);
          if (!map.erase(sid)) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  done.store(true);
  walker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace

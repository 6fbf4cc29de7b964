// The statistics period restarted from many threads at once, and counting while rules change.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "policydb.h"
#include "policydb_stat.h"
#include "policydb_test_env.h"
#include "tallies.h"
#include "vor_box.h"

namespace {

// Kept global so that test_box, a plain function with no captures, can hand the box to the
// master_box hook; TearDown destroys it and sets it back to nullptr.
vor_box* g_box = nullptr;
vor_box* test_box() { return g_box; }
// Gives every client the same address, so every IsHit call in these tests has an address and is
// counted.
bool any_address(int64_t, char* out, int32_t size) {
  std::snprintf(out, static_cast<size_t>(size), "%s", "10.0.0.1");
  return true;
}

class StatThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = policydb::stat::hooks();
    t.make_default_db();
  }
  void TearDown() override {
    // This runs before the box is destroyed, so no report timer is left pending in it.
    policydb_system_set_IsUsedPageViewStat(0);  // deletes the pending timer
    policydb::stat::hooks() = saved_;
    if (g_box) vorx_ThreadBox_destroy(g_box);
    g_box = nullptr;
  }
  policydb::test::Tree t;
  policydb::stat::Hooks saved_{};
};

TEST_F(StatThreads, RestartsFromEightThreadsLeaveOneReportTimer) {
  g_box = vorx_ThreadBox_create();
  ASSERT_NE(g_box, nullptr);
  policydb::stat::hooks().master_box = test_box;
  ASSERT_EQ(t.init(), 1);
  // Switching the statistics off first lets before count the box's timers with no report planned.
  ASSERT_EQ(policydb_system_set_IsUsedPageViewStat(0), 1);
  const int32_t before = vor_box_GetNumTimer(g_box);  // no report planned
  ASSERT_EQ(policydb_system_set_IsUsedPageViewStat(1), 1);
  EXPECT_EQ(vor_box_GetNumTimer(g_box), before + 1);
  ASSERT_EQ(policydb_system_set_PVRCreatingOption(1), 1);
  std::vector<std::thread> threads;
  // 8 threads × 200 restarts = 1600 concurrent restarts; each one must replace the planned report
  // rather than add one, so the timer count stays at before + 1.
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) policydb_stat_RestartStat();
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(vor_box_GetNumTimer(g_box), before + 1);
  ASSERT_EQ(policydb_system_set_IsUsedPageViewStat(0), 1);
  EXPECT_EQ(vor_box_GetNumTimer(g_box), before);
}

TEST_F(StatThreads, CountingWhileRulesChangeCountsEveryRequestOnce) {
  policydb::stat::hooks().client_address = any_address;
  ASSERT_EQ(t.init(), 1);
  ASSERT_EQ(policydb_stat_append("site/*", 0, 0, nullptr, nullptr), 1);
  policydb_stat_RestartStat();
  constexpr int kThreads = 8;
  constexpr int kRequests = 2000;
  std::atomic<bool> done{false};
  // Keeps appending and deleting a second rule for as long as the counting threads run, since done
  // is set only after they have been joined.
  std::thread changer([&] {
    uint32_t wid = 0;
    while (!done.load()) {
      if (policydb_stat_append("other/*", 0, 0, nullptr, &wid)) policydb_stat_delete(wid);
    }
  });
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([] {
      for (int i = 0; i < kRequests; ++i) policydb_stat_IsHit(1, "site/page", i % 2);
    });
  }
  for (std::thread& th : threads) th.join();
  done.store(true);
  changer.join();
  char report[4096] = {};
  int64_t start = 0, end = 0;
  char rate[TALLIES_RATE_SIZE] = {};
  ASSERT_TRUE(tallies__UrlRealTimeReport("site/*", report, sizeof report, &start, &end, rate));
  EXPECT_NE(std::string(report).find("Requests: " + std::to_string(kThreads * kRequests) + "\r\n"), std::string::npos)
      << report;
}

}  // namespace

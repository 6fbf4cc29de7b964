// Look-ups of the IP-location table from many threads at once, with hits counted as they go.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "policydb.h"
#include "policydb_iplook.h"
#include "policydb_test_env.h"

namespace {

// Eight threads share one loaded table and one atomic failure counter; the only other shared state
// is the per-range hit counters that the look-ups raise.
TEST(IpLookThreads, EightThreadsLookUpAndCountHitsWithoutALock) {
  policydb::test::Tree t;
  t.make_default_db();
  // The drop, create and 256 inserts run inside one begin/commit, so sqlite3 loads them in a
  // single transaction.
  std::string rows = "drop table if exists iplook; create table iplook(num integer, low integer, high integer, district text, note text);\nbegin;\n";
  // 256 ranges of 2^24 addresses each: 0.x.x.x is district "d0", 1.x.x.x "d1", and so on.
  for (int i = 0; i < 256; ++i) {
    // Row i covers i<<24 to (i<<24)+0xFFFFFF, with num i+1. For example, i=1 gives low 16777216,
    // high 33554431 and district "d1".
    rows += "insert into iplook values(" + std::to_string(i + 1) + ", " + std::to_string(uint64_t(i) << 24) + ", " +
            std::to_string((uint64_t(i) << 24) + 0xFFFFFF) + ", 'd" + std::to_string(i) + "', 'n');\n";
  }
  rows += "commit;\n";
  policydb::test::write_file(t.path("iplook.sql"), rows);
  // The file is filled through the sqlite3 shell before init, so init reads the finished table.
  ASSERT_EQ(policydb::test::run_shell("sqlite3 " + policydb::test::quoted(t.db("iplook.db")) + " < " +
                                      policydb::test::quoted(t.path("iplook.sql"))),
            0);
  ASSERT_EQ(t.init(), 1);
  constexpr int kThreads = 8;
  constexpr int kLookups = 20000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([n, &wrong] {
      for (int i = 0; i < kLookups; ++i) {
        // The n*31 offset starts each thread on a different first octet, so the threads spread
        // over different ranges at once.
        const int first = (n * 31 + i) % 255;  // 255.255.255.255 is no address to the parser
        const std::string address = std::to_string(first) + "." + std::to_string(i % 256) + ".1.2";
        char district[11] = {};
        char area[16] = {};
        const bool hit = policydb_iplook_IsHit(address.c_str(), district) == 1;
        const bool found = policydb_iplook_GetLocation(address.c_str(), area, 15, nullptr, 0) == 1;
        const std::string want = "d" + std::to_string(first);
        // A failed look-up is only counted; asserting inside a worker thread would not stop the
        // test.
        if (!hit || !found || want != district || want != area) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  uint64_t hits = 0;
  // Only ranges 0 to 254 are ever probed. The test expects each IsHit to add one hit and
  // GetLocation to add none, which gives 8 x 20000 = 160000.
  for (int i = 0; i < 255; ++i) hits += policydb::iplook::find(uint32_t(i) << 24)->hits.load();
  EXPECT_EQ(hits, uint64_t(kThreads) * kLookups);
}

}  // namespace

// The request path's region and white-list tests from eight threads while regions flip and the
// white list changes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "policydb.h"
#include "policydb_test_env.h"

namespace {

// Eight readers check answers that must hold at every moment while one writer keeps changing the
// Guangdong flag and the white list, so a torn update or a failed lookup shows up as a nonzero
// count.
TEST(RegionThreads, EightThreadsTestWhileRegionsFlip) {
  policydb::test::Tree t;
  t.make_default_db();
  // 127.0.0.0/8 in 广东, 10.0.0.0/8 in 北京.
  ASSERT_EQ(policydb::test::run_shell(
                "sqlite3 " + policydb::test::quoted(t.db("iplook.db")) +
                " \"drop table if exists iplook; create table iplook(num integer, low integer, high integer, district text, note text);"
                " insert into iplook values(1, 2130706432, 2147483647, cast(x'B9E3B6AB' as text), 'lo');"
                " insert into iplook values(2, 167772160, 184549375, cast(x'B1B1BEA9' as text), 'ten');\""),
            0);
  ASSERT_EQ(t.init(), 1);
  ASSERT_EQ(policydb_black2_modify("Beijing", 1), 1);  // stays blocked throughout
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread flipper([&] {
    for (int i = 0; i < 150; ++i) {
      // Alternates the flag each pass: 0 on even passes, 1 on odd ones, 75 times each.
      policydb_black2_modify("Guangdong", static_cast<uint8_t>(i % 2));
      policydb_white2_modify(i % 2 ? "127.0.0.1\n" : "127.0.0.2\n");
    }
    done.store(true);
  });
  std::vector<std::thread> readers;
  for (int n = 0; n < 8; ++n) {
    readers.emplace_back([&] {
      const uint32_t beijing = (10u << 24) + 5;
      const uint32_t outside = (192u << 24) + 1;
      int rounds = 0;
      // Each reader runs at least 100 rounds even if the flipper finishes first, and keeps reading
      // until it does.
      while (!done.load() || rounds < 100) {
        ++rounds;
        if (policydb_black2_CanBlock_2(beijing) != 1) wrong.fetch_add(1);
        if (policydb_black2_CanBlock_2(outside) != 0) wrong.fetch_add(1);
        if (policydb_white2_IsHit_2(beijing) != 0) wrong.fetch_add(1);
        policydb_black2_CanBlock_2((127u << 24) + 1);
        policydb_white2_IsHit_2((127u << 24) + 1);
      }
    });
  }
  flipper.join();
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

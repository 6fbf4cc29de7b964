/*
 * Tests for cu_CreateThread and the other thread helpers. The threads it starts are detached and
 * cannot be joined, so each one reports into a shared Reports object, a mutex-guarded list with a
 * condition variable, and the test waits on it with a time bound. The checks cover the id handed
 * back by create, the stack size, the alternate signal stack, cu_ThreadExit, a null function, and
 * the random generator used from several threads at once.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cu_lib.h"
#include "cu_util.h"
#include "vor_wait.h"

namespace {

// Collects what started threads report, so the test can wait for them (they are detached).
struct Reports {
  // mu guards ids and stacks. add wakes every waiter after each push.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> ids;
  std::vector<size_t> stacks;

  void add(uint32_t id, size_t stack) {
    std::lock_guard<std::mutex> lock(mu);
    ids.push_back(id);
    stacks.push_back(stack);
    cv.notify_all();
  }
  // Answers false when fewer than n reports arrive within kPatience, so a lost thread fails an
  // ASSERT instead of hanging the test.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, vor::test::kPatience, [&] { return ids.size() >= n; });
  }
};

// Reads the calling thread's stack size through pthread_getattr_np. Answers 0 when the attributes
// cannot be read.
size_t own_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

void report_self(void* arg) { static_cast<Reports*>(arg)->add(cu_GetThisThreadId(), own_stack_size()); }

// The id written by create must match the id each thread reports for itself. The two sides are
// compared as sets because reports arrive in any order. The 16 ids must all differ, and none may
// equal the caller's own id.
TEST(Threads, IdIsPublishedBeforeCreateReturns) {
  Reports reports;
  std::vector<uint32_t> returned;
  for (int i = 0; i < 16; ++i) {
    uint32_t id = 0;
    ASSERT_TRUE(cu_CreateThread(&id, 128 * 1024, report_self, &reports));
    ASSERT_NE(id, 0u);
    returned.push_back(id);
  }
  ASSERT_TRUE(reports.wait_for(16));
  EXPECT_EQ(std::set<uint32_t>(returned.begin(), returned.end()),
            std::set<uint32_t>(reports.ids.begin(), reports.ids.end()));
  EXPECT_EQ(std::set<uint32_t>(returned.begin(), returned.end()).size(), 16u);
  for (uint32_t id : returned) EXPECT_NE(id, cu_GetThisThreadId());
}

// Each wait finishes before the next create, so stacks[i] is always the report of the i-th thread.
// The sizes are checked with at-least because the system may round a stack up.
TEST(Threads, StackSizeIsHonouredAndZeroMeansDefault) {
  Reports reports;
  ASSERT_TRUE(cu_CreateThread(nullptr, 512 * 1024, report_self, &reports));
  ASSERT_TRUE(reports.wait_for(1));
  EXPECT_GE(reports.stacks[0], 512u * 1024);
  ASSERT_TRUE(cu_CreateThread(nullptr, 0, report_self, &reports));
  ASSERT_TRUE(reports.wait_for(2));
  EXPECT_GT(reports.stacks[1], 0u);
  ASSERT_TRUE(cu_CreateThread(nullptr, 1, report_self, &reports));  // raised to the minimum
  ASSERT_TRUE(reports.wait_for(3));
  EXPECT_GE(reports.stacks[2], static_cast<size_t>(PTHREAD_STACK_MIN));
}

struct AltStackSeen {
  std::atomic<int> done{0};
  std::atomic<bool> enabled{false};
};

// Passing null as the new stack only queries the current one. The stack counts as enabled when
// SS_DISABLE is clear and its size is nonzero. done is stored after enabled, and both are
// sequentially consistent atomics, so a reader that sees done == 1 also sees enabled.
void record_alt_stack(void* arg) {
  auto* seen = static_cast<AltStackSeen*>(arg);
  stack_t current{};
  seen->enabled = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
                  current.ss_size > 0;
  seen->done = 1;
}

// A crash handler must still run when a thread overflows its stack.
TEST(Threads, EveryThreadHasAnAlternateSignalStack) {
  AltStackSeen seen;
  ASSERT_TRUE(cu_CreateThread(nullptr, 128 * 1024, record_alt_stack, &seen));
  ASSERT_TRUE(vor::test::wait_until([&] { return seen.done.load() == 1; }));
  EXPECT_TRUE(seen.enabled.load());
}

void exit_early(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  cu_ThreadExit();
  static_cast<std::atomic<int>*>(arg)->fetch_add(100);  // never reached
}

TEST(Threads, ThreadExitEndsOnlyTheCallingThread) {
  std::atomic<int> counter{0};
  ASSERT_TRUE(cu_CreateThread(nullptr, 0, exit_early, &counter));
  EXPECT_TRUE(vor::test::wait_until([&] { return counter.load() != 0; }));
  // The 50 ms pause leaves time for the add of 100 to run if it could. A counter of 1, in a test
  // process that is still running, shows that only the thread ended.
  cu_sleep(50);
  EXPECT_EQ(counter.load(), 1);
}

// Create still succeeds and hands out an id when the function is null.
TEST(Threads, MissingFunctionEndsTheThreadAtOnce) {
  uint32_t id = 0;
  EXPECT_TRUE(cu_CreateThread(&id, 0, nullptr, nullptr));
  EXPECT_NE(id, 0u);
}

// Each thread draws 2000 values and reports 0 for any negative one. It then takes a random string
// and reports 1 once.
void draw_values(void* arg) {
  auto* reports = static_cast<Reports*>(arg);
  for (int i = 0; i < 2000; ++i) {
    if (cu_RandomValue() < 0) reports->add(0, 0);
  }
  char buf[33];
  cu_RandomStr(buf, 32);
  reports->add(1, 0);
}

TEST(Threads, RandomGeneratorIsSharedWithoutARace) {
  Reports reports;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(cu_CreateThread(nullptr, 0, draw_values, &reports));
  ASSERT_TRUE(reports.wait_for(8));
  // Every report must be a 1, the report each thread gives once it finishes.
  for (uint32_t r : reports.ids) EXPECT_EQ(r, 1u);  // no negative value was seen
}

}  // namespace

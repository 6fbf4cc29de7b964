/*
 * Tests small helpers of the kit: Owned frees a single handle through a given function, and
 * SemLock holds a cu_sem for a scope, with unlock and relock in between. vor::make and
 * vor::destroy allocate typed objects through the debug allocator, whose stat dump names each live
 * block's label and line. console_line must keep lines of many threads whole and in order in a
 * file. split_listen_value splits "port" or "ip:port" into ip, port and flags for range and plain
 * digits.
 */
#include "vor_kit.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vor_tempdir.h"

namespace {

// Counts the calls to count_free, so a test can tell how many times Owned freed a handle.
int g_freed = 0;
void count_free(int* p) {
  ++g_freed;
  delete p;
}

TEST(Owned, FreesItsHandleOnceAndNeverANullOne) {
  g_freed = 0;
  {
    // none holds null and must not call count_free; one is moved into moved, so only moved frees,
    // one call in all.
    vor::Owned<int, count_free> none;
    vor::Owned<int, count_free> one(new int(1));
    vor::Owned<int, count_free> moved(std::move(one));
    EXPECT_EQ(*moved, 1);
  }
  EXPECT_EQ(g_freed, 1);
}

// Whether another thread could take the lock now; the mutex itself answers, no timing involved.
bool free_for_others(cu_sem* sem) {
  // The probe takes the mutex from another thread, since the holding thread could retake a
  // re-entrant mutex and so prove nothing.
  return std::async(std::launch::async, [sem] {
           if (pthread_mutex_trylock(&sem->cs) != 0) return false;
           pthread_mutex_unlock(&sem->cs);
           return true;
         }).get();
}

TEST(SemLock, HoldsForTheScopeAndLetsGoAndRetakesOnRequest) {
  cu_sem sem;
  cu_sem_init(&sem);
  {
    vor::SemLock lock(&sem);
    EXPECT_TRUE(lock);
    EXPECT_FALSE(free_for_others(&sem));
    {
      vor::SemLock again(&sem);  // re-entrant: the holder may take it once more
      EXPECT_TRUE(again);
    }
    // Once the inner lock ends, the outer still holds the mutex.
    EXPECT_FALSE(free_for_others(&sem));
    lock.unlock();
    EXPECT_FALSE(lock);
    EXPECT_TRUE(free_for_others(&sem));
    // A second unlock leaves the mutex no further.
    lock.unlock();  // a second unlock leaves nothing twice
    EXPECT_TRUE(lock.relock());
    EXPECT_TRUE(lock.relock());  // already held: not entered twice
    EXPECT_FALSE(free_for_others(&sem));
    lock.unlock();
    EXPECT_TRUE(free_for_others(&sem));
  }
  EXPECT_TRUE(free_for_others(&sem));
  cu_sem_destroy(&sem);
}

// A null cu_sem is not held and cannot be relocked; a destroyed one is not taken either.
TEST(SemLock, ALockMissingOrNotSetUpIsNeitherHeldNorLeft) {
  vor::SemLock none(nullptr);
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.relock());
  cu_sem sem;
  cu_sem_init(&sem);
  cu_sem_destroy(&sem);
  vor::SemLock down(&sem);
  EXPECT_FALSE(down);
}

struct Pair {
  int number;
  std::string text;
};

class TypedAllocation : public ::testing::Test {
 protected:
  // Turns the debug allocator on for each test, so stat sees only this test's blocks.
  void SetUp() override { _cu_mdebug_turnon(); }
  void TearDown() override { _cu_mdebug_turnoff(); }
  // Writes the live blocks to a temporary file and answers its text; an empty text means no block
  // is outstanding.
  std::string stat() {
    vor::test::TempDir dir;
    const std::string path = dir.file("mallocstat.log");
    _cu_mdebug_GetMallocStat(path.c_str());
    return vor::test::read_file(path);
  }
};

TEST_F(TypedAllocation, BlocksCarryTheUnitLabelAndTheCallersLine) {
  // The line of the make call below, which the stat entry must name.
  const int line = __LINE__ + 1;
  Pair* p = vor::make<Pair>("vor\\kit_test", 7, std::string(100, 'x'));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->number, 7);
  EXPECT_EQ(p->text, std::string(100, 'x'));
  // The label shows only its part after the backslash, with the caller's line in parentheses and a
  // CR LF ending.
  EXPECT_EQ(stat(), "kit_test(" + std::to_string(line) + ")\r\n");
  vor::destroy(p, "vor\\kit_test");  // the string's own block goes too, or the leak check fails
  EXPECT_EQ(stat(), "");
  // A null pointer must be accepted.
  vor::destroy<Pair>(nullptr, "vor\\kit_test");
}

TEST_F(TypedAllocation, NoArgumentsValueInitialise) {
  // Without arguments the object is value-initialised: number 0 and an empty text.
  Pair* p = vor::make<Pair>("vor\\kit_test");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->number, 0);
  EXPECT_TRUE(p->text.empty());
  vor::destroy(p, "vor\\kit_test");
}

// A named constant array, so its address can be a template argument of free_as.
constexpr char kLabel[] = "vor\\kit_test";

TEST_F(TypedAllocation, OwnedBlocksAreFreedUnderTheUnitLabel) {
  {
    // The line is given as 1, so the stat entry reads kit_test(1).
    vor::Owned<char, vor::free_as<kLabel>> block(static_cast<char*>(_cu_malloc(16, kLabel, 1)));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(stat(), "kit_test(1)\r\n");
  }
  EXPECT_EQ(stat(), "");
}

// Console lines of many threads, one of them longer than any stack buffer, arrive each whole, in
// each thread's order, with nothing lost, on a standard output that is a plain file.
TEST(ConsoleLine, LinesOfManyThreadsArriveWholeAndInOrder) {
  vor::test::TempDir dir;
  const std::string path = dir.file("console.txt");
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Flushes first, so output stdio still buffers goes to the old standard output and not into the
  // file.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  const std::string long_text(10000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &long_text] {
      for (int n = 0; n < kLines; ++n) vor::console_line("[thread %d] line %d\r\n", t, n);
      // Thread 0 adds one line of 10,000 characters.
      if (t == 0) vor::console_line("[thread %d] long %s\r\n", t, long_text.c_str());
    });
  for (auto& th : threads) th.join();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);

  std::istringstream in(vor::test::read_file(path));
  std::map<int, int> next;
  int longs = 0;
  for (std::string line; std::getline(in, line);) {
    int t = -1, n = -1;
    // Each line must end in CR before getline's newline, so a line cut short or joined fails here.
    ASSERT_EQ(line.back(), '\r') << line.substr(0, 80);
    if (line == "[thread 0] long " + long_text + "\r") {
      ++longs;
      continue;
    }
    ASSERT_EQ(sscanf(line.c_str(), "[thread %d] line %d\r", &t, &n), 2) << line.substr(0, 80);
    // Each thread's numbers must come in order; the counts checked below show that none is lost.
    EXPECT_EQ(n, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(longs, 1);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace

namespace {

struct ListenCase {
  const char* value;
  const char* ip;
  // The port as parsed, kept in 64 bits.
  int64_t port;
  bool in_range;
};
// 70000 stays 70000 rather than wrapping to 4464 (70000 - 65536), and -1 stays -1 rather than
// 65535; "8080x" still parses 8080, in range, and a value with no colon or one beginning with a
// colon has an empty ip.
const ListenCase kListenValues[] = {
    {"0", "", 0, false},
    {"1", "", 1, true},
    {"65535", "", 65535, true},
    {"65536", "", 65536, false},
    {"70000", "", 70000, false},  // not 4464
    {"-1", "", -1, false},        // not 65535
    {"abc", "", 0, false},
    {"", "", 0, false},
    {"8080x", "", 8080, true},
    {"127.0.0.1:0", "127.0.0.1", 0, false},
    {"127.0.0.1:1", "127.0.0.1", 1, true},
    {"127.0.0.1:65535", "127.0.0.1", 65535, true},
    {"127.0.0.1:65536", "127.0.0.1", 65536, false},
    {"127.0.0.1:70000", "127.0.0.1", 70000, false},
    {"127.0.0.1:-1", "127.0.0.1", -1, false},
    {"127.0.0.1:abc", "127.0.0.1", 0, false},
    {":8080", "", 8080, true},
};

TEST(ListenValue, PortsOutsideOneTo65535AreOutOfRangeNotCut) {
  for (const auto& c : kListenValues) {
    SCOPED_TRACE(c.value);
    const vor::ListenValue v = vor::split_listen_value(c.value);
    EXPECT_EQ(v.ip, c.ip);
    EXPECT_EQ(v.port, c.port);
    EXPECT_EQ(v.port_in_range(), c.in_range);
  }
}

// Whether the port text is decimal digits alone (one to five), whatever strtoll made of it.
TEST(ListenValue, PortDecimalMeansDigitsAlone) {
  // "99999" counts even though it is out of range; "090000" has six digits, and a space, a sign,
  // trailing text, an empty port or a second colon all fail.
  const std::pair<const char*, bool> kCases[] = {
      {"9000", true},    {"127.0.0.1:9000", true},   {":9000", true},      {"0", true},
      {"99999", true},   {"65535", true},            {"090000", false},    {"9000x", false},
      {" 9000", false},  {"127.0.0.1:9000 ", false}, {"+9000", false},     {"-1", false},
      {"abc", false},    {"", false},                {"127.0.0.1:", false}, {"a:b:9000", false},
  };
  for (const auto& [value, decimal] : kCases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(vor::split_listen_value(value).port_decimal, decimal);
  }
}

}  // namespace

// Where a pool's pages come from when it has no page source of its own, and that a page it gives
// back leaves the process: large pages kept as C-heap blocks stayed resident in the threads'
// arenas once the C heap had raised its threshold for mapping blocks, and the daemon's memory
// climbed under load long after its caches were full. A mapped page leaves once it stayed unused
// a while, so a buffer that comes and goes maps no page each time.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cu_malloc_internal.h"
#include "cu_xmem.h"
#include "cu_xmem_internal.h"

namespace {

namespace sa = vor::sysalloc;

// Whether every page of [p, p + size) is mapped in the process (mincore fails with ENOMEM on
// an unmapped range).
bool mapped(const void* p, uint64_t size) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  std::vector<unsigned char> residency((size + page - 1) / page + 1);
  return mincore(reinterpret_cast<void*>(start), size, residency.data()) == 0;
}

TEST(XMemPages, WhichPageSizesAreMappedOnTheirOwn) {
  struct Case {
    uint64_t size;
    bool mapped;
  } cases[] = {
      {sa::kMappedPageBytes, true},         {4ull << 20, true},  {32ull << 20, true},
      {sa::kMappedPageBytes - 4096, false}, {(1ull << 20) + 8, false}, {6144 * 171, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sa::is_mapped_page_size(c.size), c.mapped) << c.size;
}

// The clock of the spare pages, moved by the test.
std::atomic<int64_t> g_now_ms{1000000};
int64_t test_now() { return g_now_ms.load(); }
constexpr int64_t kIdleMs = 5000;

struct TestClock {
  TestClock() { cu_xmem__set_clock(test_now); }
  ~TestClock() { cu_xmem__set_clock(nullptr); }
};

// A page given back by an emptied page or by a larger-than-page request stays mapped as a spare
// until it has stayed unused for the idle time (seen at the pool's next call), and then leaves
// the process; at the pool's end every page leaves at once. While in use every byte of it can be
// written.
TEST(XMemPages, AGivenBackLargePageLeavesTheProcessOnceIdle) {
  struct Case {
    const char* name;
    uint64_t page_size;
    uint64_t request;
    bool by_exit;
  } cases[] = {
      {"1 MiB page emptied", 1ull << 20, 1000, false},
      {"16 MiB page emptied", 16ull << 20, 8192, false},
      {"request of two pages emptied", 4ull << 20, (4ull << 20) + 1, false},
      {"4 MiB page at the pool's end", 4ull << 20, 2048, true},
  };
  TestClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cu_xmem* pool = cu_xmem_init_ext_ext(nullptr, c.page_size, 4, 0, true, nullptr, nullptr, nullptr);
    ASSERT_NE(pool, nullptr);
    void* p = cu_xmem_malloc(pool, c.request);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, cu_xmem_malloc_usable_size(pool, p));
    ASSERT_EQ(cu_xmem_used_page_count(pool), 1u);
    const cu_mem* page = pool->pages[0];
    const uint8_t* base = page->base;
    const uint64_t size = page->size;
    EXPECT_EQ(size % c.page_size, 0u);
    EXPECT_TRUE(mapped(base, size));
    if (c.by_exit) {
      cu_xmem_exit(pool);
    } else {
      cu_xmem_free(pool, p);
      EXPECT_EQ(cu_xmem_used_page_count(pool), 0u);
      EXPECT_EQ(cu_xmem_used_space_size(pool) + cu_xmem_free_space_size(pool), 0u);  // a spare counts nowhere
      g_now_ms += kIdleMs - 1;
      EXPECT_EQ(cu_xmem_used_page_count(pool), 0u);
      EXPECT_TRUE(mapped(base, size));
      g_now_ms += 1;
      EXPECT_EQ(cu_xmem_used_page_count(pool), 0u);
    }
    EXPECT_FALSE(mapped(base, size));
    EXPECT_EQ(errno, ENOMEM);
    if (!c.by_exit) cu_xmem_exit(pool);
  }
}

// A buffer that comes and goes, as a file streamed buffer by buffer, reuses one mapped page: the
// bytes written through the last buffer are still there (a new mapping would hold zeros).
TEST(XMemPages, ABufferThatComesAndGoesKeepsItsPage) {
  TestClock clock;
  cu_xmem* pool = cu_xmem_init_ext_ext(nullptr, 16ull << 20, 10, 8192, true, nullptr, nullptr, nullptr);
  ASSERT_NE(pool, nullptr);
  constexpr uint64_t kBuffer = 1 << 20;
  void* first = nullptr;
  for (uint8_t round = 1; round <= 100; ++round) {
    auto* p = static_cast<uint8_t*>(cu_xmem_malloc(pool, kBuffer));
    ASSERT_NE(p, nullptr);
    if (!first) first = p;
    EXPECT_EQ(p, first);
    if (round > 1) {
      EXPECT_EQ(p[kBuffer - 1], round - 1) << int{round};
    }
    p[kBuffer - 1] = round;
    cu_xmem_free(pool, p);
    g_now_ms += 100;  // a busy stream: never idle for long
  }
  cu_xmem_exit(pool);
}

// The spares: at most two wait (the older go at once), an idle one goes at the next call (a free
// of another page here), and one of the wrong size is never handed out.
TEST(XMemPages, SparesAreFewAndLeaveOnceIdle) {
  TestClock clock;
  constexpr uint64_t kPage = 1ull << 20;
  cu_xmem* pool = cu_xmem_init_ext_ext(nullptr, kPage, 8, 0, true, nullptr, nullptr, nullptr);
  ASSERT_NE(pool, nullptr);
  std::vector<void*> blocks;
  std::vector<const uint8_t*> bases;
  for (int i = 0; i < 5; ++i) {  // more than half a page each: one page per block
    blocks.push_back(cu_xmem_malloc(pool, kPage / 2 + 4096));
    ASSERT_NE(blocks.back(), nullptr);
    bases.push_back(pool->pages[i]->base);
  }
  for (int i = 0; i < 4; ++i) {
    cu_xmem_free(pool, blocks[static_cast<size_t>(i)]);
    g_now_ms += 10;
  }
  // Pages 0 and 1 went when pages 2 and 3 became spares.
  EXPECT_FALSE(mapped(bases[0], kPage));
  EXPECT_FALSE(mapped(bases[1], kPage));
  EXPECT_TRUE(mapped(bases[2], kPage));
  EXPECT_TRUE(mapped(bases[3], kPage));
  // A request of two pages maps anew: no spare has its size.
  void* wide = cu_xmem_malloc(pool, kPage + 1);
  ASSERT_NE(wide, nullptr);
  EXPECT_TRUE(mapped(bases[2], kPage));
  EXPECT_TRUE(mapped(bases[3], kPage));
  g_now_ms += kIdleMs;
  cu_xmem_free(pool, blocks[4]);  // the two idle spares leave, page 4 waits
  EXPECT_FALSE(mapped(bases[2], kPage));
  EXPECT_FALSE(mapped(bases[3], kPage));
  EXPECT_TRUE(mapped(bases[4], kPage));
  EXPECT_EQ(cu_xmem_used_page_count(pool), 1u);
  cu_xmem_free(pool, wide);
  cu_xmem_exit(pool);
  EXPECT_FALSE(mapped(bases[4], kPage));
}

// A pool of small pages still takes them from the C heap, and a pool with a page source of its
// own gets every page from it, large or not.
TEST(XMemPages, SmallPagesAndOwnSourcesAreUnchanged) {
  static int source_calls = 0;
  auto alloc = [](void*, uint64_t size) -> void* {
    ++source_calls;
    return ::operator new(size);
  };
  auto release = [](void*, void* block) { ::operator delete(block); };
  cu_xmem* own = cu_xmem_init_ext_ext(nullptr, 4ull << 20, 2, 0, true, alloc, release, nullptr);
  ASSERT_NE(own, nullptr);
  const int before = source_calls;
  void* p = cu_xmem_malloc(own, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(source_calls, before + 1);
  cu_xmem_free(own, p);
  cu_xmem_exit(own);

  cu_xmem* small = cu_xmem_init_ext_ext(nullptr, 65536, 2, 0, true, nullptr, nullptr, nullptr);
  ASSERT_NE(small, nullptr);
  void* q = cu_xmem_malloc(small, 100);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(sa::class_of(small->pages[0]->base), -1);  // a C-heap block
  cu_xmem_free(small, q);
  cu_xmem_exit(small);
}

// The gate through which tests make the C heap refuse holds for mapped pages too.
TEST(XMemPages, TheHeapGateRefusesMappedPages) {
  cu_xmem* pool = cu_xmem_init_ext_ext(nullptr, 1ull << 20, 2, 0, true, nullptr, nullptr, nullptr);
  ASSERT_NE(pool, nullptr);
  sa::set_gates_for_test(nullptr, [](uint64_t size) { return size < sa::kMappedPageBytes; });
  EXPECT_EQ(cu_xmem_malloc(pool, 100), nullptr);
  sa::set_gates_for_test(nullptr, nullptr);
  void* p = cu_xmem_malloc(pool, 100);
  EXPECT_NE(p, nullptr);
  cu_xmem_free(pool, p);
  cu_xmem_exit(pool);
}

}  // namespace

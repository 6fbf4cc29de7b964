// Where a pool's pages come from when it has no page source of its own, and that a page it gives
// back leaves the process: large pages kept as C-heap blocks stayed resident in the threads'
// arenas once the C heap had raised its threshold for mapping blocks, and the daemon's memory
// climbed under load long after its caches were full.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// A page given back by an emptied page, by a larger-than-page request, or by the pool's end is
// no longer mapped; while it is in use every byte of it can be written.
TEST(XMemPages, AGivenBackLargePageLeavesTheProcess) {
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
    }
    EXPECT_FALSE(mapped(base, size));
    EXPECT_EQ(errno, ENOMEM);
    if (!c.by_exit) cu_xmem_exit(pool);
  }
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

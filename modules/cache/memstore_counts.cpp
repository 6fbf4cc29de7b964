// Access counts. A read adds 1 to its entry; with every thread reading the same hot entries, an
// add to the entry itself would move the entry's line between cores on nearly every read. So a
// thread counts in a table of its read slot instead (a cell per entry, written by that thread
// only), and whoever needs the count (the replacement, the listings) adds the cells to the
// entry's own count.
//
// Every read lies in exactly one place: the entry's count or one cell that holds the entry. Reads
// only ever move from a cell into the entry's count (a cell taken over by another entry, or one
// that grew large), never back, and a sum reads the entry's count last, so it counts every read
// done before it started once, whatever moves meanwhile. A cell is marked busy while its reads
// move or are summed, so the two never cross.
#include <sched.h>

#include <mutex>
#include <vector>

#include "memstore_internal.h"

namespace vor::memstore {

namespace {

constexpr int kSetBits = 8;
constexpr uint32_t kSets = 1u << kSetBits;  // 16 KiB per read slot
constexpr int kWays = 4;                     // cells an entry may use, on one cache line
// A thread whose cells all hold other entries counts in the entry itself; after this many such
// reads a cell is taken over, so entries read once long ago do not keep their cells for good.
constexpr uint32_t kMissesBeforeTakeover = 16;
// A cell's reads move into the entry before its 32 bits could fill.
constexpr uint32_t kMoveAt = 1u << 30;
constexpr int kSpinsBeforeYield = 64;

memcache_entry* const kBusy = reinterpret_cast<memcache_entry*>(uintptr_t{1});

}  // namespace

// The cells of a set: entry[i] is counted by reads[i]. entry[i] is nullptr when free and kBusy
// while its reads move or are summed; reads and misses are written by the slot's thread only.
struct alignas(64) ReadSet {
  std::atomic<memcache_entry*> entry[kWays]{};
  std::atomic<uint32_t> reads[kWays]{};
  uint32_t misses = 0;
};

struct ReadCounts {
  ReadSet sets[kSets];
};

namespace {

uint32_t set_of(const memcache_entry* e) {
  uint64_t x = reinterpret_cast<uintptr_t>(e);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<uint32_t>(x & (kSets - 1));
}

std::atomic_ref<uint32_t> count_ref(const memcache_entry* e) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(e->access_count));
}

std::atomic_ref<uint8_t> apart_ref(const memcache_entry* e) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(e->counted_apart));
}

// n more reads in the entry's own count, stopping at its maximum.
void add_accesses(memcache_entry* e, uint64_t n) {
  std::atomic_ref<uint32_t> count = count_ref(e);
  uint32_t seen = count.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t sum = seen + n;
    const uint32_t next = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
    if (next == seen || count.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return;
  }
}

// Waits out another thread's brief hold of a cell; answers what it holds then.
memcache_entry* settled(const std::atomic<memcache_entry*>& cell) {
  memcache_entry* held = cell.load(std::memory_order_acquire);
  for (int spins = 0; held == kBusy; ++spins) {
    if (spins >= kSpinsBeforeYield) sched_yield();
    held = cell.load(std::memory_order_acquire);
  }
  return held;
}

// The calling thread's table, made on its slot's first count.
ReadCounts* own_counts() {
  EpochSlot* slot = tl_epoch_thread.slot;
  ReadCounts* counts = slot->counts.load(std::memory_order_relaxed);
  if (!counts) {
    counts = new ReadCounts;
    slot->counts.store(counts, std::memory_order_release);
  }
  return counts;
}

// Cell i starts counting e with one read. A cell held by another entry is marked busy first: that
// entry then stays alive until its reads are moved (its free waits for the cell), and no sum of
// it is under way. False when someone else holds the cell.
bool take_cell(ReadSet& set, int i, memcache_entry* held, memcache_entry* e) {
  if (held) {
    if (!set.entry[i].compare_exchange_strong(held, kBusy, std::memory_order_acquire)) return false;
    add_accesses(held, set.reads[i].load(std::memory_order_relaxed));
  }
  if (apart_ref(e).load(std::memory_order_relaxed) == 0) apart_ref(e).store(1, std::memory_order_relaxed);
  set.reads[i].store(1, std::memory_order_relaxed);
  set.entry[i].store(e, std::memory_order_release);
  return true;
}

// One more read in cell i, which holds e; a large cell's reads move into e first.
bool add_to_cell(ReadSet& set, int i, memcache_entry* e) {
  const uint32_t reads = set.reads[i].load(std::memory_order_relaxed);
  if (reads < kMoveAt) {
    set.reads[i].store(reads + 1, std::memory_order_relaxed);
    return true;
  }
  memcache_entry* held = e;
  if (!set.entry[i].compare_exchange_strong(held, kBusy, std::memory_order_acquire)) return false;
  add_accesses(e, uint64_t{reads} + 1);
  set.reads[i].store(0, std::memory_order_relaxed);
  set.entry[i].store(e, std::memory_order_release);
  return true;
}

// A cell of e's set for its reads: e's own, a free one, or now and then one taken over.
bool count_in_set(ReadSet& set, memcache_entry* e) {
  int free = -1;
  for (int i = 0; i < kWays; ++i) {
    memcache_entry* held = set.entry[i].load(std::memory_order_relaxed);
    if (held == e) return add_to_cell(set, i, e);
    if (!held && free < 0) free = i;
  }
  if (free >= 0) return take_cell(set, free, nullptr, e);
  if (++set.misses % kMissesBeforeTakeover != 0) return false;
  const int victim = static_cast<int>(set.misses / kMissesBeforeTakeover % kWays);
  memcache_entry* held = set.entry[victim].load(std::memory_order_relaxed);
  return held != kBusy && take_cell(set, victim, held, e);
}

// Visits the cells of every slot's table that may hold e.
template <typename Visit>
void each_cell_of(const memcache_entry* e, Visit&& visit) {
  const uint32_t index = set_of(e);
  Epochs::each_slot([&](EpochSlot& slot) {
    ReadCounts* counts = slot.counts.load(std::memory_order_acquire);
    if (!counts) return;
    ReadSet& set = counts->sets[index];
    for (int i = 0; i < kWays; ++i) visit(set.entry[i], set.reads[i]);
  });
}

// One lock for sums: two sums of one entry marking cells busy in different orders would wait for
// each other. Sums run under the entry's shard, and only the replacement and listings sum.
std::mutex g_sum_lock;

}  // namespace

// Readers of one entry count at once. Far from the maximum a plain atomic add counts every read
// without retrying (fewer threads than kRacers can pass the check together); near it a
// compare-exchange stops the count exactly at the maximum.
void count_access(memcache_entry* e) {
  constexpr uint32_t kRacers = 65536;
  std::atomic_ref<uint32_t> count = count_ref(e);
  if (count.load(std::memory_order_relaxed) < UINT32_MAX - kRacers) {
    count.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  add_accesses(e, 1);
}

void count_read(memcache_entry* e) {
  if (tl_epoch_thread.depth == 0 || !count_in_set(own_counts()->sets[set_of(e)], e)) count_access(e);
}

uint32_t access_count_of(const memcache_entry* e) {
  if (apart_ref(e).load(std::memory_order_acquire) == 0) return count_ref(e).load(std::memory_order_relaxed);
  auto* entry = const_cast<memcache_entry*>(e);
  std::lock_guard<std::mutex> one_sum(g_sum_lock);
  uint64_t sum = 0;
  std::vector<std::atomic<memcache_entry*>*> held;
  each_cell_of(e, [&](std::atomic<memcache_entry*>& cell, const std::atomic<uint32_t>& reads) {
    for (memcache_entry* seen = settled(cell); seen == entry; seen = settled(cell)) {
      if (!cell.compare_exchange_strong(seen, kBusy, std::memory_order_acquire)) continue;
      sum += reads.load(std::memory_order_relaxed);
      held.push_back(&cell);
      return;
    }
  });
  sum += count_ref(e).load(std::memory_order_relaxed);
  for (std::atomic<memcache_entry*>* cell : held) cell->store(entry, std::memory_order_release);
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

// No read of e is under way, so no thread takes a cell for it any more; a cell busy with a move
// of e's reads is waited out (e is alive until this returns).
void forget_read_counts(memcache_entry* e) {
  if (apart_ref(e).load(std::memory_order_acquire) == 0) return;
  each_cell_of(e, [&](std::atomic<memcache_entry*>& cell, const std::atomic<uint32_t>&) {
    for (memcache_entry* seen = settled(cell); seen == e; seen = settled(cell)) {
      if (cell.compare_exchange_strong(seen, nullptr, std::memory_order_acq_rel)) return;
    }
  });
}

}  // namespace vor::memstore

// Reads that take no lock. A reader writes, into a slot of its own thread (a cache line of its
// own), the epoch it entered at, and clears it when it leaves; it writes nothing another thread
// writes. A writer unlinks what it drops, advances the epoch, and frees the memory only once
// every reader that entered at or before that advance has left: a reader never meets freed
// memory, and writers wait only for reads already under way.
//
// Ordering: the reader's entry (an exchange), its loads of the links it follows, the writer's
// unlinking stores and its loads of the slots are all sequentially consistent, so either the
// writer sees the reader's slot or the reader sees the unlink. The exchange also releases what
// the thread read in its earlier sections to a writer that sees the new epoch.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace vor::memstore {

struct ReadCounts;  // memstore_counts.cpp

// One slot per thread that reads; a cache line each, so readers never share a written line.
// The read counts stay with the slot: a thread that takes a freed slot carries them on.
struct alignas(64) EpochSlot {
  std::atomic<uint64_t> epoch{0};  // 0 outside a read section
  std::atomic<bool> taken{false};
  std::atomic<ReadCounts*> counts{nullptr};  // made by the slot's first thread that counts
};

// The calling thread's slot and how deep its read sections nest.
struct EpochThread {
  EpochSlot* slot = nullptr;
  uint32_t depth = 0;
};
inline thread_local EpochThread tl_epoch_thread;

class Epochs {
 public:
  // A read section of the calling thread for a scope; a nested one joins the outer section.
  class Section {
   public:
    Section() {
      EpochThread& t = tl_epoch_thread;
      if (t.depth++ != 0) return;
      if (!t.slot) t.slot = domain_.take_slot();
      t.slot->epoch.exchange(domain_.clock_.load(std::memory_order_acquire), std::memory_order_seq_cst);
    }
    ~Section() {
      EpochThread& t = tl_epoch_thread;
      if (--t.depth == 0) t.slot->epoch.store(0, std::memory_order_release);
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
  };

  // Called after unlinking: answers the mark what was unlinked may be freed after.
  static uint64_t advance();
  // Waits until every reader that entered at or before mark has left its section. The calling
  // thread's own section is not waited for: the store writes nothing from inside a read.
  static void wait_past(uint64_t mark);
  // Visits every slot ever handed out, taken or free.
  template <typename Visit>
  static void each_slot(Visit&& visit) {
    for (Chunk* c = &domain_.first_; c; c = c->next.load(std::memory_order_acquire))
      for (EpochSlot& slot : c->slots) visit(slot);
  }

 private:
  static constexpr int kSlotsPerChunk = 64;
  struct Chunk {
    EpochSlot slots[kSlotsPerChunk];
    std::atomic<Chunk*> next{nullptr};
  };

  constexpr Epochs() = default;
  EpochSlot* take_slot();
  static EpochSlot* try_take(Chunk* chunk);
  bool passed(uint64_t mark, const EpochSlot* own) const;

  std::atomic<uint64_t> clock_{1};
  std::mutex grow_;
  Chunk first_;

  static Epochs domain_;  // one for the process: a thread's slot serves every store
};

}  // namespace vor::memstore

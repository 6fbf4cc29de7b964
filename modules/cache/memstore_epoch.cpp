// The slots of the read sections and the writers' wait for the readers under way.
#include "memstore_epoch.h"

#include <sched.h>

namespace vor::memstore {

constinit Epochs Epochs::domain_;

namespace {

// Gives the slot back when its thread ends, so a new thread reuses it and scans stay short.
struct SlotReturn {
  EpochThread* state = nullptr;
  ~SlotReturn() {
    if (!state || !state->slot) return;
    state->slot->epoch.store(0, std::memory_order_release);
    state->slot->taken.store(false, std::memory_order_release);
    state->slot = nullptr;
  }
};

thread_local SlotReturn tl_return;

constexpr int kSpinsBeforeYield = 64;

}  // namespace

EpochSlot* Epochs::try_take(Chunk* chunk) {
  for (EpochSlot& slot : chunk->slots) {
    bool expected = false;
    if (!slot.taken.load(std::memory_order_relaxed) &&
        slot.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      return &slot;
  }
  return nullptr;
}

// First free slot of the list; a new chunk when every slot is taken (chunks are never freed).
EpochSlot* Epochs::take_slot() {
  EpochSlot* slot = nullptr;
  for (Chunk* c = &first_; c && !slot; c = c->next.load(std::memory_order_acquire)) slot = try_take(c);
  while (!slot) {
    std::lock_guard<std::mutex> hold(grow_);
    Chunk* last = &first_;
    while (Chunk* next = last->next.load(std::memory_order_acquire)) last = next;
    slot = try_take(last);
    if (slot) break;
    auto* fresh = new Chunk;
    slot = try_take(fresh);
    // Sequentially consistent, as the slot's own entry: a writer that does not see the new chunk
    // yet is ordered before the reader's first section in it.
    last->next.store(fresh, std::memory_order_seq_cst);
  }
  tl_return.state = &tl_epoch_thread;
  return slot;
}

uint64_t Epochs::advance() {
  return domain_.clock_.fetch_add(1, std::memory_order_seq_cst);
}

// A free or idle slot holds 0.
bool Epochs::passed(uint64_t mark, const EpochSlot* own) const {
  for (const Chunk* c = &first_; c; c = c->next.load(std::memory_order_seq_cst)) {
    for (const EpochSlot& slot : c->slots) {
      if (&slot == own) continue;
      const uint64_t entered = slot.epoch.load(std::memory_order_seq_cst);
      if (entered != 0 && entered <= mark) return false;
    }
  }
  return true;
}

void Epochs::wait_past(uint64_t mark) {
  const EpochSlot* own = tl_epoch_thread.depth ? tl_epoch_thread.slot : nullptr;
  for (int spins = 0; !domain_.passed(mark, own); ++spins) {
    if (spins >= kSpinsBeforeYield) sched_yield();
  }
}

}  // namespace vor::memstore

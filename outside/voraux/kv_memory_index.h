// The records of a key-value store held in memory, so that a get finds its record without a
// SQLite call. The store loads it when it opens and changes it under its write lock together
// with every put, delete and clear; the file stays the durable record.
//
// Its bytes are bounded: a record that does not fit is not held, and from then on the index is
// no longer whole, so a get that finds nothing here asks the file. While it is whole, a key not
// held is a key not stored.
//
// Threads: gets from any thread, each under the lock of one of 64 shards (the key's hash picks
// it); changes from the store's writer only (it holds the store's write lock). A get never
// allocates.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vor::voraux {

class MemoryIndex {
 public:
  enum class Answer : uint8_t { kFound, kAbsent, kAsk };  // kAsk: not held, the file may have it

  explicit MemoryIndex(uint64_t budget_bytes) : budget_(budget_bytes) {}
  ~MemoryIndex();
  MemoryIndex(const MemoryIndex&) = delete;
  MemoryIndex& operator=(const MemoryIndex&) = delete;

  // Copies at most *value_len bytes of a held value and sets *value_len to the bytes copied.
  Answer get(const void* key, int32_t key_len, void* value, int32_t* value_len) const;

  // The writer's side. hold() answers false when the record does not fit the bound: it is then
  // not held (an older value of the key is dropped) and the index is no longer whole.
  bool hold(const void* key, int32_t key_len, const void* value, int32_t value_len);
  void drop(const void* key, int32_t key_len);
  void drop_all();
  // Called before a change of the file that may leave a record out of the index.
  void set_partial() { whole_.store(false, std::memory_order_seq_cst); }
  void set_whole() { whole_.store(true, std::memory_order_seq_cst); }

  bool whole() const { return whole_.load(std::memory_order_seq_cst); }
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  uint64_t records() const { return records_.load(std::memory_order_relaxed); }
  uint64_t budget() const { return budget_; }
  // The bytes one record is counted for: its node with allocator overhead and its bucket slot.
  static uint64_t charge(int32_t key_len, int32_t value_len);

 private:
  struct Node;
  struct Shard {
    mutable std::mutex mu;
    std::vector<Node*> buckets;
    size_t count = 0;
  };
  static constexpr int kShardBits = 6;

  Shard& shard_of(uint64_t hash) const { return shards_[hash >> (64 - kShardBits)]; }
  static Node** slot(const Shard& shard, uint64_t hash, const void* key, int32_t key_len);
  static void grow(Shard& shard);
  void release(Node* node);

  const uint64_t budget_;
  mutable std::array<Shard, size_t{1} << kShardBits> shards_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> records_{0};
  std::atomic<bool> whole_{true};
};

}  // namespace vor::voraux

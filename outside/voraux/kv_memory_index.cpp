/*
 * Keeps key-value records in 64 separately locked shards of chained hash buckets, each record one
 * allocation holding its Node header, its key bytes and its value without trailing zeros. The
 * key's FNV-1a hash picks the shard by its top six bits and the bucket by its low bits, and slot()
 * walks that bucket's chain. hold() and drop() look a key up under the shard lock, but allocate
 * and free outside it and only relink under it. get() reads under the same lock and rebuilds the
 * dropped zeros, and bytes_ and records_ keep the totals that hold() checks against the budget.
 */
#include "kv_memory_index.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vor::voraux {

namespace {

// FNV-1a: keys are short (32 bytes in the disk-cache index) and any bytes may occur.
uint64_t hash_of(const void* key, int32_t key_len) {
  uint64_t h = 14695981039346656037ull;
  const auto* p = static_cast<const unsigned char*>(key);
  for (int32_t i = 0; i < key_len; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// A value is kept without its trailing zero bytes (index records are zero-filled text).
int32_t kept_length(const void* value, int32_t value_len) {
  const auto* p = static_cast<const char*>(value);
  while (value_len > 0 && p[value_len - 1] == '\0') --value_len;
  return value_len;
}

// The table size of a shard at its first grow; doubling from 64 keeps every size a power of two,
// which the hash & (size - 1) bucket choice needs.
constexpr size_t kFirstBuckets = 64;

}  // namespace

struct MemoryIndex::Node {
  Node* next;
  uint64_t hash;
  int32_t key_len;
  int32_t value_len;  // as stored; bytes past kept_len are zero
  int32_t kept_len;
  // The key and then the kept value bytes follow the header in the same allocation, so one
  // operator delete frees the whole record.
  char* key() { return reinterpret_cast<char*>(this + 1); }
  char* value() { return key() + key_len; }
};

MemoryIndex::~MemoryIndex() { drop_all(); }

uint64_t MemoryIndex::charge(int32_t key_len, int32_t value_len) {
  const uint64_t node = sizeof(Node) + static_cast<uint64_t>(key_len) + static_cast<uint64_t>(value_len);
  // Example, if sizeof(Node) is 32: key 32 and value 100 give a node of 164; 164 + 8 + 15 = 187
  // rounds down to 176, plus an 8-byte bucket pointer gives 184.
  return ((node + 8 + 15) & ~uint64_t{15}) + sizeof(Node*);  // allocator header, 16-byte steps
}

// Returns the link that points at the matching node, or else the null link at the chain's end,
// where a new node can be linked; nullptr only when the shard has no table yet.
MemoryIndex::Node** MemoryIndex::slot(const Shard& shard, uint64_t hash, const void* key, int32_t key_len) {
  if (shard.buckets.empty()) return nullptr;
  // The shard is const for get(), but the returned link is also used by the writer to relink under
  // the lock, hence the const_cast.
  auto** link = const_cast<Node**>(&shard.buckets[hash & (shard.buckets.size() - 1)]);
  for (; *link; link = &(*link)->next) {
    Node* n = *link;
    if (n->hash == hash && n->key_len == key_len && std::memcmp(n->key(), key, static_cast<size_t>(key_len)) == 0) {
      return link;
    }
  }
  return link;
}

MemoryIndex::Answer MemoryIndex::get(const void* key, int32_t key_len, void* value, int32_t* value_len) const {
  const uint64_t hash = hash_of(key, key_len);
  const Shard& shard = shard_of(hash);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    Node** link = slot(shard, hash, key, key_len);
    if (link && *link) {
      Node* n = *link;
      // Example: stored value_len 10 with kept_len 3 and a caller room of 6 gives copied 6 and
      // from_node 3. So 3 bytes come from the node, 3 zeros are written, and *value_len becomes 6.
      const int32_t room = *value_len;
      const int32_t copied = std::min(room, n->value_len);
      const int32_t from_node = std::min(copied, n->kept_len);
      if (from_node > 0) std::memcpy(value, n->value(), static_cast<size_t>(from_node));
      char* rest = static_cast<char*>(value) + from_node;
      if (copied > from_node) std::memset(rest, 0, static_cast<size_t>(copied - from_node));
      *value_len = copied;
      return Answer::kFound;
    }
  }
  // Not held: while the index is whole that means not stored; otherwise only the file can answer.
  return whole() ? Answer::kAbsent : Answer::kAsk;
}

void MemoryIndex::grow(Shard& shard) {
  // Existing nodes are relinked rather than copied, so only this vector's allocation can throw
  // bad_alloc.
  std::vector<Node*> bigger(std::max(kFirstBuckets, shard.buckets.size() * 2), nullptr);
  for (Node* head : shard.buckets) {
    while (head) {
      Node* next = head->next;
      Node*& bucket = bigger[head->hash & (bigger.size() - 1)];
      head->next = bucket;
      bucket = head;
      head = next;
    }
  }
  shard.buckets.swap(bigger);
}

void MemoryIndex::release(Node* node) {
  // Subtracts exactly what hold() added, since both charge the kept length rather than the stored
  // one.
  bytes_.fetch_sub(charge(node->key_len, node->kept_len), std::memory_order_relaxed);
  records_.fetch_sub(1, std::memory_order_relaxed);
  ::operator delete(node);
}

bool MemoryIndex::hold(const void* key, int32_t key_len, const void* value, int32_t value_len) {
  const int32_t kept = kept_length(value, value_len);
  const uint64_t hash = hash_of(key, key_len);
  Shard& shard = shard_of(hash);
  uint64_t old_cost = 0;
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    Node** link = slot(shard, hash, key, key_len);
    // A nonzero old_cost marks a replacement: the key is already counted, so the budget check
    // takes its old charge back out and no grow is needed.
    if (link && *link) old_cost = charge((*link)->key_len, (*link)->kept_len);
  }
  // Only the writer changes the index: what was found above stays so until it changes it.
  const uint64_t cost = charge(key_len, kept);
  Node* node = nullptr;
  if (bytes() - old_cost + cost <= budget_) {
    node = static_cast<Node*>(
        ::operator new(sizeof(Node) + static_cast<size_t>(key_len) + static_cast<size_t>(kept), std::nothrow));
  }
  if (!node) {
    // Marked partial before the old value is dropped, so a concurrent get that misses the key asks
    // the file instead of answering absent.
    set_partial();
    drop(key, key_len);
    return false;
  }
  node->hash = hash;
  node->key_len = key_len;
  node->value_len = value_len;
  node->kept_len = kept;
  std::memcpy(node->key(), key, static_cast<size_t>(key_len));
  if (kept > 0) std::memcpy(node->value(), value, static_cast<size_t>(kept));
  Node* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    // Only new keys grow the table, once the count reaches the bucket count; the first hold into
    // an empty shard grows it to 64 buckets.
    if (old_cost == 0 && shard.count >= shard.buckets.size()) {
      try {
        grow(shard);
      } catch (const std::bad_alloc&) {
        // With a table already in place, a failed grow just leaves longer chains; only an empty
        // table leaves nowhere to link the node.
        if (shard.buckets.empty()) {
          ::operator delete(node);
          set_partial();
          return false;
        }
      }
    }
    // The new node takes the old one's place at once: a get sees one value or the other.
    Node** link = slot(shard, hash, key, key_len);
    old = *link;
    node->next = old ? old->next : nullptr;
    *link = node;
    if (!old) ++shard.count;
  }
  // The counters move after the lock is released, so until release() below they count both the old
  // and the new node.
  bytes_.fetch_add(cost, std::memory_order_relaxed);
  records_.fetch_add(1, std::memory_order_relaxed);
  if (old) release(old);
  return true;
}

void MemoryIndex::drop(const void* key, int32_t key_len) {
  const uint64_t hash = hash_of(key, key_len);
  Shard& shard = shard_of(hash);
  Node* gone = nullptr;
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    Node** link = slot(shard, hash, key, key_len);
    if (!link || !*link) return;
    // Unlinked under the lock, so no get can still reach the node when release() frees it after
    // the lock is gone.
    gone = *link;
    *link = gone->next;
    --shard.count;
  }
  release(gone);
}

void MemoryIndex::drop_all() {
  for (Shard& shard : shards_) {
    std::vector<Node*> buckets;
    {
      std::lock_guard<std::mutex> lock(shard.mu);
      // Swapped out under the lock so that gets see an empty shard at once, while the nodes are
      // freed with the lock released; the next hold grows a fresh table.
      buckets.swap(shard.buckets);
      shard.count = 0;
    }
    for (Node* head : buckets) {
      while (head) {
        Node* next = head->next;
        release(head);
        head = next;
      }
    }
  }
}

}  // namespace vor::voraux

// C++ only: socket id -> value in many shards, each under a lock of its own held only around its
// own map. Sids differ mostly in their low bits (the descriptor), so all bits are mixed into the
// shard number; with more shards than live sids, a shard is mostly touched by the one thread that
// serves its sid, and look-ups of different connections neither wait for each other nor share a
// cache line. Header-only, so modules use it without an export.
//
// A shard's lock is the innermost lock: callers may hold their own locks around any call, and the
// functions given to find and for_each must take no lock and call nothing that might.
#pragma once
#include "vor_cxx_only.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace vor {

template <class V, size_t Shards = 1024>
class SidMap {
  static_assert(Shards > 0 && (Shards & (Shards - 1)) == 0, "a power of two");

 public:
  // Records sid -> value, replacing what sid had; false (nothing changed) without memory.
  bool put(int64_t sid, V value) {
    Shard& s = shard_of(sid);
    std::lock_guard<std::mutex> hold(s.lock);
    try {
      if (s.map.insert_or_assign(sid, std::move(value)).second) size_.fetch_add(1, std::memory_order_relaxed);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Takes sid out when keep(value) is false for its value (always, without keep); true when taken.
  template <class Keep>
  bool erase_unless(int64_t sid, Keep keep) {
    Shard& s = shard_of(sid);
    std::lock_guard<std::mutex> hold(s.lock);
    const auto it = s.map.find(sid);
    if (it == s.map.end() || keep(it->second)) return false;
    s.map.erase(it);
    size_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  bool erase(int64_t sid) {
    return erase_unless(sid, [](const V&) { return false; });
  }

  // fn(V*) under the shard's lock, with NULL when sid is not recorded; fn's answer.
  template <class Fn>
  auto find(int64_t sid, Fn fn) {
    Shard& s = shard_of(sid);
    std::lock_guard<std::mutex> hold(s.lock);
    const auto it = s.map.find(sid);
    return fn(it == s.map.end() ? nullptr : &it->second);
  }

  // fn(sid, V&) for every entry, one shard locked at a time.
  template <class Fn>
  void for_each(Fn fn) {
    for (Shard& s : shards_) {
      std::lock_guard<std::mutex> hold(s.lock);
      for (auto& entry : s.map) fn(entry.first, entry.second);
    }
  }

  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Shard {  // a cache line of its own
    std::mutex lock;
    std::unordered_map<int64_t, V> map;
  };
  static constexpr int kShift = 64 - __builtin_ctzll(Shards);

  Shard& shard_of(int64_t sid) {
    if constexpr (Shards == 1) return shards_[0];
    return shards_[(static_cast<uint64_t>(sid) * 0x9E3779B97F4A7C15ull) >> kShift];
  }

  std::array<Shard, Shards> shards_;
  std::atomic<size_t> size_{0};
};

}  // namespace vor

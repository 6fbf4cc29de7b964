// A fake node for prewarm: a set of cached keys and connects that succeed or fail as told.
#pragma once
#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "plugin_test_kit.h"
#include "prewarm.h"

namespace vor::prewarm::test {

using plugins::test::Head;
using plugins::test::make_head;

// The cache sets are guarded by mu_, and the counters are atomic, so many threads can drive one
// fake.
class FakeEnv : public Env {
 public:
  bool on_disk(const char* key) override { return has(disk_, key); }
  bool in_memory(const char* key) override { return has(memory_, key); }
  // Every call is counted, failing ones included. A successful call hands out sids from 1000
  // upward, and the next sid advances only on success.
  int64_t connect() override {
    connects.fetch_add(1);
    if (fail_connects.load()) return -1;
    return next_sid.fetch_add(1);
  }
  void set_cached(const std::string& key, bool on_disk, bool cached) {
    std::lock_guard<std::mutex> held(mu_);
    std::set<std::string>& where = on_disk ? disk_ : memory_;
    if (cached) {
      where.insert(key);
    } else {
      where.erase(key);
    }
  }
  // True when the key is in either set, matching the two checks pump makes before connecting.
  bool cached(const std::string& key) { return has(disk_, key.c_str()) || has(memory_, key.c_str()); }

  std::atomic<bool> fail_connects{false};
  std::atomic<int> connects{0};
  std::atomic<int64_t> next_sid{1000};

 private:
  bool has(const std::set<std::string>& where, const char* key) {
    std::lock_guard<std::mutex> held(mu_);
    return where.count(key) != 0;
  }
  std::mutex mu_;
  std::set<std::string> disk_, memory_;
};

// The key is split at its first "/": "k2.test/a" gives Host k2.test and request path "/a".
inline Head request_for(const std::string& key, const char* method = "GET") {
  const size_t slash = key.find('/');
  return make_head(std::string(method) + " " + key.substr(slash) + " HTTP/1.1\r\nHost: " + key.substr(0, slash) + "\r\n");
}

// A negative length omits Content-Length, which first_active treats as any length.
inline Head response_with(int64_t length) {
  return make_head(length < 0 ? std::string("HTTP/1.1 200 OK\r\n")
                              : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n");
}

}  // namespace vor::prewarm::test

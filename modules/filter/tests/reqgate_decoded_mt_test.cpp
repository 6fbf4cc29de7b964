// Clients with and without gzip hit one gzip-encoded text page in the memory cache, in any order,
// while other threads purge it, store new versions of it, answer it after an upstream 304 and
// store into the full cache, so that its replacement frees entries: every answer is one whole
// version in the coding the client asked for, and once the page is purged neither its stored nor
// its decoded copy is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reqgate.h"
#include "reqgate_decoded_test_util.h"
#include "vor_wait.h"

namespace {

using namespace vor::reqgate;
using namespace vor::reqgate::test;

constexpr int kReaders = 4;
// Answers each reader is served at least (most reads find the page purged); it reads on until the
// replacement has run.
constexpr int kServedEach = 250;
constexpr int kFillerKeys = 200;
constexpr int kRoomForFillers = 3;  // left free when the readers start
constexpr int64_t kRevalidator = 100;

// A revalidation of the page whose upstream answered 304; its client does not take gzip.
std::unique_ptr<FilterRecord> revalidation(int round) {
  Head request = page_request(false);
  std::unique_ptr<FilterRecord> record(make_record(kRevalidator, request.get(), 5000 + round, kPageKey));
  set_cache_kind(*record, kPublic);
  record->decision.revalidating = 1;
  record->expired = 1;
  const std::string answer = "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=600\r\nX-Round: " +
                             std::to_string(round) + "\r\n\r\n";
  http_parser_parse(record->response, answer.data(), static_cast<int32_t>(answer.size()));
  http_parser_buildIndex(record->response);
  return record;
}

uint32_t ignore_upstream(int64_t, const char*, uint32_t len) { return len; }

std::string filler_key(int n) { return "a.test/filler" + std::to_string(n % kFillerKeys); }

// Bodies of 1.5 MiB under keys of their own: enough of them fill the body pool, and each store
// after that runs the replacement. True once an entry is gone that no purge takes: fewer entries
// than filler keys stored.
bool fill_once(int n) {
  static const std::string filler(1572864, 'f');
  cu_xjitter queue;
  cu_xjitter_init(&queue, nullptr, 2048, 1024);
  cu_xjitter_SetData(&queue, filler.data(), filler.size());
  wc_publiccache_SetDataX(1, filler_key(n).c_str(), "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n", &queue,
                          kDecodedNow + 3600, 0);
  return memstore_GetNumOfCaches() < static_cast<uint32_t>(std::min(n + 1, kFillerKeys));
}

// Fills the cache until the replacement has freed an entry, then purges a few fillers, before any
// reader starts: the readers begin on a cache a few fillers short of full, so that the filler
// beside them soon runs the replacement. The fill is most of the work, and among the readers a
// loaded machine starved it for minutes. Answers the number of the next filler.
int fill_all_but_a_few() {
  int n = 0;
  while (n < kFillerKeys && !fill_once(n)) ++n;
  for (int k = n; k > n - kRoomForFillers && k >= 0; --k) wc_publiccache_CleanThisCache(filler_key(k).c_str());
  return n + 1;
}

// The fillers in the cache (no purge takes them once the readers run: only the replacement frees one).
std::set<int> fillers_present() {
  std::set<int> present;
  for (int n = 0; n < kFillerKeys; ++n) {
    if (wc_publiccache_CheckData(filler_key(n).c_str(), nullptr)) present.insert(n);
  }
  return present;
}

// True once a filler present at the start is gone: the replacement ran after it.
bool one_freed_since(const std::set<int>& present) {
  return std::any_of(present.begin(), present.end(),
                     [](int n) { return !wc_publiccache_CheckData(filler_key(n).c_str(), nullptr); });
}

TEST(DecodedHitThreads, EveryAnswerIsOneWholeVersionInTheCodingAskedFor) {
  start_memory_cache();
  set_console_trace(false);
  wc_publiccache_CleanAllCache();
  const int next_filler = fill_all_but_a_few();
  ASSERT_LT(next_filler, kFillerKeys) << "the replacement never ran";
  const std::set<int> present = fillers_present();
  store_page(0);
  std::atomic<int> readers_left{kReaders};
  std::atomic<bool> replaced{false};
  std::atomic<int> served[2] = {0, 0};
  const auto give_up = std::chrono::steady_clock::now() + vor::test::kPatience;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const int64_t sid = 10 + r;
      int served_here = 0;
      for (int i = 0; (served_here < kServedEach || !replaced) && std::chrono::steady_clock::now() < give_up; ++i) {
        const bool gzip = (i * 7 + r) % 3 == 0;
        Head request = page_request(gzip);
        HitOutputs out;
        const HitResult hit = memory_hit(sid, request.get(), kPageKey, kPublic, false, out);
        const std::string answer = take_out(sid);
        if (hit != HitResult::kServed) {
          EXPECT_EQ(answer, "") << "bytes of an answer not served";
          continue;
        }
        ++served[gzip ? 1 : 0];
        ++served_here;
        EXPECT_EQ(page_fault(answer, gzip), "");
      }
      --readers_left;
    });
  }
  threads.emplace_back([&] {
    for (int n = 1; readers_left > 0; ++n) store_page(n);
  });
  threads.emplace_back([&] {
    while (readers_left > 0) {
      wc_publiccache_CleanThisCache(kPageKey);
      for (int i = 0; i < 20; ++i) std::this_thread::yield();  // the page is served between purges
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; readers_left > 0; ++round) {
      auto record = revalidation(round);
      if (upstream_not_modified(*record, ignore_upstream)) {
        const std::string answer = take_out(kRevalidator);
        if (!answer.empty()) {
          EXPECT_EQ(page_fault(answer, false), "") << "the revalidated answer";
        }
      }
      cu_xjitter_empty(&record->body);
    }
  });
  threads.emplace_back([&] {
    for (int n = next_filler; readers_left > 0; ++n) {
      fill_once(n);
      if (one_freed_since(present)) replaced = true;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(replaced);
  EXPECT_GT(served[0] + served[1], 0);
  std::printf("answers served whole: %d without gzip, %d with\n", served[0].load(), served[1].load());

  // Purged: neither copy is served, and their memory is back.
  store_page(7);
  Head plain = page_request(false);
  HitOutputs out;
  ASSERT_EQ(memory_hit(1, plain.get(), kPageKey, kPublic, false, out), HitResult::kServed);
  take_out(1);
  wc_publiccache_CleanAllCache();
  for (bool gzip : {false, true}) {
    Head request = page_request(gzip);
    EXPECT_EQ(memory_hit(1, request.get(), kPageKey, kPublic, false, out), HitResult::kNoEntry);
    EXPECT_EQ(take_out(1), "");
  }
  EXPECT_EQ(memstore_GetNumOfCaches(), 0u);
}

}  // namespace

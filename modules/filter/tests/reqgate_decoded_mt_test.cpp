// Clients with and without gzip hit one gzip-encoded text page in the memory cache, in any order,
// while other threads purge it, store new versions of it, answer it after an upstream 304 and
// fill the cache until its replacement frees entries: every answer is one whole version in the
// coding the client asked for, and once the page is purged neither its stored nor its decoded
// copy is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
constexpr int kReads = 300;  // each reader's least; it reads on until the replacement has run
constexpr int kFillerKeys = 200;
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

// Bodies of 1.5 MiB under keys of their own: enough of them fill the body pool, and each store
// after that runs the replacement. True once an entry is gone that no purge takes: fewer entries
// than filler keys stored.
bool fill_once(int n) {
  static const std::string filler(1572864, 'f');
  cu_xjitter queue;
  cu_xjitter_init(&queue, nullptr, 2048, 1024);
  cu_xjitter_SetData(&queue, filler.data(), filler.size());
  const std::string key = "a.test/filler" + std::to_string(n % kFillerKeys);
  wc_publiccache_SetDataX(1, key.c_str(), "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n", &queue,
                          kDecodedNow + 3600, 0);
  return memstore_GetNumOfCaches() < static_cast<uint32_t>(std::min(n + 1, kFillerKeys));
}

TEST(DecodedHitThreads, EveryAnswerIsOneWholeVersionInTheCodingAskedFor) {
  start_memory_cache();
  set_console_trace(false);
  wc_publiccache_CleanAllCache();
  store_page(0);
  std::atomic<int> readers_left{kReaders};
  std::atomic<bool> replaced{false};
  std::atomic<int> served[2] = {0, 0};
  const auto give_up = std::chrono::steady_clock::now() + vor::test::kPatience;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const int64_t sid = 10 + r;
      for (int i = 0; i < kReads || (!replaced && std::chrono::steady_clock::now() < give_up); ++i) {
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
    for (int n = 0; readers_left > 0; ++n) {
      if (fill_once(n)) replaced = true;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(replaced);
  EXPECT_GT(served[0] + served[1], 0);
  std::printf("answers served whole: %d without gzip, %d with, of %d or more\n", served[0].load(), served[1].load(),
              kReaders * kReads);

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

// A gzip-encoded text page in the memory cache hit by clients with and without gzip: the first
// client without gzip decodes it (and says so once), the decoded body is kept beside the stored
// copy for the clients after it, counted in the cache's memory and gone with the copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reqgate.h"
#include "reqgate_decoded_test_util.h"

namespace {

using namespace vor::reqgate;
using namespace vor::reqgate::test;

// Every hit uses this one client id, so each hit takes that client's written bytes before the next
// hit writes more.
constexpr int64_t kClient = 21;

struct Answer {
  HitResult result;
  std::string bytes;
  std::string console;
};

// Captures stdout around the hit so that the decoding trace line can be counted. take_out empties
// the client's buffer, so each Answer holds only this hit's bytes.
Answer hit(bool gzip) {
  Head request = page_request(gzip);
  HitOutputs out;
  testing::internal::CaptureStdout();
  const HitResult result = memory_hit(kClient, request.get(), kPageKey, kPublic, true, out);
  const std::string console = testing::internal::GetCapturedStdout();
  return {result, take_out(kClient), console};
}

// Counts each place the trace line appears in the captured output: two decodings print it twice
// and give 2.
size_t decodings(const std::string& console) {
  size_t n = 0;
  const std::string line = "[Decoding -> gzip] a.test/page.html\r\n";
  for (size_t at = 0; (at = console.find(line, at)) != std::string::npos; ++at) ++n;
  return n;
}

class DecodedHits : public ::testing::Test {
 protected:
  // Order matters here. The cache is started and tracing turned on before anything prints, hooks
  // are cleared, and the cache is emptied before empty_ is read. Only then is page 1 stored, with
  // its output discarded.
  void SetUp() override {
    start_memory_cache();
    set_console_trace(true);
    reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, nullptr);
    wc_publiccache_CleanAllCache();
    // The baseline for an empty cache; the purge test expects the size to come back to exactly
    // this.
    empty_ = memstore_GetCacheSize();
    testing::internal::CaptureStdout();
    store_page(1);
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override { wc_publiccache_CleanAllCache(); }
  uint64_t empty_ = 0;
};

TEST_F(DecodedHits, OneDecodingServesEveryClientWithoutGzipInAnyOrder) {
  // The orders put the first client without gzip first, second, and third. In each order exactly
  // one decoding is expected over all of its hits.
  const std::vector<std::vector<bool>> orders = {
      {false, false, true, false}, {true, false, true, false, false}, {true, true, false, false}};
  for (const auto& order : orders) {
    SCOPED_TRACE(testing::PrintToString(order));
    // Rebuilds the stored copy for each order, so a decoded copy kept from the previous order
    // cannot be served.
    wc_publiccache_CleanAllCache();
    store_page(1);
    size_t decoded = 0;
    for (bool gzip : order) {
      const Answer a = hit(gzip);
      ASSERT_EQ(a.result, HitResult::kServed);
      EXPECT_EQ(page_fault(a.bytes, gzip), "");
      decoded += decodings(a.console);
    }
    EXPECT_EQ(decoded, 1u);
  }
}

TEST_F(DecodedHits, TheKeptCopyCountsInTheBudgetButIsNoEntry) {
  const uint64_t stored = memstore_GetCacheSize();
  hit(false);
  // The size grows by at least the plain page, since the decoded body is kept. Both entry counts
  // still see a single entry.
  EXPECT_GE(memstore_GetCacheSize() - stored, page_of(1).size());
  EXPECT_EQ(memstore_GetNumOfCaches(), 1u);
  EXPECT_EQ(wc_publiccache_GetNumOfCaches(), 1u);
}

TEST_F(DecodedHits, APurgeTakesBothCopies) {
  const std::vector<std::pair<const char*, void (*)()>> purges = {
      {"exact", [] { wc_publiccache_CleanThisCache(kPageKey); }},
      {"rule", [] { wc_publiccache_CleanRulesCache("a.test/*", 0, 0); }},
      {"unsafe request", [] { invalidate_url(kPageKey); }},
  };
  for (const auto& [name, purge] : purges) {
    SCOPED_TRACE(name);
    wc_publiccache_CleanAllCache();
    store_page(1);
    // This hit makes the kept decoded copy, so the purge below has both copies to remove.
    ASSERT_EQ(hit(false).result, HitResult::kServed);
    purge();
    for (bool gzip : {false, true}) {
      const Answer a = hit(gzip);
      EXPECT_EQ(a.result, HitResult::kNoEntry);
      EXPECT_EQ(a.bytes, "");
    }
    // Returning to empty_ shows that the memory of the decoded copy was released as well.
    EXPECT_EQ(memstore_GetCacheSize(), empty_);
  }
}

TEST_F(DecodedHits, ANewVersionIsDecodedOnceAgain) {
  hit(false);
  // Version 2 replaces the copy, so the decoded body of version 1 must not be served. Only the
  // first hit without gzip on version 2 decodes.
  store_page(2);
  size_t decoded = 0;
  for (bool gzip : {false, true, false}) {
    const Answer a = hit(gzip);
    EXPECT_EQ(page_fault(a.bytes, gzip), "");
    EXPECT_NE(a.bytes.find("X-Version: 2"), std::string::npos);
    decoded += decodings(a.console);
  }
  EXPECT_EQ(decoded, 1u);
}

// The hooks see the kept copy's answer as they saw the decoding one: the head, then the body in
// one piece marked last.
struct HookCall {
  std::string what;
  bool operator==(const HookCall&) const = default;
};
std::vector<HookCall> g_calls;

// Returns 1 so that the head is sent. Records from_cache and the Content-Length the hook saw.
uint8_t record_head(int64_t, http_parser*, int64_t, http_parser* head, uint8_t from_cache) {
  g_calls.push_back({"head " + std::to_string(from_cache) + " " + header(head, "Content-Length")});
  return 1;
}
uint8_t record_body(int64_t, http_parser*, int64_t, http_parser*, uint8_t from_cache, uint8_t is_last, char** data,
                    int32_t* len, reqgate_free_fn*, void**) {
  g_calls.push_back({"body " + std::to_string(from_cache) + " " + std::to_string(is_last) + " " +
                     std::string(*data, static_cast<size_t>(*len))});
  return 1;
}

TEST_F(DecodedHits, HooksSeeTheKeptCopyAsTheDecodedOne) {
  // The first hit decodes and the second is answered from the kept copy. The hooks are reset
  // afterwards so that later tests run without them.
  reqgate_ImportPluginResponseEntry_v2(record_head, nullptr, record_body);
  std::vector<std::vector<HookCall>> seen;
  for (int i = 0; i < 2; ++i) {
    g_calls.clear();
    const Answer a = hit(false);
    EXPECT_EQ(page_fault(a.bytes, false), "");
    seen.push_back(g_calls);
  }
  reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, nullptr);
  ASSERT_EQ(seen[0].size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  // The second call is one body piece with from_cache 1 and is_last 1, carrying the whole plain
  // page.
  EXPECT_EQ(seen[1][1].what, "body 1 1 " + page_of(1));
}

}  // namespace

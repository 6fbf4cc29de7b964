// A memory hit whose body takes more than one read, its version stored again or purged right
// after its first write: the answer still carries the whole body its head promised, of the
// version it started from, and the hit after it gets what the table holds then. Binary bodies go
// out gathered (or slice by slice to body hooks); a gzip text page goes to a client without gzip
// from the decoded copy kept beside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "reqgate.h"
#include "reqgate_decoded_test_util.h"

namespace {

using namespace vor::reqgate;
using namespace vor::reqgate::test;

constexpr int64_t kClient = 31;
constexpr char kBinKey[] = "a.test/big.bin";
constexpr char kTextKey[] = "a.test/big.html";
constexpr size_t kLength = 307200;  // more than one gathered write of 262,144 bytes

std::string body_of(const char* key, int version) {
  std::string body;
  if (key == kTextKey) {
    while (body.size() < kLength) {
      body += "<p>version " + std::to_string(version) + " line " + std::to_string(body.size()) + "</p>\n";
    }
  } else {
    for (size_t i = 0; body.size() < kLength; ++i) body += static_cast<char>('a' + (i * 7 + version) % 26);
  }
  body.resize(kLength);
  return body;
}

void store_version(const char* key, int version) {
  const std::string body = body_of(key, version);
  const std::string type = key == kTextKey ? "text/html" : "application/octet-stream";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nX-Version: " + std::to_string(version) + "\r\n\r\n";
  cu_xjitter queue;
  init_body_queue(&queue);
  cu_xjitter_SetData(&queue, body.data(), body.size());
  store_memory_from_disk(key, head.c_str(), &queue, kPublic, 1, kDecodedNow + 3600);
  cu_xjitter_destroy(&queue);
}

struct Answer {
  HitResult result;
  std::string bytes;
};

Answer hit(const char* key) {
  Head request = make_head(std::string("GET ") + (key + 6) + " HTTP/1.1\r\nHost: a.test\r\nConnection: keep-alive");
  HitOutputs out;
  const HitResult result = memory_hit(kClient, request.get(), key, kPublic, true, out);
  return {result, take_out(kClient)};
}

// Empty when the answer is the whole plain body of that version with its own length.
std::string fault_of(const Answer& a, const char* key, int version) {
  const size_t end = a.bytes.find("\r\n\r\n");
  if (a.result != HitResult::kServed) return "not served whole";
  if (end == std::string::npos) return "no head";
  Head head = make_head(a.bytes.substr(0, end + 2));
  const std::string body = a.bytes.substr(end + 4);
  if (header(head.get(), "X-Version") != std::to_string(version)) return "version " + header(head.get(), "X-Version");
  if (header(head.get(), "Content-Length") != std::to_string(body.size())) {
    return "Content-Length " + header(head.get(), "Content-Length") + " with " + std::to_string(body.size()) + " bytes";
  }
  return body == body_of(key, version) ? "" : "another body";
}

uint8_t pass_body(int64_t, http_parser*, int64_t, http_parser*, uint8_t, uint8_t, char**, int32_t*, reqgate_free_fn*,
                  void**) {
  return 1;
}

struct Case {
  const char* name;
  const char* key;
  bool body_hooks;
  bool purge;  // else a new version is stored
};

TEST(PinnedHits, AnAnswerUnderWayKeepsItsVersionWhateverReplacesIt) {
  start_memory_cache();
  set_console_trace(false);
  const Case cases[] = {
      {"gathered, new version", kBinKey, false, false},
      {"gathered, purge", kBinKey, false, true},
      {"slices to body hooks, new version", kBinKey, true, false},
      {"slices to body hooks, purge", kBinKey, true, true},
      {"kept decoded copy, new version", kTextKey, false, false},
      {"kept decoded copy, purge", kTextKey, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wc_publiccache_CleanAllCache();
    const uint64_t empty = memstore_GetCacheSize();
    reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, c.body_hooks ? pass_body : nullptr);
    store_version(c.key, 1);
    if (c.key == kTextKey) hit(c.key);  // the first client without gzip leaves the decoded copy
    {
      std::lock_guard<std::mutex> hold(written().lock);
      written().after_next_write = [&c] {
        if (c.purge) {
          wc_publiccache_CleanThisCache(c.key);
        } else {
          store_version(c.key, 2);
        }
      };
    }
    EXPECT_EQ(fault_of(hit(c.key), c.key, 1), "");
    const Answer next = hit(c.key);
    if (c.purge) {
      EXPECT_EQ(next.result, HitResult::kNoEntry);
    } else {
      EXPECT_EQ(fault_of(next, c.key, 2), "");
    }
    reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, nullptr);
    wc_publiccache_CleanAllCache();
    EXPECT_EQ(memstore_GetCacheSize(), empty);  // the pinned version went back after its answer
  }
}

}  // namespace

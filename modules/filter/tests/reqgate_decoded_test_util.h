// Text pages kept gzip-encoded in the process's own memory cache (the module store, made by the
// cache sub-module's init) and answers checked for being one whole version in the coding a
// client asked for. The edge server's writes are kept by client. Included by one test file a
// program: it defines the edge server's functions the hits call.
#pragma once
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "cu_config.h"
#include "memstore.h"
#include "reqgate_internal.h"
#include "reqgate_test_util.h"

namespace vor::reqgate::test {

constexpr int64_t kDecodedNow = 1700000000;
constexpr char kPageKey[] = "a.test/page.html";

// The process's memory cache, made once (its init line and the missing cache.ini line aside).
inline void start_memory_cache() {
  static bool started = [] {
    static edgeserv_ctx ctx{};
    ctx.config = cu_config_make1("[system]\ndisplay_console=0\n");
    testing::internal::CaptureStderr();
    cache.init(&ctx);
    testing::internal::GetCapturedStderr();
    return true;
  }();
  (void)started;
}

// Version n of the page: text that compresses, its number in every line.
inline std::string page_of(int n) {
  std::string page = "<!DOCTYPE html><html><body>\n";
  for (int i = 0; page.size() < 6000; ++i) {
    page += "<p>version " + std::to_string(n) + " line " + std::to_string(i) + "</p>\n";
  }
  return page + "</body></html>\n";
}

// Stores version n as a cache file's copy reaches memory: gzip-encoded, its number in a header.
inline void store_page(int n, const char* key = kPageKey) {
  const std::string body = page_of(n);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nX-Version: " + std::to_string(n) +
                           "\r\nConnection: keep-alive\r\n\r\n";
  cu_xjitter queue;
  init_body_queue(&queue);
  cu_xjitter_SetData(&queue, body.data(), body.size());
  store_memory_from_disk(key, head.c_str(), &queue, kPublic, 1, kDecodedNow + 3600);
  cu_xjitter_destroy(&queue);
}

inline Head page_request(bool gzip) {
  return make_head(std::string("GET /page.html HTTP/1.1\r\nHost: a.test\r\nConnection: keep-alive") +
                   (gzip ? "\r\nAccept-Encoding: gzip" : ""));
}

inline std::string gunzip(const std::string& coded) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<not gzip>";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END ? out : "<not gzip>";
}

// Empty when the answer is one whole version in the coding asked for; else what is wrong.
inline std::string page_fault(const std::string& answer, bool gzip) {
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return "no whole head: " + answer.substr(0, 200);
  Head head = make_head(answer.substr(0, end + 2));
  const std::string body = answer.substr(end + 4);
  const std::string version = header(head.get(), "X-Version");
  if (version == "<none>") return "no version in " + answer.substr(0, end);
  if (header(head.get(), "Content-Length") != std::to_string(body.size())) return "a length of another body";
  const std::string coding = header(head.get(), "Content-Encoding");
  if (coding != (gzip ? "gzip" : "<none>")) return "coding " + coding + " for a client " + (gzip ? "with" : "without");
  const std::string plain = gzip ? gunzip(body) : body;
  if (plain != page_of(std::stoi(version))) return "the body of another version under version " + version;
  return {};
}

// What the edge server was given to write, by client, and what runs once after the next write
// (a split point in the middle of an answer).
struct Written {
  std::mutex lock;
  std::map<int64_t, std::string> out;
  std::function<void()> after_next_write;
};
inline Written& written() {
  static Written w;
  return w;
}
inline std::string take_out(int64_t sid) {
  std::lock_guard<std::mutex> hold(written().lock);
  return std::exchange(written().out[sid], "");
}

}  // namespace vor::reqgate::test

// The edge server of these tests: writes are kept by client, closes do nothing, the clock stands.
extern "C" {
uint8_t edgeserv_WriteJitter(int64_t sid, const char* data, int32_t len) {
  std::function<void()> then;
  {
    std::lock_guard<std::mutex> hold(vor::reqgate::test::written().lock);
    vor::reqgate::test::written().out[sid].append(data, static_cast<size_t>(len));
    then = std::exchange(vor::reqgate::test::written().after_next_write, nullptr);
  }
  if (then) then();
  return 1;
}
void edgeserv_close(int64_t, uint32_t) {}
void edgeserv_TryFasterSafeClose(int64_t) {}
int64_t edgeserv_mytime(void) { return vor::reqgate::test::kDecodedNow; }
}

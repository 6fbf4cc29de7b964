// Type "tools": the location of an address, a test compile of a regular expression, the cache
// status of one URL and four plain-text listings (memory caches, client and upstream
// connections, open disk-cache files).
#include "adminweb_tools.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "adminweb_commands.h"
#include "adminweb_internal.h"
#include "cu_sock.h"
#include "gbk_to_utf8.h"
#include "memstore.h"
#include "policydb.h"
#include "replier.h"
#include "reqgate.h"

namespace vor::adminweb {

tools::Calls& tools::calls() {
  static Calls c{{wc_publiccache_CheckData, wc_membercache_CheckData, wc_visitorcache_CheckData},
                 reqgate_CheckDiskCache,
                 {wc_publiccache_GetCacheList2X, wc_membercache_GetCacheList2X, wc_visitorcache_GetCacheList2X},
                 edgeserv_GetSockList,
                 replier_GetSockList,
                 edgeserv_flist};
  return c;
}

namespace {

constexpr size_t kMaxText = 2048;
// GBK texts of the locations answered without the database's help.
constexpr char kOther[] = "\xC6\xE4\xCB\xFC";             // "other"
constexpr char kThisMachine[] = "\xB1\xBE\xBB\xFA";       // "this machine"
constexpr char kLocalNetwork[] = "\xBE\xD6\xD3\xF2\xCD\xF8";  // "local network"

uint32_t admit(const Request& r, const char* required) {
  if (required && !param(r, required)) return 23;
  return check_session(r, Access::kRead);
}

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The GBK location of a dotted address: the database's, else a guess from its first bytes.
std::string location_gbk(const char* ip) {
  // The look-up writes up to the length it is given and a NUL.
  char found[100 + 1] = "";
  if (policydb_iplook_GetLocation(ip, nullptr, 0, found, 100)) {
    if (strcmp(found, kOther) != 0) return found;
    if (starts_with(ip, "127.")) return kThisMachine;
    if (starts_with(ip, "192.168.")) return kLocalNetwork;
    return found;
  }
  if (starts_with(ip, "127.")) return kThisMachine;
  if (starts_with(ip, "192.168.") || starts_with(ip, "172.")) return kLocalNetwork;
  return kOther;
}

void iplook(const Request& r) {
  if (const uint32_t error = admit(r, "IP")) return reply_error(r.sid, r.params, error);
  const char* ip = param(r, "IP");
  uint32_t value = 0;
  std::string location = "NULL";
  if (cu_sock_IPTo32bits(&value, ip)) {
    // One converter for every thread: each conversion keeps its own state.
    static gbk_to_utf8* converter = gbk_to_utf8_make();
    char utf8[201] = "";
    const std::string gbk = location_gbk(ip);
    location = converter && gbk_to_utf8_static(converter, gbk.c_str(), -1, utf8, sizeof utf8, 0) ? utf8 : gbk;
  }
  Body body(r.params, true);
  body.text("IP", ip).text("Location", location.c_str());
  reply_text(r.sid, r.request, body.finish().c_str());
}

void testregex(const Request& r) {
  if (const uint32_t error = admit(r, "Regex")) return reply_error(r.sid, r.params, error);
  const char* regex = param(r, "Regex");
  const size_t n = strlen(regex);
  xcache_rules* rule = n == 0 || n > kMaxText ? nullptr : xcache_rules_make(regex, 1, 1);
  if (!rule) return reply_error(r.sid, r.params, 23);
  xcache_rules_free(rule);
  reply_true(r.sid, r.params);
}

const char* without_scheme(const char* url) {
  if (strncasecmp(url, "http://", 7) == 0) return url + 7;
  if (strncasecmp(url, "https://", 8) == 0) return url + 8;
  return url;
}

// Held by a memory cache, else by the disk cache of kind 2, 3 or 4, asked in that order.
bool cached(const char* url) {
  tools::Calls& c = tools::calls();
  uint32_t expire = 0;
  for (auto* memory : c.memory_cached) {
    if (memory(url, &expire)) return true;
  }
  for (uint8_t kind = 2; kind <= 4; ++kind) {
    if (c.disk_cached(kind, url, &expire)) return true;
  }
  return false;
}

const char* cache_flag(const char* url) {
  if (policydb_scache_IsHit(url, nullptr, nullptr, 0)) return "13";
  uint32_t olimit = 0;
  if (policydb_rcache_IsHit(url, &olimit)) return "12";
  uint8_t icookie = 0;
  if (policydb_fcache_IsHit(url, &icookie, &olimit)) return cached(url) ? "11" : "10";
  return cached(url) ? "11" : "14";
}

void testcache(const Request& r) {
  if (const uint32_t error = admit(r, "Url")) return reply_error(r.sid, r.params, error);
  const char* url = without_scheme(param(r, "Url"));
  const size_t n = strlen(url);
  if (n == 0 || n > kMaxText) return reply_error(r.sid, r.params, 23);
  Body body(r.params, true);
  body.text("CacheFlag", cache_flag(url));
  reply_text(r.sid, r.request, body.finish().c_str());
}

// A raw listing, ended by the connection's close.
void listing(const Request& r, int32_t max_blocks, void (*const* sources)(cu_jitter*), size_t count) {
  if (const uint32_t error = admit(r, nullptr)) return reply_error(r.sid, r.params, error);
  cu_jitter* queue = cu_jitter_mallocx(4096, max_blocks, nullptr);
  if (queue) {
    for (size_t i = 0; i < count; ++i) sources[i](queue);
  }
  reply_jitter(r.sid, queue);
  cu_jitter_free(queue);
}

void allcachelist(const Request& r) { listing(r, 2048, tools::calls().memory_lists, 3); }
void requestsocklist(const Request& r) { listing(r, 10000, &tools::calls().client_socks, 1); }
void responsesocklist(const Request& r) { listing(r, 10000, &tools::calls().upstream_socks, 1); }
void diskcacheoplist(const Request& r) { listing(r, 10000, &tools::calls().open_files, 1); }

constexpr Command kToolsCommands[] = {
    {"iplook", iplook, 0},
    {"testregex", testregex, 0},
    {"testcache", testcache, 0},
    {"allcachelist", allcachelist, 0},
    {"requestsocklist", requestsocklist, 0},
    {"responsesocklist", responsesocklist, 0},
    {"diskcacheoplist", diskcacheoplist, 0},
};

}  // namespace

std::span<const Command> tools_commands() { return kToolsCommands; }

}  // namespace vor::adminweb

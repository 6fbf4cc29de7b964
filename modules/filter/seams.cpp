// Calls from the request filter into its parts built elsewhere: the statistics, the live probes,
// the purges of the memory tables and the disk calls reach their modules.
#include "seams.h"

#include <algorithm>
#include <climits>

#include "memstore.h"
#include "policydb.h"

namespace vor::reqgate::seams {

void clean_rules_caches(const char* text, uint8_t icase, uint8_t rule_type) {
  wc_membercache_CleanRulesCache(text, icase, rule_type);
  wc_publiccache_CleanRulesCache(text, icase, rule_type);
  wc_visitorcache_CleanRulesCache(text, icase, rule_type);
}
void rtp_message(int64_t client_sid, http_parser* request) { policydb_rtp__message(client_sid, 0, 0, 0, request); }
void rtdiskcache_message(int64_t client_sid, http_parser* request, const char* key, const char* path, int code) {
  policydb_rtdiskcache__message(client_sid, request, key, path, code);
}
void stat_is_hit(int64_t client_sid, const char* key, uint8_t hit) { policydb_stat_IsHit(client_sid, key, hit); }
void rtp_hit(int64_t client_sid, uint8_t member, http_parser* request) {
  policydb_rtp__message(client_sid, 1, 0, member, request);
}
void rtp_resend(int64_t client_sid, http_parser* request) { policydb_rtp__message(client_sid, 0, 0, 0, request); }

namespace {
// The folder of a cache disk; false when it is unknown or unused.
bool disk_path(uint32_t disk, char* path, size_t size) {
  const auto len = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
  return policydb_diskno_GetPath(static_cast<int32_t>(disk), path, len) != 0;
}
}  // namespace

DiskCalls& disk_calls() {
  static DiskCalls calls{index_get, index_put, index_del, disk_path, disk_serve};
  return calls;
}

}  // namespace vor::reqgate::seams

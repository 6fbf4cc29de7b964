// The live figures of the console: every module's counters, the memory report with allocation
// tracking, and the site statistics of the current period.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>
#include <string>

#include "adminweb_console.h"
#include "adminweb_internal.h"
#include "conduit.h"
#include "cu_malloc.h"
#include "cu_util.h"
#include "edgeserv.h"
#include "memstore.h"
#include "nameres.h"
#include "policydb.h"
#include "replier.h"
#include "reqgate.h"
#include "tallies.h"
#include "vor_afile.h"

namespace vor::adminweb {

// The clock check_polling_session reads; it is a function pointer so another time source can be
// assigned, and its values are compared with login_time in the same unit as kRefreshEvery.
int64_t (*realtime_clock)() = edgeserv_mytime;

namespace {

// A login stamped at 1000 is refreshed by a poll at 1060 or later, never at 1059.
constexpr int64_t kRefreshEvery = 60;  // seconds between the refreshes a polling console causes
// The buffer size make_report allocates; it passes one byte less as capacity so the last byte
// stays NUL.
constexpr int32_t kReportSize = 16384;
constexpr int32_t kStatUrlMax = 2048;
// 2^30; data_stream_rate scales both counters down only when both exceed it.
constexpr uint64_t kGiB = 1073741824;
// A relative path, so the file lands in the process's working directory; _cu_mdebug_GetMallocStat
// writes it and panelhttp_WriteFile streams it back.
constexpr char kMallocStatFile[] = "debug-quorind-mallocstat.log";
// The most bytes of that file sent back, 2^27 (128 MiB).
constexpr uint32_t kMallocStatMax = 134217728;
// Written raw before the file, since the stat reply does not go through Body; sizeof minus 1 below
// leaves out the literal's NUL.
constexpr char kMallocStatHead[] =
    "HTTP/1.1 200 OK\r\nServer: Quorin/Vuved/3.4.2\r\nContent-Type: text/plain\r\nConnection: close\r\n"
    "Cache-Control: no-cache, private, no-store, max-age=0\r\nPragma: no-cache\r\nX-NoCache: this\r\n\r\n";

// Holds the admin server context's semaphore for its scope; copying is deleted so each lock gets
// exactly one unlock. It needs state().ctx to be set.
class ServerLock {
 public:
  ServerLock() { cu_sem_lock(&state().ctx->lock); }
  ~ServerLock() { cu_sem_unlock(&state().ctx->lock); }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
};

std::string dec(uint64_t v) { return std::to_string(v); }
std::string dec(int64_t v) { return std::to_string(v); }
// Divides as a signed 64-bit number and truncates: 1500 bytes gives 1, 2048 gives 2.
std::string by_kb(uint64_t bytes) { return std::to_string(static_cast<int64_t>(bytes) / 1024); }
// The same result as by_kb for values below 2^63, computed by an unsigned shift.
std::string shifted_kb(uint64_t bytes) { return std::to_string(bytes >> 10); }

// The list's own session check: a console polling every few seconds refreshes its session at
// most once a minute. 0 or the error.
uint32_t check_polling_session(const Request& r) {
  const char* id = param(r, "SessionID");
  // A missing SessionID fails with 23 before the lock is taken.
  if (!id) return 23;
  bool refresh = false;
  {
    // The lookup and the login_time update share one lock hold, so two polls cannot both see an
    // old stamp and both refresh.
    ServerLock lock;
    vuved_session* s = panelhttp_CheckSession(id);
    auto* login = s ? static_cast<AdminLogin*>(s->user) : nullptr;
    // Only logins named admin or keeper pass; no session, no login attached or any other name all
    // give 21.
    if (!login || (strcmp(login->user, "admin") != 0 && strcmp(login->user, "keeper") != 0)) return 21;
    const int64_t now = realtime_clock();
    if (now - login->login_time >= kRefreshEvery) {
      login->login_time = now;
      refresh = true;
    }
  }
  // Called only after the lock is released.
  if (refresh) panelhttp_FreshSession(id, kSessionMs);
  return 0;
}

// Milliseconds since start_time, which is in seconds: start 1000 and now 1002.5 s gives 2500. If
// the clock reads at or before the start, the absolute millisecond time is returned instead.
int64_t tick_count(int64_t start_time) {
  cu_timeval tv{};
  cu_gettimeofday(&tv);
  const int64_t now_ms = tv.tv_sec * 1000 + tv.tv_usec / 1000;
  return now_ms > start_time * 1000 ? now_ms - start_time * 1000 : now_ms;
}

void realtime_list(const Request& r) {
  // Uses the polling check above rather than check_session; a failure replies with its error.
  if (const uint32_t error = check_polling_session(r)) return reply_error(r.sid, r.params, error);
  uint64_t total = 0, available = 0, peak = 0, current = 0;
  // The outputs start at 0, so a figure these calls leave unset is reported as 0.
  cu_GetPhyMemSize(&total, &available);
  cu_GetProcMemSize(&peak, &current);
  // Read once and sent as both AllUsedMemSize and CacheUsedMemSize.
  const std::string cache_kb = by_kb(memstore_GetCacheSize());
  Body body(r.params, true);
  // uint64_t{...} picks the unsigned dec overload, and brace initialisation refuses a narrowing
  // conversion at compile time. NumOfCaches and NumOfMemCaches carry the same count.
  body.text("StartTime", local_date(state().start_time).c_str())
      .text("CurrentTime", local_date(cu_time()).c_str())
      .number("CountOfAFRWR", vor_filter_nfiles())
      .number("CurrentUserConnections", edgeserv_GetNumOfConnections())
      .text("CurrentUpstreamConnections", dec(uint64_t{conduit_GetNumOfConnections()}).c_str())
      .text("AllUsedMemSize", cache_kb.c_str())
      .text("NumOfDiskCaches", dec(reqgate_DiskCacheCount()).c_str())
      .text("SizeOfDiskCachesIndex", by_kb(reqgate_DiskCacheSize()).c_str())
      .text("CacheUsedMemSize", cache_kb.c_str())
      .text("PublicCacheUsedMemSize", by_kb(wc_publiccache_GetCacheSize()).c_str())
      .text("MemberCacheUsedMemSize", by_kb(wc_membercache_GetCacheSize()).c_str())
      .text("VisitorCacheUsedMemSize", by_kb(wc_visitorcache_GetCacheSize()).c_str())
      .text("NumOfCaches", dec(uint64_t{memstore_GetNumOfCaches()}).c_str())
      .text("NumOfMemCaches", dec(uint64_t{memstore_GetNumOfCaches()}).c_str())
      .text("NumOfPublicCaches", dec(uint64_t{wc_publiccache_GetNumOfCaches()}).c_str())
      .text("NumOfMemberCaches", dec(uint64_t{wc_membercache_GetNumOfCaches()}).c_str())
      .text("NumOfVisitorCaches", dec(uint64_t{wc_visitorcache_GetNumOfCaches()}).c_str())
      .text("NumOfCachedSessions", dec(uint64_t{reqgate_GetNumOfSessionCaches()}).c_str())
      .text("NumOfDNSCaches", dec(uint64_t{nameres_NumOfCache()}).c_str())
      .text("TotalSendKB", by_kb(edgeserv_GetTotalSendBytes()).c_str())
      .text("TotalRecvKB", by_kb(edgeserv_GetTotalRecvBytes()).c_str())
      .text("TotalSendToResponseKB", by_kb(conduit_GetTotalSendBytes()).c_str())
      .text("TotalRecvFromResponseKB", by_kb(conduit_GetTotalRecvBytes()).c_str())
      .text("CurrentTickCount", dec(tick_count(state().start_time)).c_str())
      .text("TotalPhyMemSizeKB", shifted_kb(total).c_str())
      .text("FreePhyMemSizeKB", shifted_kb(available).c_str())
      .text("QuoPeakUsedMemSizeKB", shifted_kb(peak).c_str())
      .text("QuoUsedMemSizeKB", shifted_kb(current).c_str());
  reply_text(r.sid, body.finish());
}

// No session check here: its only caller, realtime_xmem, checks read access first. The figures are
// unscaled, unlike realtime_list's KB figures.
void memory_report(const Request& r) {
  uint64_t used = 0, free_bytes = 0;
  cu_system__xmem_size(&used, &free_bytes);
  Body body(r.params, true);
  body.number("quorin-zazudaza-afiles-reading-writing-count", vor_filter_nfiles())
      .text("quorin-zazudaza-filter-xmem-used-size", dec(reqgate_GetCacheSize()).c_str())
      .text("quorin-zazudaza-pipe-xmem-used-size", dec(conduit_GetCacheSize()).c_str())
      .text("quorin-zazudaza-response-xmem-used-size", dec(replier_GetCacheSize()).c_str())
      .text("quorin-zazudaza-dns-xmem-used-size", dec(nameres_GetCacheSize()).c_str())
      .text("quorin-zazudaza-cache-xmem-used-size", dec(memstore_GetCacheSize()).c_str())
      .text("quorin-zazudaza-xmem-used-size", dec(edgeserv_GetCacheSize()).c_str())
      .text("quorin-vuved-xmem-used-size", dec(panelhttp_GetCacheSize()).c_str())
      .text("base-system-used-size", dec(used).c_str())
      .text("base-system-free-size", dec(free_bytes).c_str());
  reply_text(r.sid, body.finish());
}

// The memory report is a reading; switching tracking and writing the file are changes. The
// session is checked first: the report names every module's memory and the switches cost the
// whole node.
void realtime_xmem(const Request& r) {
  const char* debug = param(r, "Debug");
  const char* stat = param(r, "MallocStat");
  // Debug with any value is a change, as is a nonzero MallocStat; MallocStat=0 alone, or neither
  // parameter, is a reading.
  const bool change = debug || (stat && number(stat) != 0);
  if (const uint32_t error = check_session(r, change ? Access::kChange : Access::kRead)) {
    return reply_error(r.sid, r.params, error);
  }
  // Debug wins when both are sent: tracking is switched and MallocStat is ignored. 0 turns it off,
  // any other number on.
  if (debug) {
    if (number(debug) == 0) {
      _cu_mdebug_turnoff();
    } else {
      _cu_mdebug_turnon();
    }
    return reply_true(r.sid, r.params);
  }
  if (!change) return memory_report(r);
  // The stat is dumped to the file, then header and file are streamed on the connection directly
  // instead of a Body reply.
  _cu_mdebug_GetMallocStat(kMallocStatFile);
  panelhttp_WriteJitter(r.sid, kMallocStatHead, static_cast<int32_t>(sizeof kMallocStatHead - 1));
  panelhttp_WriteFile(r.sid, kMallocStatFile, 0, kMallocStatMax);
}

// A statistics report of the current period: its text, start, end and hit rate.
struct Report {
  std::string text;
  int64_t start = 0, end = 0;
  // Starts empty, so a fill that writes no rate yields "".
  char rate[TALLIES_RATE_SIZE] = "";
};

// The report fill() writes (the tallies call with its buffer, capacity and outputs); false
// when no report buffer can be had.
template <class Fill>
bool make_report(Report* report, Fill fill) {
  // assign can throw std::bad_alloc; both callers turn false into error 10.
  try {
    report->text.assign(kReportSize, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The capacity keeps the buffer's last byte NUL, so strnlen below stops inside the buffer.
  fill(report->text.data(), kReportSize - 1, &report->start, &report->end, report->rate);
  // Trims to the text before the first NUL: a fill that writes 300 characters leaves size 300.
  report->text.resize(strnlen(report->text.data(), kReportSize - 1));
  return true;
}

void realtime_totalstat(const Request& r) {
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  Report report;
  // The tallies function is passed as Fill directly, so its parameters must match the call in
  // make_report.
  if (!make_report(&report, tallies__StatRealTimeReport)) return reply_error(r.sid, r.params, 10);
  // Bytes sent to users against bytes received from upstream, formatted by data_stream_rate.
  const std::string stream = data_stream_rate(edgeserv_GetTotalSendBytes(), conduit_GetTotalRecvBytes());
  Body body(r.params, true);
  body.text("StartTime", local_date(report.start).c_str())
      .text("EndTime", local_date(report.end).c_str())
      .text("HitCachesRate", report.rate)
      .text("HitCachesRateOfRequests", report.rate)
      .text("HitCachesRateOfDataStream", stream.c_str())
      .text("RealTimeReport", report.text.c_str());
  reply_text(r.sid, body.finish());
}

// One statistics rule's figures of the current period. The url buffer holds the longest url a
// rule can have (2,048 characters) and its NUL.
void realtime_itemstat(const Request& r) {
  const char* id = param(r, "StatID");
  // Both parameters must be present, else 23, before the session is checked.
  if (!id || !param(r, "SessionID")) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  const int32_t wid = number(id);
  // A negative StatID is refused with 23 before any lookup.
  if (wid < 0) return reply_error(r.sid, r.params, 23);
  char url[kStatUrlMax + 1] = "";
  // An unknown rule gives 90; the capacity leaves the buffer's last byte for the NUL.
  if (!policydb_stat_GetUrl(static_cast<uint32_t>(wid), url, kStatUrlMax)) return reply_error(r.sid, r.params, 90);
  Report report;
  // Adapts tallies__UrlRealTimeReport to make_report's fill shape; url is captured by reference
  // and outlives the call.
  const bool made = make_report(&report, [&](char* text, int32_t capacity, int64_t* start, int64_t* end, char* rate) {
    return tallies__UrlRealTimeReport(url, text, capacity, start, end, rate);
  });
  if (!made) return reply_error(r.sid, r.params, 10);
  Body body(r.params, true);
  body.text("StatID", id)
      .text("StatUrl", url)
      .text("StartTime", local_date(report.start).c_str())
      .text("EndTime", local_date(report.end).c_str())
      .text("HitCachesRate", report.rate)
      .text("RealTimeReport", report.text.c_str());
  reply_text(r.sid, body.finish());
}

// Each entry names a command, its handler and a third value: 0 for this file's commands,
// kProbeCloseDelay for the two probes.
constexpr Command kRealtime[] = {{"list", realtime_list, 0},
                                 {"xmem", realtime_xmem, 0},
                                 {"totalstat", realtime_totalstat, 0},
                                 {"itemstat", realtime_itemstat, 0},
                                 {"instantrequest", probe_request, kProbeCloseDelay},
                                 {"diskcache", probe_diskcache, kProbeCloseDelay}};

}  // namespace

// The percentage of sent bytes not received from upstream, (sent - received) / sent * 100, and 0
// when received is at least sent. Example: sent 1000, received 250 gives "75.00%"; sent 0 divides
// by 1 and gives "0.00%".
std::string data_stream_rate(uint64_t sent, uint64_t received) {
  // Above 1 GiB both are shifted down by 20 bits so the float values lose less precision while the
  // ratio barely moves; shifting only one would skew it, so both must exceed the limit.
  if (sent > kGiB && received > kGiB) {
    sent >>= 20;
    received >>= 20;
  }
  const float s = static_cast<float>(sent), r = static_cast<float>(received);
  const float rate = (sent > received ? s - r : 0.0f) / (sent ? s : 1.0f) * 100.0f;
  char text[32];
  snprintf(text, sizeof text, "%-2.2f%%", static_cast<double>(rate));
  return text;
}

// A span over the static table, valid for the whole program.
std::span<const Command> realtime_commands() { return kRealtime; }

}  // namespace vor::adminweb

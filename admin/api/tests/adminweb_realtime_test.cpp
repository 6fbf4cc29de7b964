// The live counters and the memory report through sockets: the once-a-minute session refresh
// of a polling console on an injected clock, the memory report and allocation tracking behind
// the session check, the site statistics, and the data-stream rate as a table.
#include <gtest/gtest.h>

#include <string>

#include "adminweb_console.h"
#include "adminweb_console_test_util.h"
#include "cu_malloc.h"
#include "edgeserv.h"
#include "panelhttp.h"
#include "policydb.h"

namespace {

using namespace adminweb_test;

// Added to edgeserv_mytime by shifted_now(), which the test installs as the realtime clock so each
// step can move the time that clock reports.
int64_t g_offset = 0;
int64_t shifted_now() { return edgeserv_mytime() + g_offset; }

// Holds the server's semaphore for the scope, so a session is read or changed while the server
// does not use it. The destructor unlocks even when an ASSERT returns early.
class ServerLock {
 public:
  ServerLock() { cu_sem_lock(&panelhttp_GetHandle()->lock); }
  ~ServerLock() { cu_sem_unlock(&panelhttp_GetHandle()->lock); }
};

// Milliseconds, matching expiry_ms: 100000 is 100 s.
constexpr uint64_t kPulledBack = 100000;

// Moves the session's expiry 100 s earlier: a refresh moves it back to now + 600 s.
void pull_back_expiry(const std::string& id) {
  ServerLock lock;
  vuved_session* s = panelhttp_CheckSession(id.c_str());
  // The ASSERT leaves the function with the expiry untouched when the session is gone.
  ASSERT_NE(s, nullptr);
  s->expiry_ms -= kPulledBack;
}

// True when the expiry is again about 600 s away.
bool refreshed(const std::string& id) {
  ServerLock lock;
  vuved_session* s = panelhttp_CheckSession(id.c_str());
  if (!s) return false;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  // The threshold is now + 550 s. A session pulled back 100 s from about 600 s sits near 500 s,
  // below it, while a refresh puts it near 600 s, above it.
  return s->expiry_ms > now + 600000 - kPulledBack / 2;
}

TEST(RealtimeList, RefreshesThePollingSessionOnceAMinute) {
  vor::adminweb::realtime_clock = shifted_now;
  const std::string id = env().login();
  struct Step {
    int64_t offset;
    bool refresh;
  };
  // A refresh comes when 60 or more have passed since the last one: 60 refreshes, 70 and 119 do
  // not, and 120 does. Offset 0 does not refresh either.
  const Step kSteps[] = {{0, false}, {60, true}, {70, false}, {119, false}, {120, true}};
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.offset);
    // The expiry is pulled back before every step, so each step shows only its own refresh.
    pull_back_expiry(id);
    g_offset = s.offset;
    const Reply r = command("realtime", "list", {}, id);
    EXPECT_EQ(member(r, "Return"), "True") << r.body;
    EXPECT_EQ(refreshed(id), s.refresh);
  }
  // Puts the real clock back so later tests do not read a shifted time.
  vor::adminweb::realtime_clock = edgeserv_mytime;
  g_offset = 0;
}

TEST(RealtimeList, MembersInOrderForBothAccounts) {
  const char* kMembers[] = {"StartTime",          "CurrentTime",           "CountOfAFRWR",
                            "CurrentUserConnections", "CurrentUpstreamConnections", "AllUsedMemSize",
                            "NumOfDiskCaches",    "SizeOfDiskCachesIndex", "CacheUsedMemSize",
                            "PublicCacheUsedMemSize", "MemberCacheUsedMemSize", "VisitorCacheUsedMemSize",
                            "NumOfCaches",        "NumOfMemCaches",        "NumOfPublicCaches",
                            "NumOfMemberCaches",  "NumOfVisitorCaches",    "NumOfCachedSessions",
                            "NumOfDNSCaches",     "TotalSendKB",           "TotalRecvKB",
                            "TotalSendToResponseKB", "TotalRecvFromResponseKB", "CurrentTickCount",
                            "TotalPhyMemSizeKB",  "FreePhyMemSizeKB",      "QuoPeakUsedMemSizeKB",
                            "QuoUsedMemSizeKB"};
  for (const std::string& session : {admin_session(), keeper_session()}) {
    const Reply r = command("realtime", "list", {{"RequestID", "r1"}}, session);
    // Each member is searched for from where the previous one was found, so the members must come
    // in this order, and after the RequestID.
    size_t at = r.body.find("\"RequestID\":\"r1\"");
    ASSERT_NE(at, std::string::npos) << r.body;
    for (const char* m : kMembers) {
      SCOPED_TRACE(m);
      const size_t next = r.body.find(std::string("\"") + m + "\":", at);
      ASSERT_NE(next, std::string::npos);
      at = next;
    }
    EXPECT_EQ(r.delay, 500);
  }
  EXPECT_EQ(command("realtime", "list", {}, "").body, error_body(23));
  EXPECT_EQ(command("realtime", "list", {}, std::string(32, 'x')).body, error_body(21));
  EXPECT_EQ(command("realtime", "nosuch", {}).body, error_body(11));
}

TEST(RealtimeXmem, SessionCheckedFirst) {
  // Every parameter set gets the session errors first, whatever else it asks for.
  for (const Params& p : {Params{}, Params{{"Debug", "0"}}, Params{{"MallocStat", "1"}}}) {
    EXPECT_EQ(command("realtime", "xmem", p, "").body, error_body(23));
    EXPECT_EQ(command("realtime", "xmem", p, std::string(32, 'x')).body, error_body(21));
  }
  // The keeper is refused the tracking switch and the allocation file (22) but still gets the
  // plain report with MallocStat 0.
  EXPECT_EQ(command("realtime", "xmem", {{"Debug", "1"}}, keeper_session()).body, error_body(22));
  EXPECT_EQ(command("realtime", "xmem", {{"MallocStat", "1"}}, keeper_session()).body, error_body(22));
  for (const std::string& session : {admin_session(), keeper_session()}) {
    const Reply report = command("realtime", "xmem", {{"MallocStat", "0"}}, session);
    EXPECT_EQ(member(report, "Return"), "True");
    EXPECT_FALSE(member(report, "quorin-vuved-xmem-used-size").empty()) << report.body;
    EXPECT_FALSE(member(report, "base-system-free-size").empty());
  }
}

TEST(RealtimeXmem, TrackingSwitchAndTheAllocationFile) {
  EXPECT_EQ(command("realtime", "xmem", {{"Debug", "1"}}).body, kTrueBody);
  // Allocated while tracking is on, so its site must appear in the text/plain allocation file.
  void* tracked = _cu_malloc(64, "adminweb\\xmem-test-site", 1);
  const Reply stat = command("realtime", "xmem", {{"MallocStat", "1"}});
  EXPECT_NE(stat.head.find("Content-Type: text/plain\r\n"), std::string::npos) << stat.head;
  EXPECT_NE(stat.body.find("xmem-test-site"), std::string::npos);
  // Tracking is switched off before the second allocation, so that allocation must not be listed.
  // Each block is freed under the site text it was allocated with.
  EXPECT_EQ(command("realtime", "xmem", {{"Debug", "0"}}).body, kTrueBody);
  _cu_free(tracked, "adminweb\\xmem-test-site", 2);
  void* untracked = _cu_malloc(64, "adminweb\\xmem-untracked-site", 3);
  const Reply after = command("realtime", "xmem", {{"MallocStat", "1"}});
  EXPECT_EQ(after.body.find("xmem-untracked-site"), std::string::npos);
  _cu_free(untracked, "adminweb\\xmem-untracked-site", 4);
}

TEST(RealtimeTotalstat, SiteReportMembers) {
  const Reply r = command("realtime", "totalstat", {}, keeper_session());
  EXPECT_EQ(member(r, "Return"), "True") << r.body;
  for (const char* m : {"StartTime", "EndTime", "HitCachesRate", "HitCachesRateOfRequests",
                        "HitCachesRateOfDataStream", "RealTimeReport"}) {
    EXPECT_NE(r.body.find(std::string("\"") + m + "\":"), std::string::npos) << m;
  }
  EXPECT_EQ(command("realtime", "totalstat", {}, "").body, error_body(23));
}

TEST(RealtimeItemstat, ARulesFiguresOrWhyNot) {
  // The longest url a statistics rule takes: its text comes back whole.
  const std::string& session = keeper_session();  // the server and its rules store, set up
  // "a.test/" is 7 bytes, so the url is 7 + 2041 = 2048 bytes long.
  const std::string url = "a.test/" + std::string(2048 - 7, 'u');
  uint32_t wid = 0;
  // Adds the statistics rule straight through the rules store and receives its id in wid.
  ASSERT_TRUE(policydb_stat_append(url.c_str(), 0, 0, "", &wid));
  const Reply r = command("realtime", "itemstat", {{"StatID", std::to_string(wid)}}, session);
  EXPECT_EQ(member(r, "Return"), "True") << r.body.substr(0, 200);
  EXPECT_EQ(member(r, "StatID"), std::to_string(wid));
  EXPECT_EQ(member(r, "StatUrl"), "a.test\\/" + url.substr(7));  // JSON writes "/" as "\/"
  for (const char* m : {"StartTime", "EndTime", "HitCachesRate", "RealTimeReport"}) {
    EXPECT_NE(r.body.find(std::string("\"") + m + "\":"), std::string::npos) << m;
  }
  ASSERT_TRUE(policydb_stat_delete(wid));
  struct Case {
    Params params;
    std::string session;
    int error;
  } cases[] = {
      {{}, admin_session(), 23},
      {{{"StatID", std::to_string(wid)}}, "", 23},
      {{{"StatID", std::to_string(wid)}}, "no-such-session", 21},
      {{{"StatID", "-1"}}, admin_session(), 23},
      {{{"StatID", std::to_string(wid)}}, admin_session(), 90},  // deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(command("realtime", "itemstat", c.params, c.session).body, error_body(c.error));
  }
}

struct RateCase {
  uint64_t sent, received;
  const char* rate;
};

// From the rows, the rate is (sent − received) / sent as a percentage with two decimals, and 0.00%
// when nothing was sent or sent is not above received. Example: 400 and 100 give 300/400 = 75.00%.
// When both counts are over 1 GiB they are taken in MiB, so 3072 and 1024 give 2048/3072 = 66.67%.
TEST(DataStreamRate, Table) {
  constexpr uint64_t kGiB = 1073741824;
  const RateCase kCases[] = {
      {3 * kGiB, kGiB, "66.67%"},         // both over 1 GiB: counted in MiB
      {0, 0, "0.00%"},                    // nothing sent
      {0, 5, "0.00%"},
      {100, 250, "0.00%"},                // less sent than received
      {400, 100, "75.00%"},
      {kGiB, 1, "100.00%"},               // only one over 1 GiB: counted in bytes
      {2 * kGiB, 2 * kGiB, "0.00%"},
  };
  for (const RateCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.sent) + " " + std::to_string(c.received));
    EXPECT_EQ(vor::adminweb::data_stream_rate(c.sent, c.received), c.rate);
  }
}

}  // namespace

// The system settings through sockets, rows read back with the sqlite3 CLI: the listing with
// its memory figures, every key at and one past its bounds, the walk that stops at a refused
// key with the earlier keys kept, and the keeper kept read-only.
#include <gtest/gtest.h>

#include <string>

#include "adminweb_console_test_util.h"

namespace {

using namespace adminweb_test;

// The sqlite3 CLI prints each row followed by a newline, so a stored 300 is read back as "300\n";
// the key is placed between quotes in the query exactly as given.
std::string stored(const std::string& key) { return env().sql("select value from wc_system where name='" + key + "'"); }

// Both the admin and the keeper session may list, and every check is made for each of them.
TEST(SystemList, RowsThenTheReadOnlyFigures) {
  for (const std::string& session : {admin_session(), keeper_session()}) {
    const Reply r = command("system", "list", {}, session);
    EXPECT_EQ(member(r, "Return"), "True");
    EXPECT_EQ(member(r, "MaxConnections"), "5000") << r.body;
    EXPECT_GT(std::stoll(member(r, "ReadOnly_TotalPhyMemSizeKB")), 0);
    EXPECT_GT(std::stoll(member(r, "ReadOnly_QuoUsedMemSizeKB")), 0);
    EXPECT_FALSE(member(r, "ReadOnly_FreePhyMemSizeKB").empty());
    EXPECT_FALSE(member(r, "ReadOnly_QuoPeakUsedMemSizeKB").empty());
    EXPECT_EQ(member(r, "IsRunning"), "1");
    // The stored rows come before the read-only memory figures. If either name is absent, find
    // gives npos and the check fails.
    EXPECT_LT(r.body.find("\"MaxConnections\""), r.body.find("\"ReadOnly_TotalPhyMemSizeKB\""));
    // The body must end with IsRunning: two spaces, 11 characters for the quoted name, the colon,
    // 3 for "1", then CR LF and the brace make exactly 20 characters.
    EXPECT_EQ(r.body.substr(r.body.size() - 20), "  \"IsRunning\":\"1\"\r\n}");
    EXPECT_EQ(r.delay, 500);
  }
  // An empty session is answered with 23, an unknown 32-character one with 21 and an unknown cmd
  // with 11, each as a whole error body.
  EXPECT_EQ(command("system", "list", {}, "").body, error_body(23));
  EXPECT_EQ(command("system", "list", {}, std::string(32, 'q')).body, error_body(21));
  EXPECT_EQ(command("system", "nosuch", {}).body, error_body(11));
}

// One settable key and the inclusive range its value must fall in.
struct KeyBounds {
  const char* key;
  int64_t lo, hi;  // hi -1: no maximum
};

const KeyBounds kKeys[] = {
    {"MaxUsableMemSize", 0, -1},
    {"MaxConnections", 0, 1000000},
    {"IsUsedMemCache", 0, 1},
    {"MaxClientSendBuffer", 0, 32},
    {"MaxClientRecvBuffer", 0, 32},
    {"MaxCacheBlockSize", 0, 1024},
    {"IsUsedXForwardedFor", 0, 1},
    {"IsHitCacheForRefresh", 0, 1},
    {"IsRunning", 0, 1},
    {"ClientRequestTimeOut", 0, 3600},
    {"IsUsedPageViewStat", 0, 1},
    {"PVRCreatingOption", 0, 1},
    {"PVRCreatingThisTime", 0, 23},
    {"PVRCreatingPeriodTime", 0, 240},
    {"MaxUpstreamConnections", 0, 1000000},
    {"MaxSessionCacheSize", 0, 200},
    {"UnenableZazudazaBySpider", 0, 1},
    {"UnenableStatBySpider", 0, 1},
    {"UnenableAccessLog", 0, 1},
    {"IsDiskCache", 0, 1},
    {"MinSizeForActivePageByDiskCache", 0, 10240000},
    {"DiskCacheDirectoryDepth", 0, 6},
    {"MinSizeForRSCPByDiskCache", 1, 102400},
    {"MaxOpenedFilesByDiskCache", 1, 60000},
    {"RatioOfDCIMSAndMUMS", 0, 100},
    {"EnableDiskCacheForChunkedPage", 0, 1},
    {"MinDiskCacheContentSize", 0, 1073741824},
    {"UseExpiredCacheWhenUpstreamIsFail", 0, 1},
    {"EnableWhiteList", 0, 1},
    {"AddXCacheToHeader", 0, 1},
};

// The rules store keeps its own floors (a buffer of 0 KB is held as its minimum): here the
// refusals leave the row as it was and the bounds themselves are taken.
TEST(SystemModify, EveryKeyAtAndOnePastItsBounds) {
  for (const KeyBounds& k : kKeys) {
    SCOPED_TRACE(k.key);
    // A key with no maximum is probed high at 65536, and no above-maximum probe is made for it.
    const int64_t hi = k.hi < 0 ? 65536 : k.hi;
    EXPECT_EQ(command("system", "modify", {{k.key, std::to_string(k.lo)}}).body, kTrueBody);
    EXPECT_EQ(command("system", "modify", {{k.key, std::to_string(hi)}}).body, kTrueBody);
    const std::string row = stored(k.key);
    if (std::string(k.key) != "IsRunning") {  // held in memory only
      EXPECT_EQ(row, std::to_string(hi) + "\n");
    }
    // For MinSizeForRSCPByDiskCache, whose floor is 1, this probe sends 0; for every other key it
    // sends -1.
    EXPECT_EQ(command("system", "modify", {{k.key, std::to_string(k.lo - 1)}}).body, error_body(23));
    if (k.hi >= 0) {
      EXPECT_EQ(command("system", "modify", {{k.key, std::to_string(k.hi + 1)}}).body, error_body(23));
    }
    // The row was read after the high bound was set, so each refused probe must leave that value
    // in place.
    EXPECT_EQ(stored(k.key), row);
  }
  // IsRunning has no stored row to compare, so it is set to 1 again, the value SystemList expects.
  EXPECT_EQ(command("system", "modify", {{"IsRunning", "1"}}).body, kTrueBody);
}

TEST(SystemModify, ARefusedKeyKeepsTheKeysBeforeIt) {
  const std::string connections = stored("MaxConnections");
  // IsUsedMemCache starts at 1, so an unchanged row after the refused request can be told apart
  // from a written 0.
  ASSERT_EQ(command("system", "modify", {{"IsUsedMemCache", "1"}}).body, kTrueBody);
  // MaxUsableMemSize is accepted, MaxConnections is one past its maximum, and IsUsedMemCache is
  // sent first but must still stay at 1.
  const Reply r = command("system", "modify",
                          {{"IsUsedMemCache", "0"}, {"MaxUsableMemSize", "300"}, {"MaxConnections", "1000001"}});
  EXPECT_EQ(r.body, error_body(23));
  EXPECT_EQ(stored("MaxUsableMemSize"), "300\n");
  EXPECT_EQ(stored("MaxConnections"), connections);
  EXPECT_EQ(stored("IsUsedMemCache"), "1\n");  // after the refused key in the walk
}

TEST(SystemModify, ValuesReadLikeNumbers) {
  // A non-numeric value is answered True and stored as 0.
  EXPECT_EQ(command("system", "modify", {{"MaxConnections", "abc"}}).body, kTrueBody);
  EXPECT_EQ(stored("MaxConnections"), "0\n");
  EXPECT_EQ(command("system", "modify", {{"IsUsedXForwardedFor", "0"}}).body, kTrueBody);
  EXPECT_EQ(stored("IsUsedXForwardedFor"), "0\n");
  EXPECT_EQ(command("system", "modify", {{"IsUsedXForwardedFor", "1"}}).body, kTrueBody);
  EXPECT_EQ(stored("IsUsedXForwardedFor"), "1\n");
  // An unknown key and an empty modify are both answered True.
  EXPECT_EQ(command("system", "modify", {{"NoSuchKey", "5"}}).body, kTrueBody);
  EXPECT_EQ(command("system", "modify", {}).body, kTrueBody);
}

// The keeper is refused with 22, a missing session with 23 and an unknown one with 21, and none of
// them writes the row.
TEST(SystemModify, KeeperAndMissingSession) {
  const std::string connections = stored("MaxConnections");
  EXPECT_EQ(command("system", "modify", {{"MaxConnections", "7"}}, keeper_session()).body, error_body(22));
  EXPECT_EQ(command("system", "modify", {{"MaxConnections", "7"}}, "").body, error_body(23));
  EXPECT_EQ(command("system", "modify", {{"MaxConnections", "7"}}, std::string(32, 'q')).body, error_body(21));
  EXPECT_EQ(stored("MaxConnections"), connections);
}

}  // namespace

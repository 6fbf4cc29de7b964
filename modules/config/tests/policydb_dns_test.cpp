// The DNS settings, redirect records and balance picks through their exports, over a database
// made by the sqlite3 CLI. nameres is replaced by a recorder defined here, so the order in which
// the stored settings reach the resolver is seen.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cu_jitter.h"
#include "cu_sock.h"
#include "nameres.h"
#include "policydb_dns.h"
#include "policydb_dns_internal.h"
#include "policydb_test_env.h"

namespace {
// Guards g_pushed, which the recorder fills and the tests read and clear under the same lock.
std::mutex g_mutex;
std::vector<std::string> g_pushed;
void pushed(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pushed.push_back(call);
}
// A NULL argument is recorded as "(null)".
std::string text_or_null(const char* s) { return s ? s : "(null)"; }
}  // namespace

// The resolver calls the settings loader makes.
extern "C" {
// Each stub records its call as name=value and then answers true, through the comma operator.
bool nameres_set_MaxNumOfDNSCache(uint32_t n) { return pushed("max=" + std::to_string(n)), true; }
bool nameres_set_MinTTLOfDNSCache(uint32_t n) { return pushed("minttl=" + std::to_string(n)), true; }
bool nameres_set_MaxRetryingTimes(uint32_t n) { return pushed("retry=" + std::to_string(n)), true; }
bool nameres_set_DNSType(uint32_t n) { return pushed("type=" + std::to_string(n)), true; }
bool nameres_set_DefaultRedirectIP(const char* ip) { return pushed("redirect=" + text_or_null(ip)), true; }
bool nameres_BindSetUp(void) { return pushed("bind"), true; }
// Defines the eight upstream setters, recorded as up1 to up8.
#define UPSTREAM(n) \
  bool nameres_set_CustomUpstreamDNS##n(const char* ip) { return pushed("up" #n "=" + text_or_null(ip)), true; }
UPSTREAM(1) UPSTREAM(2) UPSTREAM(3) UPSTREAM(4) UPSTREAM(5) UPSTREAM(6) UPSTREAM(7) UPSTREAM(8)
#undef UPSTREAM
}

namespace policydb::test {
namespace {

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.make_default_db();
    ASSERT_EQ(t.init(), 1);
  }
  // The CLI prints each value followed by "\n", so an absent row gives "" and an empty value gives
  // "\n".
  std::string row(const std::string& name) const {
    return t.sql("select value from nameres_system where name='" + name + "'");
  }
  Tree t;
};

// --- settings -----------------------------------------------------------------------------------

struct SetCase {
  const char* what;
  uint8_t (*call)();
  uint8_t answer;
  // The empty text stands for no row at all.
  const char* key;  // the row afterwards ("" none)
  const char* row;
};

// Refused values and a value equal to the current one write nothing; MaxRetryingTimes 0 is stored
// as 1; a class never set that is set to 1 writes no row, while 0 writes one; a NULL upstream is
// stored as an empty text.
const SetCase kSetCases[] = {
    {"MaxNumOfDNSCache 0 refused", [] { return policydb_dns_system_set_MaxNumOfDNSCache(0); }, 0, "MaxNumOfDNSCache", ""},
    {"MaxNumOfDNSCache above the limit refused", [] { return policydb_dns_system_set_MaxNumOfDNSCache(1000001); }, 0,
     "MaxNumOfDNSCache", ""},
    {"MaxNumOfDNSCache current value: no statement", [] { return policydb_dns_system_set_MaxNumOfDNSCache(50000); }, 1,
     "MaxNumOfDNSCache", ""},
    {"MaxNumOfDNSCache at the limit", [] { return policydb_dns_system_set_MaxNumOfDNSCache(1000000); }, 1,
     "MaxNumOfDNSCache", "1000000\n"},
    {"MaxRetryingTimes 0 stores 1", [] { return policydb_dns_system_set_MaxRetryingTimes(0); }, 1, "MaxRetryingTimes",
     "1\n"},
    {"MaxRetryingTimes 129 refused", [] { return policydb_dns_system_set_MaxRetryingTimes(129); }, 0,
     "MaxRetryingTimes", ""},
    {"MinTTLOfDNSCache 21601 refused", [] { return policydb_dns_system_set_MinTTLOfDNSCache(21601); }, 0,
     "MinTTLOfDNSCache", ""},
    {"DNSType 3 refused", [] { return policydb_dns_system_set_DNSType(3); }, 0, "DNSType", ""},
    {"EnableDNSCacheService 2 refused", [] { return policydb_dns_system_set_EnableDNSCacheService(2); }, 0,
     "EnableDNSCacheService", ""},
    {"EnableDNSCacheService 1 stored", [] { return policydb_dns_system_set_EnableDNSCacheService(1); }, 1,
     "EnableDNSCacheService", "1\n"},
    {"EnableDNSRedirect 255 refused", [] { return policydb_dns_system_set_EnableDNSRedirect(255); }, 0,
     "EnableDNSRedirect", ""},
    {"EnableDNSRedirect 0 stored", [] { return policydb_dns_system_set_EnableDNSRedirect(0); }, 1, "EnableDNSRedirect",
     "0\n"},
    {"BalanceType 4 refused", [] { return policydb_dns_system_set_DNSRedirectBalanceType(4); }, 0,
     "DNSRedirectBalanceType", ""},
    {"UpstreamDNS3 address stored", [] { return policydb_dns_system_set_UpstreamDNS3("8.8.4.4"); }, 1, "UpstreamDNS3",
     "8.8.4.4\n"},
    {"UpstreamDNS3 host name refused", [] { return policydb_dns_system_set_UpstreamDNS3("dns.example"); }, 0,
     "UpstreamDNS3", ""},
    {"UpstreamDNS1 NULL stores empty", [] { return policydb_dns_system_set_UpstreamDNS1(nullptr); }, 1, "UpstreamDNS1",
     "\n"},
    {"class never set, set to 1: nothing written",
     [] { return policydb_dns_system_set_EnableRedirectClass("ads", 1); }, 1, "EnableRedirectClass-ads", ""},
    {"class set to 0 stored", [] { return policydb_dns_system_set_EnableRedirectClass("ads", 0); }, 1,
     "EnableRedirectClass-ads", "0\n"},
};

TEST_F(DnsTest, SettersAnswerAndStoreAsTheTableSays) {
  for (const SetCase& c : kSetCases) {
    SCOPED_TRACE(c.what);
    // Emptying the table and reloading puts every setting back at its default, so any row found
    // afterwards was written by that case's call.
    t.sql("delete from nameres_system");
    ASSERT_EQ(t.reload(), 1);
    EXPECT_EQ(c.call(), c.answer);
    EXPECT_EQ(row(c.key), c.row);
  }
}

// An unknown class and a NULL class both read 1; setting a class back to 1 after 0 does write a
// "1" row; a NULL class cannot be set.
TEST_F(DnsTest, ClassFlagFollowsItsSetter) {
  EXPECT_EQ(policydb_dns_system_get_EnableRedirectClass("ads"), 1);
  EXPECT_EQ(policydb_dns_system_get_EnableRedirectClass(nullptr), 1);
  EXPECT_EQ(policydb_dns_system_set_EnableRedirectClass("ads", 0), 1);
  EXPECT_EQ(policydb_dns_system_get_EnableRedirectClass("ads"), 0);
  EXPECT_EQ(policydb_dns_system_set_EnableRedirectClass("ads", 1), 1);
  EXPECT_EQ(policydb_dns_system_get_EnableRedirectClass("ads"), 1);
  EXPECT_EQ(row("EnableRedirectClass-ads"), "1\n");
  EXPECT_EQ(policydb_dns_system_set_EnableRedirectClass(nullptr, 0), 0);
}

TEST_F(DnsTest, EverySettingSurvivesAFreshInstance) {
  ASSERT_EQ(policydb_dns_system_set_EnableDNSCacheService(1), 1);
  ASSERT_EQ(policydb_dns_system_set_MaxNumOfDNSCache(777), 1);
  ASSERT_EQ(policydb_dns_system_set_MinTTLOfDNSCache(0), 1);
  ASSERT_EQ(policydb_dns_system_set_DNSType(2), 1);
  ASSERT_EQ(policydb_dns_system_set_MaxRetryingTimes(5), 1);
  ASSERT_EQ(policydb_dns_system_set_DNSRedirectBalanceType(3), 1);
  ASSERT_EQ(policydb_dns_system_set_EnableDNSRedirect(0), 1);
  uint8_t (*const texts[])(const char*) = {
      policydb_dns_system_set_UpstreamDNS1, policydb_dns_system_set_UpstreamDNS2, policydb_dns_system_set_UpstreamDNS3,
      policydb_dns_system_set_UpstreamDNS4, policydb_dns_system_set_UpstreamDNS5, policydb_dns_system_set_UpstreamDNS6,
      policydb_dns_system_set_UpstreamDNS7, policydb_dns_system_set_UpstreamDNS8,
      policydb_dns_system_set_DefaultRedirectIP};
  for (int i = 0; i < 9; ++i) ASSERT_EQ(texts[i](("10.0.0." + std::to_string(i + 1)).c_str()), 1);
  // A class name holding a quote must be stored and loaded back under the same name.
  ASSERT_EQ(policydb_dns_system_set_EnableRedirectClass("it's", 0), 1);
  ASSERT_EQ(t.reload(), 1);
  EXPECT_EQ(policydb_dns_system_get_EnableDNSCacheService(), 1);
  EXPECT_EQ(policydb_dns_system_get_MaxNumOfDNSCache(), 777u);
  EXPECT_EQ(policydb_dns_system_get_MinTTLOfDNSCache(), 0u);
  EXPECT_EQ(policydb_dns_system_get_DNSType(), 2u);
  EXPECT_EQ(policydb_dns_system_get_MaxRetryingTimes(), 5u);
  EXPECT_EQ(policydb_dns_system_get_DNSRedirectBalanceType(), 3);
  EXPECT_EQ(policydb_dns_system_get_EnableDNSRedirect(), 0);
  const char* (*const getters[])() = {
      policydb_dns_system_get_UpstreamDNS1, policydb_dns_system_get_UpstreamDNS2, policydb_dns_system_get_UpstreamDNS3,
      policydb_dns_system_get_UpstreamDNS4, policydb_dns_system_get_UpstreamDNS5, policydb_dns_system_get_UpstreamDNS6,
      policydb_dns_system_get_UpstreamDNS7, policydb_dns_system_get_UpstreamDNS8,
      policydb_dns_system_get_DefaultRedirectIP};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(std::string(getters[i]()), "10.0.0." + std::to_string(i + 1));
  EXPECT_EQ(policydb_dns_system_get_EnableRedirectClass("it's"), 0);
  // The CLI lists one row per setting changed, each value as set, with the class row named
  // "EnableRedirectClass-" plus the class.
  EXPECT_EQ(t.sql("select name, value from nameres_system order by name"),
            "DNSRedirectBalanceType|3\nDNSType|2\nDefaultRedirectIP|10.0.0.9\nEnableDNSCacheService|1\n"
            "EnableDNSRedirect|0\nEnableRedirectClass-it's|0\nMaxNumOfDNSCache|777\nMaxRetryingTimes|5\n"
            "MinTTLOfDNSCache|0\nUpstreamDNS1|10.0.0.1\nUpstreamDNS2|10.0.0.2\nUpstreamDNS3|10.0.0.3\n"
            "UpstreamDNS4|10.0.0.4\nUpstreamDNS5|10.0.0.5\nUpstreamDNS6|10.0.0.6\nUpstreamDNS7|10.0.0.7\n"
            "UpstreamDNS8|10.0.0.8\n");
}

TEST_F(DnsTest, LoaderTakesAbsoluteValuesAndIgnoresUnknownRows) {
  EXPECT_EQ(std::string(policydb_dns_system_get_UpstreamDNS1()), "1.1.1.1");
  EXPECT_EQ(std::string(policydb_dns_system_get_UpstreamDNS2()), "9.9.9.9");
  // Negative numbers load as their magnitude, as -2 gives 2 and -2147483648 gives 2147483648; a
  // NULL value, a name in other case, an unknown name and a class row with an empty class are
  // ignored.
  ASSERT_EQ(t.sql("insert into nameres_system(name, value) values('DNSType', '-2'), ('MaxNumOfDNSCache', "
                  "'-2147483648'), ('MinTTLOfDNSCache', NULL), ('maxretryingtimes', '3'), ('Unknown', '1'), "
                  "('EnableRedirectClass-', '0'), ('EnableRedirectClass-games', '0'), ('EnableDNSRedirect', '-5'), "
                  "('DNSRedirectBalanceType', '-258')"),
            "");
  ASSERT_EQ(t.reload(), 1);
  EXPECT_EQ(policydb_dns_system_get_DNSType(), 2u);
  EXPECT_EQ(policydb_dns_system_get_MaxNumOfDNSCache(), 2147483648u);
  EXPECT_EQ(policydb_dns_system_get_MinTTLOfDNSCache(), 300u);  // NULL value: row ignored
  EXPECT_EQ(policydb_dns_system_get_MaxRetryingTimes(), 8u);    // names compare with case
  EXPECT_EQ(policydb_dns_system_get_EnableDNSRedirect(), 1);
  EXPECT_EQ(policydb_dns_system_get_DNSRedirectBalanceType(), 2);
  EXPECT_EQ(policydb_dns_system_get_EnableRedirectClass(""), 1);
  EXPECT_EQ(policydb_dns_system_get_EnableRedirectClass("games"), 0);
  // After DNSType is changed to 7 directly in the table, a reload reads it as 0.
  t.sql("update nameres_system set value='7' where name='DNSType'");
  ASSERT_EQ(t.reload(), 1);
  EXPECT_EQ(policydb_dns_system_get_DNSType(), 0u);
}

// The loader pushes the cache size, minimum TTL and retry count, then the eight upstreams (unset
// ones as empty texts), the redirect address and, last, the type, followed by bind.
TEST_F(DnsTest, LoaderPushesTheStoredValuesToTheResolverTypeLast) {
  ASSERT_EQ(t.sql("insert into nameres_system(name, value) values('UpstreamDNS3', '8.8.8.8'), "
                  "('EnableDNSCacheService', '1'), ('DNSType', '1'), ('DefaultRedirectIP', '10.1.1.1')"),
            "");
  {
    // init already pushed the first load, so the recorder is cleared before the reload whose calls
    // are checked.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pushed.clear();
  }
  ASSERT_EQ(t.reload(), 1);
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_pushed, (std::vector<std::string>{"max=50000", "minttl=300", "retry=8", "up1=1.1.1.1", "up2=9.9.9.9",
                                                "up3=8.8.8.8", "up4=", "up5=", "up6=", "up7=", "up8=",
                                                "redirect=10.1.1.1", "type=1", "bind"}));
}

// An address with text after it (a quote included) is refused by every change, so it never
// reaches a statement; notes with a quote go in escaped and come back as typed.
TEST_F(DnsTest, AddressesWithTrailingTextAreRefusedAndQuotedNotesStoredAsTyped) {
  // A valid address followed by a quote and SQL text.
  const char* hostile = "1.2.3.4 ' where 1=1 --";
  ASSERT_EQ(policydb_dns_system_set_UpstreamDNS3("7.7.7.7"), 1);
  // Read before the refused set, so the row can be shown unchanged.
  const std::string before = row("UpstreamDNS1");
  EXPECT_EQ(policydb_dns_system_set_UpstreamDNS1(hostile), 0);
  EXPECT_EQ(row("UpstreamDNS1"), before);
  // The refused call must not disturb a neighbouring setting either.
  EXPECT_EQ(row("UpstreamDNS3"), "7.7.7.7\n");
  EXPECT_EQ(policydb_dns_redirect_append("q.example", hostile, 0, 1, "n'o"), 0);
  ASSERT_EQ(policydb_dns_redirect_append("q.example", "1.2.3.4", 0, 1, "n'o"), 1);
  EXPECT_EQ(policydb_dns_redirect_modify("q.example", hostile, 0, 1, "m"), 0);
  // Only the plain address got in, and its note keeps its quote as typed.
  EXPECT_EQ(t.sql("select ip, note from nameres_redirect"), "1.2.3.4|n'o\n");
  EXPECT_EQ(policydb_dns_balance_append(hostile, 1, 0, "x'y"), 0);
  ASSERT_EQ(policydb_dns_balance_append("1.2.3.4", 1, 0, "x'y"), 1);
  EXPECT_EQ(t.sql("select ip, note from nameres_balance"), "1.2.3.4|x'y\n");
  EXPECT_EQ(policydb_dns_balance_modify(hostile, 0, 0, "z"), 0);
  ASSERT_EQ(policydb_dns_balance_modify("1.2.3.4", 0, 0, "z'"), 1);
  EXPECT_EQ(t.sql("select ip, enable, note from nameres_balance"), "1.2.3.4|0|z'\n");
}

// The changes take dotted quads alone; rows stored before in the resolver's wider forms still
// load, and are reached through their dotted form.
TEST_F(DnsTest, ChangesTakeDottedQuadsAloneWhileStoredRowsStillLoad) {
  // A short form, hex and leading-zero octets, and trailing text are each refused by the setter,
  // by the redirect append and by the balance append.
  for (const char* ip : {"10.1", "0x0a.0.0.1", "010.0.0.1", "1.2.3.4 junk"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(policydb_dns_system_set_DefaultRedirectIP(ip), 0);
    EXPECT_EQ(policydb_dns_redirect_append("w.example", ip, 0, 1, ""), 0);
    EXPECT_EQ(policydb_dns_balance_append(ip, 1, 0, ""), 0);
  }
  ASSERT_EQ(t.sql("insert into nameres_redirect(domain, ip) values('old.example', '10.1'); "
                  "insert into nameres_balance(ip, enable, checking, note) values('10.2', 1, 0, '')"),
            "");
  ASSERT_EQ(t.reload(), 1);
  uint32_t ip = 0;
  ASSERT_EQ(policydb_dns_redirect_hit("old.example", &ip, nullptr, nullptr, nullptr, 0), 1);
  EXPECT_EQ(ip, 0x0A000001u);
  EXPECT_EQ(policydb_dns_balance_nnodes(), 1u);
  EXPECT_EQ(policydb_dns_balance_delete("10.2"), 0);
  EXPECT_EQ(policydb_dns_balance_delete("10.0.0.2"), 1);
  EXPECT_EQ(t.sql("select count(*) from nameres_balance"), "0\n");
}

// A text handed out earlier keeps its old value after a later set, so readers never see it
// rewritten under them.
TEST_F(DnsTest, TextReadBeforeASetKeepsItsValue) {
  ASSERT_EQ(policydb_dns_system_set_UpstreamDNS1("2.2.2.2"), 1);
  const char* before = policydb_dns_system_get_UpstreamDNS1();
  ASSERT_EQ(policydb_dns_system_set_UpstreamDNS1("3.3.3.3"), 1);
  EXPECT_STREQ(before, "2.2.2.2");
  EXPECT_STREQ(policydb_dns_system_get_UpstreamDNS1(), "3.3.3.3");
}

// A database file that is missing: every write fails; settings still hold in memory, records and
// addresses are refused.
TEST(DnsNoDb, FailedWritesKeepSettingsAndRefuseRecords) {
  // Without make_default_db there is no database file.
  Tree t;
  ASSERT_EQ(t.init(), 1);
  // The setting still takes effect in memory even though writing it fails.
  EXPECT_EQ(policydb_dns_system_set_MaxNumOfDNSCache(10), 1);
  EXPECT_EQ(policydb_dns_system_get_MaxNumOfDNSCache(), 10u);
  EXPECT_EQ(policydb_dns_system_set_EnableRedirectClass("a", 0), 1);
  EXPECT_EQ(policydb_dns_system_get_EnableRedirectClass("a"), 0);
  // A record or address that cannot be written is refused and never kept.
  EXPECT_EQ(policydb_dns_redirect_append("a.example", "", 0, 1, ""), 0);
  EXPECT_EQ(policydb_dns_redirect_hit("a.example", nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(policydb_dns_balance_append("10.0.0.1", 1, 0, ""), 0);
  EXPECT_EQ(policydb_dns_balance_nnodes(), 0u);
}

// --- redirect records ---------------------------------------------------------------------------

std::string jitter_text(void (*fill)(cu_jitter*)) {
  // Copies the whole fragment the export wrote into one string.
  cu_jitter* q = cu_jitter_mallocx(4096, 10000, nullptr);
  fill(q);
  std::string text(static_cast<size_t>(cu_jitter_GetLen(q)), '\0');
  cu_jitter_GetData(q, text.data(), static_cast<int32_t>(text.size()));
  cu_jitter_free(q);
  return text;
}

TEST_F(DnsTest, RedirectEdgeCases) {
  // The domain is stored lower-cased, so the next append of "a.example" is a duplicate and answers
  // 0.
  EXPECT_EQ(policydb_dns_redirect_append("A.Example", "10.0.0.9", 0, 1, nullptr), 1);
  EXPECT_EQ(policydb_dns_redirect_append("a.example", "10.0.0.8", 5, 1, nullptr), 0);
  EXPECT_EQ(policydb_dns_redirect_append("b.example", "300.1.1.1", 5, 1, nullptr), 0);
  EXPECT_EQ(policydb_dns_redirect_append("c.example", "", 5, 0, "off"), 1);
  // 257 characters are refused by append, modify and delete alike, while 256 characters are
  // accepted.
  EXPECT_EQ(policydb_dns_redirect_append(std::string(257, 'x').c_str(), "", 5, 1, nullptr), 0);
  EXPECT_EQ(policydb_dns_redirect_modify(std::string(257, 'x').c_str(), "", 5, 1, nullptr), 0);
  EXPECT_EQ(policydb_dns_redirect_delete(std::string(257, 'x').c_str()), 0);
  EXPECT_EQ(policydb_dns_redirect_append(std::string(256, 'y').c_str(), "", 5, 1, nullptr), 1);
  // A TTL of 0 is stored as 60; an empty address stays an empty text.
  EXPECT_EQ(t.sql("select domain, ip, ttl, enable, note from nameres_redirect where domain like '%example'"),
            "a.example|10.0.0.9|60|1|\nc.example||5|0|off\n");
  // Outputs are preset to values a hit would not leave, so every write to them is seen.
  uint32_t ip = 1, ttl = 0;
  uint8_t enable = 9;
  char note[8] = "zz";
  // The look-up compares exactly and does not lower-case, so "A.Example" finds nothing.
  EXPECT_EQ(policydb_dns_redirect_hit("A.Example", &ip, &ttl, &enable, note, 7), 0);
  EXPECT_EQ(policydb_dns_redirect_hit("a.example", &ip, &ttl, &enable, note, 7), 1);
  EXPECT_EQ(ip, 0x0A000009u);
  EXPECT_EQ(ttl, 60u);
  EXPECT_EQ(enable, 1);
  EXPECT_STREQ(note, "");
  // The size counts characters without the terminator: with 2 the note "off" comes back as "of".
  EXPECT_EQ(policydb_dns_redirect_hit("c.example", &ip, &ttl, &enable, note, 2), 1);
  EXPECT_EQ(ip, 0u);
  EXPECT_STREQ(note, "of");
  // NULL outputs are skipped and the hit still answers 1.
  EXPECT_EQ(policydb_dns_redirect_hit("c.example", nullptr, &ttl, nullptr, nullptr, 0), 1);
  // THC counts hits on enabled records only: a.example was hit once and shows 1, while disabled
  // c.example was hit twice and shows 0.
  const std::string listed = jitter_text(policydb_dns_redirect_GetXList);
  EXPECT_NE(listed.find("{\"Name\":\"a.example\",\"IP\":\"10.0.0.9\",\"TTL\":\"60\",\"Enable\":\"1\",\"THC\":\"1\","
                        "\"Note\":\"\"},\r\n"),
            std::string::npos);
  EXPECT_NE(listed.find("{\"Name\":\"c.example\",\"IP\":\"\",\"TTL\":\"5\",\"Enable\":\"0\",\"THC\":\"0\","
                        "\"Note\":\"off\"},\r\n"),
            std::string::npos);
}

TEST_F(DnsTest, RedirectFragmentForNoneOneAndTwoRecords) {
  // With no records the fragment holds an empty list and a count of "0".
  EXPECT_EQ(jitter_text(policydb_dns_redirect_GetXList),
            "  \"UserRedirectLists\":\r\n   [\r\n   ],\r\n  \"NumOfUserRedirectLists\":\"0\"\r\n");
  // The note's quotes and backslash must come out escaped as \" and \\.
  ASSERT_EQ(policydb_dns_redirect_append("a.example", "1.2.3.4", 30, 1, "say \"hi\"\\"), 1);
  EXPECT_EQ(jitter_text(policydb_dns_redirect_GetXList),
            "  \"UserRedirectLists\":\r\n   [\r\n"
            "    {\"Name\":\"a.example\",\"IP\":\"1.2.3.4\",\"TTL\":\"30\",\"Enable\":\"1\",\"THC\":\"0\","
            "\"Note\":\"say \\\"hi\\\"\\\\\"}\r\n"
            "   ],\r\n  \"NumOfUserRedirectLists\":\"1\"\r\n");
  // A comma follows every entry but the last, and a TTL of 0 lists as 60.
  ASSERT_EQ(policydb_dns_redirect_append("b.example", "", 0, 0, nullptr), 1);
  EXPECT_EQ(jitter_text(policydb_dns_redirect_GetXList),
            "  \"UserRedirectLists\":\r\n   [\r\n"
            "    {\"Name\":\"a.example\",\"IP\":\"1.2.3.4\",\"TTL\":\"30\",\"Enable\":\"1\",\"THC\":\"0\","
            "\"Note\":\"say \\\"hi\\\"\\\\\"},\r\n"
            "    {\"Name\":\"b.example\",\"IP\":\"\",\"TTL\":\"60\",\"Enable\":\"0\",\"THC\":\"0\",\"Note\":\"\"}\r\n"
            "   ],\r\n  \"NumOfUserRedirectLists\":\"2\"\r\n");
}

// Random appends, changes, deletes and look-ups against a map; a fresh instance and the sqlite3
// CLI see the same records.
TEST_F(DnsTest, RedirectsFollowAModel) {
  // An ip of 0 stands for an empty address text; thc counts enabled hits to match THC.
  struct Model {
    uint32_t ip;
    uint32_t ttl;
    bool enable;
    std::string note;
    uint32_t thc;
  };
  std::map<std::string, Model> model;
  const uint32_t seed = 4848;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Includes a mixed-case twin of b.example, domains of 256 and 257 characters, a quote and an
  // upper-case ending.
  const std::vector<std::string> domains = {"a.example", "B.Example", "b.example", std::string(256, 'q'),
                                            std::string(257, 'q'), "x'y.example", "c.EXAMPLE"};
  const std::vector<std::string> notes = {"", "n", "it's", "\"q\"\\", "\r\n\t"};
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(c));
    return s;
  };
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string& d = domains[rng() % domains.size()];
    const std::string key = lower(d);
    const bool valid = d.size() <= 256;
    const uint32_t ip = rng() % 3 ? (10u << 24) + rng() % 1000 : 0;
    char ip_text[16] = "";
    if (ip) cu_sock_32bitsToIP(ip_text, ip);
    // A TTL of 0, 1 or 2; 0 is stored as 60.
    const int32_t ttl = static_cast<int32_t>(rng() % 3);
    const bool enable = rng() % 2;
    const std::string& note = notes[rng() % notes.size()];
    switch (rng() % 4) {
      case 0: {
        // Keys are compared lower-cased, so an append fails when any spelling of the domain is
        // already present.
        const bool expect = valid && !model.count(key);
        ASSERT_EQ(policydb_dns_redirect_append(d.c_str(), ip_text, ttl, enable, note.c_str()), expect ? 1 : 0);
        if (expect) model[key] = {ip, ttl ? static_cast<uint32_t>(ttl) : 60u, enable, note, 0};
        break;
      }
      case 1: {
        const bool expect = valid && model.count(key);
        ASSERT_EQ(policydb_dns_redirect_modify(d.c_str(), ip_text, ttl, enable, note.c_str()), expect ? 1 : 0);
        // A change keeps the record's hit count.
        if (expect) model[key] = {ip, ttl ? static_cast<uint32_t>(ttl) : 60u, enable, note, model[key].thc};
        break;
      }
      case 2: {
        const bool expect = valid && model.count(key);
        ASSERT_EQ(policydb_dns_redirect_delete(d.c_str()), expect ? 1 : 0);
        // Erasing on failure is harmless: the key is then absent anyway.
        model.erase(key);
        break;
      }
      default: {
        uint32_t got_ip = 0, got_ttl = 0;
        uint8_t got_enable = 0;
        char got_note[16];
        // The model holds lower-cased keys, so a mixed-case domain is never found here, just as
        // the hit's exact compare finds nothing.
        const auto it = model.find(d);  // exact, not lowered
        ASSERT_EQ(policydb_dns_redirect_hit(d.c_str(), &got_ip, &got_ttl, &got_enable, got_note, 15),
                  it != model.end() ? 1 : 0);
        if (it == model.end()) break;
        EXPECT_EQ(got_ip, it->second.ip);
        EXPECT_EQ(got_ttl, it->second.ttl);
        EXPECT_EQ(got_enable, it->second.enable ? 1 : 0);
        EXPECT_EQ(std::string(got_note), it->second.note);
        // Only enabled records count a hit.
        if (it->second.enable) ++it->second.thc;
      }
    }
  }
  std::string expected_rows;
  for (const auto& [domain, m] : model) {
    char ip_text[16] = "";
    if (m.ip) cu_sock_32bitsToIP(ip_text, m.ip);
    expected_rows += domain + "|" + ip_text + "|" + std::to_string(m.ttl) + "|" + (m.enable ? "1" : "0") + "|" +
                     m.note + "\n";
  }
  // The CLI rows in domain order must match the map's order, since both sort by bytes.
  EXPECT_EQ(t.sql("select domain, ip, ttl, enable, note from nameres_redirect order by domain"), expected_rows);
  // After a reload, every record must be found again with the same address and TTL.
  ASSERT_EQ(t.reload(), 1);
  for (const auto& [domain, m] : model) {
    uint32_t got_ip = 0, got_ttl = 0;
    EXPECT_EQ(policydb_dns_redirect_hit(domain.c_str(), &got_ip, &got_ttl, nullptr, nullptr, 0), 1);
    EXPECT_EQ(got_ip, m.ip);
    EXPECT_EQ(got_ttl, m.ttl);
  }
}

TEST_F(DnsTest, RedirectLoaderRules) {
  // Two spellings of one domain and a row with an empty domain.
  ASSERT_EQ(t.sql("insert into nameres_redirect(domain, ip, ttl, enable, note) values('Up.Example', 'bad', -5, 0, "
                  "NULL), ('', '1.1.1.1', 5, 1, ''), ('up.example', '2.2.2.2', 7, 1, 'later')"),
            "");
  ASSERT_EQ(t.reload(), 1);
  uint32_t ip = 0, ttl = 0;
  char note[16];
  // Only one record loads, and it carries the later row's address, TTL and note.
  ASSERT_EQ(policydb_dns_redirect_hit("up.example", &ip, &ttl, nullptr, note, 15), 1);
  EXPECT_EQ(ip, 0x02020202u);
  EXPECT_EQ(ttl, 7u);
  EXPECT_STREQ(note, "later");
  EXPECT_NE(jitter_text(policydb_dns_redirect_GetXList).find("\"NumOfUserRedirectLists\":\"1\""), std::string::npos);
  // A record loaded from a row typed in capitals is changed and removed through that row.
  ASSERT_EQ(t.sql("delete from nameres_redirect; insert into nameres_redirect(domain, ip) values('Cap.Example', '')"),
            "");
  ASSERT_EQ(t.reload(), 1);
  // The change finds the record through its lower-case form but updates the row still named
  // 'Cap.Example'; the delete, in yet another case, removes that row too.
  ASSERT_EQ(policydb_dns_redirect_modify("cap.example", "3.3.3.3", 9, 1, ""), 1);
  EXPECT_EQ(t.sql("select domain, ip, ttl from nameres_redirect"), "Cap.Example|3.3.3.3|9\n");
  ASSERT_EQ(policydb_dns_redirect_delete("CAP.example"), 1);
  EXPECT_EQ(t.sql("select count(*) from nameres_redirect"), "0\n");
}

// --- balance picks ------------------------------------------------------------------------------

uint32_t ip_of(const char* text) {
  uint32_t v = 0;
  cu_sock_IPTo32bits(&v, text);
  return v;
}

// Gives "-" when the pick answers 0, otherwise the picked address as a dotted quad.
std::string pick(uint32_t client, const char* text) {
  uint32_t picked = 0;
  if (!policydb_dns_balance_Hit(client, text, &picked)) return "-";
  char out[16];
  cu_sock_32bitsToIP(out, picked);
  return out;
}

// Java's String.hashCode for ASCII text: h * 31 plus each byte read as signed, wrapping in 32 bits
// and viewed as signed.
int32_t java_hash(const std::string& s) {
  uint32_t h = 0;
  for (const char c : s) h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return static_cast<int32_t>(h);
}

TEST_F(DnsTest, PicksByType) {
  // Appends with checking 0, so no node is ever marked down here.
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) ASSERT_EQ(policydb_dns_balance_append(ip, 1, 0, ""), 1);
  // A duplicate, a short form and a host name are all refused, leaving three nodes.
  EXPECT_EQ(policydb_dns_balance_append("10.0.0.1", 1, 0, ""), 0);
  EXPECT_EQ(policydb_dns_balance_append("10.1", 1, 0, ""), 0);  // a short form: not a dotted quad
  EXPECT_EQ(policydb_dns_balance_append("host.example", 1, 0, ""), 0);
  EXPECT_EQ(policydb_dns_balance_nnodes(), 3u);
  // Type 2: round robin over the list.
  ASSERT_EQ(policydb_dns_system_set_DNSRedirectBalanceType(2), 1);
  EXPECT_EQ(pick(0, nullptr), "10.0.0.1");
  EXPECT_EQ(pick(0, nullptr), "10.0.0.2");
  EXPECT_EQ(pick(0, nullptr), "10.0.0.3");
  EXPECT_EQ(pick(0, nullptr), "10.0.0.1");
  // The counter is unsigned: keys past INT32_MAX go on round the list.
  dns::set_round_robin(0x7FFFFFFFu);  // 2147483647 % 3 == 1
  EXPECT_EQ(pick(0, nullptr), "10.0.0.2");
  EXPECT_EQ(pick(0, nullptr), "10.0.0.3");
  EXPECT_EQ(pick(0, nullptr), "10.0.0.1");
  dns::set_round_robin(0xFFFFFFFFu);  // 4294967295 % 3 == 0, then 0 again
  EXPECT_EQ(pick(0, nullptr), "10.0.0.1");
  EXPECT_EQ(pick(0, nullptr), "10.0.0.1");
  // Type 1: the client address modulo the usable count.
  ASSERT_EQ(policydb_dns_system_set_DNSRedirectBalanceType(1), 1);
  ASSERT_EQ(policydb_dns_balance_delete("10.0.0.3"), 1);
  EXPECT_EQ(pick(ip_of("10.0.0.1"), nullptr), "10.0.0.2");
  EXPECT_EQ(pick(ip_of("10.0.0.2"), nullptr), "10.0.0.1");
  EXPECT_EQ(pick(ip_of("128.0.0.0"), nullptr), "-");       // magnitude 2^31: no node
  EXPECT_EQ(pick(0xFFFFFFFFu, nullptr), "10.0.0.2");  // -1: magnitude 1
  // Type 0: hash of the client text.
  ASSERT_EQ(policydb_dns_system_set_DNSRedirectBalanceType(0), 1);
  for (const char* client : {"1.2.3.4", "10.9.8.7", "192.168.0.1", "a"}) {
    SCOPED_TRACE(client);
    // The key is the hash's magnitude modulo the two usable nodes, even picking 10.0.0.1.
    const int64_t h = java_hash(client);
    const int64_t key = h < 0 ? -h : h;
    EXPECT_EQ(pick(0, client), key % 2 ? "10.0.0.2" : "10.0.0.1");
  }
  // Type 0 without a text and type 3: random, always one of the usable ones.
  ASSERT_EQ(policydb_dns_balance_modify("10.0.0.2", 0, 0, ""), 1);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(pick(0, nullptr), "10.0.0.1");
  ASSERT_EQ(policydb_dns_system_set_DNSRedirectBalanceType(3), 1);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(pick(0, nullptr), "10.0.0.1");
  ASSERT_EQ(policydb_dns_balance_modify("10.0.0.1", 0, 0, ""), 1);
  // With every node disabled, nothing is picked.
  EXPECT_EQ(pick(0, nullptr), "-");
  // Deleting an address that was never added answers 0.
  EXPECT_EQ(policydb_dns_balance_delete("10.0.0.9"), 0);
}

TEST(DnsHash, TypeZeroHashOfIntMinPicksNothing) {
  // Texts of hash INT32_MIN stand for the one negative key: "polygenelubricants" is a known one.
  EXPECT_EQ(java_hash("polygenelubricants"), INT32_MIN);
}

TEST_F(DnsTest, TypeZeroKeyOfIntMinPicksNothing) {
  ASSERT_EQ(policydb_dns_balance_append("10.0.0.1", 1, 0, ""), 1);
  ASSERT_EQ(policydb_dns_system_set_DNSRedirectBalanceType(0), 1);
  // A text whose hash is INT32_MIN picks nothing, while another text picks the single node.
  EXPECT_EQ(pick(0, "polygenelubricants"), "-");
  EXPECT_EQ(pick(0, "x"), "10.0.0.1");
}

TEST_F(DnsTest, BalanceListAndRowNaming) {
  EXPECT_EQ(jitter_text(policydb_dns_balance_GetXList), "  \"Lists\":\r\n   [\r\n   ],\r\n  \"NumOfLists\":\"0\"\r\n");
  ASSERT_EQ(t.sql("insert into nameres_balance(ip, enable, checking, note) values('10.0.0.01', 1, 0, NULL), "
                  "('nonsense', 1, 0, ''), ('10.0.0.2', 1, 0, 'b\"')"),
            "");
  ASSERT_EQ(t.reload(), 1);
  EXPECT_EQ(policydb_dns_balance_nnodes(), 2u);
  // Named as typed: the row keeps its own text and is still the one changed.
  ASSERT_EQ(policydb_dns_balance_modify("10.0.0.1", 0, 0, "n"), 1);
  // The nonsense row stays as it was, and the quoted note stays as stored.
  EXPECT_EQ(t.sql("select ip, enable, note from nameres_balance order by wid"),
            "10.0.0.01|0|n\nnonsense|1|\n10.0.0.2|1|b\"\n");
  // Nodes are listed by their dotted quad; a node never down shows the all-zero DownTime text, and
  // a quote in a note comes out escaped.
  EXPECT_EQ(jitter_text(policydb_dns_balance_GetXList),
            "  \"Lists\":\r\n   [\r\n"
            "    {\"IP\":\"10.0.0.1\", \"Enable\":\"0\", \"Checking\":\"0\", \"IsDown\":\"0\", \"DownTime\":\"0000-00-00 "
            "00:00:00\", \"THC\":\"0\", \"Note\":\"n\"},\r\n"
            "    {\"IP\":\"10.0.0.2\", \"Enable\":\"1\", \"Checking\":\"0\", \"IsDown\":\"0\", \"DownTime\":\"0000-00-00 "
            "00:00:00\", \"THC\":\"0\", \"Note\":\"b\\\"\"}\r\n"
            "   ],\r\n  \"NumOfLists\":\"2\"\r\n");
  // A change takes the dotted quad alone; it still reaches the row typed otherwise.
  EXPECT_EQ(policydb_dns_balance_delete("10.0.0.001"), 0);
  ASSERT_EQ(policydb_dns_balance_delete("10.0.0.1"), 1);
  ASSERT_EQ(t.reload(), 1);
  EXPECT_EQ(policydb_dns_balance_nnodes(), 1u);
}

}  // namespace
}  // namespace policydb::test

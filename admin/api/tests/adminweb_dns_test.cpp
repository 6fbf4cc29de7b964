// Type "dns" through sockets, with the resolver (nameres) replaced by a recorder defined here:
// which calls each command makes in which order, the errors, the TTL rules, the lists as JSON
// and what reaches the database.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "adminweb_test_env.h"
#include "nameres.h"
#include "policydb_dns.h"

namespace {

// Recorder state shared by the stubs and the tests. note() and take_calls() both lock g_mutex, so
// recording and reading never overlap.
std::mutex g_mutex;
std::vector<std::string> g_calls;
// Nothing in these tests sets this flag, so nameres_EnableRedirectClass always fails and every
// redirectclass modify answers 111.
bool g_class_known = false;

void note(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(call);
}
// Lets a stub record a null argument as the text (null) instead of building a string from null.
std::string s(const char* text) { return text ? text : "(null)"; }
// Returns every call recorded since the last take and leaves the list empty, because swap moves
// the contents out.
std::vector<std::string> take_calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out;
  out.swap(g_calls);
  return out;
}
// Hands the fragment to the jitter with an explicit length, so no terminator is needed.
void put(cu_jitter* out, const std::string& text) {
  cu_jitter_SetData(out, text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace

extern "C" {
// Answers true without recording, so bind checks never show up in call lists; only setup and
// shutdown do.
bool nameres_BindCheck(void) { return true; }
// Each stub records one token and returns true, so a command's calls can be compared in order as a
// list of strings.
bool nameres_BindSetUp(void) { return note("bind"), true; }
bool nameres_BindShutDown(void) { return note("unbind"), true; }
bool nameres_set_MaxNumOfDNSCache(uint32_t n) { return note("max=" + std::to_string(n)), true; }
bool nameres_set_MinTTLOfDNSCache(uint32_t n) { return note("minttl=" + std::to_string(n)), true; }
bool nameres_set_MaxRetryingTimes(uint32_t n) { return note("retry=" + std::to_string(n)), true; }
bool nameres_set_DNSType(uint32_t n) { return note("type=" + std::to_string(n)), true; }
bool nameres_set_DNSRefresh(void) { return note("refresh"), true; }
bool nameres_set_DefaultRedirectIP(const char* ip) { return note("redirect=" + s(ip)), true; }
// Generates the eight upstream setters, which record up1= through up8= followed by the address.
#define UPSTREAM(n) \
  bool nameres_set_CustomUpstreamDNS##n(const char* ip) { return note("up" #n "=" + s(ip)), true; }
UPSTREAM(1) UPSTREAM(2) UPSTREAM(3) UPSTREAM(4) UPSTREAM(5) UPSTREAM(6) UPSTREAM(7) UPSTREAM(8)
#undef UPSTREAM
void nameres_GetXCacheList(cu_jitter* out) { put(out, "cache lines\r\n"); }
// The handler splices this fragment into its own JSON, which is why it is indented, ends in CR LF
// and keeps a trailing comma. The system list is empty with a count of 0.
void nameres_GetXRedirectList(cu_jitter* out) {
  put(out, "  \"SystemRedirectLists\":\r\n   [\r\n   ],\r\n  \"NumOfSystemRedirectLists\":\"0\",\r\n");
}
// The class count alone, with no trailing comma. The list replies built around it must still
// parse.
void nameres_GetXRedirecClassList(cu_jitter* out) { put(out, "  \"NumOfClassLists\":\"0\"\r\n"); }
bool nameres_DelCache(const char* name) { return note("del=" + s(name)), true; }
void nameres_CleanAllCache(void) { note("clean"); }
// Records the class name with :1 or :0 for the enable flag, then fails or succeeds as
// g_class_known says.
bool nameres_EnableRedirectClass(const char* name, bool on) {
  note("class=" + s(name) + (on ? ":1" : ":0"));
  return g_class_known;
}
// Hits only the two lowercase names, and strcmp is case-sensitive. A query for Sys.Example still
// hits, so the handler lowercases the domain before calling this. On a hit it fills text, ttl and
// ip, and the caller's text buffer must hold at least 9 bytes.
bool nameres_HitRedirect(const char* domain, char* text, int32_t* ttl, uint32_t* ip) {
  if (strcmp(domain, "sys.example") != 0 && strcmp(domain, "both.example") != 0) return false;
  strcpy(text, "10.9.9.9");
  *ttl = 30;
  *ip = 0x0A090909;
  return true;
}
}

namespace {

using adminweb_test::Env;
using adminweb_test::encoded;
using adminweb_test::error_body;
using adminweb_test::kKeeperPassword;
using adminweb_test::kTrueBody;
using adminweb_test::Reply;

// All tests share one server and two logins. SetUp removes the rows with SQL and again through the
// API, ignoring the replies. It then throws away the calls it caused, so each test sees only its
// own calls.
class DnsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.sql("delete from nameres_redirect; delete from nameres_balance");
    for (const char* d : {"a.example", "b.example", "both.example", "t.example"}) {
      env.get("type=dns&cmd=redirect-del&SessionID=" + admin + "&Name=" + d);
    }
    env.get("type=dns&cmd=redirectbalance-del&SessionID=" + admin + "&IP=127.0.0.1");
    take_calls();
  }
  // Prefixes every query with the dns type and the admin session.
  Reply dns(const std::string& query) { return env.get("type=dns&SessionID=" + admin + "&" + query); }
  static Env& env;
  static std::string admin;
  static std::string keeper;
};
// The static members are set during static initialisation from the single Env. The keeper session
// exists to show that this account is refused, with error 22.
Env& DnsCommands::env = Env::instance();
std::string DnsCommands::admin = Env::instance().login();
std::string DnsCommands::keeper = Env::instance().login("keeper", kKeeperPassword);

// Whether python's json module reads the body.
bool parses(const std::string& body) {
  vor::test::TempDir dir;
  vor::test::write_file(dir.file("b"), body);
  return vor::test::shell_output("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + dir.file("b") +
                                 " 2>&1") == "";
}

TEST_F(DnsCommands, EveryCommandAndAliasAnswers) {
  struct Case {
    const char* query;
    const char* body_part;  // found in the body
  };
  const Case kCases[] = {
      {"cmd=system-list", "\"UpstreamDNS8\":\""},
      {"cmd=system-set", "\"Return\":\"True\""},
      {"cmd=cache-list", "cache lines\r\n"},
      {"cmd=cache-del&Name=x.example", "\"Return\":\"True\""},
      {"cmd=cache-delete&Name=x.example", "\"Return\":\"True\""},
      {"cmd=cache-clean", "\"Return\":\"True\""},
      {"cmd=cache-cleanall", "\"Return\":\"True\""},
      {"cmd=redirect-add&Name=a.example&IP=10.0.0.1", "\"Return\":\"True\""},
      {"cmd=redirect-query&Name=a.example", "\"IP\":\"10.0.0.1\""},
      {"cmd=redirect-get&Name=a.example", "\"IP\":\"10.0.0.1\""},
      {"cmd=redirect-modify&Name=a.example&IP=10.0.0.2", "\"Return\":\"True\""},
      {"cmd=redirect-mod&Name=a.example&IP=10.0.0.3", "\"Return\":\"True\""},
      {"cmd=redirect-list", "\"NumOfUserRedirectLists\":\"1\""},
      {"cmd=redirect-del&Name=a.example", "\"Return\":\"True\""},
      {"cmd=redirect-add&Name=b.example", "\"Return\":\"True\""},
      {"cmd=redirect-delete&Name=b.example", "\"Return\":\"True\""},
      {"cmd=redirectclass-list", "\"NumOfClassLists\":\"0\""},
      {"cmd=redirectclass-modify&Name=ads", "\"ErrorNo\":\"111\""},
      {"cmd=redirectclass-mod&Name=ads&Enable=0", "\"ErrorNo\":\"111\""},
      {"cmd=redirectbalance-add&IP=127.0.0.1&Checking=0", "\"Return\":\"True\""},
      {"cmd=redirectbalance-modify&IP=127.0.0.1&Checking=0&Note=n", "\"Return\":\"True\""},
      {"cmd=redirectbalance-mod&IP=127.0.0.1&Checking=0&Enable=0", "\"Return\":\"True\""},
      {"cmd=redirectbalance-list", "\"NumOfLists\":\"1\""},
      {"cmd=redirectbalance-delete&IP=127.0.0.1", "\"Return\":\"True\""},
      {"cmd=redirectbalance-add&IP=127.0.0.1&Checking=0", "\"Return\":\"True\""},
      {"cmd=redirectbalance-del&IP=127.0.0.1", "\"Return\":\"True\""},
      {"cmd=nosuch", "\"ErrorNo\":\"11\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    const Reply r = dns(c.query);
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
    EXPECT_EQ(r.delay, 500);
    if (std::string(c.query) != "cmd=cache-list") {
      EXPECT_TRUE(parses(r.body)) << r.body;
    }
  }
  const std::vector<std::string> calls = take_calls();
  // Only cache and class commands reach the recorder. Both cache-clean and cache-cleanall become
  // clean. A class modify without Enable records :1. A system-set with no keys records nothing,
  // not even refresh. Redirect and balance commands touch only the database.
  EXPECT_EQ(calls, (std::vector<std::string>{"del=x.example", "del=x.example",
                                             "clean", "clean", "class=ads:1", "class=ads:0"}));
}

TEST_F(DnsCommands, ErrorsOfTheSessionAndTheParameters) {
  struct Case {
    std::string query;
    int error;
  };
  // With no session the error is 23, with an unknown one 21, and with keeper's session 22. A
  // 257-character name, a 513-character note and an out-of-range address give 23. Modify, delete
  // or query on a missing entry gives 111. MaxNumOfDNSCache=0 gives 10, while 1000001 gives 23.
  const std::vector<Case> kCases = {
      {"type=dns&cmd=system-list", 23},
      {"type=dns&cmd=system-list&SessionID=nosuch", 21},
      {"type=dns&cmd=system-set&SessionID=" + keeper, 22},
      {"type=dns&cmd=redirect-query&Name=a.example&SessionID=" + keeper, 22},
      {"type=dns&cmd=redirect-add&SessionID=" + admin, 23},
      {"type=dns&cmd=redirect-add&Name=" + std::string(257, 'n') + "&SessionID=" + admin, 23},
      {"type=dns&cmd=redirect-add&Name=a.example&IP=300.1.1.1&SessionID=" + admin, 23},
      {"type=dns&cmd=redirect-add&Name=a.example&Note=" + std::string(513, 'n') + "&SessionID=" + admin, 23},
      {"type=dns&cmd=redirect-modify&Name=none.example&SessionID=" + admin, 111},
      {"type=dns&cmd=redirect-del&Name=none.example&SessionID=" + admin, 111},
      {"type=dns&cmd=redirect-query&Name=none.example&SessionID=" + admin, 111},
      {"type=dns&cmd=redirectbalance-add&IP=host.example&SessionID=" + admin, 23},
      {"type=dns&cmd=redirectbalance-modify&IP=10.7.7.7&SessionID=" + admin, 111},
      {"type=dns&cmd=redirectbalance-del&IP=10.7.7.7&SessionID=" + admin, 111},
      {"type=dns&cmd=system-set&MaxNumOfDNSCache=0&SessionID=" + admin, 10},
      {"type=dns&cmd=system-set&MaxNumOfDNSCache=1000001&SessionID=" + admin, 23},
      {"type=dns&cmd=system-set&DNSType=3&SessionID=" + admin, 23},
      {"type=dns&cmd=cache-del&Name=&SessionID=" + admin, 23},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query.substr(0, 80));
    EXPECT_EQ(env.get(c.query).body, error_body(c.error));
  }
  EXPECT_EQ(dns("cmd=redirect-add&Name=dup.example").body, kTrueBody);
  // Names are compared without case, so DUP.example collides with dup.example and answers 110. The
  // same address added twice to the balance list also gives 110.
  EXPECT_EQ(dns("cmd=redirect-add&Name=DUP.example").body, error_body(110));
  EXPECT_EQ(dns("cmd=redirect-del&Name=dup.example").body, kTrueBody);
  EXPECT_EQ(dns("cmd=redirectbalance-add&IP=127.0.0.1&Checking=0").body, kTrueBody);
  EXPECT_EQ(dns("cmd=redirectbalance-add&IP=127.0.0.1&Checking=0").body, error_body(110));
}

TEST_F(DnsCommands, SystemSetStopsAtItsFirstBadKeyAndRefreshesOnlyWithoutType) {
  // UpstreamDNS2 is not a dotted quad, so the command answers 23 at that key. The two keys before
  // it have already reached both the resolver and the table, and no refresh follows the failure.
  EXPECT_EQ(dns("cmd=system-set&MaxRetryingTimes=4&UpstreamDNS1=8.8.8.8&UpstreamDNS2=dns.example").body,
            error_body(23));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"retry=4", "up1=8.8.8.8"}));
  EXPECT_EQ(env.sql("select value from nameres_system where name in ('MaxRetryingTimes', 'UpstreamDNS1') order by "
                    "name"),
            "4\n8.8.8.8\n");
  EXPECT_EQ(dns("cmd=system-set&UpstreamDNS1=8.8.4.4").body, kTrueBody);
  // Upstream changes without DNSType are followed by a refresh.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"up1=8.8.4.4", "refresh"}));
  EXPECT_EQ(dns("cmd=system-set&UpstreamDNS1=8.8.8.8&DNSType=1&EnableDNSCacheService=1&EnableRedirect=0").body,
            kTrueBody);
  // The service bind comes first even though EnableDNSCacheService is written after UpstreamDNS1
  // in the query. When DNSType is present, type=1 replaces the refresh, and EnableRedirect records
  // nothing.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"bind", "up1=8.8.8.8", "type=1"}));
  EXPECT_EQ(dns("cmd=system-set&EnableDNSCacheService=0&EnableDNSRedirect=1&DNSType=0").body, kTrueBody);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"unbind", "type=0"}));
  const Reply list = dns("cmd=system-list");
  // UpstreamDNS2 still holds its earlier value, because the refused dns.example was never stored.
  // EnableRedirect reads 1 after the last set sent EnableDNSRedirect=1.
  EXPECT_NE(list.body.find("\"UpstreamDNS1\":\"8.8.8.8\",\r\n  \"UpstreamDNS2\":\"9.9.9.9\""), std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find("\"EnableDNSCacheService\":\"0\""), std::string::npos);
  EXPECT_NE(list.body.find("\"EnableRedirect\":\"1\""), std::string::npos);
  EXPECT_TRUE(parses(list.body));
}

TEST_F(DnsCommands, RedirectTtlRules) {
  struct Case {
    const char* ttl;  // nullptr: missing
    const char* stored;
  };
  // Worked cases: a missing TTL stores 300, 0 stores 60, -600 stores 600, and 21600 is kept. Both
  // 99999 and the most negative int32 fall back to 300.
  const Case kCases[] = {{nullptr, "300"}, {"0", "60"},        {"-600", "600"},
                         {"99999", "300"}, {"-2147483648", "300"}, {"21600", "21600"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ttl ? c.ttl : "missing");
    // Deleted first on every pass because a second add of the same name would answer 110. The
    // mixed-case name must be stored lowercase.
    dns("cmd=redirect-del&Name=t.example");
    const std::string ttl = c.ttl ? std::string("&TTL=") + c.ttl : "";
    ASSERT_EQ(dns("cmd=redirect-add&Name=T.Example&IP=10.0.0.9" + ttl).body, kTrueBody);
    EXPECT_EQ(env.sql("select domain, ip, ttl from nameres_redirect where domain='t.example'"),
              std::string("t.example|10.0.0.9|") + c.stored + "\n");
  }
}

TEST_F(DnsCommands, QueryAnswersTheUserRecordBeforeTheSystemOne) {
  // both.example would also hit the stubbed system records. The expected reply lists only the user
  // record, so a user record answers alone. %22 is a URL-encoded double quote.
  ASSERT_EQ(dns("cmd=redirect-add&Name=both.example&IP=10.1.1.1&TTL=-600&Note=n%22").body, kTrueBody);
  // In a query reply the RequestID comes before Return, the Domain is echoed as typed, and the
  // note's quote comes back escaped.
  EXPECT_EQ(dns("cmd=redirect-query&Name=BOTH.Example&RequestID=7").body,
            "{\r\n  \"RequestID\":\"7\",\r\n  \"Return\":\"True\",\r\n  \"NumOfUserRedirectLists\":\"1\",\r\n"
            "  \"UserRedirectLists\":\r\n   [\r\n     {\"Domain\":\"BOTH.Example\", \"IP\":\"10.1.1.1\", "
            "\"TTL\":\"600\", \"Enable\":\"1\", \"Note\":\"n\\\"\"}\r\n   ]\r\n}\r\n");
  // A system hit lists only Domain and IP, with no TTL, Enable or Note.
  EXPECT_EQ(dns("cmd=redirect-query&Name=Sys.Example").body,
            "{\r\n  \"Return\":\"True\",\r\n  \"NumOfSystemRedirectLists\":\"1\",\r\n"
            "  \"SystemRedirectLists\":\r\n   [\r\n     {\"Domain\":\"Sys.Example\", \"IP\":\"10.9.9.9\"}\r\n"
            "   ]\r\n}\r\n");
}

// A note longer than the query's buffer comes back cut to 1,023 characters.
TEST_F(DnsCommands, QueryCutsALongNoteToItsBuffer) {
  // The 2000-character note is written through the database call directly, because the API refuses
  // notes longer than 512.
  ASSERT_EQ(policydb_dns_redirect_append("a.example", "10.0.0.1", 0, 1, std::string(2000, 'n').c_str()), 1);
  const Reply r = dns("cmd=redirect-query&Name=a.example");
  EXPECT_NE(r.body.find("\"Note\":\"" + std::string(1023, 'n') + "\"}"), std::string::npos) << r.body.size();
}

TEST_F(DnsCommands, ListsParseAndTheRequestIdGoesInEscaped) {
  // The note carries a quote, a backslash, CR and LF, all of which must come back escaped for the
  // list to parse.
  ASSERT_EQ(dns("cmd=redirect-add&Name=a.example&IP=10.0.0.1&Note=" + encoded("q\"\\\r\n")).body, kTrueBody);
  ASSERT_EQ(dns("cmd=redirectbalance-add&IP=127.0.0.1&Checking=0&Note=" + encoded("b\"")).body, kTrueBody);
  for (const char* cmd : {"redirect-list", "redirectbalance-list", "redirectclass-list"}) {
    SCOPED_TRACE(cmd);
    const Reply r = dns(std::string("cmd=") + cmd + "&RequestID=r1");
    // In list replies Return comes first and the RequestID second, the reverse of the query reply.
    EXPECT_EQ(r.body.rfind("{\r\n  \"Return\":\"True\",\r\n  \"RequestID\":\"r1\",\r\n", 0), 0u) << r.body;
    EXPECT_TRUE(parses(r.body)) << r.body;
  }
}

// A RequestID that JSON must escape comes back escaped in every reply, the three list frames
// included, and every reply still parses.
TEST_F(DnsCommands, EveryEchoOfARequestIdParses) {
  // Each id holds a character that JSON must escape: quote, backslash, CR LF or tab.
  const char* kIds[] = {"a\"b", "back\\slash", "line\r\nend", "tab\there", "\"", "\\"};
  const char* kCommands[] = {"redirect-list", "redirectbalance-list", "redirectclass-list", "system-list",
                             "cache-clean"};
  for (const char* id : kIds) {
    for (const char* cmd : kCommands) {
      SCOPED_TRACE(std::string(cmd) + " " + id);
      const Reply r = dns(std::string("cmd=") + cmd + "&RequestID=" + encoded(id));
      EXPECT_NE(r.body.find("\"RequestID\":\""), std::string::npos) << r.body;
      EXPECT_TRUE(parses(r.body)) << r.body;
    }
  }
  const Reply quoted = dns("cmd=redirectbalance-list&RequestID=" + encoded("a\"b"));
  // The quote inside the id comes back as a backslash followed by a quote.
  EXPECT_EQ(quoted.body.rfind("{\r\n  \"Return\":\"True\",\r\n  \"RequestID\":\"a\\\"b\",\r\n", 0), 0u) << quoted.body;
}

// Addresses given to the API: dotted quads alone, as inet_pton reads them; every other text is
// refused with 23 and nothing is stored or handed to the resolver.
TEST_F(DnsCommands, AddressTextsOtherThanDottedQuadsAreRefused) {
  // Refused forms include trailing text, short forms such as 10.1 and 127.1, hex and leading-zero
  // parts, five parts, surrounding spaces, the all-ones broadcast address and a host name.
  const char* kRefused[] = {"1.2.3.4 junk", "10.1", "0x7f.1", "127.1", "010.0.0.1", "1.2.3.4.5", " 1.2.3.4",
                            "1.2.3.4 ", "255.255.255.255", "host.example"};
  const std::string kSettings =
      "select value from nameres_system where name in ('UpstreamDNS3', 'DefaultRedirectIP') order by name";
  // Snapshot of the two settings taken before the loop, so that refused texts can be shown to
  // change neither.
  const std::string settings_before = env.sql(kSettings);
  for (const char* ip : kRefused) {
    SCOPED_TRACE(ip);
    const std::string text = encoded(ip);
    EXPECT_EQ(dns("cmd=system-set&UpstreamDNS3=" + text).body, error_body(23));
    EXPECT_EQ(dns("cmd=system-set&DefaultRedirectIP=" + text).body, error_body(23));
    EXPECT_EQ(dns("cmd=redirect-add&Name=a.example&IP=" + text).body, error_body(23));
    EXPECT_EQ(dns("cmd=redirectbalance-add&Checking=0&IP=" + text).body, error_body(23));
    EXPECT_EQ(dns("cmd=redirectbalance-modify&Checking=0&IP=" + text).body, error_body(23));
    EXPECT_EQ(dns("cmd=redirectbalance-del&IP=" + text).body, error_body(23));
  }
  // No bad text reached the resolver at all, so every refusal happens before any setter is called.
  EXPECT_EQ(take_calls(), std::vector<std::string>{});
  EXPECT_EQ(env.sql("select count(*) from nameres_redirect; select count(*) from nameres_balance"), "0\n0\n");
  EXPECT_EQ(env.sql(kSettings), settings_before);
  ASSERT_EQ(dns("cmd=redirect-add&Name=a.example&IP=10.0.0.1").body, kTrueBody);
  // A refused modify leaves the stored address as it was.
  EXPECT_EQ(dns("cmd=redirect-modify&Name=a.example&IP=10.1").body, error_body(23));
  EXPECT_EQ(env.sql("select ip from nameres_redirect where domain='a.example'"), "10.0.0.1\n");
  EXPECT_EQ(dns("cmd=system-set&UpstreamDNS3=10.0.0.9").body, kTrueBody);
  // A valid address is accepted by the same commands, and an upstream change is again followed by
  // a refresh.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"up3=10.0.0.9", "refresh"}));
  EXPECT_EQ(dns("cmd=redirectbalance-add&Checking=0&IP=127.0.0.1").body, kTrueBody);
  EXPECT_EQ(env.sql("select ip from nameres_balance"), "127.0.0.1\n");
}

}  // namespace

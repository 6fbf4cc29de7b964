// Type "tools" through sockets: the location guesses of "iplook" (no location database in this
// process), the regular-expression check, the cache flags over rules seeded in the rules store
// with the caches' answers recorded, and the raw listings ended by the close.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <set>
#include <string>

#include "adminweb_test_env.h"
#include "adminweb_tools.h"

// The IP-location look-up, answered from a table here: GBK texts, one longer than any buffer,
// written as the real look-up writes them (up to the length given, then a NUL).
extern "C" uint8_t policydb_iplook_GetLocation(const char* ip, char*, int32_t, char* detail, int32_t detail_len) {
  // A table row pairs an address with the GBK bytes the look-up hands back for it.
  struct Row {
    const char* ip;
    std::string location;
  };
  static const Row kRows[] = {{"192.168.1.1", "\xC6\xE4\xCB\xFC"},   // "other": a LAN address
                              {"127.0.0.2", "\xC6\xE4\xCB\xFC"},     // "other": this machine
                              {"10.1.1.1", "\xC6\xE4\xCB\xFC"},      // "other" stays
                              {"8.8.4.4", "\xC3\xC0\xB9\xFA"},       // a country
                              {"10.2.2.2", std::string(150, 'x')}};  // longer than the buffer
  for (const Row& r : kRows) {
    if (strcmp(ip, r.ip) != 0) continue;
    // The 150-byte row is cut to detail_len. IplookTakesTheDatabasesLocation expects 100 bytes
    // back, so the caller passes 100. The NUL goes at detail[n], one past the copied bytes, so the
    // buffer must hold detail_len + 1.
    const size_t n = std::min(r.location.size(), static_cast<size_t>(detail_len));
    memcpy(detail, r.location.data(), n);
    detail[n] = '\0';
    // 1 means a row was found; 0 means no row, and the server then falls back to its own guesses.
    return 1;
  }
  return 0;
}

namespace {

using adminweb_test::encoded;
using adminweb_test::Env;
using adminweb_test::error_body;
using adminweb_test::kKeeperPassword;
using adminweb_test::kTrueBody;
using adminweb_test::Reply;

// Read by the memory-cache fake installed in fake_caches and filled by TestcacheFlags.
std::set<std::string> g_memory;  // URLs a memory cache holds (public)
std::set<std::string> g_disk;    // URLs the disk cache of kind 3 holds

Env& env() { return Env::instance(); }
// The admin login is made once and reused by every test in the process.
const std::string& admin() {
  static const std::string id = env().login();
  return id;
}

void put(cu_jitter* out, const char* text) { cu_jitter_SetData(out, text, static_cast<int32_t>(strlen(text))); }

// The static initializer installs the fakes only on the first call. Memory cache 0 answers from
// g_memory, caches 1 and 2 always say no, and the disk fake answers yes only for kind 3 URLs in
// g_disk.
void fake_caches() {
  static bool done = [] {
    auto& c = vor::adminweb::tools::calls();
    c.memory_cached[0] = [](const char* url, uint32_t*) -> uint8_t { return g_memory.count(url); };
    c.memory_cached[1] = [](const char*, uint32_t*) -> uint8_t { return 0; };
    c.memory_cached[2] = [](const char*, uint32_t*) -> uint8_t { return 0; };
    c.disk_cached = [](uint8_t kind, const char* url, uint32_t*) -> uint8_t { return kind == 3 && g_disk.count(url); };
    c.memory_lists[0] = [](cu_jitter* out) { put(out, "public line\r\n"); };
    c.memory_lists[1] = [](cu_jitter* out) { put(out, "member line\r\n"); };
    c.memory_lists[2] = [](cu_jitter* out) { put(out, "visitor line\r\n"); };
    c.client_socks = [](cu_jitter* out) { put(out, "client socks\r\n"); };
    c.upstream_socks = [](cu_jitter* out) { put(out, "upstream socks\r\n"); };
    c.open_files = [](cu_jitter* out) { put(out, "open files\r\n"); };
    return true;
  }();
  (void)done;
}

// Every tools request installs the fakes first and carries the admin session.
Reply tools(const std::string& query) {
  fake_caches();
  return env().get("type=tools&SessionID=" + admin() + "&" + query);
}

// Returns "(none)" when the member is absent, else the text up to the next quote, with no
// unescaping.
std::string member(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "(none)";
  return body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}

// Most addresses here have no table row, so the location is guessed from the address. A name that
// is not an IP, and the literal NULL, both give "NULL".
TEST(ToolsCommands, IplookGuessesWithoutALocationDatabase) {
  struct Case {
    const char* ip;
    const char* location;
  };
  const Case kCases[] = {{"127.0.0.1", "本机"},      {"172.16.0.1", "局域网"}, {"192.168.1.1", "局域网"},
                         {"8.8.8.8", "其它"},        {"host.example", "NULL"}, {"NULL", "NULL"},
                         {"10.0.0.1", "其它"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ip);
    const Reply r = tools(std::string("cmd=iplook&IP=") + c.ip);
    EXPECT_EQ(r.body, std::string("{\r\n  \"Return\":\"True\",\r\n  \"IP\":\"") + c.ip + "\",\r\n  \"Location\":\"" +
                          c.location + "\"\r\n}");
    EXPECT_EQ(r.delay, 500);
  }
  // A missing IP is answered with 23, an unknown session with 21 and an unknown cmd with 11.
  EXPECT_EQ(tools("cmd=iplook").body, error_body(23));
  EXPECT_EQ(env().get("type=tools&cmd=iplook&IP=127.0.0.1&SessionID=nosuch").body, error_body(21));
  EXPECT_EQ(env().get("type=tools&cmd=nosuch&SessionID=" + admin()).body, error_body(11));
}

TEST(ToolsCommands, IplookTakesTheDatabasesLocation) {
  struct Case {
    const char* ip;
    std::string location;
  };
  const Case kCases[] = {{"192.168.1.1", "局域网"}, {"127.0.0.2", "本机"}, {"10.1.1.1", "其它"},
                         {"8.8.4.4", "美国"},       {"10.2.2.2", std::string(100, 'x')}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(member(tools(std::string("cmd=iplook&IP=") + c.ip).body, "Location"), c.location);
  }
}

TEST(ToolsCommands, KeeperMayUseTheTools) {
  // The keeper's password is written straight into wc_user as an MD5 of the known password, so the
  // login can succeed.
  env().sql("update wc_user set password='" + adminweb_test::md5(kKeeperPassword) + "' where username='keeper'");
  const std::string keeper = env().login("keeper", kKeeperPassword);
  ASSERT_FALSE(keeper.empty());
  EXPECT_EQ(env().get("type=tools&cmd=testregex&Regex=a&SessionID=" + keeper).body, kTrueBody);
}

TEST(ToolsCommands, TestregexRefusesBadAndLongExpressions) {
  struct Case {
    std::string regex;
    std::string body;
  };
  // Unbalanced or unterminated expressions and an empty one are refused. 2048 characters is the
  // longest accepted, so 2049 is refused.
  const Case kCases[] = {{"(", error_body(23)},
                         {"[a-", error_body(23)},
                         {"", error_body(23)},
                         {std::string(2049, 'a'), error_body(23)},
                         {std::string(2048, 'a'), kTrueBody},
                         {"^www\\.example\\.com/.*\\.(jpg|png)$", kTrueBody}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.regex.substr(0, 40));
    EXPECT_EQ(tools("cmd=testregex&Regex=" + encoded(c.regex)).body, c.body);
  }
  EXPECT_EQ(tools("cmd=testregex").body, error_body(23));
}

TEST(ToolsCommands, TestcacheFlags) {
  ASSERT_FALSE(admin().empty());  // the rules store is loaded with the server
  uint32_t wid = 0;
  // wid is only an output of the appends and is never checked.
  ASSERT_EQ(policydb_scache_append("both.example/*", 1, 0, 60, "sid", "", &wid), 1);
  ASSERT_EQ(policydb_fcache_append("both.example/*", 1, 0, 60, 0, 0, 0, "", &wid), 1);
  ASSERT_EQ(policydb_rcache_append("refuse.example/*", 1, 0, 0, "", &wid), 1);
  ASSERT_EQ(policydb_fcache_append("force.example/*", 1, 0, 60, 0, 0, 0, "", &wid), 1);
  // refuse.example/x sits in the memory cache so the refusal rule can be shown to win over a cache
  // hit.
  g_memory = {"force.example/in-memory", "plain.example/in-memory", "refuse.example/x"};
  g_disk = {"force.example/on-disk"};
  struct Case {
    const char* url;
    const char* flag;
  };
  const Case kCases[] = {
      {"both.example/a", "13"},                     // session-cache rule first
      {"refuse.example/x", "12"},                   // refused even though cached
      {"force.example/in-memory", "11"},            // force rule, cached in memory
      {"http://force.example/on-disk", "11"},       // cached on disk, scheme cut
      {"HTTPS://force.example/on-disk", "11"},      // the other scheme, any case
      {"force.example/nowhere", "10"},              // force rule, not cached
      {"plain.example/in-memory", "11"},            // no rule, cached
      {"plain.example/nowhere", "14"},              // no rule, not cached
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    const Reply r = tools(std::string("cmd=testcache&Url=") + encoded(c.url));
    EXPECT_EQ(member(r.body, "CacheFlag"), c.flag) << r.body;
  }
  // Nothing is left after the scheme is cut, so the URL is refused.
  EXPECT_EQ(tools("cmd=testcache&Url=http://").body, error_body(23));
  EXPECT_EQ(tools("cmd=testcache&Url=" + std::string(2049, 'u')).body, error_body(23));
  // The 2048-character limit is counted after the scheme is cut: 7 + 2048 = 2055 bytes are
  // accepted, and with no rule and no cache the flag is 14.
  EXPECT_EQ(member(tools("cmd=testcache&Url=http://" + std::string(2048, 'u')).body, "CacheFlag"), "14");
}

// These bodies are the fakes' text passed through unwrapped, with no Content-Length; the reply
// ends when the connection closes. allcachelist joins memory lists 0, 1 and 2 in that order.
TEST(ToolsCommands, ListingsAreRawAndEndWithTheClose) {
  struct Case {
    const char* cmd;
    const char* lines;
  };
  const Case kCases[] = {{"allcachelist", "public line\r\nmember line\r\nvisitor line\r\n"},
                         {"requestsocklist", "client socks\r\n"},
                         {"responsesocklist", "upstream socks\r\n"},
                         {"diskcacheoplist", "open files\r\n"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cmd);
    const Reply r = tools(std::string("cmd=") + c.cmd);
    EXPECT_EQ(r.body, c.lines);
    EXPECT_EQ(r.head.find("Content-Length"), std::string::npos) << r.head;
    EXPECT_EQ(r.delay, 500);
  }
}

}  // namespace

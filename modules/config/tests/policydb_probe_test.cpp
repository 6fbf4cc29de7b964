// Live probes: the lines of request and disk-cache events as golden texts, column by column and
// all together, the client range, the registry's refusals, and writers that run without the
// probe lock held.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "policydb.h"
#include "policydb_probe.h"
#include "policydb_test_env.h"
#include "policydb_urlrule.h"

namespace policydb::test {
namespace {

// The lines each connection id got.
std::mutex g_mutex;
// Writers may run on threads other than the test's, so every access goes through g_mutex.
std::map<int64_t, std::vector<std::string>> g_lines;

// make_probe and make_disk_probe set user_data to id * 10, so any other value means the wrong
// record's data reached the writer.
void collect(int64_t user_data, int64_t id, const char* line, uint32_t length) {
  EXPECT_EQ(user_data, id * 10);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines[id].emplace_back(line, length);
}

// Moving the lines out and erasing the key means the next take of the same id starts empty. An id
// that got no lines gives an empty vector.
std::vector<std::string> take(int64_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> out = std::move(g_lines[id]);
  g_lines.erase(id);
  return out;
}

// Peer addresses and TLS by client sid.
std::map<int64_t, std::string> g_peers;
// Only sid 1 has a TLS entry, and it is false until a test sets it true.
std::map<int64_t, bool> g_tls;
// snprintf cuts the address to n - 1 characters. A sid with no entry, such as 6, answers false.
bool fake_peer(int64_t sid, char* buf, int32_t n) {
  const auto it = g_peers.find(sid);
  if (it == g_peers.end()) return false;
  snprintf(buf, static_cast<size_t>(n), "%s", it->second.c_str());
  return true;
}
// count is checked first, so operator[] only reads an existing entry and never inserts one.
bool fake_tls(int64_t sid) { return g_tls.count(sid) && g_tls[sid]; }

// kind is passed both to compile and into the record, so the two agree.
xcache_rules rule_of(const char* text, uint8_t kind = 0) {
  url::Compiled compiled;
  EXPECT_TRUE(url::compile(text, 0, kind, url::Form::kObject, &compiled));
  return xcache_rules{strdup(text), 0, kind, compiled.wildcard, compiled.regex};
}

// Each flag is copied into the probe's matching show_ field. All flags off gives only peer, method
// and URL.
struct Columns {
  bool time = false, agent = false, hit = false, location = false, invalid = false, member = false;
};

// low and high default to 0, which the ClientRange cases show as no client range.
RealtimeProbe* make_probe(int64_t id, const char* rule, Columns c = {}, uint32_t low = 0, uint32_t high = 0) {
  auto* p = static_cast<RealtimeProbe*>(calloc(1, sizeof(RealtimeProbe)));
  p->rule = rule_of(rule);
  p->show_time = c.time;
  p->show_agent = c.agent;
  p->show_hit = c.hit;
  p->show_location = c.location;
  p->show_invalid = c.invalid;
  p->show_member_hit = c.member;
  p->connection_id = id;
  p->writer = collect;
  p->user_data = id * 10;
  p->client_low = low;
  p->client_high = high;
  return p;
}

// A refused record stays the caller's.
void free_refused(RealtimeProbe* p) {
  url::Compiled compiled{p->rule.wildcard, p->rule.regex};
  url::release(&compiled);
  free(p->rule.text);
  free(p);
}

// Parses the head once at construction and frees the parser when the object goes out of scope.
struct Parser {
  explicit Parser(const std::string& head) : p(http_parser_make()) {
    http_parser_parse(p, head.data(), static_cast<int32_t>(head.size()));
  }
  ~Parser() { http_parser_free(p); }
  http_parser* p;
};

uint32_t ip(const char* dotted) {
  uint32_t a = 0;
  for (int i = 0, part = 0; i < 4; ++i) {
    part = atoi(dotted);
    a = a << 8 | static_cast<uint32_t>(part);
    dotted = strchr(dotted, '.');
    if (!dotted) break;
    ++dotted;
  }
  return a;
}

class Probes : public ::testing::Test {
 protected:
  // The probe state is loaded before the client hooks are set. Sid 6 is left out of g_peers to
  // stand for an unknown peer.
  void SetUp() override {
    probe::load();
    probe::client() = {fake_peer, fake_tls};
    g_peers = {{1, "10.0.0.7"}, {2, "127.0.0.1"}, {3, "192.168.1.5"}, {4, "172.16.0.1"}, {5, "8.8.8.8"},
               {7, "10.0.0.10"}, {8, "10.0.0.9"}, {9, "10.0.0.1"}};
    g_tls = {{1, false}};
  }
  // Reset clears whatever probes a test left registered.
  void TearDown() override { probe::reset(); }

  // The lines one request gives a probe registered alone at id 100.
  std::vector<std::string> lines(RealtimeProbe* probe, int64_t client, const std::string& head, uint8_t hit = 0,
                                 uint8_t invalid = 0, uint8_t member = 0) {
    // The registry owns the probe from the add on. Deleting before take ensures every line of this
    // one message has been collected.
    EXPECT_TRUE(policydb_rtp__add(100, probe));
    Parser request(head);
    policydb_rtp__message(client, hit, invalid, member, request.p);
    policydb_rtp__delete(100);
    return take(100);
  }
};

// kGetRoot carries no Referer and no User-Agent, while kGetJpg carries both, so the agent column
// can be checked both ways.
const std::string kGetRoot = "GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n";
const std::string kGetJpg =
    "GET /x.jpg HTTP/1.1\r\nHost: 10.0.0.1\r\nReferer: http://r.test/\r\nUser-Agent: UA/1\r\n\r\n";

struct GoldenCase {
  const char* what;
  Columns columns;
  int64_t client;
  std::string head;
  uint8_t hit, invalid, member;
  std::string line;
};

// Each case registers its own probe alone at id 100 with rule "*", so the line depends only on the
// columns, the client, the head and the three flags.
TEST_F(Probes, GoldenLines) {
  const GoldenCase kCases[] = {
      {"hit alone", {.hit = true}, 1, kGetRoot, 1, 0, 0, "10.0.0.7 -> GET -> http://10.0.0.1/ -> 1(HIT)\r\n"},
      {"no column", {}, 1, kGetRoot, 1, 0, 0, "10.0.0.7 -> GET -> http://10.0.0.1/\r\n"},
      {"miss", {.hit = true}, 1, kGetRoot, 0, 0, 0, "10.0.0.7 -> GET -> http://10.0.0.1/ -> 0(MISS)\r\n"},
      {"invalid", {.invalid = true}, 1, kGetRoot, 0, 1, 0, "10.0.0.7 -> GET -> http://10.0.0.1/ -> 1\r\n"},
      {"member hit", {.member = true}, 1, kGetRoot, 1, 0, 1, "10.0.0.7 -> GET -> http://10.0.0.1/ -> 1(HIT)\r\n"},
      {"agent", {.agent = true}, 1, kGetJpg, 0, 0, 0,
       "10.0.0.7 -> GET -> http://10.0.0.1/x.jpg -> \"Referer: http://r.test/\" -> \"User-Agent: UA/1\"\r\n"},
      {"no User-Agent", {.agent = true}, 1, kGetRoot, 0, 0, 0,
       "10.0.0.7 -> GET -> http://10.0.0.1/ -> \"User-Agent: NULL\"\r\n"},
      {"this machine", {.location = true}, 2, kGetRoot, 0, 0, 0,
       "127.0.0.1 -> \"\xE6\x9C\xAC\xE6\x9C\xBA\" -> GET -> http://10.0.0.1/\r\n"},
      {"local network 192.168.", {.location = true}, 3, kGetRoot, 0, 0, 0,
       "192.168.1.5 -> \"\xE5\xB1\x80\xE5\x9F\x9F\xE7\xBD\x91\" -> GET -> http://10.0.0.1/\r\n"},
      {"local network 172.", {.location = true}, 4, kGetRoot, 0, 0, 0,
       "172.16.0.1 -> \"\xE5\xB1\x80\xE5\x9F\x9F\xE7\xBD\x91\" -> GET -> http://10.0.0.1/\r\n"},
      {"other", {.location = true}, 5, kGetRoot, 0, 0, 0,
       "8.8.8.8 -> \"\xE5\x85\xB6\xE5\xAE\x83\" -> GET -> http://10.0.0.1/\r\n"},
      {"unknown peer", {.location = true}, 6, kGetRoot, 0, 0, 0,
       "255.255.255.255 -> \"\xE5\x85\xB6\xE5\xAE\x83\" -> GET -> http://10.0.0.1/\r\n"},
      {"all but time", {.agent = true, .hit = true, .location = true, .invalid = true, .member = true}, 1, kGetJpg,
       1, 0, 0,
       "10.0.0.7 -> \"\xE5\x85\xB6\xE5\xAE\x83\" -> GET -> http://10.0.0.1/x.jpg -> 0 -> 1(HIT) -> "
       "\"Referer: http://r.test/\" -> \"User-Agent: UA/1\" -> 0(MISS)\r\n"},
      {"absolute URI", {}, 1, "GET http://A.test/p?q HTTP/1.1\r\nHost: a.test\r\n\r\n", 0, 0, 0,
       "10.0.0.7 -> GET -> http://a.test/p?q\r\n"},
      {"absolute URI shorter than its Host", {}, 1,
       "GET http://a HTTP/1.1\r\nHost: " + std::string(150, 'h') + "\r\n\r\n", 0, 0, 0,
       "10.0.0.7 -> GET -> http://" + std::string(150, 'h') + "\r\n"},
      {"CONNECT", {}, 1, "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", 0, 0, 0,
       "10.0.0.7 -> CONNECT -> a.test:443\r\n"},
  };
  // Exactly one line per message is expected. ASSERT stops the case before got[0] is read from an
  // empty vector.
  for (const GoldenCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> got = lines(make_probe(100, "*", c.columns), c.client, c.head, c.hit, c.invalid,
                                               c.member);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.line);
  }
}

// Locations from a sqlite3-made database: a range's district (GBK, shown as UTF-8), else the
// built-in texts; a range noted "其它" on a 127. or 192.168. address shows the built-in text.
TEST_F(Probes, LocationsFromTheLocationDatabase) {
  // The location database is built with three ranges, and init must succeed before any message is
  // sent.
  Tree t;
  t.make_default_db();
  t.make_iplook(
      "insert into iplook values(1, 2130706432, 2147483647, 'lo', cast(x'C6E4CBFC' as text));\n"
      "insert into iplook values(2, 3232235520, 3232301055, 'lan', cast(x'C6E4CBFC' as text));\n"
      "insert into iplook values(3, 167772160, 184549375, 'ten', cast(x'B9E3B6AB' as text));\n");
  ASSERT_EQ(t.init(), 1);
  // The client hooks are set again after init, before the first message.
  probe::client() = {fake_peer, fake_tls};
  const struct {
    int64_t client;
    std::string location;
  } kCases[] = {
      {2, "\xE6\x9C\xAC\xE6\x9C\xBA"},              // 127.0.0.1: this machine
      {3, "\xE5\xB1\x80\xE5\x9F\x9F\xE7\xBD\x91"},  // 192.168.1.5: local network
      {4, "\xE5\xB1\x80\xE5\x9F\x9F\xE7\xBD\x91"},  // 172.16.0.1, in no range: local network
      {1, "\xE5\xB9\xBF\xE4\xB8\x9C"},              // 10.0.0.7: the range's district
      {5, "\xE5\x85\xB6\xE5\xAE\x83"},              // 8.8.8.8, in no range: other
  };
  // The expected line is rebuilt from the peer that fake_peer gives for each sid, with the
  // location quoted between peer and method.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.client);
    const std::vector<std::string> got = lines(make_probe(100, "*", {.location = true}), c.client, kGetRoot);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], g_peers[c.client] + " -> \"" + c.location + "\" -> GET -> http://10.0.0.1/\r\n");
  }
}

// Setting sid 1 to TLS turns the scheme to https. The time column comes first, as a date and clock
// time.
TEST_F(Probes, TimeColumnAndHttps) {
  g_tls[1] = true;
  const std::vector<std::string> got = lines(make_probe(100, "*", {.time = true}), 1, kGetRoot);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> 10\\.0\\.0\\.7 -> GET -> "
                                                  "https://10\\.0\\.0\\.1/\r\n")))
      << got[0];
}

// No line is written in any of these cases: a head without Host, a rule that does not match, or a
// null request. The x.* rule shows that a partial rule does match.
TEST_F(Probes, NotReportedWithoutHostOrMethodOrMatch) {
  EXPECT_TRUE(lines(make_probe(100, "*"), 1, "GET / HTTP/1.0\r\n\r\n").empty());
  EXPECT_TRUE(lines(make_probe(100, "other.test/*"), 1, kGetRoot).empty());
  EXPECT_EQ(lines(make_probe(100, "10.0.0.1/x.*"), 1, kGetJpg).size(), 1u);
  ASSERT_TRUE(policydb_rtp__add(100, make_probe(100, "*")));
  policydb_rtp__message(1, 0, 0, 0, nullptr);
  policydb_rtp__delete(100);
  EXPECT_TRUE(take(100).empty());
}

struct RangeCase {
  const char* what;
  const char* low;
  const char* high;
  int64_t client;
  bool reported;
};

TEST_F(Probes, ClientRange) {
  const RangeCase kCases[] = {
      {"inside", "10.0.0.1", "10.0.0.9", 8, true},
      {"low end", "10.0.0.1", "10.0.0.9", 9, true},
      {"one above", "10.0.0.1", "10.0.0.9", 7, false},
      {"low alone", "10.0.0.1", "0.0.0.0", 8, false},
      {"low above high", "10.0.0.9", "10.0.0.1", 8, false},
      {"no range", "0.0.0.0", "0.0.0.0", 7, true},
  };
  for (const RangeCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lines(make_probe(100, "*", {}, ip(c.low), ip(c.high)), c.client, kGetRoot).size(), c.reported ? 1u : 0u);
  }
}

// A duplicate id is refused and the first probe stays, as the get of its rule text shows. After
// the delete, the refused record can be added, and a second delete of an empty id does nothing.
TEST_F(Probes, RegistryRefusesDuplicatesAndIncompleteRecords) {
  RealtimeProbe* first = make_probe(200, "*");
  ASSERT_TRUE(policydb_rtp__add(200, first));
  RealtimeProbe* second = make_probe(200, "*");
  EXPECT_FALSE(policydb_rtp__add(200, second));
  RealtimeProbe copy{};
  ASSERT_TRUE(policydb_rtp__get(200, &copy));
  EXPECT_STREQ(copy.rule.text, "*");
  policydb_rtp__delete(200);
  EXPECT_FALSE(policydb_rtp__get(200, &copy));
  EXPECT_TRUE(policydb_rtp__add(200, second));
  policydb_rtp__delete(200);
  policydb_rtp__delete(200);  // nothing left: nothing happens

  // A record without a writer is refused, and so is one without rule text. Both stay the caller's.
  RealtimeProbe* no_writer = make_probe(201, "*");
  no_writer->writer = nullptr;
  EXPECT_FALSE(policydb_rtp__add(201, no_writer));
  free_refused(no_writer);
  RealtimeProbe* no_rule = make_probe(202, "*");
  // The text is freed and nulled, so the free inside free_refused gets nullptr.
  free(no_rule->rule.text);
  no_rule->rule.text = nullptr;
  EXPECT_FALSE(policydb_rtp__add(202, no_rule));
  free_refused(no_rule);
  // A null record is refused.
  EXPECT_FALSE(policydb_rtp__add(203, nullptr));
}

// One message reaches every registered probe whose rule matches, each with its own columns. These
// probes are not deleted here; TearDown's reset clears them.
TEST_F(Probes, EveryMatchingProbeGetsItsLine) {
  ASSERT_TRUE(policydb_rtp__add(300, make_probe(300, "*")));
  ASSERT_TRUE(policydb_rtp__add(301, make_probe(301, "*", {.hit = true})));
  ASSERT_TRUE(policydb_rtp__add(302, make_probe(302, "nothing/*")));
  Parser request(kGetRoot);
  policydb_rtp__message(1, 1, 0, 0, request.p);
  EXPECT_EQ(take(300), std::vector<std::string>{"10.0.0.7 -> GET -> http://10.0.0.1/\r\n"});
  EXPECT_EQ(take(301), std::vector<std::string>{"10.0.0.7 -> GET -> http://10.0.0.1/ -> 1(HIT)\r\n"});
  EXPECT_TRUE(take(302).empty());
}

// A writer that needs the probe lock from another thread: it would wait forever if the writer
// ran under that lock.
void writer_needing_the_lock(int64_t, int64_t id, const char*, uint32_t) {
  auto other = std::async(std::launch::async, [id] {
    RealtimeProbe copy{};
    return policydb_rtp__get(id, &copy);
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines[id].push_back("seen");
}

// The line "seen" is stored only after the other thread's get has returned true.
TEST_F(Probes, WritersRunWithoutTheProbeLock) {
  RealtimeProbe* p = make_probe(400, "*");
  p->writer = writer_needing_the_lock;
  ASSERT_TRUE(policydb_rtp__add(400, p));
  Parser request(kGetRoot);
  policydb_rtp__message(1, 0, 0, 0, request.p);
  EXPECT_EQ(take(400), std::vector<std::string>{"seen"});
}

// Disk-cache records have only the time and location columns. user_data follows the same id * 10
// rule that collect checks.
rtdiskcache_subscriber* make_disk_probe(int64_t id, const char* rule, bool time = false, bool location = false) {
  auto* p = static_cast<rtdiskcache_subscriber*>(calloc(1, sizeof(rtdiskcache_subscriber)));
  p->rule = rule_of(rule);
  p->connection_id = id;
  p->writer = collect;
  p->user_data = id * 10;
  p->show_time = time;
  p->show_location = location;
  return p;
}

// A null record is refused even though id 500 already holds a probe.
TEST_F(Probes, DiskCacheLines) {
  ASSERT_TRUE(policydb_rtdiskcache__add(500, make_disk_probe(500, "*")));
  EXPECT_FALSE(policydb_rtdiskcache__add(500, nullptr));
  // Codes 0, 1 and 2 give the reading words and 10, 11 and 12 the writing words. Any other code,
  // such as 5 or -1, gives "r/w/c".
  const std::pair<int32_t, const char*> kWords[] = {{0, "reading"},  {1, "reading/closed"},  {2, "reading/cancelled"},
                                                    {10, "writing"}, {11, "writing/closed"}, {12, "writing/cancelled"},
                                                    {5, "r/w/c"},    {-1, "r/w/c"}};
  for (const auto& [code, word] : kWords) {
    SCOPED_TRACE(code);
    policydb_rtdiskcache__message(1, nullptr, "a.test/x", "/cache/public/1/abc", code);
    EXPECT_EQ(take(500), std::vector<std::string>{std::string("10.0.0.7 -> GET -> http://a.test/x -> "
                                                              "\"/cache/public/1/abc\" -> ") +
                                                  word + "\r\n"});
  }
  Parser head("HEAD /y HTTP/1.1\r\nHost: b.test\r\n\r\n");
  policydb_rtdiskcache__message(5, head.p, nullptr, "/c/f", 10);
  EXPECT_EQ(take(500), std::vector<std::string>{"8.8.8.8 -> HEAD -> http://b.test/y -> \"/c/f\" -> writing\r\n"});
  policydb_rtdiskcache__message(6, nullptr, nullptr, "/c/f", 10);  // neither URL nor request
  EXPECT_TRUE(take(500).empty());
  policydb_rtdiskcache__delete(500);
  ASSERT_TRUE(policydb_rtdiskcache__add(501, make_disk_probe(501, "a.test/*", false, true)));
  policydb_rtdiskcache__message(2, nullptr, "a.test/z", "/p", 0);
  policydb_rtdiskcache__message(2, nullptr, "b.test/z", "/p", 0);
  EXPECT_EQ(take(501),
            std::vector<std::string>{"127.0.0.1 -> \"\xE6\x9C\xAC\xE6\x9C\xBA\" -> GET -> http://a.test/z -> \"/p\" -> "
                                     "reading\r\n"});
}

}  // namespace
}  // namespace policydb::test

// Admission as one table over the rule questions (method, Content-Length, rules -> the five
// outputs and the trace), the next request on a connection whose response is or is not
// complete, the exports on a record by its response sid, and the short memory copy.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "reqgate.h"
#include "reqgate_internal.h"
#include "reqgate_test_util.h"

namespace {

using namespace vor::reqgate;
using namespace vor::reqgate::test;

// The rule families as the table row sets them: force rules per class (lifetime, isdiskcache),
// refuse rules per class (cache location), session rules.
struct Rules {
  bool memory_cache = true;
  bool session_action = false;
  bool session_rules = false;
  // Indexed by class: with_public sets index 0 and sessions sets index 2; zero means no force
  // rule.
  uint32_t force[3] = {0, 0, 0};
  // Copied into isdiskcache only when that class's force rule matches; the default 1 is why
  // with_public rows report disk_permitted 1.
  uint32_t force_disk[3] = {1, 1, 1};
  int refuse[3] = {-1, -1, -1};  // -1: no rule; else its cache location
};
// Read by every fake rule at call time, so each table row only overwrites it; TearDown puts the
// defaults back for the next test.
Rules g_rules;

// Answers a class's force question from g_rules: a zero lifetime means no rule, and the outputs
// stay untouched; otherwise it clears icookie, copies force_disk into isdiskcache and returns the
// lifetime.
template <int kClass>
uint32_t force(const char*, uint8_t* icookie, uint32_t*, uint32_t* isdiskcache) {
  if (g_rules.force[kClass] == 0) return 0;
  *icookie = 0;
  *isdiskcache = g_rules.force_disk[kClass];
  return g_rules.force[kClass];
}
// Answers a class's refuse question: a negative entry means no rule and returns 0; otherwise it
// writes the location and returns 1.
template <int kClass>
uint8_t refuse(const char*, uint32_t*, uint32_t* location) {
  if (g_rules.refuse[kClass] < 0) return 0;
  *location = static_cast<uint32_t>(g_rules.refuse[kClass]);
  return 1;
}

// The lambdas and templates read g_rules when asked, not when installed, so one install in SetUp
// serves every row. The first question always answers 0; the second always answers 1 << 20.
void install_fake_rules() {
  rules() = RuleQuestions{
      [](const char*, uint8_t*, uint32_t*, uint32_t*) -> uint32_t { return 0; },
      []() -> uint32_t { return 1 << 20; },
      []() -> uint8_t { return g_rules.memory_cache; },
      [](const char*, int32_t*, char*, int32_t) -> uint8_t { return g_rules.session_action; },
      []() -> uint8_t { return g_rules.session_rules; },
      {force<0>, force<1>, force<2>},
      {refuse<0>, refuse<1>, refuse<2>},
  };
}

// One row of expected outputs for reqgate_NewRequest_v4. The trace is the exact captured stdout,
// empty when nothing is printed.
struct AdmitCase {
  const char* name;
  const char* request;
  Rules rules;
  // Compared against 0, 1, 2, 4 or 'o' in the rows below.
  uint8_t kind;
  uint8_t icookie;
  uint32_t lifetime;
  uint8_t disk_permitted;
  uint8_t disk_refused;
  const char* trace;
};

constexpr char kGet[] = "GET /p HTTP/1.1\r\nHost: h\r\n";

// Sets only the class 0 force rule. Its default disk of 1 lets the row keep disk_permitted at 1.
Rules with_public(uint32_t lifetime, uint32_t disk = 1) {
  Rules r;
  r.force[0] = lifetime;
  r.force_disk[0] = disk;
  return r;
}
// Turns on session_rules with the class 2 rules. The last table row shows that the same class 2
// lifetime without session_rules gives kind 0 and lifetime 0.
Rules sessions(uint32_t visitor_lifetime, int visitor_refuse = -1) {
  Rules r;
  r.session_rules = true;
  r.force[2] = visitor_lifetime;
  r.refuse[2] = visitor_refuse;
  return r;
}
// Location 1 keeps kind 2 and lifetime 60 but turns disk_permitted to 0 and disk_refused to 1.
// Location 0 refuses outright, giving 'o'.
Rules refused_public(int location, uint32_t lifetime = 0) {
  Rules r = with_public(lifetime);
  r.refuse[0] = location;
  return r;
}
Rules no_memory_cache() {
  Rules r;
  r.memory_cache = false;
  return r;
}
Rules session_action() {
  Rules r;
  r.session_action = true;
  return r;
}

// Example: "public refuse, disk only" sets force[0] = 60 and refuse[0] = 1. The expected outputs
// are kind 2, icookie 0, lifetime 60, permitted 0, refused 1, plus one trace line.
const AdmitCase kAdmit[] = {
    {"no rules", kGet, Rules{}, 0, 1, 0, 1, 0, ""},
    {"memory cache off", kGet, no_memory_cache(), 'o', 1, 0, 0, 0, "[NoCache: IsNotUsedMemCache] h/p\r\n"},
    {"HEAD", "HEAD /p HTTP/1.1\r\nHost: h\r\n", with_public(60), 'o', 1, 0, 0, 0,
     "[NoCache: Request -> Method -> HEAD] h/p\r\n"},
    {"POST", "POST /p HTTP/1.1\r\nHost: h\r\n", with_public(60), 'o', 1, 0, 0, 0,
     "[NoCache: Request -> Method -> POST] h/p\r\n"},
    {"POST session action", "POST /p HTTP/1.1\r\nHost: h\r\n", session_action(), 1, 1, 0, 0, 0,
     "[Filter: SessionActionUrl] h/p\r\n"},
    {"GET Content-Length 0", "GET /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n", with_public(60), 2, 0, 60, 1, 0,
     ""},
    {"GET Content-Length 5", "GET /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n", with_public(60), 'o', 1, 0, 0, 0,
     "[NoCache: Request -> Content-Length -> 5] h/p\r\n"},
    {"public rule", kGet, with_public(60), 2, 0, 60, 1, 0, ""},
    {"public rule without disk", kGet, with_public(60, 0), 2, 0, 60, 0, 0, ""},
    {"public refuse, disk only", kGet, refused_public(1, 60), 2, 0, 60, 0, 1,
     "[NoCache: RefuseCache -> Public -> DiskCache] h/p\r\n"},
    {"public refuse", kGet, refused_public(0, 60), 'o', 1, 0, 0, 0, "[NoCache: RefuseCache -> Public] h/p\r\n"},
    {"public refuse covers intelligent caching", kGet, refused_public(0), 'o', 1, 0, 0, 0,
     "[NoCache: RefuseCache -> Public] h/p\r\n"},
    {"public refuse disk only, intelligent", kGet, refused_public(1), 0, 1, 0, 0, 1,
     "[NoCache: RefuseCache -> Public -> DiskCache] h/p\r\n"},
    {"visitor rule", kGet, sessions(30), 4, 0, 30, 1, 0, ""},
    {"visitor refuse", kGet, sessions(30, 0), 'o', 1, 0, 0, 0, "[NoCache: RefuseCache -> Visitor] h/p\r\n"},
    {"sessions without a visitor rule", kGet, sessions(0), 0, 1, 0, 1, 0, ""},
    {"visitor rule without session rules", kGet, [] { Rules r; r.force[2] = 30; return r; }(), 0, 1, 0, 1, 0, ""},
};

class Admit : public ::testing::Test {
 protected:
  void SetUp() override { install_fake_rules(); }
  void TearDown() override { g_rules = Rules{}; }
};

TEST_F(Admit, Table) {
  for (const auto& c : kAdmit) {
    SCOPED_TRACE(c.name);
    g_rules = c.rules;
    Head request = make_head(c.request);
    // The outputs are seeded with icookie 1 and permitted 1, so rows expecting those values pass
    // whether the call writes them or leaves them.
    uint8_t kind = 0, icookie = 1, permitted = 1, refused = 0;
    uint32_t lifetime = 0;
    // Stdout is captured per row, so each row's trace is checked alone.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(reqgate_NewRequest_v4(1000, request.get(), "h/p", &kind, &icookie, &lifetime, &permitted, &refused));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(icookie, c.icookie);
    EXPECT_EQ(lifetime, c.lifetime);
    EXPECT_EQ(permitted, c.disk_permitted);
    EXPECT_EQ(refused, c.disk_refused);
    EXPECT_EQ(out, c.trace);
  }
}

// Client 7's record answers response sid 70 and its head promises 10 bytes. After 5 bytes a new
// request is refused with a trace naming both keys. After all 10, the next request is admitted and
// the old record is dropped.
TEST_F(Admit, NextRequestWaitsForTheWholeResponse) {
  Head request = make_head(kGet);
  FilterRecord* record = new_record(7, request.get(), 70, "h/old");
  ASSERT_NE(record, nullptr);
  Head head = make_head("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n");
  integrity_init(record->integrity, record->request, head.get(), "h/old");
  integrity_feed(record->integrity, "12345", 5);
  uint8_t kind = 0, icookie = 1;
  uint32_t lifetime = 0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(reqgate_NewRequest(7, request.get(), "h/new", &kind, &icookie, &lifetime));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[zazudaza -> filter -> NoIntegrity] h/old -> h/new\r\n");
  EXPECT_EQ(record_by_response(70), record);  // kept in both hashes
  integrity_feed(record->integrity, "67890", 5);
  EXPECT_TRUE(reqgate_plugin__IsCompleteContent(70));
  EXPECT_TRUE(reqgate_NewRequest(7, request.get(), "h/new", &kind, &icookie, &lifetime));
  EXPECT_EQ(record_by_response(70), nullptr);  // finished first
  EXPECT_FALSE(reqgate_plugin__IsCompleteContent(70));
}

// Sids 0, -1 and an unknown 71 all return false before any record exists.
TEST_F(Admit, RecordExportsBySid) {
  Head request = make_head(kGet);
  EXPECT_FALSE(reqgate_plugin__IsCompleteContent(0));
  EXPECT_FALSE(reqgate_plugin__CancelDiskCache(-1));
  EXPECT_FALSE(reqgate_plugin__CancelMemCache(71));
  FilterRecord* record = new_record(8, request.get(), 71, "h/x");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(new_record(8, request.get(), 72, "h/y"), nullptr);  // one record per client
  record->decision.keep_memory_copy = 1;
  // A stored body shows that CancelMemCache also empties the buffered copy, not only the flag.
  EXPECT_TRUE(append_body(*record, "abc", 3));
  EXPECT_TRUE(reqgate_plugin__CancelDiskCache(71));
  EXPECT_EQ(record->decision.no_disk, 1);
  EXPECT_TRUE(reqgate_plugin__CancelMemCache(71));
  EXPECT_EQ(record->decision.keep_memory_copy, 0);
  EXPECT_EQ(cu_xjitter_GetLen(&record->body), 0u);
  // Closing client 8 with a null first argument is enough to drop the record from the response-sid
  // lookup.
  reqgate_on_close(nullptr, 8);
  EXPECT_EQ(record_by_response(71), nullptr);
}

TEST_F(Admit, AShortMemoryCopyIsDropped) {
  Head request = make_head(kGet);
  FilterRecord* record = new_record(9, request.get(), 90, "h/big");
  ASSERT_NE(record, nullptr);
  record->decision.keep_memory_copy = 1;
  // 1,024 blocks of 2,048 bytes hold 2 MiB; a copy past that is short and never stored.
  const std::string piece(256 * 1024, 'z');
  bool kept = true;
  // Eight pieces of 256 KiB reach exactly 2 MiB. The ninth goes past it, so append_body returns
  // false and the loop stops there.
  for (int i = 0; i < 9 && kept; ++i) kept = append_body(*record, piece.data(), piece.size());
  EXPECT_FALSE(kept);
  EXPECT_EQ(record->decision.keep_memory_copy, 0);
  EXPECT_EQ(cu_xjitter_GetLen(&record->body), 0u);
  // Once the copy is dropped, keep_memory_copy stays 0, so later appends keep failing.
  EXPECT_FALSE(append_body(*record, "x", 1));
  reqgate_on_close(nullptr, 9);
}

// The list holds plain substrings matched against User-Agent with case kept. Lowercase "googlebot"
// misses, and a request without User-Agent is not a spider. The list is global, so it is cleared
// at the end.
TEST_F(Admit, SpiderList) {
  spider_list() = {"Googlebot", "bingbot"};
  EXPECT_TRUE(is_spider(make_head("GET / HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (compatible; Googlebot/2.1)\r\n").get()));
  EXPECT_FALSE(is_spider(make_head("GET / HTTP/1.1\r\nUser-Agent: googlebot\r\n").get()));
  EXPECT_FALSE(is_spider(make_head("GET / HTTP/1.1\r\n").get()));
  spider_list().clear();
}

}  // namespace

namespace {

using namespace vor::reqgate;
using namespace vor::reqgate::test;

// An HTTP/1.1 request without a Connection header still counts as wanting close here, and "Close"
// matches despite its capital letter.
TEST(WantsClose, Table) {
  EXPECT_TRUE(wants_close(make_head("GET / HTTP/1.1\r\nHost: h\r\n").get()));
  EXPECT_TRUE(wants_close(make_head("GET / HTTP/1.1\r\nConnection: Close\r\n").get()));
  EXPECT_FALSE(wants_close(make_head("GET / HTTP/1.1\r\nConnection: keep-alive\r\n").get()));
}

}  // namespace

// The IP-location table read from sqlite3-made files: ranges, bad rows, paging, overlaps, the
// cut texts, a missing or unreadable file, and a large table against a model.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cu_sock.h"
#include "policydb.h"
#include "policydb_iplook.h"
#include "policydb_test_env.h"

namespace {

using policydb::test::Tree;

// "广东" in GBK, and the GBK "其它" of a range without a district.
constexpr char kGuangdong[] = "\xB9\xE3\xB6\xAB";
constexpr char kOther[] = "\xC6\xE4\xCB\xFC";

// A failed parse marks the test failed and shows the text, but still returns 0.
uint32_t ip(const char* text) {
  uint32_t v = 0;
  EXPECT_TRUE(cu_sock_IPTo32bits(&v, text)) << text;
  return v;
}

// "-" stands for a miss; otherwise the area is asked for with a limit of 10 bytes.
std::string district_of(const char* address) {
  char area[64] = "untouched";
  if (!policydb_iplook_GetLocation(address, area, 10, nullptr, 0)) return "-";
  return area;
}

struct LookCase {
  const char* address;
  const char* district;  // "-": no range holds it
};

TEST(IpLook, RangesBadRowsAndOverlapsAsOneTable) {
  Tree t;
  t.make_default_db();
  t.make_iplook("insert into iplook values(1, 16777216, 16777471, cast(x'B9E3B6AB' as text), 'one');\n"
                "insert into iplook values(2, 10, 5, 'bad', 'reversed');\n"        // reported, skipped
                "insert into iplook values(3, 100, 200, 'first', 'kept');\n"
                "insert into iplook values(4, 150, 300, 'second', 'overlaps');\n"  // refused silently
                "insert into iplook values(5, 3232235776, 3232236031, 'lan', null);\n"
                "insert into iplook values(6, 4294967040, 4294967295, null, 'top');\n"
                "insert into iplook values(7, 4294967296, 4294967300, 'past', '32 bits');\n"
                "insert into iplook values(8, 2147483648, 2147483648, 'mid', 'one address');\n"
                "insert into iplook values(9, null, 400, 'nolow', '');\n");
  ASSERT_EQ(t.init(), 1);
  // Only the reversed row is reported, and it is reported by its num; the overlap, the NULL low
  // and the low past 32 bits leave nothing in this check.
  EXPECT_NE(t.err().find("[zazudaza -> config] 'wc_iplook'->'low=10 > high=5' error(num=2)!\r\n"), std::string::npos)
      << t.err();
  // The iplook file exists here, so no message about it may appear.
  EXPECT_EQ(t.err().find("iplook dbfile"), std::string::npos) << t.err();
  const LookCase cases[] = {
      {"1.0.0.0", kGuangdong},   {"1.0.0.200", kGuangdong}, {"1.0.0.255", kGuangdong}, {"1.0.1.0", "-"},
      {"0.255.255.255", "-"},    {"0.0.0.7", "-"},          {"0.0.0.100", "first"},    {"0.0.0.250", "-"},
      {"192.168.1.9", "lan"},    {"255.255.255.254", kOther}, {"255.255.255.0", kOther}, {"128.0.0.0", "mid"},
      {"128.0.0.1", "-"},        {"127.255.255.255", "-"},  {"not an address", "-"},   {"0.0.1.144", "-"},
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(district_of(c.address), c.district);
  }
  // The note of a NULL column is "其它" too; the look-up counts nothing, IsHit counts.
  char note[64] = {};
  // A null area buffer with length 0 is accepted when only the note is wanted; row 5's NULL note
  // comes back as kOther.
  ASSERT_EQ(policydb_iplook_GetLocation("192.168.1.1", nullptr, 0, note, sizeof note - 1), 1);
  EXPECT_STREQ(note, kOther);
  const policydb::iplook::Entry* entry = policydb::iplook::find(ip("1.0.0.1"));
  ASSERT_NE(entry, nullptr);
  // The case loop above has already looked up 1.0.0.x three times through GetLocation, so a count
  // of 0 shows that GetLocation adds no hits.
  EXPECT_EQ(entry->hits.load(), 0u);
  char district[11] = {};
  // A null district buffer still counts the hit.
  EXPECT_EQ(policydb_iplook_IsHit("1.0.0.1", district), 1);
  EXPECT_EQ(policydb_iplook_IsHit("1.0.0.2", nullptr), 1);
  // A miss returns 0 and leaves the buffer as it was, so it still holds the district from the
  // first call.
  EXPECT_EQ(policydb_iplook_IsHit("1.0.1.2", district), 0);
  EXPECT_STREQ(district, kGuangdong);
  EXPECT_EQ(entry->hits.load(), 2u);
}

TEST(IpLook, TextsAreCutToTheCallersLengths) {
  Tree t;
  t.make_default_db();
  t.make_iplook("insert into iplook values(1, 1, 9, 'abcdefghijklmnop', 'a long note');");
  ASSERT_EQ(t.init(), 1);
  char area[32];
  char detail[32];
  // Each text is cut to its own limit: area to 4 bytes and detail to 6 bytes.
  ASSERT_EQ(policydb_iplook_GetLocation("0.0.0.2", area, 4, detail, 6), 1);
  EXPECT_STREQ(area, "abcd");
  EXPECT_STREQ(detail, "a long");
  ASSERT_EQ(policydb_iplook_GetLocation("0.0.0.2", area, 31, detail, 31), 1);
  EXPECT_STREQ(area, "abcdefghij");  // the district is kept to 10 bytes at load
  EXPECT_STREQ(detail, "a long note");
  char district[11];
  ASSERT_EQ(policydb_iplook_IsHit("0.0.0.3", district), 1);
  EXPECT_STREQ(district, "abcdefghij");
}

// A last num past 31 bits, not a number or not whole: paging goes on or ends, never repeats.
TEST(IpLook, PagingEndsWhateverTheLastNumIs) {
  // For each last num, a fresh tree is built and loaded.
  const char* const kLastNums[] = {"3000000000", "'x'", "1.5", "9223372036854775807"};
  for (const char* last : kLastNums) {
    SCOPED_TRACE(last);
    Tree t;
    t.make_default_db();
    std::string rows;
    // 1,000 refused rows fill the first page; the next page must still be read.
    for (int i = 1; i <= 1000; ++i) rows += "insert into iplook values(" + std::to_string(i) + ", 10, 5, 'r', 'r');\n";
    rows += "insert into iplook values(1001, 1000, 1999, 'after', 'page');\n";
    rows += "insert into iplook values(" + std::string(last) + ", 2000, 2999, 'last', 'row');\n";
    t.make_iplook(rows);
    ASSERT_EQ(t.init(), 1);
    EXPECT_EQ(district_of("0.0.3.232"), "after");
    EXPECT_EQ(district_of("0.0.7.208"), "last");
  }
}

TEST(IpLook, AMissingOrUnreadableFileLeavesTheTableEmpty) {
  {
    Tree t;
    t.make_default_db();
    // The default tree is built and then its iplook.db removed, so only the iplook file is
    // missing.
    std::filesystem::remove(t.db("iplook.db"));
    ASSERT_EQ(t.init(), 1);
    EXPECT_NE(t.err().find("[zazudaza -> config] iplook dbfile(iplook.db) isn't exist!\r\n"), std::string::npos);
    EXPECT_EQ(policydb_iplook_GetLocation("1.2.3.4", nullptr, 0, nullptr, 0), 0);
    char area[64] = {};
    // The edge-server entry point also reports a miss when the table is empty.
    EXPECT_EQ(edgeserv_GetLocationOfIP("1.2.3.4", area, sizeof area, nullptr, 0), 0);
  }
  {
    Tree t;
    t.make_default_db();
    // The text file is named through the iplook_dbfile key in the second init text, so it is
    // opened in place of iplook.db.
    policydb::test::write_file(t.db("places.db"), "this is a text file, not a database\n");
    ASSERT_EQ(t.init("[system]\ndisplay_console=1\n", "[system]\niplook_dbfile=places.db\n"), 1);
    // The error stream and the log word this failure differently, and each wording is checked on
    // its own.
    EXPECT_NE(t.err().find("[zazudaza -> config] cann't open iplook file dbfile(places.db)!\r\n"), std::string::npos)
        << t.err();
    EXPECT_NE(t.log().find("[zazudaza -> config] cann't open iplook dbfile(places.db)!\r\n"), std::string::npos)
        << t.log();
    EXPECT_EQ(policydb_iplook_GetLocation("1.2.3.4", nullptr, 0, nullptr, 0), 0);
    char area[64] = {};
    EXPECT_EQ(edgeserv_GetLocationOfIP("1.2.3.4", area, sizeof area, nullptr, 0), 0);
  }
}

// The loading text and the backspaces that erase it are printed with display_console on or off.
TEST(IpLook, TheLoadingTextIsPrintedWhateverTheDisplayFlag) {
  // "Loading IPLookList ..." is 22 bytes, and the 22 backspaces step the cursor back over all of
  // it.
  const std::string kLoading = "Loading IPLookList ..." + std::string(22, '\b');
  for (const char* ini : {"[system]\ndisplay_console=1\n", "[system]\ndisplay_console=0\n"}) {
    SCOPED_TRACE(ini);
    Tree t;
    t.make_default_db();
    ASSERT_EQ(t.init(ini), 1);
    EXPECT_NE(t.out().find(kLoading), std::string::npos) << t.out();
  }
}

TEST(IpLook, TheEdgeServerGetsTheLocationInUtf8) {
  Tree t;
  t.make_default_db();
  t.make_iplook("insert into iplook values(1, 2130706432, 2147483647, cast(x'B9E3B6AB' as text), "
                "cast(x'C6E4CBFC' as text));");
  ASSERT_EQ(t.init(), 1);
  EXPECT_EQ(t.err().find("iplook"), std::string::npos) << t.err();
  char area[64] = {};
  char detail[256] = {};
  ASSERT_EQ(edgeserv_GetLocationOfIP("127.0.0.1", area, sizeof area, detail, sizeof detail), 1);
  EXPECT_STREQ(area, "广东");
  EXPECT_STREQ(detail, "其它");
}

// 500,000 random ranges in random num order: every look-up agrees with a model that keeps the
// first of overlapping ranges in num order.
TEST(IpLook, ALargeRandomTableAgreesWithAModel) {
  Tree t;
  t.make_default_db();
  const uint32_t seed = 46;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  struct Row {
    uint32_t low, high, id;
  };
  std::vector<Row> rows;
  const int kRows = 500000;
  for (int i = 0; i < kRows; ++i) {
    const uint32_t low = static_cast<uint32_t>(rng());
    // One row in four spans up to 99,999 addresses beyond its low; the rest span up to 4,999.
    const uint32_t span = rng() % 4 == 0 ? rng() % 100000 : rng() % 5000;
    // Highs are clamped instead of wrapped. For example, low 4294967290 with span 10 gives
    // UINT32_MAX.
    const uint32_t high = low > UINT32_MAX - span ? UINT32_MAX : low + span;
    rows.push_back({low, high, static_cast<uint32_t>(i + 1)});
  }
  const std::string csv = t.path("rows.csv");
  {
    std::ofstream out(csv);
    // The CSV columns are num, low, high, district and note; the district repeats every 100,000
    // ids.
    for (const Row& r : rows) out << r.id << ',' << r.low << ',' << r.high << ",d" << r.id % 100000 << ",n\n";
  }
  // sqlite3 runs kIplookTable first, then imports the CSV into a fresh file.
  std::filesystem::remove(t.db("iplook.db"));
  ASSERT_EQ(policydb::test::run_shell("sqlite3 " + policydb::test::quoted(t.db("iplook.db")) + " " +
                                      policydb::test::quoted(policydb::test::kIplookTable) +
                                      " '.mode csv' '.import " + csv + " iplook'"),
            0);
  ASSERT_EQ(t.init(), 1);
  // The model: disjoint kept ranges keyed by low.
  std::map<uint32_t, Row> kept;
  // The rows are walked in num order. A row is kept only if no kept range starting at or after its
  // low begins at or before its high, and no kept range before it reaches its low.
  for (const Row& r : rows) {
    auto next = kept.lower_bound(r.low);
    if (next != kept.end() && next->first <= r.high) continue;
    if (next != kept.begin() && std::prev(next)->second.high >= r.low) continue;
    kept.emplace(r.low, r);
  }
  // upper_bound finds the first low above a. Stepping back gives the largest low at or below a,
  // which is a hit only if its high reaches a.
  auto model = [&](uint32_t a) -> const Row* {
    auto it = kept.upper_bound(a);
    if (it == kept.begin()) return nullptr;
    --it;
    return it->second.high >= a ? &it->second : nullptr;
  };
  for (int i = 0; i < 200000; ++i) {
    uint32_t a = static_cast<uint32_t>(rng());
    if (i % 2 == 0) {  // half of the probes on range edges
      const Row& r = rows[rng() % rows.size()];
      // Even probes hit the low when i%4==0, otherwise the high or high+1. high+1 wraps to 0 for
      // UINT32_MAX, and the model and find then get the same address.
      a = i % 4 == 0 ? r.low : r.high + (rng() % 2);
    }
    const Row* want = model(a);
    const policydb::iplook::Entry* got = policydb::iplook::find(a);
    ASSERT_EQ(got != nullptr, want != nullptr) << a;
    if (want) {
      // The num read back is the CSV's first column, which is the row's id.
      ASSERT_EQ(got->num, want->id) << a;
    }
  }
}

}  // namespace

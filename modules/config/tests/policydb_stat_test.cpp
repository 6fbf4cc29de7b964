// Statistics rules read back through the real statistics component: counting, templates, the
// location column, changes and moves against sqlite3, and the report delay on a given clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "policydb.h"
#include "policydb_stat.h"
#include "policydb_test_env.h"
#include "tallies.h"

namespace {

using policydb::test::Tree;

// Client sids 1.. map to these addresses; others are unknown.
const char* const kClients[] = {"127.0.0.1", "10.1.2.3", "192.168.9.9"};

// Maps sids 1 to 3 onto kClients[0..2]; any other sid has no address, and such a request is not
// counted (sid 99 below).
bool fake_address(int64_t sid, char* out, int32_t size) {
  if (sid < 1 || sid > 3) return false;
  std::snprintf(out, static_cast<size_t>(size), "%s", kClients[sid - 1]);
  return true;
}

class StatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = policydb::stat::hooks();
    // Installed before make_default_db and init, so every test in this fixture sees fixed client
    // addresses; TearDown puts the saved hooks back.
    policydb::stat::hooks().client_address = fake_address;
    t.make_default_db();
  }
  void TearDown() override { policydb::stat::hooks() = saved_; }

  static std::string site_report() {
    char report[8192] = {};
    int64_t start = 0, end = 0;
    char rate[TALLIES_RATE_SIZE] = {};
    tallies__StatRealTimeReport(report, sizeof report, &start, &end, rate);
    return report;
  }
  static std::string url_report(const std::string& url) {
    char report[8192] = {};
    int64_t start = 0, end = 0;
    char rate[TALLIES_RATE_SIZE] = {};
    // A url with no registered rule gives the text unknown, which the tests compare against after
    // a modify or delete.
    if (!tallies__UrlRealTimeReport(url.c_str(), report, sizeof report, &start, &end, rate)) return "unknown";
    return report;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  Tree t;
  policydb::stat::Hooks saved_{};
};

TEST_F(StatTest, EveryMatchingRuleCountsAndTheSiteCountsOnce) {
  ASSERT_EQ(t.init(), 1);
  uint32_t a = 0, b = 0, c = 0, tmpl = 0;
  // Arguments are url, case flag, rule kind, note and out wid, stored in the columns url, icase,
  // rules and note; kinds 0 to 2 are accepted, 3 is refused, and kind 1 is the regex kind.
  ASSERT_EQ(policydb_stat_append("a.com/a/*", 0, 0, "wild", &a), 1);
  ASSERT_EQ(policydb_stat_append("^a\\.com/a/x$", 1, 1, nullptr, &b), 1);
  ASSERT_EQ(policydb_stat_append("a.com/b/x", 0, 2, nullptr, &c), 1);
  ASSERT_EQ(policydb_stat_append("%{HTTP_HOST}/a/*", 0, 0, nullptr, &tmpl), 1);
  EXPECT_EQ(t.sql("select num from tallies where wid=" + std::to_string(a)), "1\n");  // first rule: num 1
  policydb_stat_RestartStat();
  // Only this call passes 1 as the last argument, which gives Hits: 1; the four counted calls give
  // Requests: 4.
  EXPECT_EQ(policydb_stat_IsHit(1, "a.com/a/x", 1), 1);
  EXPECT_EQ(policydb_stat_IsHit(2, "A.COM/a/x", 0), 1);  // the regex is caseless, the wildcard not
  EXPECT_EQ(policydb_stat_IsHit(1, "a.com/b/x", 0), 1);
  // A null URL still counts for the site and its location but matches no rule, as the per-rule
  // totals below show.
  EXPECT_EQ(policydb_stat_IsHit(3, nullptr, 0), 1);
  EXPECT_EQ(policydb_stat_IsHit(99, "a.com/a/x", 0), 0);  // no address: not counted
  const std::string site = site_report();
  EXPECT_TRUE(has(site, "Requests: 4\r\n")) << site;
  EXPECT_TRUE(has(site, "Hits: 1\r\n")) << site;
  // No IP-location table: every client is "其它".
  EXPECT_TRUE(has(site, "其它\t4\t1\r\n")) << site;
  // The wildcard saw only the lower-case a.com/a/x, the caseless regex both a/x requests and the
  // b/x rule one, so one request may count under several rules.
  EXPECT_TRUE(has(url_report("a.com/a/*"), "Requests: 1\r\n"));
  EXPECT_TRUE(has(url_report("^a\\.com/a/x$"), "Requests: 2\r\n"));
  EXPECT_TRUE(has(url_report("a.com/b/x"), "Requests: 1\r\n"));
  // The template names the URL's own host: a.com/a/x and A.COM/a/x count, a.com/b/x does not.
  EXPECT_TRUE(has(url_report("%{HTTP_HOST}/a/*"), "Requests: 2\r\n")) << url_report("%{HTTP_HOST}/a/*");
  char url[16];
  // With a buffer and size 5 the call gives a.com for rule c; a null buffer or an unknown wid
  // gives nullptr.
  EXPECT_STREQ(policydb_stat_GetUrl(c, url, 5), "a.com");
  EXPECT_EQ(policydb_stat_GetUrl(c, nullptr, 5), nullptr);
  EXPECT_EQ(policydb_stat_GetUrl(4242, url, 15), nullptr);
}

TEST_F(StatTest, ARangeDistrictIsTheLocation) {
  // The location table gets one range row whose district is written as raw bytes; client 1 falls
  // inside that range and client 2 outside it, as the two expected lines show.
  ASSERT_EQ(policydb::test::run_shell(
                "sqlite3 " + policydb::test::quoted(t.db("iplook.db")) +
                " \"drop table if exists iplook; create table iplook(num integer, low integer, high integer, district text, note text);"
                " insert into iplook values(1, 2130706432, 2147483647, cast(x'B9E3B6AB' as text), 'lo');\""),
            0);
  ASSERT_EQ(t.init(), 1);
  // Client 1's request is a hit and client 2's is not, so the location lines read requests then
  // hits: 1 and 1, then 1 and 0.
  policydb_stat_IsHit(1, "x", 1);
  policydb_stat_IsHit(2, "x", 0);
  const std::string site = site_report();
  EXPECT_TRUE(has(site, "广东\t1\t1\r\n")) << site;
  EXPECT_TRUE(has(site, "其它\t1\t0\r\n")) << site;
}

TEST_F(StatTest, AModifiedRuleCountsUnderItsNewUrlAndADeletedOneNoMore) {
  ASSERT_EQ(t.init(), 1);
  uint32_t wid = 0;
  ASSERT_EQ(policydb_stat_append("old/*", 0, 0, nullptr, &wid), 1);
  // Modify keeps the wid and rewrites url and note in the same row, as the select below shows.
  ASSERT_EQ(policydb_stat_modify(wid, "new/*", 0, 0, "n"), 1);
  // An unknown wid, a pattern that does not compile, rule kind 3 and a null URL are each refused
  // with 0.
  EXPECT_EQ(policydb_stat_modify(wid + 100, "new/*", 0, 0, "n"), 0);
  EXPECT_EQ(policydb_stat_modify(wid, "(", 0, 1, "n"), 0);  // does not compile: nothing changes
  EXPECT_EQ(policydb_stat_append("x", 0, 3, nullptr, nullptr), 0);
  EXPECT_EQ(policydb_stat_append(nullptr, 0, 0, nullptr, nullptr), 0);
  policydb_stat_IsHit(1, "new/page", 0);
  policydb_stat_IsHit(1, "old/page", 0);
  EXPECT_EQ(url_report("old/*"), "unknown");
  EXPECT_TRUE(has(url_report("new/*"), "Requests: 1\r\n"));
  EXPECT_EQ(t.sql("select url, note from tallies where wid=" + std::to_string(wid)), "new/*|n\n");
  ASSERT_EQ(policydb_stat_delete(wid), 1);
  EXPECT_EQ(url_report("new/*"), "unknown");
  EXPECT_EQ(t.sql("select count(*) from tallies"), "0\n");
}

TEST_F(StatTest, LoadingSkipsBadRowsWithTheirLinesAndRegistersTheRest) {
  // Five rows: wid 1 is valid, and wids 2 to 5 each carry one bad value (rules 3, null url, null
  // icase, a regex that does not compile).
  t.sql("insert into tallies(wid, num, url, icase, rules) values(1, 1, 'good/*', 0, 0);"
        "insert into tallies(wid, num, url, icase, rules) values(2, 2, 'k', 0, 3);"
        "insert into tallies(wid, num, url, icase, rules) values(3, 3, null, 0, 0);"
        "insert into tallies(wid, num, url, icase, rules) values(4, 4, 'i', null, 0);"
        "insert into tallies(wid, num, url, icase, rules) values(5, 5, '(', 0, 1);");
  // init still returns 1; each bad row costs only its own stderr line and its registration,
  // leaving a single rule.
  ASSERT_EQ(t.init(), 1);
  const std::string err = t.err();
  EXPECT_TRUE(has(err, "[zazudaza -> config] 'tallies'->'rules=3' error(wid=2)!\r\n")) << err;
  EXPECT_TRUE(has(err, "[zazudaza -> config] 'tallies'->'url=NULL' error(wid=3)!\r\n")) << err;
  EXPECT_TRUE(has(err, "[zazudaza -> config] 'tallies'->'icase=NULL' error(wid=4)!\r\n")) << err;
  EXPECT_TRUE(has(err, "[zazudaza -> config] 'tallies'->'url=(' pattern(or regex) error(wid=5)!\r\n")) << err;
  EXPECT_EQ(policydb::stat::rules().count(), 1u);
  EXPECT_NE(url_report("good/*"), "unknown");
  const std::string setup = policydb::test::read_file(t.path("logs/zazudaza.db.log"));
  EXPECT_TRUE(has(setup, "\r\nConfig -> StatisticUrlList:\r\n"
                         "+--+-------------------------------------------------------+-----+\r\n"
                         "|NO|StatisticUrl                                           |Rules|\r\n"))
      << setup;
  EXPECT_TRUE(has(setup, "|1 |good/*")) << setup;
}

// Random appends, changes, moves and deletes: memory and the table agree, also after a reload.
TEST_F(StatTest, RandomChangesAgreeWithTheTableAndAReload) {
  ASSERT_EQ(t.init(), 1);
  // A fixed seed makes any failing step reproducible, and SCOPED_TRACE prints it with every
  // failure.
  const uint32_t seed = 4615;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<uint32_t> wids;
  // The table read in num order must list the same wids and urls, in the same order, as the
  // in-memory snapshot, so each move must renumber rows as it reorders memory.
  auto table = [&] { return t.sql("select wid, url from tallies order by num"); };
  auto memory = [&] {
    std::string out;
    for (const auto& r : policydb::stat::rules().snapshot()) out += std::to_string(r.wid) + "|" + r.pattern.text() + "\n";
    return out;
  };
  for (int step = 0; step < 120; ++step) {
    // op and url are both drawn on every step, even when unused, so each seed gives one fixed
    // sequence; with no wids left, the step appends.
    const int op = static_cast<int>(rng() % 5);
    const std::string url = "u" + std::to_string(rng() % 40) + "/*";
    if (op == 0 || wids.empty()) {
      uint32_t wid = 0;
      ASSERT_EQ(policydb_stat_append(url.c_str(), 0, 0, nullptr, &wid), 1);
      wids.push_back(wid);
    } else {
      const size_t at = rng() % wids.size();
      if (op == 1) {
        ASSERT_EQ(policydb_stat_modify(wids[at], url.c_str(), 0, 0, nullptr), 1);
      }
      if (op == 2) {
        ASSERT_EQ(policydb_stat_moveup(wids[at]), 1);
      }
      if (op == 3) {
        ASSERT_EQ(policydb_stat_movedown(wids[at]), 1);
      }
      if (op == 4) {
        ASSERT_EQ(policydb_stat_delete(wids[at]), 1);
        // The local list mirrors the live wids, so later steps pick only existing ones; that is
        // why every modify, move and delete must succeed.
        wids.erase(wids.begin() + static_cast<long>(at));
      }
    }
    ASSERT_EQ(memory(), table()) << "step " << step;
  }
  const std::string before = memory();
  ASSERT_EQ(t.reload(), 1);
  EXPECT_EQ(memory(), before);
  // Every registered url counts once per matching rule.
  for (const auto& r : policydb::stat::rules().snapshot()) EXPECT_NE(url_report(r.pattern.text()), "unknown");
}

// tm_isdst = -1 lets mktime decide on daylight saving itself, so each case is a local wall-clock
// time in any zone.
int64_t local(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

struct DelayCase {
  const char* name;
  int64_t now;
  uint32_t option, this_hour, period;
  uint32_t ms;
};

// With option 1 the delay is the period in hours, with 0 counted as 24: 240 h gives 240 × 3600000
// = 864000000 ms. With option 0 it runs to the next this_hour:00, and a full day when the clock is
// already exactly on it: 03:10 for 03:00 gives 23 h 50 min. Option 2 acts as 0: 01:00 for 03:00
// gives 7200000 ms, and period 5 is ignored.
TEST(StatPeriod, ReportDelayOnAGivenClock) {
  const DelayCase cases[] = {
      {"period 0: once a day", local(2026, 5, 1, 10, 0, 0), 1, 3, 0, 86400000u},
      {"period 1 hour", local(2026, 5, 1, 10, 0, 0), 1, 3, 1, 3600000u},
      {"period 240 hours", local(2026, 5, 1, 10, 0, 0), 1, 3, 240, 864000000u},
      {"03:10 for 03:00: next day", local(2026, 5, 1, 3, 10, 0), 0, 3, 0, (23u * 3600 + 50 * 60) * 1000},
      {"02:59:30 for 03:00", local(2026, 5, 1, 2, 59, 30), 0, 3, 0, 30000u},
      {"23:59:59 for 00:00", local(2026, 5, 1, 23, 59, 59), 0, 0, 0, 1000u},
      {"03:00:00 for 03:00: a day", local(2026, 5, 1, 3, 0, 0), 0, 3, 0, 86400000u},
      {"option 2 as 0", local(2026, 5, 1, 1, 0, 0), 2, 3, 5, 7200000u},
  };
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policydb::stat::report_delay_ms(c.now, c.option, c.this_hour, c.period), c.ms);
  }
}

}  // namespace

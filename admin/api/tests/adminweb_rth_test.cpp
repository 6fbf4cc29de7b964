// The probe history through sockets on a fake save timer: add, del and list against a model,
// the limit from vuved.ini, a fixture rth.log loaded, the one save of a minute's changes as a
// golden file, and the saved entries loaded again as after a restart.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "adminweb_console.h"
#include "adminweb_console_test_util.h"
#include "cu_config.h"
#include "panelhttp.h"

namespace {

using namespace adminweb_test;

int g_arms = 0;
int32_t fake_arm(uint32_t ms) {
  EXPECT_EQ(ms, 60000u);
  return ++g_arms;
}

std::string rth_file() { return fs::current_path().string() + "/../logs/rth.log"; }

// Starts from an empty history with the given limit and no file.
void fresh_history(const char* limit) {
  env();
  vor::adminweb::rth_arm_save = fake_arm;
  cu_config_SetKey(panelhttp_GetHandle()->settings, "zazudaza", "max_realtime_history", limit);
  fs::remove(rth_file());
  vor::adminweb::rth_load();
  vor::adminweb::rth_save();  // clears a mark left by an earlier test
  fs::remove(rth_file());
  g_arms = 0;
}

// The rows of the list reply as "url|title|rules|icase|six flags".
std::vector<std::string> listed() {
  const Reply r = command("rth", "list", {});
  std::vector<std::string> rows;
  const std::regex row(
      "\\{\"NO\":\"\\d+\",\"RequestUrl\":\"([^\"]*)\",\"Title\":\"([^\"]*)\",\"Rules\":\"(\\d)\",\"Icase\":\"(\\d)\","
      "\"DateTime\":\"(\\d)\",\"UserAgent\":\"(\\d)\",\"HitCache\":\"(\\d)\",\"Location\":\"(\\d)\","
      "\"InvalidRequest\":\"(\\d)\",\"HitMemberCache\":\"(\\d)\"\\}");
  for (std::sregex_iterator it(r.body.begin(), r.body.end(), row), end; it != end; ++it) {
    std::string line = (*it)[1].str() + "|" + (*it)[2].str() + "|" + (*it)[3].str() + "|" + (*it)[4].str() + "|";
    for (int i = 5; i <= 10; ++i) line += (*it)[i].str();
    rows.push_back(std::regex_replace(line, std::regex("\\\\/"), "/"));  // JSON writes "/" as "\\/"
  }
  EXPECT_EQ(member(r, "NumOfLists"), std::to_string(rows.size())) << r.body;
  return rows;
}

TEST(ProbeHistory, AddDelListAgainstAModel) {
  fresh_history("3");
  struct Step {
    const char* cmd;
    Params params;
    std::vector<std::string> after;
  };
  const Step kSteps[] = {
      {"add", {{"RequestUrl", "http://a.test/*"}, {"Title", "A"}}, {"a.test/*|A|0|0|000000"}},
      {"add",
       {{"RequestUrl", "b.test/"}, {"Rules", "2"}, {"Icase", "1"}, {"DateTime", "1"}, {"HitMemberCache", "7"}},
       {"b.test/||2|1|100001", "a.test/*|A|0|0|000000"}},
      {"add", {{"RequestUrl", "c.test"}, {"UserAgent", "1"}, {"Location", "1"}},
       {"c.test||0|0|010100", "b.test/||2|1|100001", "a.test/*|A|0|0|000000"}},
      // A known URL moves to the front with its new title and flags; the count stays.
      {"add", {{"RequestUrl", "HTTP://a.test/*"}, {"Title", "A2"}, {"HitCache", "1"}, {"InvalidRequest", "1"}},
       {"a.test/*|A2|0|0|001010", "c.test||0|0|010100", "b.test/||2|1|100001"}},
      // The limit of 3 drops the oldest.
      {"add", {{"RequestUrl", "d.test"}}, {"d.test||0|0|000000", "a.test/*|A2|0|0|001010", "c.test||0|0|010100"}},
      {"del", {{"RequestUrl", "http://a.test/*"}}, {"d.test||0|0|000000", "c.test||0|0|010100"}},
      {"del", {{"RequestUrl", "unknown.test"}}, {"d.test||0|0|000000", "c.test||0|0|010100"}},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(s.cmd) + " " + s.params[0].second);
    EXPECT_EQ(command("rth", s.cmd, s.params).body, kTrueBody);
    EXPECT_EQ(listed(), s.after);
  }
  EXPECT_EQ(g_arms, 1);  // every change of the minute waits for the one save
}

TEST(ProbeHistory, Refusals) {
  fresh_history("20");
  struct Case {
    const char* what;
    const char* cmd;
    Params params;
    int error;
  };
  const Case kCases[] = {
      {"no url", "add", {{"Title", "t"}}, 23},
      {"empty url", "add", {{"RequestUrl", "http://"}}, 23},
      {"url of 2049", "add", {{"RequestUrl", std::string(2049, 'u')}}, 23},
      {"title of 129", "add", {{"RequestUrl", "x"}, {"Title", std::string(129, 't')}}, 23},
      {"icase 2", "add", {{"RequestUrl", "x"}, {"Icase", "2"}}, 23},
      {"rules 3", "add", {{"RequestUrl", "x"}, {"Rules", "3"}}, 23},
      {"rules -1", "add", {{"RequestUrl", "x"}, {"Rules", "-1"}}, 23},
      {"LF in url", "add", {{"RequestUrl", "x\ny"}}, 23},
      {"CR in title", "add", {{"RequestUrl", "x"}, {"Title", "a\rb"}}, 23},
      {"del without url", "del", {}, 23},
      {"del of 2049", "del", {{"RequestUrl", std::string(2049, 'u')}}, 23},
      {"unknown cmd", "nosuch", {}, 11},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Reply r = command("rth", c.cmd, c.params);
    EXPECT_EQ(r.body, error_body(c.error));
    EXPECT_EQ(r.delay, 500);
  }
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(command("rth", "add", {{"RequestUrl", std::string(2048, 'u')}, {"Title", std::string(128, 't')}}).body,
            kTrueBody);
  EXPECT_EQ(command("rth", "list", {}, "").body, error_body(23));
  EXPECT_EQ(command("rth", "list", {}, std::string(32, 'x')).body, error_body(21));
  // Both accounts keep the history.
  EXPECT_EQ(command("rth", "add", {{"RequestUrl", "k.test"}}, keeper_session()).body, kTrueBody);
}

TEST(ProbeHistory, FixtureFileLoads) {
  fresh_history("20");
  vor::test::write_file(rth_file(),
                        "[RealTimeHistory]\n"
                        "RequestUrl_0=one.test/*\nTitle_0=One\nRules_0=5\nDateTime_0=1\n"
                        "RequestUrl_1=\nTitle_1=skipped\n"
                        "RequestUrl_2=two.test\nRules_2=2\nIcase_2=0\nHitMemberCache_2=3\nLocation_2=\n"
                        "RequestUrl_25=beyond.limit\n");
  vor::adminweb::rth_load();
  EXPECT_EQ(listed(), (std::vector<std::string>{"one.test/*|One|0|1|100000", "two.test||2|0|000001"}));
}

TEST(ProbeHistory, OneSaveHoldsTheMinutesChangesAndLoadsAgain) {
  fresh_history("20");
  EXPECT_EQ(command("rth", "add", {{"RequestUrl", "s1.test"}, {"Title", "First"}, {"Icase", "1"}}).body, kTrueBody);
  EXPECT_EQ(command("rth", "add", {{"RequestUrl", "s2.test/*"}, {"Rules", "1"}, {"DateTime", "1"}}).body,
            kTrueBody);
  EXPECT_EQ(g_arms, 1);
  EXPECT_FALSE(fs::exists(rth_file()));
  vor::adminweb::rth_save();  // the fake minute has passed
  const std::string golden =
      "[RealTimeHistory]\r\n"
      "RequestUrl_0=s2.test/*\r\nTitle_0=\r\nRules_0=1\r\nIcase_0=0\r\nDateTime_0=1\r\nUserAgent_0=0\r\n"
      "HitCache_0=0\r\nLocation_0=0\r\nInvalidRequest_0=0\r\nHitMemberCache_0=0\r\n"
      "RequestUrl_1=s1.test\r\nTitle_1=First\r\nRules_1=0\r\nIcase_1=1\r\nDateTime_1=0\r\nUserAgent_1=0\r\n"
      "HitCache_1=0\r\nLocation_1=0\r\nInvalidRequest_1=0\r\nHitMemberCache_1=0";
  EXPECT_EQ(vor::test::read_file(rth_file()), golden);
  // A later change arms a new save.
  EXPECT_EQ(command("rth", "del", {{"RequestUrl", "nothing.test"}}).body, kTrueBody);
  EXPECT_EQ(g_arms, 2);
  // As at a restart: the saved entries in saved order.
  vor::adminweb::rth_load();
  EXPECT_EQ(listed(), (std::vector<std::string>{"s2.test/*||1|0|100000", "s1.test|First|0|1|000000"}));
}

}  // namespace

// AgentSwap in-process: its rules, redirects, 400s and pass-throughs on plain and TLS
// connections, the refuse list, its lines, and its entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentswap.h"
#include "plugin_test_kit.h"
#include "vor_exports.h"

namespace vor::agentswap::test {
namespace {

using plugins::test::Head;
using plugins::test::IniFile;
using plugins::test::make_head;
using plugins::test::RecordingOutput;
using ::testing::ElementsAre;

// The edge records each answer as one string, "30X " plus the location or "400 " plus the text, so
// a case compares a single list; ended collects the sids given to end_request.
class FakeEdge : public Edge {
 public:
  bool tls_on = false;
  std::vector<std::string> answers;
  std::vector<int64_t> ended;
  bool tls(int64_t) override { return tls_on; }
  void redirect(int64_t, const char* location) override { answers.push_back(std::string("30X ") + location); }
  void bad_request(int64_t, const char* text) override { answers.push_back(std::string("400 ") + text); }
  void end_request(int64_t sid) override { ended.push_back(sid); }
};

// One rule is three keys with the same index i.
std::string rule(int i, const char* agent, const char* url, const char* tmpl) {
  return plugins::format("user-agent-%d=%s\nrequest-url-%d=%s\nrequest-rewrite-%d=%s\n", i, agent, i, url, i, tmpl);
}

// Indexes 0 to 9 are good rules; 10 has a bad user-agent regex and 12 a bad request-url regex, and
// both are reported; 11 has a request-url but no user-agent, so it is dropped without a line.
// refuse-url-1 "[" is reported. Rule 9 matches "probe" on j.test, but refuse-url-0 refuses that
// key first.
const std::string kIni = "[system]\ndisplay_console=0\ndebug=1\n[rewrite]\n" +
                         rule(0, "^probe$", "^a\\.test/(.*)$", "http://a.test/m/$1") +
                         rule(1, "^same$", "http://^b\\.test/(.*)$", "b.test/$1") +
                         rule(2, "^secure$", "^c\\.test/(.*)$", "https://c.test/$1") +
                         rule(3, "^plain$", "^(http://d\\.test/(.*))$", "http://d.test/$2") +
                         rule(4, "^empty$", "^e\\.test/", "") + rule(5, "^scheme$", "^e\\.test/", "http://") +
                         rule(6, "^refuse$", "^f\\.test/(.*)$", "%{REFUSE}$1") +
                         rule(7, "^moved$", "^g\\.test/(.*)$", "h.test/$1") +
                         rule(8, "^rel$", "^g\\.test/(.*)$", "/local/$1") +
                         rule(9, "^probe$", "^j\\.test/(.*)$", "http://k.test/$1") +
                         "user-agent-10=(\nrequest-url-11=x\nuser-agent-12=x\nrequest-url-12=(\nrequest-rewrite-12=x\n"
                         "[refuse]\nrefuse-url-0=^j\\.test/\nrefuse-url-1=[\n";

// One request and what the edge should see: its User-Agent and Host, whether the connection is
// TLS, and the single expected answer.
struct Case {
  const char* agent;  // NULL: no User-Agent
  const char* host;
  bool tls;
  const char* answer;  // NULL: passed on
};

// "Probe" with "A.TEST" on TLS still gets rule 0's plain http redirect, so letter case does not
// change the match. Rule 2's https target passes on TLS but redirects on plain. Rule 3 does the
// reverse.
const Case kCases[] = {
    {"probe", "a.test", false, "30X http://a.test/m/x"},
    {"Probe", "A.TEST", true, "30X http://a.test/m/x"},
    {"curl", "a.test", false, nullptr},
    {nullptr, "a.test", false, nullptr},
    {"same", "b.test", false, nullptr},  // the key itself, no scheme: either connection
    {"same", "b.test", true, nullptr},
    {"secure", "c.test", true, nullptr},
    {"secure", "c.test", false, "30X https://c.test/x"},
    {"plain", "d.test", false, nullptr},
    {"plain", "d.test", true, "30X http://d.test/x"},
    {"empty", "e.test", false, "400 Bad Request - By Plugin/AgentSwap.ini"},
    {"scheme", "e.test", true, "400 Bad Request - By Plugin/AgentSwap.ini"},
    {"refuse", "f.test", false, nullptr},
    {"moved", "g.test", false, "30X h.test/x"},
    {"moved", "g.test", true, "30X https://h.test/x"},  // no scheme on TLS stays on TLS
    {"rel", "g.test", true, "30X /local/x"},
    {"probe", "j.test", false, nullptr},  // refused key
};

// Each case builds a fresh output, edge and plug-in, so answers and ended sids never carry over;
// sid 7 checks that end_request gets the request's own sid.
TEST(AgentSwap, RulesRedirectRefuseOrPass) {
  IniFile ini(kIni);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.agent ? c.agent : "(none)") + " " + c.host + (c.tls ? " tls" : ""));
    RecordingOutput out;
    FakeEdge edge;
    edge.tls_on = c.tls;
    AgentSwap plugin(ini.path(), out, edge);
    Head head = make_head(std::string("GET /x HTTP/1.1\r\nHost: ") + c.host + "\r\n" +
                          (c.agent ? std::string("User-Agent: ") + c.agent + "\r\n" : ""));
    const uint8_t answer = plugin.request(7, head.get());
    // 0 exactly when an answer is expected, and then end_request was called once with sid 7.
    EXPECT_EQ(answer, c.answer ? 0 : 1);
    EXPECT_EQ(edge.answers, c.answer ? std::vector<std::string>{c.answer} : std::vector<std::string>{});
    EXPECT_EQ(edge.ended, c.answer ? std::vector<int64_t>{7} : std::vector<int64_t>{});
  }
}

// Ten rules (indexes 0 to 9) and one refuse entry survive loading. Each report line goes to both
// out() and edge(). The console line shows the rewritten URL without its scheme.
TEST(AgentSwap, LoadsReportsAndPrints) {
  IniFile ini(kIni);
  RecordingOutput out;
  FakeEdge edge;
  AgentSwap plugin(ini.path(), out, edge);
  EXPECT_EQ(plugin.rule_count(), 10u);
  EXPECT_EQ(plugin.refuse_count(), 1u);
  EXPECT_THAT(out.out(), ElementsAre("[plugin -> AgentSwap] user-agent-10=( cann't create regex!\r\n",
                                     "[plugin -> AgentSwap] request-url-12=( cann't create regex!\r\n",
                                     "[plugin -> AgentSwap -> refuse] '[' pattern error!\r\n"));
  EXPECT_EQ(out.edge(), out.out());
  Head head = make_head("GET /x HTTP/1.1\r\nHost: a.test\r\nUser-Agent: probe\r\n");
  plugin.request(1, head.get());
  EXPECT_EQ(out.out().back(), "[plugin -> AgentSwap: RequestUrl -> RewriteUrl] a.test/x -> a.test/m/x\r\n");
}

// First the missing path is reported. Then an ini that is removed, with only its ".bak" written,
// still loads the one rule from the ".bak".
TEST(AgentSwap, AMissingIniIsReportedAndTheBakRead) {
  RecordingOutput out;
  FakeEdge edge;
  AgentSwap missing("/nonexistent/AgentSwap.ini", out, edge);
  EXPECT_THAT(out.out(), ElementsAre("[plugin -> AgentSwap] 'AgentSwap.ini' is not found!\r\n"));
  IniFile ini("");
  std::remove(ini.path().c_str());
  IniFile::write(ini.path() + ".bak", "[rewrite]\n" + rule(0, "x", "y", "z"));
  EXPECT_EQ(AgentSwap(ini.path(), out, edge).rule_count(), 1u);
}

// The shared library exports its three C entries and no other name.
TEST(AgentSwap, ExportsExactlyItsEntries) {
  EXPECT_THAT(vor::test::exported_names(AGENTSWAP_LIB),
              ElementsAre("quo_plugin_exit", "quo_plugin_init", "quo_plugin_request_http"));
}

}  // namespace
}  // namespace vor::agentswap::test

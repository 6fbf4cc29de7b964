// refswap in-process: the rule walk (stop, continue, restart, templates), the request hook's
// appends, rewrites, removals and pass-throughs byte for byte, its lines, and its entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin_test_kit.h"
#include "refswap.h"
#include "vor_exports.h"

namespace vor::refswap::test {
namespace {

using plugins::test::Head;
using plugins::test::IniFile;
using plugins::test::make_head;
using plugins::test::RecordingOutput;
using plugins::test::text_of;
using ::testing::ElementsAre;

// A pattern that fails to build is recorded as a test failure but still returned.
Rule make_rule(const char* pattern, const char* replacement, uint8_t flag, uint8_t icase = 1) {
  Rule rule;
  EXPECT_TRUE(rule.pattern.make(pattern, icase, policydb::url::kRegex)) << pattern;
  rule.replacement = replacement;
  rule.flag = flag;
  return rule;
}

TEST(RefswapRules, TheWalkStopsContinuesAndRestartsOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, uint8_t>> rules;  // "pattern=>replacement", flag
    const char* key;
    const char* want;  // NULL: not rewritten
  };
  // "continue chain" shows a non-matching rule being skipped mid-walk. "a restarting rule matching
  // again" fails because ^(.*)$ matches the restarted text too. "empty result" expects an empty
  // string, not nothing.
  const Case cases[] = {
      {"no match", {{"^x/(.*)$=>y", kStop}}, "a.test/p", nullptr},
      {"stop", {{"^a\\.test/(.*)$=>r/$1", kStop}, {"^r/(.*)$=>never", kStop}}, "A.TEST/p", "r/p"},
      {"continue chain", {{"^a\\.test/(.*)$=>b.test/$1", kContinue}, {"^x=>y", kStop}, {"^b\\.test/(.*)$=>c.test/$1", kContinue}},
       "a.test/p", "c.test/p"},
      {"continue then stop sees the new text", {{"^a(.*)$=>b$1", kContinue}, {"^b(.*)$=>c$1", kStop}}, "a.test/", "c.test/"},
      {"restart matches nothing again", {{"^x(.*)$=>y$1", kStop}, {"^a(.*)$=>z$1", kRestart}}, "a.test/", "z.test/"},
      {"restart then stop", {{"^z(.*)$=>done$1", kStop}, {"^a(.*)$=>z$1", kRestart}}, "a.test/", "done.test/"},
      {"two restarting rules", {{"^a(.*)$=>b$1", kRestart}, {"^b(.*)$=>c$1", kRestart}}, "a.test/", nullptr},
      {"a restarting rule matching again", {{"^(.*)$=>$1x", kRestart}}, "a.test/", nullptr},
      {"template", {{"^%{HTTP_HOST}/(.*)$=>http://%{HTTP_HOST}/from/$1", kStop}}, "a.test/p", "http://a.test/from/p"},
      {"template host is escaped", {{"^%{HTTP_HOST}/(.*)$=>$1", kStop}}, "a-test/p", "p"},
      {"empty result", {{"^a=>", kStop}}, "a.test/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Rule> rules;
    // Each text is split at "=>" into pattern and replacement.
    for (auto [text, flag] : c.rules) {
      const std::string both = text;
      const size_t arrow = both.find("=>");
      rules.push_back(make_rule(both.substr(0, arrow).c_str(), both.substr(arrow + 2).c_str(), flag));
    }
    const std::optional<std::string> got = apply_rules(rules, c.key);
    // Checking has_value on its own keeps an empty result apart from no result.
    EXPECT_EQ(got.has_value(), c.want != nullptr);
    if (got && c.want) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// One hook case: the ini text, the request head, and the whole expected head afterwards.
struct HookCase {
  const char* what;
  const char* ini;
  const char* head;  // the request's lines
  const char* want;  // the whole head afterwards
};

const HookCase kHookCases[] = {
    {"no Referer gets one to the host", "[refswap]\n", "GET /p HTTP/1.1\r\nHost: a.test\r\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://a.test/\r\n\r\n"},
    {"no append", "[refswap]\nis-append-referer=FALSE\n", "GET /p HTTP/1.1\r\nHost: a.test\r\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\n\r\n"},
    {"CONNECT is never given one", "[refswap]\n", "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n",
     "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n"},
    {"own host kept", "[refswap]\nrequest-url-0=.*\nreferer-url-0=http://x/\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: HTTPS://A.Test/q\r\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: HTTPS://A.Test/q\r\n\r\n"},
    {"own host rewritten when the check is off", "[refswap]\ncheck-referer-host=0\nrequest-url-0=.*\nreferer-url-0=x/\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://a.test/q\r\nX: y\r\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nX: y\r\nReferer: http://x/\r\n\r\n"},
    {"a look-alike host is not the own host", "[refswap]\nrequest-url-0=^a\\.test/(.*)$\nreferer-url-0=https://a.test/r/$1\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://a.test.evil/\r\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: https://a.test/r/p\r\n\r\n"},
    {"empty replacement removes every Referer", "[refswap]\nrequest-url-0=^a\\.test/\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://b/\r\nReferer: http://c/\r\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\n\r\n"},
    {"a Referer sent twice leaves one line", "[refswap]\nrequest-url-0=^a\\.test/(.*)$\nreferer-url-0=b.test/$1\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://b/\r\nAccept: *\r\nReferer: http://c/\r\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nAccept: *\r\nReferer: http://b.test/p\r\n\r\n"},
    {"no Referer and a rule: rewritten, not appended", "[refswap]\nrequest-url-0=^a\\.test/(.*)$\nreferer-url-0=b.test/$1\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\n", "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://b.test/p\r\n\r\n"},
    {"case-sensitive rule", "[refswap]\nrequest-url-0=^A\\.test/\nreferer-url-0=x\nicase-0=0\nis-append-referer=0\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://b/\r\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://b/\r\n\r\n"},
    {"two restarting rules leave it, then the append",
     "[refswap]\nrequest-url-0=^a(.*)$\nreferer-url-0=b$1\nflag-0=2\nrequest-url-1=^b(.*)$\nreferer-url-1=a$1\nflag-1=2\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\n", "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://a.test/\r\n\r\n"},
    {"refused key", "[refswap]\nrequest-url-0=.*\nreferer-url-0=x\n[refuse]\nrefuse-url-0=^A\\.TEST/p\n",
     "GET /p HTTP/1.1\r\nHost: a.test\r\n", "GET /p HTTP/1.1\r\nHost: a.test\r\n\r\n"},
};

TEST(RefswapHook, AppendsRewritesRemovesOrLeaves) {
  for (const HookCase& c : kHookCases) {
    SCOPED_TRACE(c.what);
    IniFile ini(c.ini);
    RecordingOutput out;
    // Each case builds its own ini and plugin, so settings never carry over.
    Refswap plugin(ini.path(), out);
    Head head = make_head(c.head);
    plugin.request(head.get());
    // The whole head is compared, including the closing blank line, so header order counts.
    EXPECT_EQ(text_of(head.get()), c.want);
  }
}

TEST(RefswapHook, LinesAndReports) {
  // request-url-1 and request-url-2 are bad patterns and are dropped silently; only the bad
  // refuse-url-1 is reported.
  IniFile ini("[refswap]\ndisplay_console=1\nrequest-url-0=^a\\.test/(.*)$\nreferer-url-0=b/$1\n"
              "request-url-1=(\nrequest-url-2=^%{HTTP_HOST}(\n[refuse]\nrefuse-url-0=^r\\.test/\nrefuse-url-1=(\n");
  RecordingOutput out;
  Refswap plugin(ini.path(), out);
  EXPECT_EQ(plugin.rule_count(), 1u);  // bad patterns are dropped silently
  // The four requests give, in order: a rewrite without a Referer, shown as "(null)"; a rewrite of
  // z; an append for o.test, which no rule matches; and a refusal for r.test.
  for (const char* head : {"GET /p HTTP/1.1\r\nHost: a.test\r\n", "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://z/\r\n",
                           "GET /p HTTP/1.1\r\nHost: o.test\r\n", "GET /p HTTP/1.1\r\nHost: r.test\r\n"}) {
    Head request = make_head(head);
    plugin.request(request.get());
  }
  EXPECT_THAT(out.out(), ElementsAre("[plugin -> refswap -> refuse] '(' pattern error!\r\n",
                                     "[plugin -> refswap -> rewrite] a.test/p -> (null) -> http://b/p\r\n",
                                     "[plugin -> refswap -> rewrite] a.test/p -> http://z/ -> http://b/p\r\n",
                                     "[plugin -> refswap -> append] o.test/p -> http://o.test/\r\n",
                                     "[plugin -> refswap -> refuse] r.test/p\r\n"));
  // Console lines reach only the out list; the edge list holds just the report.
  EXPECT_THAT(out.edge(), ElementsAre("[plugin -> refswap -> refuse] '(' pattern error!\r\n"));
  RecordingOutput missing_out;
  Refswap missing("/nonexistent/refswap.ini", missing_out);
  EXPECT_THAT(missing_out.out(), ElementsAre("[plugin -> refswap] 'refswap.ini' config file cann't be found!\r\n"));
  EXPECT_EQ(missing_out.edge(), missing_out.out());
  Head request = make_head("GET /p HTTP/1.1\r\nHost: a.test\r\n");
  missing.request(request.get());  // the defaults hold: a Referer is appended
  EXPECT_EQ(text_of(request.get()), "GET /p HTTP/1.1\r\nHost: a.test\r\nReferer: http://a.test/\r\n\r\n");
}

TEST(Refswap, ExportsExactlyItsEntries) {
  // Only the two entries refswap defines are exported.
  EXPECT_THAT(vor::test::exported_names(REFSWAP_LIB), ElementsAre("quo_plugin_init", "quo_plugin_request_http"));
}

}  // namespace
}  // namespace vor::refswap::test

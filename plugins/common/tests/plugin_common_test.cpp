// The plug-ins' shared pieces: the ini or its ".bak", switches, head edits over every line of a
// name, the rewriters' expression normalising and rule test.
#include <gtest/gtest.h>

#include "plugin_common.h"
#include "plugin_test_kit.h"

namespace vor::plugins::test {
namespace {

TEST(PluginConfig, TheBakIsOpenedOnlyWhenAskedAndTheIniIsMissing) {
  IniFile ini("[a]\nk=main\n");
  IniFile::write(ini.path() + ".bak", "[a]\nk=bak\n");
  EXPECT_STREQ(cu_config_GetKey(open_config(ini.path(), true).get(), "a", "k"), "main");
  std::remove(ini.path().c_str());
  EXPECT_STREQ(cu_config_GetKey(open_config(ini.path(), true).get(), "a", "k"), "bak");
  EXPECT_EQ(open_config(ini.path(), false), nullptr);
}

TEST(PluginConfig, SwitchesAndDisplay) {
  for (const char* off : {"0", "false", "FALSE", "False"}) EXPECT_FALSE(switch_on(off)) << off;
  for (const char* on : {"1", "", "no", "00", "yes"}) EXPECT_TRUE(switch_on(on)) << on;
  struct Case { const char* ini; bool on; };
  const Case cases[] = {{"[s]\n", false}, {"[s]\ndisplay_console=1\n", true}, {"[s]\ndisplay_console=0\ndebug=1\n", true},
                        {"[s]\nDebug=true\n", true}, {"[s]\ndisplay_console=0\n", false}};
  for (const Case& c : cases) {
    IniFile ini(c.ini);
    EXPECT_EQ(display_switch(open_config(ini.path(), false).get(), "s"), c.on) << c.ini;
  }
}

struct EditCase {
  const char* name;
  const char* head;
  const char* want;
};

TEST(PluginHeadEdits, EveryLineOfTheNameIsEdited) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nB: b\r\nx-a: 2\r\n";
  Head del = make_head(start);
  delete_header(del.get(), "X-A");
  EXPECT_EQ(text_of(del.get()), "GET / HTTP/1.1\r\nHost: a\r\nB: b\r\n\r\n");

  Head set = make_head(start);
  EXPECT_TRUE(set_header(set.get(), "X-A", "new"));
  EXPECT_EQ(text_of(set.get()), "GET / HTTP/1.1\r\nHost: a\r\nB: b\r\nX-A: new\r\n\r\n");

  Head added = make_head("GET / HTTP/1.1\r\nHost: a\r\n");
  EXPECT_TRUE(set_header(added.get(), "X-A", "v"));
  EXPECT_FALSE(modify_header(added.get(), "X-B", "v"));
  EXPECT_TRUE(modify_header(added.get(), "X-A", "w"));
  EXPECT_EQ(text_of(added.get()), "GET / HTTP/1.1\r\nHost: a\r\nX-A: w\r\n\r\n");
}

TEST(PluginHeadEdits, ARefusedSetLeavesTheHeadAlone) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nX-A: 2\r\n";
  for (auto [name, value] : {std::pair{"X-A", "a\r\nInjected: 1"}, std::pair{"X A", "v"}, std::pair{"", "v"}}) {
    Head head = make_head(start);
    EXPECT_FALSE(set_header(head.get(), name, value));
    EXPECT_EQ(text_of(head.get()), start + "\r\n");
  }
}

TEST(PluginHeadEdits, AppendUnlessPresentAddsNothingForAnExistingValue) {
  Head head = make_head("HTTP/1.1 200 OK\r\nA: x\r\nA: y\r\n");
  EXPECT_FALSE(append_header(head.get(), "A", "y", true));
  EXPECT_TRUE(append_header(head.get(), "A", "z", true));
  EXPECT_TRUE(append_header(head.get(), "A", "z", false));
  EXPECT_EQ(text_of(head.get()), "HTTP/1.1 200 OK\r\nA: x\r\nA: y\r\nA: z\r\nA: z\r\n\r\n");
}

TEST(PluginSwapRule, ExpressionsLoseTheirHttpScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a/(.*)", "a/(.*)"}, {"^http://a", "^a"}, {"^(http://a)", "^(a)"}, {"^((http://a))", "^((a))"},
      {"https://a", "https://a"}, {"a/http://", "a/http://"}, {"http://", ""}, {"(^http://a)", "(^http://a)"}};
  for (auto [in, want] : cases) EXPECT_EQ(normalize_expression(in), want) << in;
  EXPECT_EQ(normalize_expression(std::string(5000, 'a')).size(), 4096u);
}

TEST(PluginSwapRule, TheFirstRuleThatMatchesBothTextsDecides) {
  IniFile ini("[rewrite]\nu-0=^bot\ne-0=^a\\.test/(.*)$\nt-0=http://a.test/bot/$1\n"
              "u-1=.*\ne-1=^b\\.test/(.*)$\nt-1=one/$1\n"  // second text differs
              "u-2=.*\ne-2=^http://a\\.test/(.*)$\nt-2=two/$1\n"
              "u-3=(\ne-3=x\nt-3=y\n"   // bad first
              "u-4=x\ne-4=(\nt-4=y\n"   // bad expression
              "u-5=x\ne-5=x\n");        // no template
  RecordingOutput out;
  const SwapNames names{"u-%d", "e-%d", "t-%d", "first %u=%s bad\r\n", "expr %u=%s bad\r\n"};
  std::vector<SwapRule> rules = load_swap_rules(open_config(ini.path(), false).get(), names, out);
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_EQ(out.out(), (std::vector<std::string>{"first 3=( bad\r\n", "expr 4=( bad\r\n"}));
  EXPECT_EQ(out.edge(), out.out());
  char result[kSwapResultSize];
  EXPECT_TRUE(agentswap_rewrite_hit(rules, "BOT/1", "a.test/x", result));
  EXPECT_STREQ(result, "http://a.test/bot/x");
  EXPECT_TRUE(agentswap_rewrite_hit(rules, "curl", "A.TEST/y", result));
  EXPECT_STREQ(result, "two/y");
  EXPECT_TRUE(agentswap_rewrite_hit(rules, "curl", "b.test/y", result));
  EXPECT_STREQ(result, "one/y");
  EXPECT_FALSE(agentswap_rewrite_hit(rules, "curl", "c.test/y", result));
  EXPECT_STREQ(result, "");
}

}  // namespace
}  // namespace vor::plugins::test

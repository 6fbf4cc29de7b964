// The flood guard in-process: settings, keys and forwarded addresses, counting, blocking and
// release, the cookie, the host tables' bounds, and the exported entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "floodguard.h"
#include "floodguard_fake_env.h"
#include "vor_exports.h"

namespace vor::floodguard::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The name and value the guard sets and recognises; cookie_header sends them back.
constexpr char kCookieName[] = "quorin-abcd-EFGH";
constexpr char kCookieValue[] = "0123456789abcdefghijABCDEFGHIJkl";

// One FakeEnv and one Guard wired together. env is declared first, so it outlives the guard.
struct World {
  FakeEnv env;
  std::unique_ptr<Guard> guard;

  explicit World(const std::string& ini) {
    guard = std::make_unique<Guard>(env, settings_from(ini, env), kCookieName, kCookieValue);
    env.guard = guard.get();
  }
  // Unhooks the guard first so that nothing fires into it while it is destroyed.
  ~World() { env.guard = nullptr; }
  // One request on sid; true when it passed.
  bool ask(int64_t sid, const std::string& host, const std::string& extra = "", const std::string& target = "/") {
    Head head = get(host, target, extra);
    return guard->request(sid, head.get());
  }
};

// Puts the guard's cookie after an unrelated one, so it is found even when it is not first.
std::string cookie_header() { return std::string("Cookie: a=b; ") + kCookieName + "=" + kCookieValue + "\r\n"; }

std::string one_rule(int concurrent, int timeout, int requests, int blocking, const std::string& extra = "",
                     const std::string& redirect = "") {
  // The single rule matches keys that begin with "a.test/"; extra adds settings lines between the
  // 503 switch and the rule.
  return "[floodguard]\nresponse-503-status=1\n" + extra + rule_ini(0, "^a\\.test/", concurrent, timeout, requests,
                                                                       blocking, redirect);
}

// --- settings --------------------------------------------------------------------------------

TEST(FloodguardSettings, MissingFileIsReportedEverywhereAndLeavesTheDefaults) {
  FakeEnv env;
  // With no file, every setting keeps its default, including the 128 connections per address.
  Settings settings = load_settings("/nonexistent/floodguard.ini", env);
  const char line[] = "[plugin -> floodguard] 'floodguard.ini' config file cann't be found!\r\n";
  EXPECT_FALSE(settings.found);
  EXPECT_EQ(settings.max_connections, 128);
  EXPECT_TRUE(settings.rules.empty());
  // The same line, text and CRLF alike, goes once each to the console, the edge error output and
  // the error log.
  EXPECT_THAT(env.console_lines(), ElementsAre(line));
  EXPECT_THAT(env.edge_error_lines(), ElementsAre(line));
  EXPECT_THAT(env.log_error_lines(), ElementsAre(line));
}

TEST(FloodguardSettings, BadRulesAreSkippedWithTheirLines) {
  FakeEnv env;
  // TRUE and false are read as booleans. Only rules 0 and 5 are well formed; each of the others
  // produces one console line naming its first fault.
  const std::string ini = "[floodguard]\nmax-connections-per-ip=7\nresponse-503-status=TRUE\n"
                          "enable-floodguard-log=false\n" +
                          rule_ini(0, "^ok/", 1, 2, 3, 4) +  // kept
                          "floodguard-url-1=^x/\nfloodguard-concurrent-requests-1=1\n" +  // others absent
                          rule_ini(2, "^y/", 1, 0, 3, 4) +  // timeout not above 0
                          rule_ini(3, "^(z/", 1, 2, 3, 4) +  // bad expression
                          "floodguard-url-4=\n" +  // empty url
                          rule_ini(5, "^w/", 1, 2, 3, 4, "http://w/") + "[allow]\nallow-3=10.0.0.*\n";
  Settings settings = settings_from(ini, env);
  EXPECT_TRUE(settings.found);
  EXPECT_EQ(settings.max_connections, 7);
  EXPECT_TRUE(settings.response_503);
  EXPECT_FALSE(settings.log_on);
  // The kept rules stay in file order, so index 1 is the ini's rule 5 with its redirect.
  ASSERT_EQ(settings.rules.size(), 2u);
  EXPECT_EQ(settings.rules[1].redirect, "http://w/");
  EXPECT_EQ(settings.allow.size(), 1u);
  // Rule 1 is reported only for its first missing key, the filter timeout, not for the ones after
  // it.
  EXPECT_THAT(env.console_lines(),
              ElementsAre("[plugin -> floodguard -> floodguard-filter-timeout-1] is not exist!\r\n",
                          "[plugin -> floodguard -> floodguard-filter-timeout-2] is invalid!\r\n",
                          "[plugin -> floodguard -> url] '^(z/' regex error!\r\n",
                          "[plugin -> floodguard -> floodguard-url-4] is invalid!\r\n"));
  EXPECT_EQ(env.edge_error_lines(), env.console_lines());
}

// The timers take 32-bit milliseconds: a window or blocking period past 4,294,967 s is refused
// instead of wrapping to a short one.
TEST(FloodguardSettings, TimeoutsMustFitTheTimersMilliseconds) {
  struct Case {
    const char* filter_timeout;
    const char* blocking_timeout;
    const char* refused;  // the key named in the "is invalid!" line; NULL: the rule is kept
  };
  const Case cases[] = {
      {"4294967", "4294967", nullptr},
      {"4294968", "4", "floodguard-filter-timeout-0"},
      {"2", "4294968", "floodguard-blocking-timeout-0"},
      {"2147483647", "4", "floodguard-filter-timeout-0"},
      {"99999999999", "4", "floodguard-filter-timeout-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter_timeout) + " / " + c.blocking_timeout);
    FakeEnv env;
    const std::string ini = std::string("[floodguard]\nfloodguard-url-0=^a/\nfloodguard-concurrent-requests-0=1\n") +
                            "floodguard-filter-timeout-0=" + c.filter_timeout + "\nfloodguard-filter-requests-0=3\n" +
                            "floodguard-blocking-timeout-0=" + c.blocking_timeout + "\n";
    Settings settings = settings_from(ini, env);
    // The whole rule is dropped and only the key that failed is named. The filter timeout is
    // checked before the blocking timeout, as case 3 shows.
    if (c.refused) {
      EXPECT_TRUE(settings.rules.empty());
      EXPECT_THAT(env.console_lines(), ElementsAre(std::string("[plugin -> floodguard -> ") + c.refused + "] is invalid!\r\n"));
      EXPECT_EQ(env.edge_error_lines(), env.console_lines());
    } else {
      ASSERT_EQ(settings.rules.size(), 1u);
      EXPECT_EQ(settings.rules[0].filter_timeout, 4294967);
      EXPECT_TRUE(env.console_lines().empty());
    }
  }
  // 4294967 s is 4294967000 ms, which fits below UINT32_MAX = 4294967295. One more second,
  // 4294968000 ms, does not, so it saturates.
  EXPECT_EQ(timeout_ms(4294967), 4294967000u);
  EXPECT_EQ(timeout_ms(4294968), UINT32_MAX);  // never wraps to a short period
}

// --- keys and forwarded addresses -----------------------------------------------------------

TEST(FloodguardKeys, RequestKeysDropSchemeAndHostOfTheTarget) {
  struct Case {
    const char* method;
    const char* host;
    const char* target;
    const char* key;
  } cases[] = {
      {"GET", "a.test", "/x?y", "a.test/x?y"},
      {"GET", "a.test", "http://other/p", "a.test/p"},
      {"GET", "a.test", "HTTPS://other:8/p/q", "a.test/p/q"},
      {"GET", "a.test", "http://other", "a.test"},
      {"CONNECT", "a.test:443", "a.test:443", "a.test:443"},
  };
  // The key is the Host followed by the target's path and query. A target with a scheme loses its
  // scheme and authority, without regard to the scheme's case, and a bare authority leaves only
  // the Host.
  for (const Case& c : cases) EXPECT_EQ(request_key(c.method, c.host, c.target), c.key) << c.target;
  // The whole key is capped at 4095 bytes.
  EXPECT_EQ(request_key("GET", std::string(300, 'h'), "/" + std::string(5000, 'p')).size(), 4095u);
  // The host part alone is capped at 199 bytes: 300 h's with an empty target leave 199.
  EXPECT_EQ(request_key("GET", std::string(300, 'h'), "").size(), 199u);
}

TEST(FloodguardKeys, ForwardedAddressesAreRunsOfDigitsAndDots) {
  FakeEnv env;
  // Addresses under 10.9.* count as allowed and are left out of the result.
  Settings settings = settings_from("[allow]\nallow-0=10.9.*\n", env);
  struct Case {
    const char* value;
    std::vector<const char*> addresses;
  } cases[] = {
      {"1.2.3.4, 5.6.7.8", {"1.2.3.4", "5.6.7.8"}},
      {"\t1.2.3.4;;5.6.7.8 ,9.9.9.9", {"1.2.3.4", "5.6.7.8", "9.9.9.9"}},
      {"1.2.3.4, 12.45, 5.6.7.8", {"1.2.3.4"}},    // a run of five ends the parsing
      {"10.9.0.1, 5.6.7.8", {"5.6.7.8"}},           // an allowed one is skipped
      {"unknown, 1.2.3.4", {}},
      {"999.1.1.1, 1.2.3.4", {}},                   // does not convert: the end
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> want;
    for (const char* text : c.addresses) want.push_back(ip_of(text));
    // Spaces, tabs, commas and semicolons separate addresses. A leading word that is not an
    // address yields none at all, and so does a first run that is out of range.
    EXPECT_EQ(forwarded_addresses(c.value, settings.allow), want) << c.value;
  }
}

// --- counting and blocking ------------------------------------------------------------------

TEST(Floodguard, TheFirstRequestToAHostOnlyMakesItsTables) {
  World w(one_rule(100, 60, 10, 60));
  w.guard->sock_init(1, "127.0.0.2");
  // This first request only creates the host's tables, so there is neither an in-flight count nor
  // a filter yet.
  EXPECT_TRUE(w.ask(1, "a.test"));
  EXPECT_EQ(w.guard->census().host_tables, 1u);
  EXPECT_EQ(w.guard->census().filters, 0u);
  EXPECT_EQ(w.guard->inflight_of(0, "a.test", ip_of("127.0.0.2")), 0u);
  // The second request is the first one counted, which creates both the filter and the in-flight
  // count of 1.
  EXPECT_TRUE(w.ask(1, "a.test"));
  EXPECT_EQ(w.guard->inflight_of(0, "a.test", ip_of("127.0.0.2")), 1u);
  EXPECT_EQ(w.guard->census().filters, 1u);
}

TEST(Floodguard, WithoutCookieTheFourthCountedRequestIsBlockedWithItTheEleventh) {
  // Without the cookie, three counted requests pass and the fourth blocks. With it, all ten
  // allowed by the rule pass and the eleventh blocks.
  for (bool cookie : {false, true}) {
    World w(one_rule(100, 60, 10, 60));
    w.guard->sock_init(1, "127.0.0.2");
    // b.test matches no rule, so this request is neither counted nor does it create tables.
    ASSERT_TRUE(w.ask(1, "b.test"));
    ASSERT_TRUE(w.ask(1, "a.test"));  // makes the tables
    const int passes = cookie ? 10 : 3;
    for (int i = 0; i < passes; ++i) EXPECT_TRUE(w.ask(1, "a.test", cookie ? cookie_header() : "")) << i;
    EXPECT_FALSE(w.ask(1, "a.test", cookie ? cookie_header() : ""));
    // With response-503-status on and no redirect, the blocked request gets one 503 page and one
    // faster close.
    EXPECT_EQ(w.env.pages_503(1), 1u);
    EXPECT_EQ(w.env.faster_closes(1), 1u);
    EXPECT_TRUE(w.guard->blocked(0, "a.test", ip_of("127.0.0.2")));
    if (!cookie) {
      // At blocking, the console shows the window's count and how many of those requests carried
      // the cookie.
      EXPECT_THAT(w.env.console_lines(), ElementsAre("count = 4\r\ncookie_valid_count = 0\r\n"));
    }
    // The notice names the address, its location and the request key.
    EXPECT_THAT(w.env.notice_lines(), ElementsAre("[blocking] 127.0.0.2 -> 本机 -> a.test/\r\n"));
  }
}

TEST(Floodguard, ABlockedAddressStaysWhileItFloodsAndIsReleasedWhenItStops) {
  // Ten requests in a 10 s window: the 6th cookie request blocks, and each 2 s tick then judges
  // the block's rate.
  World w(one_rule(100, 10, 5, 2));  // allowed: 0.5 a second
  w.guard->sock_init(1, "127.0.0.2");
  const uint32_t ip = ip_of("127.0.0.2");
  w.ask(1, "a.test");
  for (int i = 0; i < 6; ++i) w.ask(1, "a.test", cookie_header());
  ASSERT_TRUE(w.guard->blocked(0, "a.test", ip));
  // Three requests in one 2 s tick are 1.5 a second, above the 0.5 a second the rule allows, so
  // the first tick keeps the block.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.ask(1, "a.test", cookie_header()));  // 1.5 a second
  w.env.advance(2000);
  EXPECT_TRUE(w.guard->blocked(0, "a.test", ip));
  // One request in the next tick is 0.5 a second, which is not above the allowed rate, so the
  // second tick releases the block and drops its filter and timer.
  EXPECT_FALSE(w.ask(1, "a.test", cookie_header()));  // 0.5 a second: not above the rate
  w.env.advance(2000);
  EXPECT_FALSE(w.guard->blocked(0, "a.test", ip));
  EXPECT_EQ(w.guard->census().filters, 0u);
  EXPECT_EQ(w.env.timers(), 0u);
  // After release, the next request starts a new filter and passes.
  EXPECT_TRUE(w.ask(1, "a.test", cookie_header()));
}

TEST(Floodguard, TheWindowEndsAndANewOneStarts) {
  World w(one_rule(100, 5, 3, 60));
  w.guard->sock_init(1, "127.0.0.2");
  w.ask(1, "a.test");
  for (int round = 0; round < 3; ++round) {
    // Each request on sid 1 replaces the connection's previous counted request, so only one is in
    // flight, and three requests never exceed the rule's 3.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.ask(1, "a.test", cookie_header()));
    // The 5 s window ends, the filter goes, and the next round starts from zero.
    w.env.advance(5000);
    EXPECT_EQ(w.guard->census().filters, 0u);
  }
}

TEST(Floodguard, ARedirectEqualToTheKeyLetsTheRequestThrough) {
  World w(one_rule(100, 60, 10, 60, "", "a.test/away"));
  w.guard->sock_init(1, "127.0.0.2");
  w.ask(1, "a.test");
  for (int i = 0; i < 3; ++i) w.ask(1, "a.test");
  // One request made the tables and three counted ones passed; the fourth counted request without
  // a cookie blocks and is redirected.
  EXPECT_FALSE(w.ask(1, "a.test"));
  // The key a.test/AWAY matches the redirect a.test/away without regard to case, so it passes; no
  // second redirect is sent.
  EXPECT_TRUE(w.ask(1, "a.test", "", "/AWAY"));  // blocked, but already on its way there
  EXPECT_EQ(w.env.redirects().size(), 1u);
  EXPECT_EQ(w.env.redirects()[0].second, "a.test/away");
  EXPECT_EQ(w.env.pages_503(1), 0u);
}

TEST(Floodguard, Without503AndRedirectABlockedRequestIsOnlyClosed) {
  World w("[floodguard]\n" + rule_ini(0, "^a\\.test/", 100, 60, 10, 60));
  w.guard->sock_init(1, "127.0.0.2");
  // The first of these only made the tables; the later three were counted.
  for (int i = 0; i < 4; ++i) w.ask(1, "a.test");
  EXPECT_FALSE(w.ask(1, "a.test"));
  EXPECT_EQ(w.env.pages_503(1), 0u);
  EXPECT_TRUE(w.env.redirects().empty());
  // With no 503 page and no redirect configured, the only response to a blocked request is the
  // faster close.
  EXPECT_EQ(w.env.faster_closes(1), 1u);
}

TEST(Floodguard, ConcurrentRequestsAboveTheLimitAreBlocked) {
  World w(one_rule(2, 60, 1000, 60));
  for (int64_t sid = 1; sid <= 4; ++sid) w.guard->sock_init(sid, "127.0.0.2");
  EXPECT_TRUE(w.ask(1, "a.test"));  // tables
  EXPECT_TRUE(w.ask(1, "a.test", cookie_header()));
  EXPECT_TRUE(w.ask(2, "a.test", cookie_header()));
  // Three connections from one address each hold a counted request; the third is above the limit
  // of 2. The cookie and the high request limit keep the window rules out of play.
  EXPECT_FALSE(w.ask(3, "a.test", cookie_header()));  // a third in flight
}

TEST(Floodguard, ConnectionsAboveTheLimitAreForceClosedAndLoggedAllowedOnesUncounted) {
  World w("[floodguard]\n[allow]\nallow-0=127.0.0.9\n");
  // No max-connections-per-ip line is given, so the default 128 applies and the 129th connection
  // is force-closed.
  for (int64_t sid = 1; sid <= 129; ++sid) w.guard->sock_init(sid, "127.0.0.2");
  EXPECT_EQ(w.env.force_closes(128), 0u);
  EXPECT_EQ(w.env.force_closes(129), 1u);
  EXPECT_THAT(w.env.notice_lines(), ElementsAre("[connections > 128] 127.0.0.2 -> 本机\r\n"));
  w.guard->sock_exit(5);
  // Closing one connection frees its place, so the next connection fits again.
  w.guard->sock_init(130, "127.0.0.2");
  EXPECT_EQ(w.env.force_closes(130), 0u);
  for (int64_t sid = 200; sid < 400; ++sid) w.guard->sock_init(sid, "127.0.0.9");
  // Allowed addresses are never counted, so 200 of them are neither limited nor recorded.
  EXPECT_EQ(w.guard->connections_of(ip_of("127.0.0.9")), 0u);
  // An address that does not convert is neither counted nor force-closed.
  w.guard->sock_init(500, "not an address");
  EXPECT_EQ(w.env.force_closes(500), 0u);
}

TEST(Floodguard, ARecordThatCannotStartItsTimerBlocks) {
  World w(one_rule(100, 60, 10, 60));
  w.guard->sock_init(1, "127.0.0.2");
  w.ask(1, "a.test");
  w.env.refuse_timers(true);
  // The first counted request needs a window timer. When that timer cannot start, the request is
  // blocked and no filter is kept.
  EXPECT_FALSE(w.ask(1, "a.test"));
  EXPECT_EQ(w.guard->census().filters, 0u);
}

// --- the three faults built soundly ---------------------------------------------------------

// Forwarded addresses: a client naming a victim in X-Forwarded-For gets only itself blocked.
TEST(FloodguardFaults, ForwardedAddressesNeverGetAnotherBlocked) {
  World w(one_rule(100, 60, 10, 60));
  w.guard->sock_init(1, "127.0.0.1");
  w.guard->sock_init(2, "127.0.0.3");
  const std::string forged = "X-Forwarded-For: 127.0.0.3, 127.0.0.4\r\n";
  // The first request made the tables; the next four are counted against the socket's address, and
  // the fourth of them blocks it.
  for (int i = 0; i < 5; ++i) w.ask(1, "a.test", forged);
  EXPECT_TRUE(w.guard->blocked(0, "a.test", ip_of("127.0.0.1")));
  EXPECT_FALSE(w.guard->blocked(0, "a.test", ip_of("127.0.0.3")));
  EXPECT_EQ(w.guard->inflight_of(0, "a.test", ip_of("127.0.0.3")), 0u);
  EXPECT_EQ(w.guard->census().filters, 1u);
  EXPECT_TRUE(w.ask(2, "a.test", cookie_header()));
  // The line still names the forwarded addresses, the socket's last.
  EXPECT_THAT(w.env.notice_lines(),
              ElementsAre("[blocking] 127.0.0.3 -> 本机 -> 127.0.0.4 -> 本机 -> 127.0.0.1 -> 本机 -> a.test/\r\n"));
}

TEST(FloodguardFaults, InventedForwardedAddressesFillNoTables) {
  World w(one_rule(100, 60, 1000000, 60));
  w.guard->sock_init(1, "127.0.0.1");
  w.ask(1, "a.test");
  for (int i = 0; i < 2000; ++i) {
    // Two thousand different X-Real-IP values change nothing: only the socket's address gets a
    // filter, and only one request is in flight.
    w.ask(1, "a.test", "X-Real-IP: 10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1\r\n" +
                           cookie_header());
  }
  EXPECT_EQ(w.guard->census().filters, 1u);
  EXPECT_EQ(w.guard->census().inflight, 1u);
}

// Host tables: random Host headers end in 4,096 pairs and the overflow, and sweeps free them.
TEST(FloodguardFaults, HostTablesAreBoundedAndSweptWhenIdle) {
  World w("[floodguard]\n" + rule_ini(0, "/", 100, 60, 1000000, 60));
  w.guard->sock_init(1, "127.0.0.2");
  // Every host's first request only creates tables, so all 5000 pass. Past the per-rule limit, the
  // remaining hosts fall into the overflow.
  for (int i = 0; i < 5000; ++i) EXPECT_TRUE(w.ask(1, "h" + std::to_string(i) + ".test", cookie_header()));
  EXPECT_EQ(w.guard->hosts_of(0), kMaxHostsPerRule);
  EXPECT_TRUE(w.guard->has_overflow(0));
  // h1.test already has tables, so this request is counted and stays in flight until sock_exit.
  w.ask(1, "h1.test", cookie_header());  // counted; stays in flight
  w.env.advance(60000);                  // the windows end
  w.guard->sweep();
  w.guard->sweep();
  // Only h1.test survives, because a host holding an in-flight count is never swept.
  EXPECT_EQ(w.guard->census().host_tables, 1u);
  EXPECT_EQ(w.guard->inflight_of(0, "h1.test", ip_of("127.0.0.2")), 1u);
  w.guard->sock_exit(1);
  w.guard->sweep();
  w.guard->sweep();
  EXPECT_EQ(w.guard->census().host_tables, 0u);
  // A swept host's next request is again a first one.
  w.guard->sock_init(2, "127.0.0.2");
  w.ask(2, "h1.test");
  EXPECT_EQ(w.guard->inflight_of(0, "h1.test", ip_of("127.0.0.2")), 0u);
  EXPECT_EQ(w.guard->census().host_tables, 1u);
}

// In-flight counts: a connection changing Host takes its count off where it was counted.
TEST(FloodguardFaults, InFlightCountsComeOffWhereTheyWereCounted) {
  // The rule matches both a.test and b.test, and allows only two in flight per address.
  World w("[floodguard]\n" + rule_ini(0, "\\.test/", 2, 60, 5000, 60));
  w.guard->sock_init(9999, "127.0.0.7");
  // A separate warm-up connection makes both tables, so every later request is counted.
  w.ask(9999, "a.test");  // the hosts' first requests make their tables
  w.ask(9999, "b.test");
  w.guard->sock_exit(9999);
  const uint32_t ip = ip_of("127.0.0.2");
  for (int64_t sid = 1; sid <= 1000; ++sid) {
    w.guard->sock_init(sid, "127.0.0.2");
    // If a count leaked, a third in flight would appear within a few connections and these
    // assertions would fail; the cookie keeps the no-cookie rule out of play.
    ASSERT_TRUE(w.ask(sid, "a.test", cookie_header())) << sid;
    // Counting b.test takes this connection's count off a.test, where it was counted.
    ASSERT_TRUE(w.ask(sid, "b.test", cookie_header())) << sid;
    w.guard->sock_exit(sid);
  }
  EXPECT_EQ(w.guard->inflight_of(0, "a.test", ip), 0u);
  EXPECT_EQ(w.guard->inflight_of(0, "b.test", ip), 0u);
  EXPECT_EQ(w.guard->census().inflight, 0u);
  EXPECT_EQ(w.guard->census().counted_conns, 0u);
  EXPECT_EQ(w.guard->census().connections, 0u);
}

// --- the cookie, the location, the log's day ------------------------------------------------

TEST(Floodguard, SetCookieLinesForHostsWithoutAndWithDots) {
  // With no rules, every request passes and only the cookie is at work.
  World w("[floodguard]\n");
  w.env.set_epoch(1700000000);  // 2023-11-14 22:13:20 GMT; expiry two hours on
  w.guard->sock_init(1, "127.0.0.2");
  struct Case {
    const char* host;
    std::vector<std::string> lines;
  } cases[] = {
      {"localhost", {"quorin-abcd-EFGH=0123456789abcdefghijABCDEFGHIJkl; expires=Wed, 15 Nov 2023 00:13:20 GMT; "
                     "max-age=7200; path=/"}},
      {"www.a.test",
       {"quorin-abcd-EFGH=0123456789abcdefghijABCDEFGHIJkl; expires=Wed, 15 Nov 2023 00:13:20 GMT; max-age=7200; "
        "path=/",
        "quorin-abcd-EFGH=0123456789abcdefghijABCDEFGHIJkl; expires=Wed, 15 Nov 2023 00:13:20 GMT; "
        "domain=.a.test; max-age=7200; path=/",
        "quorin-abcd-EFGH=0123456789abcdefghijABCDEFGHIJkl; expires=Wed, 15 Nov 2023 00:13:20 GMT; "
        "domain=.test; max-age=7200; path=/"}},
  };
  for (const Case& c : cases) {
    Head request = get(c.host);
    w.guard->request(1, request.get());
    Head response = make_head("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
    w.guard->response(1, request.get(), response.get());
    std::vector<std::string> lines;
    char value[1024];
    for (int k = 0; http_parser_GetNthKey(response.get(), "Set-Cookie", k, value, sizeof value); ++k) {
      lines.push_back(value);
    }
    EXPECT_EQ(lines, c.lines) << c.host;
  }
  // A request that brought the cookie back gets none.
  Head request = get("a.test", "/", cookie_header());
  w.guard->request(1, request.get());
  Head response = make_head("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
  w.guard->response(1, request.get(), response.get());
  // The response is left without a Set-Cookie header.
  EXPECT_FALSE(http_parser_IsKey(response.get(), "Set-Cookie"));
}

TEST(Floodguard, LocationsAreUtf8AndTheOtherNoteIsNamedForLocalAddresses) {
  World w("[floodguard]\n");
  w.env.set_location("8.8.8.8", "\xB1\xB1\xBE\xA9");        // "北京" in GBK
  w.env.set_location("127.0.0.5", "\xC6\xE4\xCB\xFC");      // "其它"
  w.env.set_location("192.168.1.1", "\xC6\xE4\xCB\xFC");
  w.env.set_location("9.9.9.9", "\xC6\xE4\xCB\xFC");
  // The stored GBK area comes back as UTF-8.
  EXPECT_EQ(w.guard->location_of("8.8.8.8"), "北京");
  // For a loopback address the stored other-area note is replaced by 本机, and for a 192.168 address
  // by 局域网; a public address keeps 其它.
  EXPECT_EQ(w.guard->location_of("127.0.0.5"), "本机");
  EXPECT_EQ(w.guard->location_of("192.168.1.1"), "局域网");
  EXPECT_EQ(w.guard->location_of("9.9.9.9"), "其它");
  EXPECT_EQ(w.guard->location_of("172.16.0.1"), "局域网");
  EXPECT_EQ(w.guard->location_of("10.1.1.1"), "其它");
  // And in the log.
  World v("[floodguard]\nmax-connections-per-ip=0\n");
  v.env.set_location("8.8.8.8", "\xB1\xB1\xBE\xA9");
  v.guard->sock_init(1, "8.8.8.8");
  EXPECT_THAT(v.env.notice_lines(), ElementsAre("[connections > 0] 8.8.8.8 -> 北京\r\n"));
}

TEST(FloodguardDay, TheLogMovesAtTheNextLocalMidnight) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  // In POSIX notation, CST-8 is UTC+8, so local time is eight hours ahead of GMT.
  setenv("TZ", "CST-8", 1);
  tzset();
  struct Case {
    std::time_t at;  // seconds since 1970
    uint32_t delay;
    const char* path;
  } cases[] = {
      {1700000000, (24 * 60 - (6 * 60 + 13)) * 60000u - 20000u, "../logs/plugins/floodlog-2023-11-15.log"},  // 06:13:20
      {1699977600, 24u * 60 * 60000, "../logs/plugins/floodlog-2023-11-15.log"},  // midnight
      {1700063999, 1000u, "../logs/plugins/floodlog-2023-11-15.log"},  // 23:59:59
  };
  for (const Case& c : cases) {
    std::tm local{};
    localtime_r(&c.at, &local);
    EXPECT_EQ(midnight_delay_ms(local), c.delay) << c.at;
    EXPECT_EQ(log_path(local), c.path);
  }
  // Restores TZ or removes it as it was, so later tests see the original zone.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(FloodguardLibrary, ExportsExactlyTheSixEntries) {
  // The names are compared in sorted order, and exactly these six must be exported.
  EXPECT_THAT(vor::test::exported_names(FLOODGUARD_LIB),
              ElementsAre("quo_plugin_exit", "quo_plugin_init", "quo_plugin_request_http", "quo_plugin_response_http",
                          "quo_plugin_sock_exit", "quo_plugin_sock_init"));
}

}  // namespace
}  // namespace vor::floodguard::test

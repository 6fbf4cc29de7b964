// Proxy hosts and upstreams through sockets, rows read back with the sqlite3 CLI: host
// normalisation as a table, TLS texts made by the openssl CLI, the refusals of the rules store
// mapped to their errors, the keeper kept from TLS texts, and gzip of the proxy list alone.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "adminweb_console.h"
#include "adminweb_console_test_util.h"
#include "policydb.h"

namespace {

using namespace adminweb_test;
using vor::test::read_file;
using vor::test::run_shell;

struct HostCase {
  const char* host;
  int32_t ssl_opt;
  const char* stored;  // nullptr: refused
};

TEST(HostNormalisation, Table) {
  // The two lengths on either side of the 200-byte limit: 200 bytes are stored, 201 are refused.
  const std::string b200(200, 'h'), b201(201, 'h');
  const HostCase kCases[] = {
      {"  HTTP://A.Test:80 ", 0, "a.test"},
      {"  HTTP://A.Test:80 ", 1, "a.test:80"},
      {"\t\r\nA.test:80\r\n\t", 0, "a.test"},
      {"a.test:443", 1, "a.test"},
      {"a.test:443", 0, "a.test:443"},
      {"a.test:443", 2, "a.test"},
      {"a.test:80", 2, "a.test"},
      {"a.test:8080", 0, "a.test:8080"},
      {"a.test:8080", 2, "a.test:8080"},
      {"a.test:80x", 0, "a.test:80x"},
      {"a.test:80:80", 0, "a.test:80:80"},  // the first ":80" does not end the text
      {"https://A.test", 0, "https://a.test"},
      {"http://  ws.test", 0, "ws.test"},  // blanks after the prefix
      {"HTTP://\t\r\n WS.test:80 ", 0, "ws.test"},
      {"  http://  ws.test  ", 1, "ws.test"},
      {"http://", 0, nullptr},
      {"http:// ", 0, nullptr},
      {" \t ", 0, nullptr},
      {"", 0, nullptr},
      {":80", 0, nullptr},
      {":443", 1, nullptr},
      {":80", 1, ":80"},
      {b200.c_str(), 0, b200.c_str()},
      {b201.c_str(), 0, nullptr},
  };
  for (const HostCase& c : kCases) {
    // The host sits in brackets so that blanks, tabs and line ends in it show in a failure
    // message.
    SCOPED_TRACE(std::string("[") + c.host + "] " + std::to_string(c.ssl_opt));
    const std::optional<std::string> got = vor::adminweb::normalise_host(c.host, c.ssl_opt);
    // The ASSERT stops at the first wrong accept or refuse, so the EXPECT below only compares
    // texts when both sides agree one was stored.
    ASSERT_EQ(got.has_value(), c.stored != nullptr);
    if (got) {
      EXPECT_EQ(*got, c.stored);
    }
  }
}

// The prefix goes before the length test: 200 bytes remain.
TEST(HostNormalisation, PrefixIsCutBeforeTheLengthTest) {
  EXPECT_EQ(vor::adminweb::normalise_host(("http://" + std::string(200, 'h')).c_str(), 0), std::string(200, 'h'));
}

// One row of the form table: a host text that is already normalised, and whether each of the two
// families takes it.
struct FormCase {
  const char* host;  // as normalised
  bool proxy;        // accepted as a proxy host
  bool upstream;     // accepted as an upstream
};

const FormCase kForms[] = {
    {"a.test", true, true},
    {"h", true, true},
    {"a-b_c.example.test.", true, true},
    {"a.test:8080", true, true},
    {"a.test:1", true, true},
    {"a.test:65535", true, true},
    {"127.0.0.2", true, true},
    {"127.0.0.2:9000", true, true},
    {"https://a.test", true, true},
    {"https://a.test:8443", true, true},
    {"*.a.test", true, false},
    {"ws?.test:8080", true, false},
    {"10.0.0.*", true, false},
    {"*", true, false},
    {"$0", false, true},
    {"$0:8080", false, true},
    {"cache.$0", false, true},
    {"$0.cdn.test:8443", false, true},
    {"*.a.test:8080", true, false},
    {"127.0.0.2:9x'\");drop table wc_user;--", false, false},
    {"127.0.0.2:9x", false, false},
    {"a.test:0", false, false},
    {"a.test:65536", false, false},
    {"a.test:", false, false},
    {"a.test:80x", false, false},
    {"a.test:80:80", false, false},
    {":80", false, false},
    {"a test", false, false},
    {"a.test/path", false, false},
    {"a..test", false, false},
    {".a.test", false, false},
    {"user@a.test", false, false},
    {"999.1.1.1", false, false},
    {"10.1", false, false},
    {"1.2.3.4.5", false, false},
    // Addresses are IPv4 only: an IPv6 text can neither match a request's host nor be reached.
    {"::1", false, false},
    {"[::1]", false, false},
    {"[::1]:8001", false, false},
    {"[2001:db8::7]:8443", false, false},
    {"2001:db8::1", false, false},  // "2001:db8::1:80" with its ":80" cut
    {"2001:db8::1:80", false, false},
    {"::ffff:127.0.0.1", false, false},
    {"https://[::1]", false, false},
    {"[a.test]", false, false},
    {"[::1", false, false},
    {"[a.test]:80", false, false},
    {"[::1]:0", false, false},
    {"[::1]x", false, false},
    {":::", false, false},
    {"$1", false, false},
    {"$", false, false},
    {"https://", false, false},
    {"ftp://a.test", false, false},
    {"", false, false},
};

// Each row is checked against both families, so a text fit for one and not the other is caught in
// both directions.
TEST(HostForms, Table) {
  using vor::adminweb::HostFamily;
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(vor::adminweb::host_form_ok(c.host, HostFamily::kProxy), c.proxy);
    EXPECT_EQ(vor::adminweb::host_form_ok(c.host, HostFamily::kUpstream), c.upstream);
  }
}

// Runs a statement through the test environment and returns what the sqlite3 CLI prints: one line
// per row, with columns joined by "|".
std::string sql(const std::string& s) { return env().sql(s); }

// Host and Balance are always sent because an add without either is refused with 23 (see
// Refusals). Extra parameters are appended after them, and the ProxyID member of the reply is
// returned.
std::string add_proxy(const std::string& host, const Params& more = {}) {
  Params p{{"Host", host}, {"Balance", "0"}};
  p.insert(p.end(), more.begin(), more.end());
  return member(command("proxy", "add", p), "ProxyID");
}

TEST(ProxyCommands, AddListQueryModifyEnableDelClean) {
  const Reply added = command("proxy", "add", {{"Host", " HTTP://Cmd.Test:80 "}, {"Balance", "1"}, {"Note", "n1"}});
  const std::string id = member(added, "ProxyID");
  ASSERT_FALSE(id.empty()) << added.body;
  // Every reply in these tests carries a delay of 500, refused ones included.
  EXPECT_EQ(added.delay, 500);
  // The host was stored as "cmd.test": the prefix, the blanks and ":80" were cut with the default
  // SSL option. Unable is stored as 0 for an enabled proxy.
  EXPECT_EQ(sql("select host, balance, note, unable from upfetch where wid=" + id), "cmd.test|1|n1|0\n");

  // "CMD.test" normalises to the host already stored, so the add is refused with 50 and the reply
  // names the existing ProxyID. The body is matched byte for byte, CRLF line ends included.
  const Reply twin = command("proxy", "add", {{"Host", "CMD.test"}, {"Balance", "0"}});
  EXPECT_EQ(twin.body, "{\r\n  \"Return\":\"False\",\r\n  \"ErrorNo\":\"50\",\r\n  \"ProxyID\":\"" + id + "\"\r\n}");

  EXPECT_NE(command("proxy", "list", {}).body.find("cmd.test"), std::string::npos);
  EXPECT_NE(command("proxy", "query", {{"ProxyID", id}}).body.find("cmd.test"), std::string::npos);

  // Enable 0 is stored as unable=1; the column holds the inverse of the parameter.
  const Reply modified =
      command("proxy", "modify", {{"ProxyID", id}, {"Host", "cmd2.test"}, {"Balance", "2"}, {"Enable", "0"}});
  EXPECT_EQ(member(modified, "ProxyID"), id) << modified.body;
  EXPECT_EQ(sql("select host, balance, unable from upfetch where wid=" + id), "cmd2.test|2|1\n");
  char upstream[256] = "";
  uint32_t wid = 0, up = 0, pssl = 0, ussl = 0;
  // A disabled proxy must not match a request for its own host.
  EXPECT_FALSE(policydb_proxy_IsHitExtExt("cmd2.test", "127.0.0.1", "http://cmd2.test/", upstream, sizeof upstream,
                                          &wid, &up, &pssl, &ussl));

  EXPECT_EQ(member(command("proxy", "enable", {{"ProxyID", id}, {"Enable", "1"}}), "ProxyID"), id);
  EXPECT_EQ(sql("select unable from upfetch where wid=" + id), "0\n");

  EXPECT_EQ(member(command("proxy", "del", {{"ProxyID", id}}), "ProxyID"), id);
  EXPECT_EQ(sql("select count(*) from upfetch where wid=" + id), "0\n");

  add_proxy("c1.test");
  add_proxy("c2.test");
  // Clean removes every row of upfetch, not only those added in this test.
  EXPECT_EQ(command("proxy", "clean", {}).body, kTrueBody);
  EXPECT_EQ(sql("select count(*) from upfetch"), "0\n");
}

// Each row below is refused with its code, and every refusal still carries the 500 delay. The
// codes show the ranges: Balance 0 to 2, SSLOpt 0 to 2, a Note of at most 1024 bytes, and a host
// of at most 200 bytes. An unknown ProxyID gives 51 where a negative one gives 23, and an unknown
// cmd gives 11.
TEST(ProxyCommands, Refusals) {
  const std::string id = add_proxy("ref.test");
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* what;
    const char* cmd;
    Params params;
    int error;
  };
  const Case kCases[] = {
      {"no Host", "add", {{"Balance", "0"}}, 23},
      {"no Balance", "add", {{"Host", "x.test"}}, 23},
      {"Balance 3", "add", {{"Host", "x.test"}, {"Balance", "3"}}, 23},
      {"SSLOpt 3", "add", {{"Host", "x.test"}, {"Balance", "0"}, {"SSLOpt", "3"}}, 23},
      {"SSLOpt -1", "add", {{"Host", "x.test"}, {"Balance", "0"}, {"SSLOpt", "-1"}}, 23},
      {"blank host", "add", {{"Host", "http:// "}, {"Balance", "0"}}, 23},
      {"bare port", "add", {{"Host", ":80"}, {"Balance", "0"}}, 23},
      {"host of 201", "add", {{"Host", std::string(201, 'h')}, {"Balance", "0"}}, 23},
      {"note of 1025", "add", {{"Host", "x.test"}, {"Balance", "0"}, {"Note", std::string(1025, 'n')}}, 23},
      {"modify negative", "modify", {{"ProxyID", "-1"}, {"Host", "x.test"}, {"Balance", "0"}}, 23},
      {"modify unknown", "modify", {{"ProxyID", "99999"}, {"Host", "x.test"}, {"Balance", "0"}}, 51},
      {"del negative", "del", {{"ProxyID", "-2"}}, 23},
      {"enable without Enable", "enable", {{"ProxyID", id}}, 23},
      {"query without id", "query", {}, 23},
      {"unknown cmd", "nosuch", {}, 11},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Reply r = command("proxy", c.cmd, c.params);
    EXPECT_EQ(r.body, error_body(c.error));
    EXPECT_EQ(r.delay, 500);
  }
  // None of the refused adds for x.test left a row behind.
  EXPECT_EQ(sql("select count(*) from upfetch where host='x.test'"), "0\n");
  // The session decides the result: the keeper may list but not add (22), an empty session gets
  // 23, and an unknown 32-byte session gets 21.
  EXPECT_EQ(command("proxy", "add", {{"Host", "x.test"}, {"Balance", "0"}}, keeper_session()).body, error_body(22));
  EXPECT_EQ(command("proxy", "list", {}, "").body, error_body(23));
  EXPECT_EQ(command("proxy", "list", {}, std::string(32, 'z')).body, error_body(21));
  EXPECT_NE(command("proxy", "list", {}, keeper_session()).body.find("ref.test"), std::string::npos);
  // A listing of an unknown id gets only the close.
  const Reply unknown = command("proxy", "query", {{"ProxyID", "99999"}});
  // No JSON object at all comes back for an unknown id, unlike modify, which answers 51.
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(unknown.delay, 500);
}

// A database trigger refuses the enable UPDATE: neither command may report it as done.
TEST(ProxyCommands, RefusedEnableIsError10AndModifyKeepsItsHost) {
  const std::string id = add_proxy("trig.test");
  ASSERT_FALSE(id.empty());
  // The trigger aborts any UPDATE that touches the unable column, so only the enable step of a
  // command fails.
  sql("create trigger no_enable before update of unable on upfetch begin select raise(abort, 'refused'); end;");
  EXPECT_EQ(command("proxy", "enable", {{"ProxyID", id}, {"Enable", "0"}}).body, error_body(10));
  EXPECT_EQ(command("proxy", "modify", {{"ProxyID", id}, {"Host", "trig2.test"}, {"Balance", "0"}, {"Enable", "0"}})
                .body,
            error_body(10));
  // Modify writes the new host before its enable step fails, and that host is not rolled back: the
  // row holds trig2.test while unable is still 0.
  EXPECT_EQ(sql("select host, unable from upfetch where wid=" + id), "trig2.test|0\n");
  sql("drop trigger no_enable");
  EXPECT_EQ(member(command("proxy", "modify", {{"ProxyID", id}, {"Host", "trig2.test"}, {"Balance", "0"},
                                                {"Enable", "0"}}),
                   "ProxyID"),
            id);
  // With the trigger gone, the same modify goes through and Enable 0 lands as unable=1.
  EXPECT_EQ(sql("select unable from upfetch where wid=" + id), "1\n");
}

TEST(UpstreamCommands, AddListQueryModifyDel) {
  const std::string wid = add_proxy("up.test");
  ASSERT_FALSE(wid.empty());
  const Reply added = command("upstream", "add", {{"ProxyID", wid}, {"Host", "127.0.0.1:8090"}, {"Note", "u"}});
  const std::string up = member(added, "UpstreamID");
  ASSERT_FALSE(up.empty()) << added.body;
  EXPECT_EQ(member(added, "ProxyID"), wid);
  // The upstream row gets weight 1 without any weight parameter being sent.
  EXPECT_EQ(sql("select wid, host, weight, note from wc_upstream where upstreamid=" + up), wid + "|127.0.0.1:8090|1|u\n");
  EXPECT_NE(command("upstream", "list", {{"ProxyID", wid}}).body.find("127.0.0.1:8090"), std::string::npos);
  EXPECT_NE(command("upstream", "query", {{"ProxyID", wid}, {"UpstreamID", up}}).body.find("127.0.0.1:8090"),
            std::string::npos);
  const Reply modified =
      command("upstream", "modify", {{"ProxyID", wid}, {"UpstreamID", up}, {"Host", "HTTP://127.0.0.1:80"}});
  EXPECT_EQ(member(modified, "UpstreamID"), up) << modified.body;
  EXPECT_EQ(sql("select host from wc_upstream where upstreamid=" + up), "127.0.0.1\n");
  // Unknown ids give their own codes: 53 for an unknown upstream and 52 for an unknown proxy.
  // Negative ids, and a list without a ProxyID, give 23.
  EXPECT_EQ(command("upstream", "modify", {{"ProxyID", wid}, {"UpstreamID", "99999"}, {"Host", "h"}}).body,
            error_body(53));
  EXPECT_EQ(command("upstream", "add", {{"ProxyID", "99999"}, {"Host", "h"}}).body, error_body(52));
  EXPECT_EQ(command("upstream", "add", {{"ProxyID", "-1"}, {"Host", "h"}}).body, error_body(23));
  EXPECT_EQ(command("upstream", "del", {{"ProxyID", wid}, {"UpstreamID", "-1"}}).body, error_body(23));
  EXPECT_EQ(command("upstream", "list", {}).body, error_body(23));
  // TLS to the upstream without a client certificate: no texts are needed.
  const Reply tls = command("upstream", "add", {{"ProxyID", wid}, {"Host", "127.0.0.1:8443"}, {"SSLOpt", "1"}});
  const std::string tls_up = member(tls, "UpstreamID");
  ASSERT_FALSE(tls_up.empty()) << tls.body;
  EXPECT_EQ(sql("select ssl_opt from wc_upstream where upstreamid=" + tls_up), "1\n");
  const Reply deleted = command("upstream", "del", {{"ProxyID", wid}, {"UpstreamID", up}});
  EXPECT_EQ(member(deleted, "UpstreamID"), up);
  EXPECT_EQ(sql("select count(*) from wc_upstream where upstreamid=" + up), "0\n");
}

// A host text of no form a request can match or a connection can reach (IPv6 texts among them)
// is refused with 23 by every add and modify and stored nowhere; blanks after the prefix are
// trimmed, so the host is matched.
TEST(UpstreamCommands, HostTextsOutsideEveryFormAreRefused) {
  const std::string wid = add_proxy("http://  forms.test");
  ASSERT_FALSE(wid.empty());
  EXPECT_EQ(sql("select host from upfetch where wid=" + wid), "forms.test\n");
  const Reply added = command("upstream", "add", {{"ProxyID", wid}, {"Host", "127.0.0.1:8090"}});
  const std::string up = member(added, "UpstreamID");
  ASSERT_FALSE(up.empty()) << added.body;
  char upstream[256] = "";
  // The hit lookup matches the stored host and writes the upstream text into the caller's buffer.
  EXPECT_TRUE(policydb_proxy_IsHit("forms.test", "127.0.0.1", "forms.test/", upstream, sizeof upstream));
  EXPECT_STREQ(upstream, "127.0.0.1:8090");
  // A snapshot of both tables, compared after the loop to show that no refused text changed a row.
  const std::string before = sql("select * from upfetch; select * from wc_upstream");
  // Each text is tried in all four commands: upstream add and modify, and proxy add and modify.
  for (const char* host : {"127.0.0.2:9x'\");drop table wc_user;--", "a.test:99999", "a test", "$0:0", "::1",
                           "[::1]:8001", "2001:db8::1:80", "[2001:db8::7]"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(command("upstream", "add", {{"ProxyID", wid}, {"Host", host}}).body, error_body(23));
    EXPECT_EQ(command("upstream", "modify", {{"ProxyID", wid}, {"UpstreamID", up}, {"Host", host}}).body,
              error_body(23));
    EXPECT_EQ(command("proxy", "add", {{"Host", host}, {"Balance", "0"}}).body, error_body(23));
    EXPECT_EQ(command("proxy", "modify", {{"ProxyID", wid}, {"Host", host}, {"Balance", "0"}}).body, error_body(23));
  }
  // Each family still refuses the other family's pattern: "$0" for a proxy and "*" for an
  // upstream.
  EXPECT_EQ(command("proxy", "add", {{"Host", "$0"}, {"Balance", "0"}}).body, error_body(23));
  EXPECT_EQ(command("upstream", "add", {{"ProxyID", wid}, {"Host", "*.test"}}).body, error_body(23));
  EXPECT_EQ(sql("select * from upfetch; select * from wc_upstream"), before);
  const Reply templated = command("upstream", "modify", {{"ProxyID", wid}, {"UpstreamID", up}, {"Host", "$0:8090"}});
  EXPECT_EQ(member(templated, "UpstreamID"), up) << templated.body;
  EXPECT_EQ(member(command("proxy", "modify", {{"ProxyID", wid}, {"Host", "*.forms.test"}, {"Balance", "0"}}),
                   "ProxyID"),
            wid);
  EXPECT_TRUE(policydb_proxy_IsHit("www.forms.test", "127.0.0.1", "www.forms.test/", upstream, sizeof upstream));
  EXPECT_STREQ(upstream, "www.forms.test:8090");
  EXPECT_EQ(member(command("proxy", "del", {{"ProxyID", wid}}), "ProxyID"), wid);
}

// Two self-signed pairs, a and b, plus key a encrypted under a password. Only cert_a and key_a
// belong together.
struct Pems {
  std::string cert_a, key_a, cert_b, key_locked;
};

const Pems& pems() {
  // The static makes the openssl runs happen once per test binary; EXPECT failures inside are
  // reported to the first test that asks.
  static const Pems p = [] {
    vor::test::TempDir dir;
    for (const char* name : {"a", "b"}) {
      // -nodes writes each key unencrypted, which is what key_a must be for the unlocked cases.
      EXPECT_EQ(run_shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(name) +
                          ".test -keyout " + dir.file(std::string(name) + ".key") + " -out " +
                          dir.file(std::string(name) + ".crt") + " >/dev/null 2>&1"),
                0);
    }
    // Re-encrypts key a with AES-256 under the password that the last TLS case passes in
    // SSLExtraParams.
    EXPECT_EQ(run_shell("openssl pkey -in " + dir.file("a.key") + " -aes256 -passout pass:secret -out " +
                        dir.file("a.locked") + " >/dev/null 2>&1"),
              0);
    return Pems{read_file(dir.file("a.crt")), read_file(dir.file("a.key")), read_file(dir.file("b.crt")),
                read_file(dir.file("a.locked"))};
  }();
  return p;
}

// The rows show the codes: a missing, empty or unparsable certificate gives 54; a missing key or a
// wrong password gives 55; a certificate of another key gives 56; and SSLExtraParams not written
// as Name=value gives 23. The only stored case is the locked key with its right password.
TEST(ProxyTls, TextsCheckedBeforeTheyAreStored) {
  const Pems& p = pems();
  const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    Params tls;
    int error;  // 0: stored
  };
  const Case kCases[] = {
      {"no certificate", {{"SSLKeyContent", p.key_a}}, 54},
      {"empty certificate", {{"SSLCrtContent", ""}, {"SSLKeyContent", p.key_a}}, 54},
      {"no key", {{"SSLCrtContent", p.cert_a}}, 55},
      {"broken certificate", {{"SSLCrtContent", broken}, {"SSLKeyContent", p.key_a}}, 54},
      {"certificate of another key", {{"SSLCrtContent", p.cert_b}, {"SSLKeyContent", p.key_a}}, 56},
      {"locked key, wrong password",
       {{"SSLCrtContent", p.cert_a}, {"SSLKeyContent", p.key_locked}, {"SSLExtraParams", "Password=wrong"}},
       55},
      {"extra not a form", {{"SSLCrtContent", p.cert_a}, {"SSLKeyContent", p.key_a}, {"SSLExtraParams", "x"}}, 23},
      {"locked key, its password",
       {{"SSLCrtContent", p.cert_a}, {"SSLKeyContent", p.key_locked}, {"SSLExtraParams", "Password=secret"}},
       0},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case uses its own host, so a host stored by an earlier case cannot turn a later add
    // into the duplicate refusal 50.
    const std::string host = "tls" + std::to_string(n++) + ".test";
    Params params{{"Host", host}, {"Balance", "0"}, {"SSLOpt", "1"}};
    params.insert(params.end(), c.tls.begin(), c.tls.end());
    const Reply r = command("proxy", "add", params);
    if (c.error) {
      EXPECT_EQ(r.body, error_body(c.error));
      // A refused add leaves no row for its host.
      EXPECT_EQ(sql("select count(*) from upfetch where host='" + host + "'"), "0\n");
    } else {
      EXPECT_FALSE(member(r, "ProxyID").empty()) << r.body;
    }
  }
}

TEST(ProxyTls, TlsTextsInListingsPerRole) {
  const Pems& p = pems();
  const std::string id = add_proxy(
      "crt.test", {{"SSLOpt", "1"}, {"SSLCrtContent", p.cert_a}, {"SSLKeyContent", p.key_a}});
  ASSERT_FALSE(id.empty());
  const std::string kPem = "BEGIN CERTIFICATE";
  // The default differs by command: an admin query includes the PEM text unless IncludeCrt is 0,
  // while a list omits it unless IncludeCrt is 1. The keeper never gets it from either command,
  // whatever IncludeCrt says.
  EXPECT_NE(command("proxy", "query", {{"ProxyID", id}}).body.find(kPem), std::string::npos);
  EXPECT_EQ(command("proxy", "query", {{"ProxyID", id}, {"IncludeCrt", "0"}}).body.find(kPem), std::string::npos);
  EXPECT_EQ(command("proxy", "query", {{"ProxyID", id}}, keeper_session()).body.find(kPem), std::string::npos);
  EXPECT_EQ(command("proxy", "query", {{"ProxyID", id}, {"IncludeCrt", "1"}}, keeper_session()).body.find(kPem),
            std::string::npos);
  EXPECT_EQ(command("proxy", "list", {}).body.find(kPem), std::string::npos);
  EXPECT_NE(command("proxy", "list", {{"IncludeCrt", "1"}}).body.find(kPem), std::string::npos);
  EXPECT_EQ(command("proxy", "list", {{"IncludeCrt", "1"}}, keeper_session()).body.find(kPem), std::string::npos);
}

// A listing without the figures that move between two calls.
std::string steady(const std::string& listing) {
  // Each member whose value changes from one call to the next is replaced by its bare name through
  // "$1", so two listings taken moments apart compare equal.
  return std::regex_replace(listing, std::regex("\"(CurrentTickCount|StartTime|EndTime)\":\"[^\"]*\""), "$1");
}

// Writes the bytes to a temporary file and returns what zcat prints, so a body that does not
// decompress comes back as something other than the plain listing.
std::string gunzip(const std::string& bytes) {
  vor::test::TempDir dir;
  vor::test::write_file(dir.file("b.gz"), bytes);
  return vor::test::shell_output("zcat " + dir.file("b.gz"));
}

TEST(ProxyListing, GzipForTheListAloneAndLargeListsWhole) {
  const std::string note(1000, 'n');
  // 1100 notes of 1000 bytes give 1,100,000 bytes of notes alone, more than 1 MiB (1,048,576), so
  // the listing must not be cut at that size.
  for (int i = 0; i < 1100; ++i) ASSERT_FALSE(add_proxy("big" + std::to_string(i) + ".test", {{"Note", note}}).empty());
  const Reply plain = command("proxy", "list", {});
  EXPECT_GT(plain.body.size(), size_t{1} << 20);
  EXPECT_NE(plain.body.find("big1099.test"), std::string::npos);
  // The listing ends with its closing "\r\n}", so the whole object was sent.
  EXPECT_EQ(plain.body.substr(plain.body.size() - 3), "\r\n}");
  const std::string accept = "Accept-Encoding: deflate, gzip\r\n";
  const Reply zipped = command("proxy", "list", {}, admin_session(), accept);
  EXPECT_NE(zipped.head.find("Content-Encoding: gzip"), std::string::npos) << zipped.head;
  // The gzip body must be smaller and must decompress to the plain listing, apart from the moving
  // figures that steady() removes.
  EXPECT_LT(zipped.body.size(), plain.body.size());
  const std::string unzipped = gunzip(zipped.body);
  EXPECT_TRUE(steady(unzipped) == steady(plain.body)) << unzipped.size() << " vs " << plain.body.size();
  const std::string id = add_proxy("one.test", {{"Note", note}});
  const Reply query = command("proxy", "query", {{"ProxyID", id}}, admin_session(), accept);
  // The query body is over 512 bytes and the client accepts gzip, yet no Content-Encoding is sent:
  // only the list command is compressed.
  EXPECT_GT(query.body.size(), size_t{512});
  EXPECT_EQ(query.head.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(command("proxy", "clean", {}).body, kTrueBody);
  // Below 512 bytes the list goes plain.
  const Reply small = command("proxy", "list", {}, admin_session(), accept);
  EXPECT_EQ(small.head.find("Content-Encoding"), std::string::npos);
}

}  // namespace

// Texts through the admin API, end to end over sockets with rows written and read by the sqlite3
// CLI: a NUL in a posted form gets the 404 page and stores nothing; a parameter that is not UTF-8
// is refused with 23 in every family while a password is taken as bytes; a stored row whose bytes
// are not UTF-8 is listed with U+FFFD, and the rest of the list as it is. Replies are read by
// python3 strictly: the bytes as UTF-8, then JSON.
#include <gtest/gtest.h>

#include <string>

#include "adminweb_commands.h"
#include "adminweb_console_test_util.h"

namespace {

using namespace adminweb_test;
using vor::test::shell_output;

std::string sql(const std::string& s) { return env().sql(s); }

// What python3 says of a reply body: "" when it is UTF-8 and JSON, else the error. With a
// script, what it prints of the parsed reply (as ascii()).
std::string python_reads(const std::string& body, const std::string& script = "") {
  vor::test::TempDir dir;
  vor::test::write_file(dir.file("body"), body);
  vor::test::write_file(dir.file("read.py"), "import json, sys\n"
                                             "try:\n"
                                             "    reply = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
                                             "except Exception as e:\n"
                                             "    print('refused:', e)\n"
                                             "    sys.exit()\n" +
                                                 script);
  return shell_output("python3 " + dir.file("read.py") + " " + dir.file("body") + " 2>&1");
}

std::string post_bytes(const std::string& query, const std::string& form) {
  return "POST /quorin/zazudaza.quo?" + query + " HTTP/1.1\r\nHost: a\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + form;
}

// A NUL would cut the host short ("a%00b" stored as "a"): a posted form holding one is answered
// with the 404 page and closed, as a query holding "%00" is, and nothing is stored.
TEST(Texts, NulInAPostedFormGetsTheNotFoundPageAndStoresNothing) {
  const std::string session = admin_session();
  ASSERT_FALSE(session.empty());
  const std::string before = sql("select * from upfetch");
  const std::string requests[] = {
      post_bytes("type=proxy&cmd=add", "Host=a%00b&Balance=0&SessionID=" + session),
      post_bytes("type=proxy&cmd=add", "Host=a" + std::string(1, '\0') + "b&Balance=0&SessionID=" + session),
      "GET /quorin/zazudaza.quo?type=proxy&cmd=add&Host=a%00b&Balance=0&SessionID=" + session +
          " HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    panelhttp_test::Client client(env().port());
    client.send_all(request);
    EXPECT_TRUE(client.read_to_close());
    EXPECT_EQ(client.received().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << client.received();
  }
  EXPECT_EQ(sql("select * from upfetch"), before);
  const Reply added = command("proxy", "add", {{"Host", "a"}, {"Balance", "0"}});
  EXPECT_FALSE(member(added, "ProxyID").empty()) << added.body;
  command("proxy", "del", {{"ProxyID", member(added, "ProxyID")}});
}

const std::string kFf = "\xFF";
const std::string kGbk = "\xB9\xE3\xB6\xAB";  // a GBK place name
const std::string kFffd = "\xEF\xBF\xBD";

// Not UTF-8: refused with 23 and stored nowhere; the RequestID echo stays UTF-8 (U+FFFD).
TEST(Texts, ParametersThatAreNotUtf8AreRefusedWith23) {
  const std::string tables = "select * from wc_fcache; select * from wc_black2 where block=1";
  const std::string before = sql(tables);
  struct Case {
    const char* type;
    const char* cmd;
    Params params;
  };
  const Case cases[] = {
      {"fcache", "add",
       {{"Url", "utf8.test/*"}, {"Icase", "0"}, {"Rules", "0"}, {"Expire", "5"}, {"Unit", "1"}, {"Note", kGbk}}},
      {"fcache", "add", {{"Url", "utf8.test/" + kGbk}, {"Icase", "0"}, {"Rules", "0"}, {"Expire", "5"}, {"Unit", "1"}}},
      {"dns", "redirect-add", {{"Name", "a" + kGbk + ".test"}, {"IP", "10.1.1.1"}}},
      {"tools", "iplook", {{"IP", "1.2.3.4" + kFf}}},
      {"black2", "modify", {{"Region", "Abroad"}, {"Block", "1" + kFf}}},
      {"proxy", "add", {{"Host", "a.test"}, {"Balance", "0"}, {"Note", "\xC0\x80"}}},
      {"cluster", "modify", {{"Role", "0"}, {"Note", "\xED\xA0\x80"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.cmd);
    const Reply r = command(c.type, c.cmd, c.params);
    EXPECT_EQ(r.body, error_body(23));
    EXPECT_EQ(python_reads(r.body), "");
  }
  EXPECT_EQ(sql(tables), before);
  EXPECT_EQ(sql("select count(*) from upfetch where host='a.test'"), "0\n");
}

// The first command of every family, with a RequestID that is not UTF-8.
TEST(Texts, RequestIdThatIsNotUtf8Is23InEveryFamily) {
  const std::string echoed =
      "{\r\n  \"RequestID\":\"r" + kFffd + "\",\r\n  \"Return\":\"False\",\r\n  \"ErrorNo\":\"23\"\r\n}";
  for (const vor::adminweb::Family& f : vor::adminweb::families()) {
    const vor::adminweb::Command& first = f.commands.front();
    SCOPED_TRACE(std::string(f.type) + " " + first.cmd);
    const Reply r = command(f.type, first.cmd, {{"RequestID", "r" + kFf}});
    EXPECT_EQ(r.body, echoed);
    EXPECT_EQ(python_reads(r.body), "");
  }
  // A valid one is echoed as it was sent.
  const Reply r = command("fcache", "list", {{"RequestID", "r\xC3\xA9"}});
  EXPECT_EQ(r.body.rfind("{\r\n  \"RequestID\":\"r\xC3\xA9\",\r\n  \"Return\":\"True\"", 0), 0u) << r.body;
}

// A password is only hashed: one in another encoding is set and signs in.
TEST(Texts, PasswordIsTakenAsBytes) {
  const std::string gbk_password = "pw" + kGbk;
  EXPECT_EQ(command("user", "passwd", {{"Username", "admin"}, {"Password", gbk_password}}).body, kTrueBody);
  const std::string id = env().login("admin", encoded(gbk_password));
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(command("user", "passwd", {{"Username", "admin"}, {"Password", kAdminPassword}}, id).body, kTrueBody);
  EXPECT_FALSE(env().login().empty());
}

// Rows from a database filled elsewhere: the GBK note comes out with U+FFFD for its bad bytes,
// the other rows exactly as stored, and the whole list reads strictly.
TEST(Texts, StoredRowThatIsNotUtf8IsListedWithReplacementCharacters) {
  sql("insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note) values "
      "(901, 'rows.test/plain', 0, 0, 5, 1, 1, 0, 1, 'plain'), "
      "(902, 'rows.test/gbk', 0, 0, 5, 1, 1, 0, 1, cast(x'd6d0cec4' as text)), "
      "(903, 'rows.test/' || cast(x'b9e3b6ab' as text), 0, 0, 5, 1, 1, 0, 1, '" "\xE4\xB8\xAD\xE6\x96\x87" "'), "
      "(904, 'rows.test/last', 0, 0, 5, 1, 1, 0, 1, 'last')");
  const Reply r = command("fcache", "list", {});
  const std::string rows = python_reads(
      r.body, "for row in reply['Lists']:\n"
              "    if row['Url'].startswith('rows.test/'): print(ascii((row['Url'], row['Note'])))\n"
              "print(reply['NumOfLists'] == str(len(reply['Lists'])))\n");
  EXPECT_EQ(rows,
            "('rows.test/plain', 'plain')\n"
            "('rows.test/gbk', '\\ufffd\\ufffd\\ufffd\\ufffd')\n"
            "('rows.test/\\ufffd\\u3dab', '\\u4e2d\\u6587')\n"
            "('rows.test/last', 'last')\n"
            "True\n");
  sql("delete from wc_fcache where url like 'rows.test/%'");
}

}  // namespace

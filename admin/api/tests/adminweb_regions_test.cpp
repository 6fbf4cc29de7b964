// The "cluster", "diskcache", "black2" and "white2" commands through sockets, rows read back with
// the sqlite3 CLI and lists read with python3's json module.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "adminweb_cluster.h"
#include "adminweb_test_env.h"

namespace {

using adminweb_test::encoded;
using adminweb_test::Env;
using adminweb_test::error_body;
using adminweb_test::kKeeperPassword;
using adminweb_test::kTrueBody;
using adminweb_test::md5;
using adminweb_test::Reply;

// One shared test environment for every test in this file.
Env& env() { return Env::instance(); }

const std::string& admin() {
  // Logged in once per test binary, and the same admin session is reused by every command.
  static const std::string id = env().login();
  return id;
}
const std::string& keeper() {
  static const std::string id = [] {
    // Stores the MD5 of the keeper's password in wc_user before logging in as keeper; the static
    // makes this happen once.
    env().sql("update wc_user set password='" + md5(kKeeperPassword) + "' where username='keeper'");
    return env().login("keeper", kKeeperPassword);
  }();
  return id;
}

using Params = std::vector<std::pair<std::string, std::string>>;

Reply command(const std::string& type, const std::string& cmd, const Params& params,
              const std::string& session = admin()) {
  // The session comes first in the form. Values are URL-encoded but names are not, so names must
  // be plain.
  std::string form = "SessionID=" + encoded(session);
  for (const auto& [name, value] : params) form += "&" + name + "=" + encoded(value);
  return env().post("type=" + type + "&cmd=" + cmd, form);
}

std::string member(const Reply& r, const std::string& name) {
  std::smatch m;
  // Takes the first "name":"value" match, or "" when there is none. A value holding an escaped
  // quote is cut at that quote, and the name goes into the regex as it stands.
  return std::regex_search(r.body, m, std::regex("\"" + name + "\":\"([^\"]*)\"")) ? m[1].str() : "";
}

// The value python3's json module reads for a member of the body ("<refused>" when it does not parse).
std::string json_member(const std::string& body, const std::string& name) {
  vor::test::TempDir dir;
  vor::test::write_file(dir.file("body"), body);
  // A member that is missing prints "None", because that is what str() makes of the None that
  // get() returns. Any parse error prints "<refused>" instead.
  return vor::test::shell_output(
      "python3 -c 'import json,sys\ntry: sys.stdout.write(str(json.load(open(sys.argv[1])).get(sys.argv[2])))\n"
      "except Exception: sys.stdout.write(\"<refused>\")' " +
      dir.file("body") + " " + adminweb_test::quoted(name));
}

// The daemon configuration the master binding is compared with, and the calls watched.
cu_config* daemon_config() {
  // The admin and proxy listeners that a master binding may not repeat (see the 100 refusal).
  static cu_config* c = cu_config_make1("[system]\nproxy_port=0.0.0.0:8080\nadmin_port=127.0.0.1:8081\n");
  return c;
}
// Atomic, because the installed calls run wherever the server calls them, not only on the test
// thread.
std::atomic<int> g_syn_configs{0};
std::atomic<int> g_index_empties{0};
std::atomic<int> g_clean_alls{0};

class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Installed once before any test of the suite: the daemon configuration, a counted
    // configuration sync, a counted disk-index empty that reports 1, and a counted clean_all on
    // each cache entry.
    auto& c = vor::adminweb::cluster::calls();
    c.daemon_config = daemon_config;
    c.syn_config = [] { g_syn_configs.fetch_add(1); };
    c.empty_disk_index = []() -> uint8_t {
      g_index_empties.fetch_add(1);
      return 1;
    };
    for (auto& cache : vor::adminweb::seams::calls().caches) cache.clean_all = [] { g_clean_alls.fetch_add(1); };
  }
};

TEST_F(Commands, ClusterRolesAndTheirSettings) {
  ASSERT_FALSE(keeper().empty());
  EXPECT_EQ(member(command("cluster", "get", {}), "Role"), "0");
  const int syncs = g_syn_configs.load();
  EXPECT_EQ(command("cluster", "modify", {{"Role", "1"}, {"Binding", "0.0.0.0:9977"}, {"Auth", "s3cret"}}).body,
            kTrueBody);
  // Switching to master applies the new configuration exactly once.
  EXPECT_EQ(g_syn_configs.load(), syncs + 1);
  const Reply master = command("cluster", "get", {{"RequestID", "r1"}});
  // The whole body is matched, which fixes both the order of the members and the empty Note.
  EXPECT_EQ(master.body, "{\r\n  \"RequestID\":\"r1\",\r\n  \"Return\":\"True\",\r\n  \"Role\":\"1\",\r\n"
                         "  \"Binding\":\"0.0.0.0:9977\",\r\n  \"Auth\":\"s3cret\",\r\n  \"Note\":\"\"\r\n}");
  // The keeper reads every setting but the cluster password.
  const Reply seen = command("cluster", "get", {}, keeper());
  EXPECT_EQ(member(seen, "Binding"), "0.0.0.0:9977");
  EXPECT_NE(seen.body.find("\"Auth\":\"\""), std::string::npos) << seen.body;
  // The keeper may read the settings but is refused a role change with 22.
  EXPECT_EQ(command("cluster", "modify", {{"Role", "0"}}, keeper()).body, error_body(22));
  EXPECT_EQ(command("cluster", "modify", {{"Role", "2"}, {"Host", "192.0.2.1:9977"}, {"Auth", "pw"},
                                          {"SlaveID", "node-7"}, {"Note", "n"}})
                .body,
            kTrueBody);
  const Reply slave = command("cluster", "get", {});
  EXPECT_EQ(member(slave, "Role"), "2");
  EXPECT_EQ(member(slave, "Host"), "192.0.2.1:9977");
  EXPECT_EQ(member(slave, "SlaveID"), "node-7");
  EXPECT_EQ(member(command("cluster", "get", {}, keeper()), "Auth"), "");
  EXPECT_EQ(member(command("cluster", "status", {}), "Role"), "2");
  EXPECT_NE(command("cluster", "status", {}).body.find("\"SlaveStatus\":\""), std::string::npos);
  EXPECT_EQ(command("cluster", "modify", {{"Role", "0"}}).body, kTrueBody);
  // Status follows the role back to 0.
  EXPECT_EQ(member(command("cluster", "status", {}), "Role"), "0");
}

TEST_F(Commands, ClusterModifyRefusals) {
  // Role outside 0 to 2, or missing, gives 23. So do a master without Auth, a binding over 200
  // bytes, and an Auth over 128 bytes.
  EXPECT_EQ(command("cluster", "modify", {{"Role", "3"}}).body, error_body(23));
  EXPECT_EQ(command("cluster", "modify", {{"Role", "-1"}}).body, error_body(23));
  EXPECT_EQ(command("cluster", "modify", {}).body, error_body(23));
  EXPECT_EQ(command("cluster", "modify", {{"Role", "1"}, {"Binding", "0.0.0.0:1"}}).body, error_body(23));
  EXPECT_EQ(command("cluster", "modify", {{"Role", "1"}, {"Binding", std::string(201, 'b')}, {"Auth", "a"}}).body,
            error_body(23));
  EXPECT_EQ(command("cluster", "modify", {{"Role", "2"}, {"Host", "h"}, {"Auth", std::string(129, 'a')},
                                          {"SlaveID", "s"}})
                .body,
            error_body(23));
  // A binding equal to the admin or proxy listener, in any letter case: 100, nothing changed.
  const std::string before = env().sql("select * from wc_cmaster");
  const int syncs = g_syn_configs.load();
  for (const char* binding : {"127.0.0.1:8081", "0.0.0.0:8080"}) {
    EXPECT_EQ(command("cluster", "modify", {{"Role", "1"}, {"Binding", binding}, {"Auth", "a"}}).body,
              error_body(100));
  }
  EXPECT_EQ(env().sql("select * from wc_cmaster"), before);
  EXPECT_EQ(g_syn_configs.load(), syncs);
  // The refused binding leaves the role at 0 as well as the table unchanged.
  EXPECT_EQ(policydb_system_get_RoleInQuorinCluster(), 0);
  // The rules store refuses the slave row: 10, the role stays and no new configuration is applied.
  env().sql("create trigger no_cslave_insert before insert on wc_cslave begin select raise(abort, 'no'); end;"
            "create trigger no_cslave_update before update on wc_cslave begin select raise(abort, 'no'); end;");
  // The trigger refusal gives 10 and leaves the role at 0 with no sync, so the role is not
  // switched before the slave row is written.
  EXPECT_EQ(command("cluster", "modify", {{"Role", "2"}, {"Host", "198.51.100.1:1"}, {"Auth", "x"},
                                          {"SlaveID", "s"}})
                .body,
            error_body(10));
  env().sql("drop trigger no_cslave_insert; drop trigger no_cslave_update;");
  EXPECT_EQ(policydb_system_get_RoleInQuorinCluster(), 0);
  EXPECT_EQ(g_syn_configs.load(), syncs);
  EXPECT_EQ(command("cluster", "nope", {}).body, error_body(11));
}

// A master binding whose port is not a decimal 1 to 65535 is refused with 23 and changes
// nothing; a bare port listens on every address and stays valid.
TEST_F(Commands, ClusterMasterBindingPorts) {
  struct Case {
    const char* binding;
    bool ok;
  };
  const Case kCases[] = {
      {"9000", true},          {"127.0.0.1:9000", true},   {"0.0.0.0:65535", true},  {"1", true},
      {":9001", true},         {"abc", false},             {"127.0.0.1:99999", false}, {"127.0.0.1:0", false},
      {"0", false},            {"65536", false},           {"127.0.0.1:", false},    {"127.0.0.1:9000x", false},
      {"127.0.0.1:-1", false}, {"127.0.0.1: 9000", false}, {"+9000", false},         {"127.0.0.1:090000", false},
      {"", false},             {"127.0.0.1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.binding);
    // Each case starts from role 0, so a refused binding can be seen not to have set role 1.
    ASSERT_EQ(command("cluster", "modify", {{"Role", "0"}}).body, kTrueBody);
    const std::string before = env().sql("select * from wc_cmaster");
    const Reply r = command("cluster", "modify", {{"Role", "1"}, {"Binding", c.binding}, {"Auth", "a"}});
    if (c.ok) {
      EXPECT_EQ(r.body, kTrueBody);
      // An accepted binding, bare port and ":9001" included, is stored exactly as sent.
      EXPECT_EQ(member(command("cluster", "get", {}), "Binding"), c.binding);
    } else {
      EXPECT_EQ(r.body, error_body(23));
      EXPECT_EQ(env().sql("select * from wc_cmaster"), before);
      EXPECT_EQ(policydb_system_get_RoleInQuorinCluster(), 0);
    }
  }
  EXPECT_EQ(command("cluster", "modify", {{"Role", "0"}}).body, kTrueBody);
}

TEST_F(Commands, DiskCacheCommands) {
  vor::test::TempDir folder;
  // From the rows: DiskNo 257 is refused with 23, and so is an Enable or IsSSD other than 0 or 1.
  // A path of 513 bytes gives 30. An empty path is refused only when Enable is 1.
  EXPECT_EQ(command("diskcache", "set", {{"DiskNo", "3"}, {"Path", ""}, {"Enable", "1"}}).body, error_body(23));
  EXPECT_EQ(command("diskcache", "set", {{"DiskNo", "257"}, {"Path", folder.path()}, {"Enable", "1"}}).body,
            error_body(23));
  EXPECT_EQ(command("diskcache", "set", {{"DiskNo", "3"}, {"Path", std::string(513, 'p')}, {"Enable", "0"}}).body,
            error_body(30));
  EXPECT_EQ(command("diskcache", "set", {{"DiskNo", "3"}, {"Path", folder.path()}, {"Enable", "2"}}).body,
            error_body(23));
  EXPECT_EQ(command("diskcache", "set", {{"DiskNo", "3"}, {"Path", folder.path()}, {"Enable", "1"}, {"IsSSD", "2"}})
                .body,
            error_body(23));
  EXPECT_EQ(command("diskcache", "set", {{"DiskNo", "4"}, {"Path", ""}, {"Enable", "0"}}).body,
            "{\r\n  \"Return\":\"True\",\r\n  \"DiskNo\":\"4\"\r\n}");
  const Reply set = command("diskcache", "set", {{"DiskNo", "3"}, {"Path", folder.path()}, {"Enable", "1"},
                                                 {"IsSSD", "1"}, {"Note", "fast"}});
  EXPECT_EQ(member(set, "DiskNo"), "3") << set.body;
  EXPECT_EQ(env().sql("select path, used, ssd, note from wc_diskno where num=3"), folder.path() + "|1|1|fast\n");
  const Reply list = command("diskcache", "list", {{"RequestID", "L"}});
  // Each listed disk is an object that opens with DiskNo and closes with Note, and the whole list
  // parses as JSON.
  EXPECT_NE(list.body.find("{\"DiskNo\":\"3\","), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"Note\":\"fast\"}"), std::string::npos) << list.body;
  EXPECT_NE(json_member(list.body, "RequestID"), "<refused>");
  const Reply query = command("diskcache", "query", {{"DiskNo", "3"}}, keeper());
  EXPECT_NE(query.body.find("\"IsSSD\":\"1\",\"Note\":\"fast\""), std::string::npos) << query.body;
  EXPECT_EQ(command("diskcache", "query", {{"DiskNo", "-1"}}).body, error_body(23));
  EXPECT_EQ(command("diskcache", "query", {}).body, error_body(23));
  // The keeper may not empty the caches: 22, nothing emptied.
  const int empties = g_index_empties.load();
  const int cleans = g_clean_alls.load();
  EXPECT_EQ(command("diskcache", "clearindex", {}, keeper()).body, error_body(22));
  EXPECT_EQ(g_index_empties.load(), empties);
  EXPECT_EQ(g_clean_alls.load(), cleans);
  EXPECT_EQ(command("diskcache", "clearindex", {}).body, kTrueBody);
  EXPECT_EQ(g_index_empties.load(), empties + 1);
  // One clearindex empties the disk index once and calls clean_all three times, one call for each
  // entry in the caches table installed in SetUpTestSuite.
  EXPECT_EQ(g_clean_alls.load(), cleans + 3);
}

TEST_F(Commands, RegionBlackAndWhiteLists) {
  const Reply listed = command("black2", "list", {});
  // The list has 36 regions, each read back as 0 before any block. TransparentProxy is listed
  // beside them.
  EXPECT_EQ(json_member(listed.body, "Total"), "36") << listed.body;
  EXPECT_EQ(json_member(listed.body, "Guangdong"), "0");
  EXPECT_EQ(json_member(listed.body, "TransparentProxy"), "0");
  const Reply blocked = command("black2", "modify", {{"Region", "Guangdong"}, {"Block", "1"}, {"RequestID", "b"}});
  EXPECT_EQ(blocked.body, "{\r\n  \"RequestID\":\"b\",\r\n  \"Return\":\"True\",\r\n  \"Region\":\"Guangdong\",\r\n"
                          "  \"Block\":\"1\"\r\n}");
  EXPECT_EQ(json_member(command("black2", "query", {}, keeper()).body, "Guangdong"), "1");
  EXPECT_EQ(env().sql("select block from wc_black2 where region='Guangdong'"), "1\n");
  // An unknown or missing Region gives 41, a missing Block gives 23, and the keeper gets 22.
  EXPECT_EQ(command("black2", "modify", {{"Region", "Atlantis"}, {"Block", "1"}}).body, error_body(41));
  EXPECT_EQ(command("black2", "modify", {{"Block", "1"}}).body, error_body(41));
  EXPECT_EQ(command("black2", "modify", {{"Region", "Guangdong"}}).body, error_body(23));
  EXPECT_EQ(command("black2", "modify", {{"Region", "Guangdong"}, {"Block", "0"}}, keeper()).body, error_body(22));
  EXPECT_EQ(member(command("black2", "modify", {{"Region", "TransparentProxy"}, {"Block", "1"}}), "Region"),
            "TransparentProxy");
  // Blocking TransparentProxy turns on the system-wide block of transparent proxy access, not a
  // row like the other regions.
  EXPECT_EQ(policydb_system_get_BlockTransparentProxyAccess(), 1);
  EXPECT_EQ(json_member(command("black2", "list", {}).body, "TransparentProxy"), "1");
  // Both blocks are cleared again so the other tests start unblocked.
  command("black2", "modify", {{"Region", "TransparentProxy"}, {"Block", "0"}});
  command("black2", "modify", {{"Region", "Guangdong"}, {"Block", "0"}});

  // A comment line with quotes, one address and one CIDR range, all joined by CRLF.
  const std::string text = "#office \"a\"\r\n127.0.0.1\r\n10.0.0.0/8\r\n";
  EXPECT_EQ(command("white2", "modify", {{"White2ListContent", text}}).body, kTrueBody);
  // The text comes back exactly as sent, quotes and line ends included.
  EXPECT_EQ(json_member(command("white2", "list", {}).body, "White2ListContent"), text);
  EXPECT_EQ(policydb_white2_IsHit("10.9.9.9"), 1);
  // 16385 bytes are refused with 23, and a modify without the content is refused with 23 as well.
  EXPECT_EQ(command("white2", "modify", {{"White2ListContent", std::string(16385, '#')}}).body, error_body(23));
  EXPECT_EQ(command("white2", "modify", {}).body, error_body(23));
  EXPECT_EQ(command("white2", "modify", {{"White2ListContent", "1.1.1.1"}}, keeper()).body, error_body(22));
  EXPECT_EQ(json_member(command("white2", "query", {}, keeper()).body, "White2ListContent"), text);
  EXPECT_EQ(command("white2", "list", {}, "nosuchsession").body, error_body(21));
  // The environment must report no response body refused as JSON.
  EXPECT_EQ(env().bodies_json_refuses(), "");
}

}  // namespace

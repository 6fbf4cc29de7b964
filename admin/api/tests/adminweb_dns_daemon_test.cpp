// Types "dns" and "tools" on the daemon with every built module and the real resolver library,
// driven by curl: what the resolver does not build shows (the DNS cache service stays off, no
// redirect class exists), and a redirect record and a balance address outlive a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cu_md5.h"
#include "daemon_tree.h"
#include "vor_net_test_util.h"
#include "vor_sqlite_holder.h"
#include "vor_wait.h"

namespace {

namespace fs = std::filesystem;
using vor::test::run_shell;
using vor::test::shell_output;
using vor::test::shell_quoted;

// Password for the test's admin login; the constructor stores only its MD5 text in wc_user, and
// login() sends it in clear.
constexpr char kPassword[] = "dnspw1";

// Hashes the text into a 33-byte buffer, so the encoder's output must fit in 32 characters plus
// its terminator.
std::string md5(const std::string& text) {
  char out[33] = "";
  cu_md5_encode(out, text.c_str());
  return out;
}

class DnsDaemon {
 public:
  // Prepares everything before the first start(). The admin port is picked first because the
  // config names it. The dist modules are copied with skip_existing, so files the tree already
  // holds are kept. The database is built from the shipped SQL, and -bail stops at the first
  // failing statement. The admin row is inserted before any daemon reads it.
  DnsDaemon() : admin_port_(vor::test::free_port()) {
    tree_.built_modules();
    const std::string dist = std::string(QUORIN_SOURCE_DIR) + "/dist";
    fs::copy(dist + "/modules", tree_.root() + "/modules",
             fs::copy_options::recursive | fs::copy_options::skip_existing);
    const std::string db = this->db();
    run_shell("sqlite3 -bail " + shell_quoted(db) + " < " + shell_quoted(dist + "/config/zazudaza.sql"));
    run_shell("sqlite3 -bail " + shell_quoted(db) + " " +
              shell_quoted("insert into wc_user(username, password, lastlogtime) values('admin', '" + md5(kPassword) +
                           "', 0)"));
    // Each of the three listeners gets its own free loopback port, but only the admin port is
    // kept, because api() needs it. Two modules are loaded, each with its export name.
    tree_.config("[system]\nmax_network_threads=4\nmax_network_connections=100\nproxy_port=127.0.0.1:" +
                 std::to_string(vor::test::free_port()) + "\nhttps_port=127.0.0.1:" +
                 std::to_string(vor::test::free_port()) + "\nadmin_port=127.0.0.1:" + std::to_string(admin_port_) +
                 "\n[modules]\nmodule-0=libedgeserv.so\nexport-0=edgeserv\nmodule-1=libpanelhttp.so\n"
                 "export-1=panelhttp\n");
  }
  std::string db() const { return tree_.root() + "/config/zazudaza.db"; }
  void start() { daemon_ = tree_.start_daemon(); }
  // SIGINT asks the daemon for an orderly exit. The exit code is returned so the test can require
  // 0. The database stays in the tree for the next start().
  int stop() {
    daemon_->signal(SIGINT);
    return daemon_->wait().code;
  }
  // The query goes into the URL unchanged, so callers must pass URL-safe text. -s keeps curl's
  // progress output out of the body, and --max-time stops waiting on a hung daemon after 30
  // seconds.
  std::string api(const std::string& query) const {
    return shell_output("curl -s --max-time 30 " +
                        shell_quoted("http://127.0.0.1:" + std::to_string(admin_port_) + "/quorin/zazudaza.quo?" + query));
  }
  // A new session id, tried until the admin port answers; empty when the login failed (its
  // reply in last_login()).
  std::string login() {
    std::string id;
    // Retried while curl returns no body at all, which is the case until the admin port listens.
    // Any non-empty reply ends the wait, a refusal included, and then id stays empty.
    vor::test::wait_until([&] {
      const std::string& body = last_login_ =
          api(std::string("type=sign&cmd=in&Username=admin&Password=") + kPassword);
      const std::string key = "\"SessionID\":\"";
      const size_t at = body.find(key);
      // The id is the text between the key and the next double quote.
      if (at != std::string::npos) id = body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
      return !body.empty();
    });
    return id;
  }
  const std::string& last_login() const { return last_login_; }
  std::string console() const { return tree_.out() + tree_.err(); }

 private:
  // Holds the modules, config and database; it outlives each daemon process, so a restart sees the
  // same files.
  quorin::test::DaemonTree tree_;
  uint16_t admin_port_;
  // Body of the latest login attempt, printed when a login assertion fails.
  std::string last_login_;
  // The running daemon; null until the first start().
  std::unique_ptr<quorin::test::Process> daemon_;
};

TEST(DnsDaemon, SettingsRecordsAndAddressesThroughTheRealResolver) {
  DnsDaemon node;
  node.start();
  std::string s = node.login();
  ASSERT_FALSE(s.empty()) << node.last_login() << node.console();
  // The set itself answers True, yet the listing right after still reports the cache service as 0
  // under this resolver.
  EXPECT_NE(node.api("type=dns&cmd=system-set&EnableDNSCacheService=1&SessionID=" + s).find("\"Return\":\"True\""),
            std::string::npos);
  EXPECT_NE(node.api("type=dns&cmd=system-list&SessionID=" + s).find("\"EnableDNSCacheService\":\"0\""),
            std::string::npos);
  // No redirect class by that name exists here, so modify answers error 111.
  EXPECT_NE(node.api("type=dns&cmd=redirectclass-modify&Name=ads&SessionID=" + s).find("\"ErrorNo\":\"111\""),
            std::string::npos);
  // A mixed-case name and a negative TTL. After the restart the row reads back as a.example with
  // TTL 600.
  EXPECT_NE(node.api("type=dns&cmd=redirect-add&Name=A.Example&IP=10.0.0.9&TTL=-600&SessionID=" + s)
                .find("\"Return\":\"True\""),
            std::string::npos);
  EXPECT_NE(node.api("type=dns&cmd=redirectbalance-add&IP=127.0.0.1&Checking=0&SessionID=" + s)
                .find("\"Return\":\"True\""),
            std::string::npos);
  EXPECT_NE(node.api("type=tools&cmd=iplook&IP=127.0.0.1&SessionID=" + s).find("\"Location\":\"本机\""),
            std::string::npos);
  EXPECT_EQ(node.stop(), 0);

  // Same tree and database, so whatever the first run stored must come back.
  node.start();
  s = node.login();
  ASSERT_FALSE(s.empty()) << node.last_login() << node.console();
  const std::string query = node.api("type=dns&cmd=redirect-query&Name=A.EXAMPLE&SessionID=" + s);
  EXPECT_NE(query.find("\"IP\":\"10.0.0.9\""), std::string::npos) << query;
  EXPECT_NE(query.find("\"TTL\":\"600\""), std::string::npos) << query;
  // sqlite3 joins columns with | and prints one line per row, so exactly one stored row is
  // expected.
  EXPECT_EQ(shell_output("sqlite3 " + shell_quoted(node.db()) + " 'select domain, ip, ttl from nameres_redirect'"),
            "a.example|10.0.0.9|600\n");
  const std::string list = node.api("type=dns&cmd=redirectbalance-list&SessionID=" + s);
  EXPECT_NE(list.find("\"NumOfLists\":\"1\""), std::string::npos) << list;
  // printf %s passes the body through without reading escapes in it. The echoed exit status of
  // json.tool tells whether the list is valid JSON.
  EXPECT_EQ(shell_output("printf %s " + shell_quoted(list) + " | python3 -m json.tool >/dev/null 2>&1; echo $?"), "0\n");
  EXPECT_EQ(node.stop(), 0);
}

}  // namespace

// The admin module loader, the init, exit and accept walks and the admin port, in the daemon
// running in a temporary runtime tree with fixture admin modules that log their calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "admin_tree.h"
#include "panelhttp_harness.h"

namespace {

using panelhttp_test::AdminTree;
using panelhttp_test::Client;
using ::testing::HasSubstr;
using ::testing::Not;
using vor::test::read_file;
using vor::test::wait_until;
using vor::test::write_file;

// Builds the [modules] group from (library, export) pairs, numbering each key by the pair's index
// and leaving out an empty half, so {{"a.so","x"},{"","y"}} gives "module-0=a.so", "export-0=x"
// and "export-1=y", with no "module-1".
std::string modules_group(const std::vector<std::pair<std::string, std::string>>& modules) {
  std::string text = "[modules]\n";
  for (size_t i = 0; i < modules.size(); ++i) {
    if (!modules[i].first.empty()) text += "module-" + std::to_string(i) + "=" + modules[i].first + "\n";
    if (!modules[i].second.empty()) text += "export-" + std::to_string(i) + "=" + modules[i].second + "\n";
  }
  return text;
}

// Each test gets a fresh AdminTree with the fixture library copied in; the optional arguments go
// straight to AdminTree as the admin port and system lines.
class Loader : public ::testing::Test {
 protected:
  explicit Loader(const std::string& admin_port = "", const std::string& system = "") : admin_(admin_port, system) {
    // Module entries name the library by this file name, so every test can load it from the
    // modules folder.
    std::filesystem::copy_file(ADMINFIX_LIB, admin_.modules("libadminfix.so"));
  }
  // Only a daemon still running is interrupted here; tests that already called stop() find it
  // ended through wait(0) and skip this.
  void TearDown() override {
    if (daemon_ && !daemon_->wait(0).ended) {
      daemon_->signal(SIGINT);
      EXPECT_EQ(daemon_->wait().code, 0);
    }
  }
  void settings(const std::vector<std::pair<std::string, std::string>>& modules) {
    // Rewrites the whole settings file, so each call replaces the modules of the one before.
    write_file(admin_.modules("vuved.ini"), "[system]\nwwwroot=../wwwroot\n" + modules_group(modules));
  }
  // The fixture modules append their init, exit, accept, close and request lines to this log.
  std::string fix_log() const { return read_file(admin_.tree().logs("adminfix.log")); }
  // Exit walks run only at shutdown, so a test must stop the daemon before it reads the exit
  // lines.
  void stop() {
    daemon_->signal(SIGINT);
    EXPECT_EQ(daemon_->wait().code, 0);
  }

  AdminTree admin_;
  std::unique_ptr<quorin::test::Process> daemon_;
};

TEST_F(Loader, LoaderTableWithItsLinesAndTheWalks) {
  const std::string fix = "libadminfix.so";
  // Each entry is meant to hit one rule: a second module on "/api", a missing library, an unknown
  // export, version 299 refused next to 300, a second "f.fix", and an init failure among the
  // catch-alls.
  settings({{fix, "fix_api"},
            {fix, "fix_api_dup"},
            {"libmissing.so", "x"},
            {fix, "no_symbol"},
            {fix, "fix_v299"},
            {fix, "fix_v300"},
            {fix, "fix_file"},
            {fix, ""},  // no export: skipped without a word
            {fix, "fix_ext"},
            {fix, "fix_init_fail"},
            {fix, "fix_catch_a"},
            {"", "fix_catch_b"},
            {fix, "fix_file_dup"}});
  daemon_ = admin_.start();
  stop();
  const std::string out = admin_.tree().out();
  for (const char* line : {
           "[quorin -> vuved] module 'libadminfix.so' uripath('/api') is already loaded!\n",
           "[quorin -> vuved] module '../modules/libmissing.so' load fail!\n",
           "[quorin -> vuved] module '../modules/libadminfix.so' export symbol 'no_symbol' error!\n",
           "[quorin -> vuved] module 'libadminfix.so' version('299') error!\n",
           "[quorin -> vuved] module 'libadminfix.so' filename('f.fix') is already loaded!\n"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  // The log file carries a "warn: " prefix and "\r\n" line ends, while the console line ends in
  // "\n".
  EXPECT_THAT(read_file(admin_.tree().logs("vuved.log")),
              HasSubstr("warn: [quorin -> vuved] module 'libadminfix.so' version('299') error!\r\n"));
  // Inits: uripath, filename and extname trees, then the catch-all list up to its first failure.
  // Exits: every loaded module in the same order.
  std::string walks;  // the probe connection of start() adds accept and close lines
  std::istringstream lines(fix_log());
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 only matches at the start, so this keeps lines that begin with "init "
    // or "exit ".
    if (line.rfind("init ", 0) == 0 || line.rfind("exit ", 0) == 0) walks += line + "\n";
  }
  EXPECT_EQ(walks,
            "init api\ninit file\ninit ext\ninit v300\ninit init_fail\n"
            "exit api\nexit file\nexit ext\nexit v300\nexit init_fail\nexit catch_a\n");
}

// Each of the four init walks stops at its own first failure; the others go on.
TEST_F(Loader, EachInitWalkStopsOnItsOwn) {
  const std::string fix = "libadminfix.so";
  // fix_catch_b comes after fix_init_fail in the catch-all list, so it is the one module here
  // whose init never runs.
  settings({{fix, "fix_api"}, {fix, "fix_a0_fail"}, {fix, "fix_file"}, {fix, "fix_ext"}, {fix, "fix_ext_fail"},
            {fix, "fix_catch_a"}, {fix, "fix_init_fail"}, {fix, "fix_catch_b"}});
  daemon_ = admin_.start();
  stop();
  std::string inits;
  std::istringstream lines(fix_log());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("init ", 0) == 0) inits += line + "\n";
  }
  // Keys in order: "/a0" before "/api", "ex" before "fx".
  EXPECT_EQ(inits, "init a0_fail\ninit file\ninit ext_fail\ninit catch_a\ninit init_fail\n");
}

// Catch-all modules first, then the trees; a 0 stops the walk, and the connection is still served.
TEST_F(Loader, AcceptWalkStopsAtZeroAndTheConnectionIsServed) {
  const std::string fix = "libadminfix.so";
  // fix_catch_stop answers 0, so fix_catch_b and the "/api" module get no accept line for this
  // connection.
  settings({{fix, "fix_api"}, {fix, "fix_catch_a"}, {fix, "fix_catch_stop"}, {fix, "fix_catch_b"}});
  daemon_ = admin_.start();
  // The probe connection of start() is closed first.
  ASSERT_TRUE(wait_until([&] { return fix_log().find("close catch_b\n") != std::string::npos; }));
  // Everything after this snapshot belongs to the client opened next.
  const std::string before = fix_log();
  Client client(admin_.port());
  client.send_all("GET /api HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(client.read_until([](const std::string& r) { return r == "API\n"; }));
  // "/api" still gets its request even though the accept walk stopped before reaching it.
  EXPECT_EQ(fix_log().substr(before.size()),
            "accept catch_a 127.0.0.1\naccept catch_stop 127.0.0.1\nrequest api /api\n");
}

// Each case starts a fresh tree without one of the two files: no port is opened, yet the daemon
// still prints its module exit and ends with code 0 on SIGINT.
TEST_F(Loader, MissingSettingsOrMimeFileOpensNoPort) {
  struct Case {
    const char* missing;
    const char* line;
  };
  const Case cases[] = {{"vuved.ini", "[quorin -> vuved] config file 'vuved.ini' open fail!\n"},
                        {"vuved.mime", "[quorin -> vuved] mime file 'vuved.mime' open fail!\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    AdminTree admin;
    std::filesystem::remove(admin.modules(c.missing));
    auto daemon = admin.tree().start_daemon();
    EXPECT_EQ(vor::test::connect_blocking(admin.port()), -1);
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait().code, 0);
    EXPECT_THAT(admin.tree().out(), HasSubstr(c.line));
    EXPECT_THAT(admin.tree().out(), HasSubstr("[quorin -> vuved] module exit!\n"));
  }
}

struct PortCase {
  const char* line;         // the [system] lines; PORT stands for the port
  bool on_127_0_0_1;        // connects on 127.0.0.1
  bool on_127_0_0_2;        // connects on 127.0.0.2
  // An empty console string means the output must not mention admin_port at all.
  const char* console;      // a line printed, or "" for none of the port lines
};

// Replaces only the first "PORT" and returns text without one unchanged; for example
// "admin_port=PORT\n" with 8080 gives "admin_port=8080\n".
std::string with_port(std::string text, uint16_t port) {
  const size_t at = text.find("PORT");
  return at == std::string::npos ? text : text.replace(at, 4, std::to_string(port));
}

// Uses a new socket for each attempt and closes it whatever connect returned; the address from
// loopback is then replaced by the one given in ip.
bool connects(const char* ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = vor::test::loopback(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A bare port answers on every loopback address, while an address and port answers only on that
// address; the last two cases expect no listener.
TEST(AdminPort, FormsOfTheSetting) {
  const PortCase cases[] = {
      {"admin_port=PORT\n", true, true, ""},
      {"admin_port=127.0.0.1:PORT\n", true, false, ""},
      {"vuved_port=1\n", false, false, ""},
      {"max_network_threads=2\n", false, false, "error: config 'system->admin_port' cann't be found!\n"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.line);
    const uint16_t port = vor::test::free_port();
    AdminTree admin(with_port(c.line, port));
    auto daemon = admin.tree().start_daemon();
    // Listening takes time after start, so a port that should answer is polled; one that should
    // not is checked just once.
    if (c.on_127_0_0_1) {
      EXPECT_TRUE(wait_until([&] { return connects("127.0.0.1", port); }));
    } else {
      EXPECT_FALSE(connects("127.0.0.1", port));
    }
    EXPECT_EQ(connects("127.0.0.2", port), c.on_127_0_0_2);
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait().code, 0);
    const std::string out = admin.tree().out();
    if (*c.console) {
      EXPECT_THAT(out, HasSubstr(c.console));
    } else {
      EXPECT_THAT(out, Not(HasSubstr("admin_port")));
    }
  }
}

TEST(AdminPort, PortInUseIsReportedAndTheDaemonGoesOn) {
  const uint16_t port = vor::test::free_port();
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = vor::test::loopback(port);
  // The holder keeps the port bound and listening until after the daemon has exited, so the
  // daemon's listen is sure to fail.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string value = "127.0.0.1:" + std::to_string(port);
  AdminTree admin("admin_port=" + value + "\n");
  auto daemon = admin.tree().start_daemon();
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().code, 0);
  close(holder);
  EXPECT_THAT(admin.tree().out(),
              HasSubstr("[quorin -> vuved] config 'system->admin_port->" + value + "' cann't be listened!\n"));
  EXPECT_THAT(read_file(admin.tree().logs("vuved.log")),
              HasSubstr("[quorin -> vuved] config 'system->admin_port->" + value + "' cann't be listened!\r\n"));
}

// A port outside 1-65535 is refused with the listener's line instead of being cut to 16 bits
// (70000 would listen on 4464, -1 on 65535).
TEST(AdminPort, PortsOutsideTheRangeAreRefusedNotCut) {
  for (const char* value : {"70000", "127.0.0.1:70000", "-1", "0", "abc"}) {
    SCOPED_TRACE(value);
    // Both ports are checked only when nothing held them before the start; otherwise a connection
    // could come from some other listener.
    const bool cut_port_was_free = !connects("127.0.0.1", 4464) && !connects("127.0.0.1", 65535);
    AdminTree admin(std::string("admin_port=") + value + "\n");
    auto daemon = admin.tree().start_daemon();
    if (cut_port_was_free) {
      EXPECT_FALSE(connects("127.0.0.1", 4464));
      EXPECT_FALSE(connects("127.0.0.1", 65535));
    }
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait().code, 0);
    EXPECT_THAT(admin.tree().out(),
                HasSubstr(std::string("[quorin -> vuved] config 'system->admin_port->") + value + "' cann't be listened!\n"));
  }
}

}  // namespace

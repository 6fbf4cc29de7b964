// The edge server loaded by the daemon in a temporary runtime tree, with fixture sub-modules
// that log their slots: the loader's lines, the walks, the listeners, the crash hook, and
// requests from real clients (curl, python3) over 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "daemon_tree.h"
#include "vor_net_test_util.h"

namespace {

using quorin::test::DaemonTree;
using vor::test::read_file;
using vor::test::shell_output;
using vor::test::wait_until;

// Builds the daemon's quorind.ini: two network threads, the caller's extra [system] lines, then
// edgeserv loaded as module 0. The caller's text must end in CRLF, as port_line's does, or it runs
// into the "[modules]" header. An empty string leaves out every proxy_port key, which
// MissingSettingsLeaveTheServerIdle relies on.
std::string daemon_config(const std::string& system) {
  return "[system]\r\nmax_network_threads=2\r\n" + system + "[modules]\r\nmodule-0=libedgeserv.so\r\nexport-0=edgeserv\r\n";
}

std::string port_line(uint16_t port) { return "proxy_port=127.0.0.1:" + std::to_string(port) + "\r\n"; }

// True when a blocking connect succeeds; the socket is closed at once, so each probe counts as one
// short connection. Negated, it checks that nothing listens on the port.
bool accepts(uint16_t port) {
  const int fd = vor::test::connect_blocking(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A runtime tree with the edge server and the fixture sub-modules in modules/.
class EdgeTree : public DaemonTree {
 public:
  // Copies the edge server, its libvoraux.so.1 dependency and the sub-module fixture into
  // modules/. The fixture goes in as libsub.so, the name the zazudaza.ini entries use.
  EdgeTree() {
    module_library("libedgeserv.so", EDGESERV_LIB);
    module_library("libvoraux.so.1", std::string(QUORIN_BIN_DIR) + "/libvoraux.so.1");
    module_library("libsub.so", EDGE_SUBMODULE_FIXTURE);
  }
  // The entries follow the [modules] header. An empty string still writes the file, which differs
  // from the missing file that MissingSettingsLeaveTheServerIdle expects to fail.
  void zazudaza(const std::string& modules) const {
    modules_file("zazudaza.ini", "[system]\r\ndisplay_console=1\r\n[modules]\r\n" + modules);
  }
  std::string submodules_log() const { return read_file(logs("submodules.log")); }
  std::string edge_log() const { return read_file(logs("zazudaza.log")); }
  // Waits for the banner, then for the log lines to settle.
  std::unique_ptr<quorin::test::Process> start() const { return start_daemon(); }
};

// Position i becomes module-i and export-i, and an empty field leaves its key out. For example
// {"libsub.so", ""} at index 1 yields only "module-1=libsub.so\r\n". Gaps in the numbering cannot
// be made this way.
std::string modules_lines(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].first.empty()) text += "module-" + std::to_string(i) + "=" + entries[i].first + "\r\n";
    if (!entries[i].second.empty()) text += "export-" + std::to_string(i) + "=" + entries[i].second + "\r\n";
  }
  return text;
}

TEST(EdgeDaemon, StartsPrintsItsLinesAndAcceptsOnProxyPort) {
  EdgeTree tree;
  const uint16_t port = vor::test::free_port();
  tree.config(daemon_config(port_line(port)));
  tree.zazudaza("");
  auto daemon = tree.start();
  // The init and exit lines are read from the daemon's stdout; the setup and exit notices come
  // from zazudaza.log.
  EXPECT_NE(tree.out().find("[quorin -> zazudaza] module init!\r\n"), std::string::npos) << tree.out();
  EXPECT_NE(tree.edge_log().find("notice: [quorin -> zazudaza] setup!\r\n"), std::string::npos) << tree.edge_log();
  EXPECT_TRUE(accepts(port));
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait().code, 0);
  EXPECT_NE(tree.out().find("[quorin -> zazudaza] module exit!\r\n"), std::string::npos);
  EXPECT_NE(tree.edge_log().find("notice: [quorin -> zazudaza] exit!\r\n"), std::string::npos);
}

TEST(EdgeDaemon, LoaderTable) {
  EdgeTree tree;
  // A modules/zazudaza folder holds a second copy of the fixture, so that entry 2's backslash path
  // resolves once it becomes "zazudaza/libsub.so".
  std::filesystem::create_directories(tree.modules("zazudaza"));
  tree.module_library("zazudaza/libsub.so", EDGE_SUBMODULE_FIXTURE);
  tree.config(daemon_config(port_line(vor::test::free_port())));
  tree.zazudaza(modules_lines({
      {"libsub.so", "sub_a"},             // 0
      {"libsub.so", ""},                  // 1: no export key
      {"zazudaza\\libsub.so", "sub_c"},   // 2: backslashes become slashes
      {"libsub.so", "proxy_one"},         // 3
      {"libsub.so", "proxy_two"},         // 4: "proxy" again
      {"libsub.so", "noname_one"},        // 5: empty names are not compared
      {"libsub.so", "noname_two"},        // 6
      {"libsub.so", "v299"},              // 7
      {"libsub.so", "v300"},              // 8
      {"missing.so", "sub_a"},            // 9
      {"libsub.so", "nosuch"},            // 10
  }));
  auto daemon = tree.start();
  const std::string out = tree.out();
  // Each search starts after the end of the previous match, so these four lines must appear in
  // this order. The load and symbol failures name the path under ../modules/, while the duplicate
  // and version lines name the entry as written.
  const std::vector<std::string> lines = {
      "[quorin -> zazudaza] module 'libsub.so' magic ('proxy') is already loaded!\n",
      "[quorin -> zazudaza] module 'libsub.so' version('299') error!\n",
      "[quorin -> zazudaza] module '../modules/missing.so' load fail!\n",
      "[quorin -> zazudaza] module '../modules/libsub.so' export symbol 'nosuch' error!\n",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin\n" << out;
    at = found + line.size();
  }
  const std::string log = tree.edge_log();
  EXPECT_NE(log.find("warn: [quorin -> zazudaza] module 'libsub.so' version('299') error!\r\n"), std::string::npos);
  EXPECT_NE(log.find("warn: [quorin -> zazudaza] module '../modules/missing.so' load fail!\r\n"), std::string::npos);
  // Only entries 0, 2, 3, 5, 6 and 8 run init. Entry 1 has no export, 4 repeats "proxy", 7 is
  // version 299, 9 does not load and 10 lacks the symbol.
  EXPECT_EQ(tree.submodules_log(), "init a\ninit c\ninit proxy_one\ninit noname_one\ninit noname_two\ninit v300\n");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait().code, 0);
  // Exit slots run in the same order as the inits, and only for the modules that were initialised.
  EXPECT_EQ(tree.submodules_log(),
            "init a\ninit c\ninit proxy_one\ninit noname_one\ninit noname_two\ninit v300\n"
            "exit a\nexit c\nexit proxy_one\nexit noname_one\nexit noname_two\nexit v300\n");
}

TEST(EdgeDaemon, InitWalkStopsAtTheSecondOfThreeAndAllThreeGetSlots) {
  EdgeTree tree;
  const uint16_t port = vor::test::free_port();
  tree.config(daemon_config(port_line(port)));
  tree.zazudaza(modules_lines({{"libsub.so", "sub_a"}, {"libsub.so", "sub_fail"}, {"libsub.so", "sub_c"}}));
  auto daemon = tree.start();
  // No listener during the inits; each init sees the context edgeserv_GetHandle answers.
  EXPECT_EQ(tree.submodules_log(), "init a\ninit b\n");
  const int fd = vor::test::connect_blocking(port);
  // The request is 28 bytes (17 for the start line, 9 for Host, 2 for the blank line), the length
  // each read slot logs.
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  close(fd);
  // The client's close reaches the slots asynchronously, so the test waits for "close c", the last
  // slot to run.
  ASSERT_TRUE(wait_until([&] { return tree.submodules_log().find("close c") != std::string::npos; }));
  EXPECT_EQ(tree.submodules_log(),
            "init a\ninit b\n"
            "accept a 127.0.0.1\naccept b 127.0.0.1\naccept c 127.0.0.1\n"
            "read a 28 state 30 body ''\nread b 28 state 30 body ''\nread c 28 state 30 body ''\n"
            "close a\nclose b\nclose c\n");
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait().code, 0);
  const std::string log = tree.submodules_log();
  // Only the tail is compared, since the exit lines are appended after the connection lines.
  EXPECT_EQ(log.substr(log.size() - strlen("exit a\nexit b\nexit c\n")), "exit a\nexit b\nexit c\n");
}

TEST(EdgeDaemon, MissingSettingsLeaveTheServerIdle) {
  {
    EdgeTree tree;
    const uint16_t port = vor::test::free_port();
    tree.config(daemon_config(port_line(port)));
    auto daemon = tree.start();
    EXPECT_NE(tree.err().find("[quorin -> zazudaza] config file 'modules/zazudaza.ini' open fail!\r\n"),
              std::string::npos)
        << tree.err();
    EXPECT_NE(tree.edge_log().find("error: [quorin -> zazudaza] config file 'modules/zazudaza.ini' open fail!\r\n"),
              std::string::npos);
    // With no zazudaza.ini nothing listens, even though proxy_port is set.
    EXPECT_FALSE(accepts(port));
  }
  {
    EdgeTree tree;
    tree.config(daemon_config(""));
    tree.zazudaza(modules_lines({{"libsub.so", "sub_a"}}));
    auto daemon = tree.start();
    EXPECT_NE(tree.err().find("[quorin -> zazudaza] config 'quorind.ini -> system -> proxy_port' cann't be found!\r\n"),
              std::string::npos)
        << tree.err();
    // A missing proxy_port is reported, yet the sub-modules still init and the daemon exits
    // cleanly.
    EXPECT_EQ(tree.submodules_log(), "init a\n");
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait().code, 0);
  }
}

TEST(EdgeDaemon, PortForms) {
  // A listener holding a port, so that listening there fails.
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = vor::test::loopback(0);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 4), 0);
  socklen_t len = sizeof a;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t taken = ntohs(a.sin_port);

  EdgeTree tree;
  const uint16_t plain = vor::test::free_port();
  const uint16_t third = vor::test::free_port();
  // proxy_port_1 is left out on purpose, and proxy_port_3 must still listen.
  tree.config(daemon_config("proxy_port=" + std::to_string(plain) + "\r\nproxy_port_2=127.0.0.1:" +
                            std::to_string(taken) + "\r\nproxy_port_3=127.0.0.1:" + std::to_string(third) + "\r\n"));
  tree.zazudaza("");
  auto daemon = tree.start();
  EXPECT_TRUE(accepts(plain));  // a port alone listens on every address
  EXPECT_TRUE(accepts(third));  // gaps among the numbered keys are skipped
  const std::string line = "[quorin -> zazudaza] config 'quorind.ini -> system -> proxy_port_2 -> " +
                           std::to_string(taken) + "' cann't be listened!\r\n";
  EXPECT_NE(tree.err().find(line), std::string::npos) << tree.err();
  EXPECT_NE(tree.edge_log().find("error: " + line), std::string::npos);
  daemon->signal(SIGTERM);
  daemon->wait();

  // A second tree puts the taken port on the unnumbered key, to check that key's failure line.
  EdgeTree busy;
  busy.config(daemon_config(port_line(taken)));
  busy.zazudaza("");
  auto second = busy.start();
  EXPECT_NE(busy.err().find("[quorin -> zazudaza] config 'quorind.ini -> system -> proxy_port -> 127.0.0.1:" +
                            std::to_string(taken) + "' cann't be listened!\r\n"),
            std::string::npos)
      << busy.err();
  close(blocker);
}

TEST(EdgeDaemon, CrashHookVariants) {
  struct HookCase {
    const char* library;  // NULL: no hook in the program folder
    const char* hook_log;
    bool fail_line;
  };
  // The nosym variant and the absent hook both leave hook.log empty. Only the fail variant prints
  // the InitMishap line, and in every case the module still inits, listens and exits with 0.
  const HookCase cases[] = {
      {"libfaultpost_fixture_ok.so", "quorind 3.7.9 quorind\n", false},
      {"libfaultpost_fixture_fail.so", "quorind 3.7.9 quorind\n", true},
      {"libfaultpost_fixture_nosym.so", "", false},
      {nullptr, "", false},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.library ? c.library : "absent");
    EdgeTree tree;
    // bin_library puts the hook in the program folder, not in modules/.
    if (c.library) tree.bin_library("libfaultpost.so", std::string(EDGE_HOOK_DIR) + "/" + c.library);
    const uint16_t port = vor::test::free_port();
    tree.config(daemon_config(port_line(port)));
    tree.zazudaza("");
    auto daemon = tree.start();
    EXPECT_EQ(read_file(tree.logs("hook.log")), c.hook_log);
    EXPECT_EQ(tree.err().find("InitMishap() is fail!\r\n") != std::string::npos, c.fail_line) << tree.err();
    EXPECT_NE(tree.out().find("[quorin -> zazudaza] module init!\r\n"), std::string::npos);
    EXPECT_TRUE(accepts(port));
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait().code, 0);
  }
}

// Requests whose framing a reader could take two ways: none reaches a slot, each is answered
// with the 400 page and closed behind it.
TEST(EdgeDaemon, FramingProbesFromRealClientsAreClosedUnread) {
  EdgeTree tree;
  const uint16_t port = vor::test::free_port();
  tree.config(daemon_config(port_line(port)));
  tree.zazudaza(modules_lines({{"libsub.so", "sub_a"}}));
  auto daemon = tree.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The answer and the close must come: in seconds, the bound of the clients' waits.
  const std::string patience = std::to_string(vor::test::kPatienceSeconds);
  // curl sends a chunked body and gets the 400 page.
  EXPECT_EQ(shell_output("curl -s -m " + patience + " -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' "
                         "-d 'GET /smuggled HTTP/1.1' " + url),
            "400");
  // The five probes are a chunked body, a Content-Length of 2^32, two Content-Length headers that
  // disagree, a space before the colon, and a folded line that continues a header as
  // Transfer-Encoding. The recv loop ends only when the server closes (a timeout raises instead),
  // so printing "closed" means the 400 page came and the connection ended.
  const std::string probe = R"PY(
import socket, sys
port, patience = int(sys.argv[1]), int(sys.argv[2])
probes = [
  b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\nGET /smuggled HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
  b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4294967296\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
  b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabcGET /smuggled HTTP/1.1\r\n\r\n",
  b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 30\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
  b"POST / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
]
for p in probes:
    s = socket.create_connection(("127.0.0.1", port), timeout=patience)
    s.sendall(p)
    answer = b""
    while True:
        part = s.recv(65536)
        if not part:
            break
        answer += part
    print("closed" if answer.startswith(b"HTTP/1.1 400 Bad Request\r\n") and answer.endswith(b"</html>") else "open")
    s.close()
)PY";
  vor::test::write_file(tree.temp("probe.py"), probe);
  EXPECT_EQ(shell_output("python3 " + tree.temp("probe.py") + " " + std::to_string(port) + " " + patience),
            "closed\nclosed\nclosed\nclosed\nclosed\n");
  // Six closes are expected: one for curl's connection and one for each of the five probes.
  ASSERT_TRUE(wait_until([&] {
    const std::string log = tree.submodules_log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("close a", at)) != std::string::npos; ++at) ++n;
    return n == 6;
  }));
  EXPECT_EQ(tree.submodules_log().find("read"), std::string::npos) << tree.submodules_log();
  daemon->signal(SIGTERM);
  daemon->wait();
}

// Ports outside 1-65535 are refused with each listener's line instead of being cut to 16 bits
// (70000 would listen on 4464); the numbered keys' lines give the number as read.
TEST(EdgeDaemon, PortsOutsideTheRangeAreRefusedNotCut) {
  // The cut forms of 70000 and -1 are 4464 and 65535. Those ports are checked only when nothing
  // listened on them before, so another process's listener cannot fail the test.
  const bool cut_port_was_free = !accepts(4464) && !accepts(65535);
  EdgeTree tree;
  tree.config(daemon_config("proxy_port=70000\r\nproxy_port_1=127.0.0.1:-1\r\nhttps_port=0\r\n"
                            "https_port_1=70000\r\n"));
  tree.zazudaza("");
  auto daemon = tree.start();
  if (cut_port_was_free) {
    EXPECT_FALSE(accepts(4464));
    EXPECT_FALSE(accepts(65535));
  }
  daemon->signal(SIGTERM);
  daemon->wait();
  const std::string prefix = "[quorin -> zazudaza] config 'quorind.ini -> system -> ";
  // Port 0 is refused like the values above the range, and each key gets its own line.
  for (const char* line : {"proxy_port -> 70000", "proxy_port_1 -> -1", "https_port -> 0", "https_port_1 -> 70000"}) {
    EXPECT_NE(tree.err().find(prefix + line + "' cann't be listened!\r\n"), std::string::npos) << line << tree.err();
  }
}

}  // namespace

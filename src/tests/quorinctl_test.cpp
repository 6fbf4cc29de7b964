/*
 * Tests the quorinctl service tool and the quorind daemon as child processes run by DaemonTree,
 * checking their exit codes, captured output, files and the fixture module's log. The tool tests
 * cover three cases: no or unknown argument, a failing start, and a full install, start, stop and
 * uninstall cycle on the simple backend. The daemon test hands it a datagram socket as
 * NOTIFY_SOCKET and reads the READY and STOPPING notices around a SIGTERM.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "daemon_tree.h"

namespace {

using namespace quorin::test;
using ::testing::HasSubstr;

// Ended: no such process, or a zombie left to an init that does not reap.
bool gone(pid_t pid) {
  // Empty text means the process no longer exists.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold ')', so the last one is used; the state letter
  // sits two bytes after it, e.g. "42 (quorind) Z 1" puts ')' at 11 and 'Z' at 13.
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Loads one fixture module exporting mod_a; the fixture log then records its init and exit lines.
const char kConfig[] = "[modules]\nmodule-0=libdaemon_fixture.so\nexport-0=mod_a\n";

TEST(ServiceTool, WithoutArgumentOrWithAnUnknownOneEndsSilentlyWithZero) {
  DaemonTree tree;
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-bogus"}}) {
    auto tool = tree.run("quorinctl", args);
    EXPECT_EQ(tool->wait().code, 0);
    EXPECT_EQ(tree.out(), "");
    EXPECT_EQ(tree.err(), "");
  }
}

TEST(ServiceTool, FailedOperationEndsNonZero) {
  DaemonTree tree;
  // The service folder is empty, so -start finds no installed service and reports the OpenService
  // failure with code 2.
  const std::vector<std::string> env = {"VOR_SERVICE_BACKEND=simple", "VOR_SERVICE_DIR=" + tree.temp("svc")};
  auto tool = tree.run("quorinctl", {"-start"}, env);
  EXPECT_EQ(tool->wait().code, 1);
  EXPECT_EQ(tree.out(), "OpenService failed (2)\nPress ENTER key to exit!");
}

// The whole life of the service on the simple backend, in a folder with a blank in its path.
TEST(ServiceTool, InstallStartStopUninstallTheDaemonAsAService) {
  // A blank in the folder name checks that paths with spaces survive install and start.
  DaemonTree tree("quorin home");
  tree.config(kConfig);
  const std::string svc = tree.temp("svc");
  const std::vector<std::string> env = {"VOR_SERVICE_BACKEND=simple", "VOR_SERVICE_DIR=" + svc};
  // Runs the tool with one argument and expects it to end with the given code and output followed
  // by the exit prompt.
  auto step = [&](const char* arg, const std::string& expected, int code = 0) {
    SCOPED_TRACE(arg);
    auto tool = tree.run("quorinctl", {arg}, env);
    const Outcome end = tool->wait();
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.code, code);
    EXPECT_EQ(tree.out(), expected + "Press ENTER key to exit!");
  };
  step("-install", "Service installed successfully\n");
  step("-start", "Service start pending...\nService started successfully.\n");
  // The daemon writes its pid file once started; the test polls for it before reading the pid.
  ASSERT_TRUE(wait_until([&] { return fs::exists(tree.logs("quorind.pid")); }));
  const pid_t pid = atoi(read_file(tree.logs("quorind.pid")).c_str());
  EXPECT_EQ(tree.fixture_log(), "init mod_a\n");
  // A second start while running is refused with exit code 1.
  step("-start", "Cannot start the service because it is already running\n", 1);
  step("-stop", "Service stopped successfully\n");
  EXPECT_EQ(tree.fixture_log(), "init mod_a\nexit mod_a\n");
  EXPECT_FALSE(fs::exists(tree.logs("quorind.pid")));
  // Stop removes the pid file and ends the process, or leaves it a zombie.
  EXPECT_TRUE(gone(pid));
  step("-uninstall", "Service is already stopped.\nService deleted successfully\n");
  EXPECT_FALSE(fs::exists(svc + "/Quorind.service"));
}

// Under a service manager the daemon reports READY after its init walk and takes SIGTERM as
// the service stop.
TEST(ServiceMode, ReportsReadyAndStopsOnSigtermThroughTheServicePath) {
  DaemonTree tree;
  tree.config(kConfig);
  const std::string path = tree.temp("notify");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its NUL, which the memcpy below copies.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A sanitizer build on a loaded machine takes 20 s and more to start the daemon.
  struct timeval patience = {vor::test::kPatienceSeconds, 0};
  // The receive timeout makes a daemon that never notifies fail the test instead of hanging it.
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  auto receive = [&] {
    char buf[256] = {};
    // A timeout or error gives an empty string, so the expectation fails with a readable message.
    const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  auto daemon = tree.run("quorind", {"Services"}, {"NOTIFY_SOCKET=" + path});
  EXPECT_EQ(receive(), "READY=1");
  EXPECT_EQ(tree.fixture_log(), "init mod_a\n");
  daemon->signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(daemon->wait().code, 0);
  EXPECT_THAT(tree.out(), HasSubstr("[Quorin] stop service!\r\n"));
  // SIGTERM must go through the service stop, not the terminal-signal handling.
  EXPECT_THAT(tree.out(), ::testing::Not(HasSubstr("signal terminal")));
  EXPECT_EQ(tree.fixture_log(), "init mod_a\nexit mod_a\n");
  close(fd);
}

}  // namespace

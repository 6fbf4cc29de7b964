// The node for real: the daemon runs the edge server with a sub-module that crashes in its read
// slot on request. The crash hook and the reporter, copied into the daemon's bin/, write the
// report and the dump, upload the archive to a capture server on 127.0.0.1 and restart the
// daemon, which answers again.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_tree.h"
#include "vor_child_process.h"
#include "vor_net_test_util.h"

namespace {

namespace fs = std::filesystem;
using quorin::test::DaemonTree;
using vor::test::read_file;
using vor::test::shell_output;
using vor::test::wait_until;

// Every wait of these tests: the crash, the report, the upload, the restart, an answer.
constexpr std::chrono::milliseconds kLimit{120000};

struct CrashKind {
  const char* header;    // the X-Crash value
  int signal;            // the signal the daemon dies of
  const char* function;  // the fixture function the report's call stack names
};

void PrintTo(const CrashKind& kind, std::ostream* out) { *out << kind.header; }

// A runtime tree with the edge server, the crashing sub-module, the real hook and reporter, and
// the reporter's settings pointing the upload at upload_port.
class NodeTree : public DaemonTree {
 public:
  NodeTree(uint16_t port, const std::string& upload_port) {
    module_library("libedgeserv.so", EDGESERV_LIB);
    module_library("libvoraux.so.1", std::string(QUORIN_BIN_DIR) + "/libvoraux.so.1");
    module_library("libcrash.so", CRASH_SUBMODULE);
    bin_copy("faultpost", FAULTPOST_BIN);
    bin_copy("libfaultpost.so", FAULTPOST_HOOK);
    config("[system]\r\nmax_network_threads=2\r\nproxy_port=127.0.0.1:" + std::to_string(port) +
           "\r\n[modules]\r\nmodule-0=libedgeserv.so\r\nexport-0=edgeserv\r\n");
    modules_file("zazudaza.ini", "[modules]\r\nmodule-0=libcrash.so\r\nexport-0=crash_fixture\r\n");
    // A small dump keeps the sanitized daemon's report quick; stacks come first.
    vor::test::write_file(root() + "/config/faultpost.ini",
                          "[faultpost]\ndump_max_mib=32\nupload_endpoint=127.0.0.1:" + upload_port + "\n");
  }

  std::vector<std::string> dump_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bin("dump"), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  pid_t pid_in_file() const { return static_cast<pid_t>(atoi(read_file(logs("quorind.pid")).c_str())); }
  // True while pid is a live (not yet ended) daemon of this tree.
  bool runs_daemon(pid_t pid) const {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::path(bin("quorind"))) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }
  bool reporter_running() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::error_code ec2;
      if (fs::read_symlink(e.path() / "exe", ec2) == fs::path(bin("faultpost"))) return true;
    }
    return false;
  }
  // Every daemon of the tree that runs, whether or not it has written its PID file yet.
  std::vector<pid_t> running_daemons() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const pid_t pid = static_cast<pid_t>(atoi(e.path().filename().c_str()));
      if (pid > 0 && runs_daemon(pid)) pids.push_back(pid);
    }
    return pids;
  }
};

// The daemon the reporter started is no child of the test: once the reporter is gone, every
// daemon of the tree still running is stopped by its PID, before the tree is removed.
class Restarted {
 public:
  explicit Restarted(const NodeTree& tree) : tree_(tree) {}
  ~Restarted() {
    wait_until([&] { return !tree_.reporter_running(); }, kLimit);
    for (const pid_t pid : tree_.running_daemons()) {
      kill(pid, SIGTERM);
      if (!wait_until([&] { return !tree_.runs_daemon(pid); }, kLimit)) kill(pid, SIGKILL);
    }
  }
  Restarted(const Restarted&) = delete;
  Restarted& operator=(const Restarted&) = delete;

  // Waits for a daemon of the tree other than old to hold the PID file.
  bool wait_for(pid_t old) {
    return wait_until([&] {
      const pid_t pid = tree_.pid_in_file();
      if (pid <= 0 || pid == old || !tree_.runs_daemon(pid)) return false;
      pid_ = pid;
      return true;
    }, kLimit);
  }
  pid_t pid() const { return pid_; }

 private:
  const NodeTree& tree_;
  pid_t pid_ = -1;
};

std::string fixture_page(pid_t pid) { return "crash fixture in process " + std::to_string(pid); }

bool answers(const std::string& url, pid_t pid) {
  return wait_until([&] { return shell_output("curl -s -m 10 " + url).find(fixture_page(pid)) != std::string::npos; },
                    kLimit);
}

// The daemon's sanitizer leaves these signals to the crash hook, as a release build does.
std::string asan_options() {
  const char* inherited = getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (inherited && *inherited ? std::string(inherited) + ":" : "") +
         "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
}

// The archive out of a captured upload body: the part after the file's head, before the end line.
std::string archive_of(const std::string& body) {
  const std::string head = "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n-----------------------------1981023eabcd1234--\r\n";
  const size_t at = body.find(head);
  if (at == std::string::npos || body.size() < at + head.size() + tail.size()) return "";
  return body.substr(at + head.size(), body.size() - at - head.size() - tail.size());
}

class NodeCrash : public ::testing::TestWithParam<CrashKind> {};

}  // namespace

TEST_P(NodeCrash, ReportDumpUploadAndARestartedDaemonThatAnswers) {
  const CrashKind kind = GetParam();
  const uint16_t port = vor::test::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  vor::test::TempDir capture;
  vor::test::ChildProcess origin({"python3", std::string(getenv("VOR_SOURCE_DIR")) + "/faultpost/tests/capture_origin.py",
                                  "ok", capture.file("body")});
  std::string line;
  ASSERT_TRUE(origin.read_line(&line));
  NodeTree tree(port, line.substr(5));
  Restarted restarted(tree);

  auto daemon = tree.start_daemon({asan_options(), "INVOCATION_ID="});
  const pid_t crashed = daemon->pid();
  ASSERT_TRUE(answers(url, crashed)) << tree.err();
  EXPECT_EQ(tree.pid_in_file(), crashed);

  shell_output("curl -s -m " + std::to_string(kLimit.count() / 1000) + " -o /dev/null -H 'X-Crash: " +
               kind.header + "' " + url);
  const quorin::test::Outcome outcome = daemon->wait(kLimit.count());
  ASSERT_TRUE(outcome.ended);
  EXPECT_TRUE(outcome.signaled);
  EXPECT_EQ(outcome.code, kind.signal);
  if (kind.signal == SIGABRT) {
    // The daemon's own abort handler ran after the hook: its lines, and its PID file dropped.
    EXPECT_NE(tree.err().find("[Quorin] signal abort!\r\n"), std::string::npos) << tree.err();
    EXPECT_NE(read_file(tree.bin("signal.log")).find("signal: abort!\r\n"), std::string::npos);
  }

  ASSERT_TRUE(restarted.wait_for(crashed)) << "no new daemon in logs/quorind.pid";
  EXPECT_TRUE(answers(url, restarted.pid()));

  // The pair stays in dump/; the archive sent is gone from it.
  const std::vector<std::string> dump = tree.dump_files();
  ASSERT_EQ(dump.size(), 2u) << ::testing::PrintToString(dump);
  const std::string stem = dump[0].substr(0, dump[0].size() - 4);
  EXPECT_EQ(dump, (std::vector<std::string>{stem + ".dmp", stem + ".txt"}));
  EXPECT_NE(stem.find(" crash " + std::to_string(crashed) + "_0"), std::string::npos) << stem;
  const std::string text = read_file(tree.bin("dump/" + stem + ".txt"));
  const size_t stack = text.find("Call Stack:\r\n");
  const size_t modules = text.find("Module List:\r\n");
  ASSERT_LT(stack, modules) << text;
  EXPECT_NE(text.substr(stack, modules - stack).find(kind.function), std::string::npos) << text;
  EXPECT_NE(text.find("CustomProperty:\r\nsignal=" + std::to_string(kind.signal) + " code="), std::string::npos)
      << text;

  // The uploaded archive is whole and holds the pair.
  const std::string zip = archive_of(read_file(capture.file("body")));
  ASSERT_FALSE(zip.empty());
  vor::test::write_file(capture.file("sent.zip"), zip);
  EXPECT_EQ(vor::test::run_shell("unzip -tq '" + capture.file("sent.zip") + "' >/dev/null"), 0);
  const std::string listed = shell_output("unzip -Z1 '" + capture.file("sent.zip") + "'");
  EXPECT_NE(listed.find(stem + ".txt\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find(stem + ".dmp\n"), std::string::npos) << listed;
}

INSTANTIATE_TEST_SUITE_P(Faultpost, NodeCrash,
                         ::testing::Values(CrashKind{"segv", SIGSEGV, "crash_segv"},
                                           CrashKind{"abort", SIGABRT, "crash_abort"}),
                         [](const auto& info) { return std::string(info.param.header); });

// The daemon killed by SIGSEGV again and again while no report can be kept (bin/dump is a file):
// the reporter restarts it four times, and after the fifth crash within ten minutes it stops and
// says so in its log.
TEST(NodeCrashLoop, RestartsStopAfterTheFifthCrashWhenNoReportCanBeKept) {
  const uint16_t port = vor::test::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // No report is kept, so nothing is uploaded: the endpoint is never asked.
  NodeTree tree(port, std::to_string(vor::test::free_port()));
  vor::test::write_file(tree.bin("dump"), "");
  Restarted restarted(tree);

  auto daemon = tree.start_daemon({asan_options(), "INVOCATION_ID="});
  pid_t crashed = daemon->pid();
  ASSERT_TRUE(answers(url, crashed)) << tree.err();
  kill(crashed, SIGSEGV);
  const quorin::test::Outcome outcome = daemon->wait(kLimit.count());
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.code, SIGSEGV);
  for (int i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(restarted.wait_for(crashed)) << "no new daemon in logs/quorind.pid";
    crashed = restarted.pid();
    ASSERT_TRUE(answers(url, crashed));  // its edge server, and with it the crash hook, is set up
    kill(crashed, SIGSEGV);
    ASSERT_TRUE(wait_until([&] { return !tree.runs_daemon(crashed); }, kLimit));
  }
  // The reporter starts a daemon before it ends: none running once it is gone means none came.
  ASSERT_TRUE(wait_until([&] { return !tree.reporter_running(); }, kLimit));
  EXPECT_EQ(tree.running_daemons(), std::vector<pid_t>{});
  EXPECT_NE(read_file(tree.logs("faultpost.log"))
                .find(" notice: [faultpost] 5 crash reports within 10 minutes: the daemon is not started again\r\n"),
            std::string::npos)
      << read_file(tree.logs("faultpost.log"));
}

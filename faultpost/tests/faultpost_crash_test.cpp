// End to end: crashme arms the hook, crashes, the reporter writes its report into dump/ beside
// itself, signals crashme, uploads, and starts the stub daemon once crashme is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "vor_child_process.h"
#include "vor_tempdir.h"
#include "vor_wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vor::test::TempDir;

// Every wait of these tests: a crash report, a restart, a process end.
constexpr std::chrono::seconds kLimit{120};

// The daemon the reporter restarts: records whether crashme's lock is free and what it inherited.
constexpr char kStubDaemon[] = R"sh(#!/bin/sh
cd "$(dirname "$0")/.."
if flock -n lockfile true; then state=free; else state=held; fi
echo "$state" > restarted.tmp
ls -l /proc/$$/fd/ >> restarted.tmp
mv restarted.tmp restarted
)sh";

class Tree {
 public:
  explicit Tree(bool with_reporter = true) {
    fs::create_directories(bin());
    fs::create_directories(dir_.file("logs"));
    fs::create_directories(dir_.file("config"));
    fs::copy_file(CRASHME_BIN, bin() + "/crashme");
    fs::copy_file(FAULTPOST_HOOK, bin() + "/libfaultpost.so");
    if (with_reporter) fs::copy_file(FAULTPOST_BIN, bin() + "/faultpost");
    write_program("quorind", kStubDaemon);
    vor::test::write_file(dir_.file("logs/crashme.log"), "crashme log\n");
    // A small dump still opens in gdb: stacks and the loader's data come first.
    vor::test::write_file(dir_.file("config/faultpost.ini"), "[faultpost]\ndump_max_mib=32\n");
  }
  std::string bin() const { return dir_.file("bin"); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  void write_program(const std::string& name, const std::string& text) const {
    vor::test::write_file(bin() + "/" + name, text);
    chmod((bin() + "/" + name).c_str(), 0755);
  }
  std::vector<std::string> dump_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bin() + "/dump", ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // True while a reporter of this tree runs.
  bool reporter_running() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::error_code ec2;
      if (fs::read_symlink(e.path() / "exe", ec2) == fs::path(bin() + "/faultpost")) return true;
    }
    return false;
  }
  // True while a daemon the reporter started for this tree still runs (the stub, under sh).
  bool daemon_running() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec))
      if (vor::test::read_file((e.path() / "cmdline").string()).find(bin() + "/quorind") != std::string::npos)
        return true;
    return false;
  }

 private:
  TempDir dir_;
};

struct Crash {
  pid_t pid = -1;
  int signal = 0;  // 0: did not end by a signal in time
  std::string output;
  std::chrono::steady_clock::duration took{};
};

// The uploads go to an origin on 127.0.0.1, never through a proxy of the machine's environment.
bool names_a_proxy(const char* variable) {
  std::string name(variable, strcspn(variable, "="));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return name.size() >= 6 && name.compare(name.size() - 6, 6, "_proxy") == 0;
}

// crashme's standard error (the reporter's, which inherits it) goes to crashme.err.
Crash run_crashme(const Tree& tree, const std::string& mode, const std::vector<std::string>& env_extra = {},
                  const std::vector<std::string>& args_extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && strncmp(*e, "INVOCATION_ID=", 14) != 0 && !names_a_proxy(*e))
      env.push_back(*e);
  env.push_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
                "handle_sigill=0:handle_abort=0");
  for (const auto& e : env_extra) env.push_back(e);
  std::vector<std::string> args{tree.bin() + "/crashme", mode, tree.path("lockfile")};
  for (const auto& a : args_extra) args.push_back(a);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, tree.path("crashme.out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, tree.path("crashme.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  Crash c;
  const auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (c.pid <= 0) return c;
  int status = 0;
  const bool ended = vor::test::wait_until([&] { return waitpid(c.pid, &status, WNOHANG) == c.pid; }, kLimit);
  c.took = std::chrono::steady_clock::now() - start;
  if (!ended) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &status, 0);
  } else if (WIFSIGNALED(status)) {
    c.signal = WTERMSIG(status);
  }
  c.output = vor::test::read_file(tree.path("crashme.out"));
  return c;
}

bool wait_for_restart(const Tree& tree) {
  return vor::test::wait_until([&] { return vor::test::exists(tree.path("restarted")); }, kLimit);
}

// Whether the reporter of the last crash started the daemon again, asked once the reporter and
// whatever it started have ended: it starts the daemon before it ends, so no restart comes later.
bool ended_with_a_restart(const Tree& tree) {
  EXPECT_TRUE(vor::test::wait_until([&] { return !tree.reporter_running() && !tree.daemon_running(); }, kLimit));
  return vor::test::exists(tree.path("restarted"));
}

std::string today() {
  char date[32];
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return date;
}

struct Mode {
  const char* name;
  int signal;
  bool faults_in_crashme;  // the faulting instruction lies in crashme itself
  const char* function;     // where gdb finds the crash in the dump
};

class CrashModes : public ::testing::TestWithParam<Mode> {};

}  // namespace

TEST_P(CrashModes, ReportIsWrittenAndTheDaemonRestartsOnceTheCrashedOneIsGone) {
  const Mode mode = GetParam();
  Tree tree;
  const Crash c = run_crashme(tree, mode.name);
  ASSERT_EQ(c.output.rfind("armed 1\nport ", 0), 0u) << c.output;
  EXPECT_EQ(c.signal, mode.signal);

  ASSERT_TRUE(wait_for_restart(tree));
  const std::string stem = today() + " crash " + std::to_string(c.pid) + "_0";
  EXPECT_EQ(tree.dump_files(), (std::vector<std::string>{stem + ".dmp", stem + ".txt"}));
  const std::string text = vor::test::read_file(tree.bin() + "/dump/" + stem + ".txt");
  EXPECT_TRUE(std::regex_search(text, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d\r\n\r\n"
                                                 "Exception:\r\nModule=\\S+\r\n\r\nSummary:\r\n"
                                                 "WorkingSetSize=\\d+\\.\\d\\dM\r\n")))
      << text;
  EXPECT_NE(text.find("ProductVer=1.0\r\nProductVerDetail=crashme\r\nReportId=0\r\n\r\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("CustomProperty:\r\nsignal=" + std::to_string(mode.signal) + " code="),
            std::string::npos) << text;
  EXPECT_NE(text.find("Module List:\r\n" + tree.bin() + "/crashme   \t[LinkTime: "), std::string::npos)
      << text;
  const size_t stack = text.find("Call Stack:\r\n");
  const size_t modules = text.find("Module List:\r\n");
  ASSERT_LT(stack, modules) << text;
  EXPECT_NE(text.substr(stack, modules - stack).find(std::string(mode.function) + "("), std::string::npos) << text;
  if (mode.faults_in_crashme) {
    EXPECT_NE(text.find("Module=crashme\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Call Stack:\r\ncrashme+0x"), std::string::npos) << text;
  }
  // The dump opens in gdb with the program and shows where it crashed.
  const std::string bt = vor::test::shell_output("gdb -nx -batch -ex 'bt 12' '" + tree.bin() + "/crashme' '" +
                                                 tree.bin() + "/dump/" + stem + ".dmp' 2>&1");
  EXPECT_NE(bt.find(std::string(mode.function) + " ("), std::string::npos) << bt;
  EXPECT_NE(bt.find("Program terminated with signal"), std::string::npos) << bt;
  if (std::string(mode.name) == "two-threads") {
    // Every thread is in the dump: main and both workers.
    const std::string threads = vor::test::shell_output("gdb -nx -batch -ex 'info threads' '" + tree.bin() +
                                                        "/crashme' '" + tree.bin() + "/dump/" + stem + ".dmp' 2>&1");
    size_t count = 0;
    for (size_t at = threads.find("LWP "); at != std::string::npos; at = threads.find("LWP ", at + 1)) ++count;
    EXPECT_GE(count, 3u) << threads;
  }

  struct stat st {};
  ASSERT_EQ(stat((tree.bin() + "/dump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((tree.bin() + "/dump/" + stem + ".txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Started after crashme was gone, with nothing of it or of the reporter inherited.
  const std::string restarted = vor::test::read_file(tree.path("restarted"));
  EXPECT_EQ(restarted.rfind("free\n", 0), 0u) << restarted;
  EXPECT_EQ(restarted.find("socket:"), std::string::npos) << restarted;
  EXPECT_EQ(restarted.find("pipe:"), std::string::npos) << restarted;
  EXPECT_EQ(restarted.find("lockfile"), std::string::npos) << restarted;
}

INSTANTIATE_TEST_SUITE_P(Faultpost, CrashModes,
                         ::testing::Values(Mode{"segv", SIGSEGV, true, "crash_segv"},
                                           Mode{"segv-thread", SIGSEGV, true, "crash_segv"},
                                           Mode{"two-threads", SIGSEGV, true, "crash_segv"},
                                           Mode{"abort", SIGABRT, false, "crash_by"},
                                           Mode{"overflow", SIGSEGV, true, "overflow"},
                                           Mode{"overflow-worker", SIGSEGV, true, "overflow"},
                                           Mode{"segv-busy-malloc", SIGSEGV, true, "crash_segv"},
                                           Mode{"segv-busy-printf", SIGSEGV, true, "crash_segv"},
                                           Mode{"fpe", SIGFPE, true, "crash_fpe"},
                                           Mode{"bus", SIGBUS, true, "crash_bus"},
                                           Mode{"ill", SIGILL, true, "crash_by"}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(FaultpostCrash, UploadsTheArchiveAndDropsItFromTheDumpFolder) {
  Tree tree;
  vor::test::ChildProcess origin({"python3", std::string(getenv("VOR_SOURCE_DIR")) + "/faultpost/tests/capture_origin.py",
                                  "ok", tree.path("captured")});
  std::string line;
  ASSERT_TRUE(origin.read_line(&line));
  vor::test::write_file(tree.path("config/faultpost.ini"),
                        "[faultpost]\ndump_max_mib=32\nupload_endpoint=127.0.0.1:" + line.substr(5) + "\n");
  const Crash c = run_crashme(tree, "segv");
  EXPECT_EQ(c.signal, SIGSEGV);
  ASSERT_TRUE(wait_for_restart(tree));
  const std::string body = vor::test::read_file(tree.path("captured"));
  const size_t zip_at = body.find("Content-Type: application/octet-stream\r\n\r\n");
  ASSERT_NE(zip_at, std::string::npos);
  const size_t start = zip_at + 42;
  const std::string tail = "\r\n-----------------------------1981023eabcd1234--\r\n";
  ASSERT_GT(body.size(), start + tail.size());
  vor::test::write_file(tree.path("sent.zip"), body.substr(start, body.size() - start - tail.size()));
  EXPECT_EQ(vor::test::run_shell("unzip -tq '" + tree.path("sent.zip") + "' >/dev/null"), 0);
  const std::string stem = today() + " crash " + std::to_string(c.pid) + "_0";
  EXPECT_EQ(vor::test::shell_output("unzip -Z1 '" + tree.path("sent.zip") + "'"),
            "crashme.log\n" + stem + ".txt\n" + stem + ".dmp\n");
  EXPECT_EQ(tree.dump_files(), (std::vector<std::string>{stem + ".dmp", stem + ".txt"}));
}

// The action the hook replaced aborts after the report: the process ends by that abort instead
// of hanging in the hook, and the restart follows.
TEST(FaultpostCrash, AReplacedActionThatAbortsEndsTheProcess) {
  Tree tree;
  const Crash c = run_crashme(tree, "segv-chained-abort");
  ASSERT_EQ(c.output.rfind("armed 1\n", 0), 0u) << c.output;
  EXPECT_EQ(c.signal, SIGABRT);
  ASSERT_TRUE(wait_for_restart(tree));
  const std::string stem = today() + " crash " + std::to_string(c.pid) + "_0";
  EXPECT_EQ(tree.dump_files(), (std::vector<std::string>{stem + ".dmp", stem + ".txt"}));
  const std::string text = vor::test::read_file(tree.bin() + "/dump/" + stem + ".txt");
  EXPECT_NE(text.find("CustomProperty:\r\nsignal=11 code="), std::string::npos) << text;
  EXPECT_EQ(vor::test::read_file(tree.path("restarted")).rfind("free\n", 0), 0u);
}

TEST(FaultpostCrash, NoReporterMeansTheHookIsNotArmed) {
  Tree tree(false);
  const Crash c = run_crashme(tree, "segv");
  EXPECT_EQ(c.output.rfind("armed 0\n", 0), 0u) << c.output;
  EXPECT_EQ(c.signal, SIGSEGV);
}

TEST(FaultpostCrash, AReporterThatEndsAtOnceLetsTheProcessDieAtOnce) {
  Tree tree(false);
  tree.write_program("faultpost", "#!/bin/sh\nexit 0\n");
  const Crash c = run_crashme(tree, "segv");
  EXPECT_EQ(c.output.rfind("armed 1\n", 0), 0u) << c.output;
  EXPECT_EQ(c.signal, SIGSEGV);
  EXPECT_LT(c.took, std::chrono::seconds(60));  // not the hook's two-minute wait
}

TEST(FaultpostCrash, ACrashLoopStopsRestartingAndSaysSo) {
  Tree tree;
  const std::string now = std::to_string(time(nullptr)) + "\n";
  vor::test::write_file(tree.path("logs/faultpost.crashes"), now + now + now + now);
  const Crash c = run_crashme(tree, "segv");
  EXPECT_EQ(c.signal, SIGSEGV);
  EXPECT_FALSE(ended_with_a_restart(tree));
  EXPECT_EQ(tree.dump_files().size(), 2u);
  const std::string line = "[faultpost] 5 crash reports within 10 minutes: the daemon is not started again\r\n";
  EXPECT_NE(vor::test::read_file(tree.path("crashme.err")).find(line), std::string::npos);
  EXPECT_TRUE(std::regex_search(vor::test::read_file(tree.path("logs/faultpost.log")),
                                std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d notice: \\[faultpost\\] 5 crash reports ")));
}

// A crash loop while no report can be kept (the dump folder is a file): the guard still counts
// every crash, so the first four restart the daemon and the fifth does not.
TEST(FaultpostCrash, ACrashLoopStopsRestartingWhenNoReportCanBeKept) {
  Tree tree;
  vor::test::write_file(tree.bin() + "/dump", "");
  for (int i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run_crashme(tree, "segv").signal, SIGSEGV);
    ASSERT_TRUE(wait_for_restart(tree));
    ASSERT_TRUE(vor::test::wait_until([&] { return !tree.reporter_running(); }, kLimit));
    fs::remove(tree.path("restarted"));
  }
  EXPECT_EQ(run_crashme(tree, "segv").signal, SIGSEGV);
  EXPECT_FALSE(ended_with_a_restart(tree));
  const std::string line = "[faultpost] 5 crash reports within 10 minutes: the daemon is not started again\r\n";
  EXPECT_NE(vor::test::read_file(tree.path("crashme.err")).find(line), std::string::npos);
  EXPECT_NE(vor::test::read_file(tree.path("logs/faultpost.log")).find(" notice: " + line), std::string::npos);
}

// Neither a report nor the crash count can be kept: the guard cannot tell a crash loop, so the
// daemon is not started again, and the reporter says why.
TEST(FaultpostCrash, ACrashThatCannotBeCountedIsNotRestarted) {
  Tree tree;
  vor::test::write_file(tree.bin() + "/dump", "");
  fs::create_directories(tree.path("logs/faultpost.crashes"));
  EXPECT_EQ(run_crashme(tree, "segv").signal, SIGSEGV);
  EXPECT_FALSE(ended_with_a_restart(tree));
  const std::string line = "[faultpost] the crash count cannot be kept in '" + tree.bin() +
                           "/../logs/faultpost.crashes' (Is a directory): the daemon is not started again\r\n";
  EXPECT_NE(vor::test::read_file(tree.path("crashme.err")).find(line), std::string::npos)
      << vor::test::read_file(tree.path("crashme.err"));
  EXPECT_NE(vor::test::read_file(tree.path("logs/faultpost.log")).find(" error: " + line), std::string::npos);
}

// A dump folder that cannot be made: no report is kept, and the reporter says why on standard
// error and in its log; the crashed process is still signalled at once (not left to the hook's
// wait), and the daemon starts again once it is gone.
TEST(FaultpostCrash, AnUnusableDumpFolderIsReportedAndTheRestartWaitsForTheEnd) {
  struct Case {
    const char* name;
    void (*make)(const std::string& dump);
    const char* why;
  };
  const Case cases[] = {
      {"a file", [](const std::string& dump) { vor::test::write_file(dump, ""); }, "not a folder"},
      {"a link to nowhere", [](const std::string& dump) { fs::create_symlink(dump + "-missing/x", dump); },
       "No such file or directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Tree tree;
    k.make(tree.bin() + "/dump");
    const Crash c = run_crashme(tree, "segv");
    ASSERT_EQ(c.output.rfind("armed 1\n", 0), 0u) << c.output;
    EXPECT_EQ(c.signal, SIGSEGV);
    EXPECT_LT(c.took, std::chrono::seconds(60));  // the reporter's wait for its end is 60 s
    ASSERT_TRUE(wait_for_restart(tree));
    EXPECT_EQ(vor::test::read_file(tree.path("restarted")).rfind("free\n", 0), 0u);
    ASSERT_TRUE(vor::test::wait_until([&] { return !tree.reporter_running(); }, kLimit));
    const std::string line = "[faultpost] no crash report kept for process " + std::to_string(c.pid) +
                             ": the folder '" + tree.bin() + "/dump' cannot be made (" + k.why + ")\r\n";
    EXPECT_NE(vor::test::read_file(tree.path("crashme.err")).find(line), std::string::npos)
        << vor::test::read_file(tree.path("crashme.err"));
    EXPECT_NE(vor::test::read_file(tree.path("logs/faultpost.log")).find(" error: " + line), std::string::npos);
  }
}

TEST(FaultpostCrash, SystemdRestartsAServiceItself) {
  {
    Tree tree;
    const Crash c = run_crashme(tree, "segv", {"INVOCATION_ID=abc"}, {"-service"});
    EXPECT_EQ(c.signal, SIGSEGV);
    ASSERT_TRUE(vor::test::wait_until([&] { return !tree.reporter_running(); }, kLimit));
    EXPECT_EQ(tree.dump_files().size(), 2u);
    EXPECT_FALSE(vor::test::exists(tree.path("restarted")));
  }
  for (const char* invocation : {"INVOCATION_ID=abc", "INVOCATION_ID="}) {
    SCOPED_TRACE(invocation);
    Tree tree;
    const Crash c = run_crashme(tree, "segv", {invocation}, {invocation[14] ? "" : "-service"});
    EXPECT_EQ(c.signal, SIGSEGV);
    EXPECT_TRUE(wait_for_restart(tree));
  }
}

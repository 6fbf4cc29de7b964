// The crash-loop guard's count: the crash times file beside the reporter's log, what it keeps,
// what it drops, and the verdict with its line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fp_crashloop.h"
#include "vor_tempdir.h"

using namespace vor::faultpost;
using vor::test::TempDir;

namespace {

namespace fs = std::filesystem;

constexpr time_t kNow = 1700000000;

// The line of a crash the given seconds before kNow.
std::string ago(time_t seconds) { return std::to_string(kNow - seconds) + "\n"; }

std::string loop_line(int count) {
  return "[faultpost] " + std::to_string(count) +
         " crash reports within 10 minutes: the daemon is not started again\r\n";
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

struct GuardCase {
  const char* name;
  std::optional<std::string> before;  // nothing: no file
  GuardVerdict::Kind kind;
  int recent;
  std::string after;
};

const GuardCase kGuardCases[] = {
    {"no file: no earlier crash", std::nullopt, GuardVerdict::kRestart, 1, ago(0)},
    {"an empty file", "", GuardVerdict::kRestart, 1, ago(0)},
    {"three before", ago(300) + ago(200) + ago(100), GuardVerdict::kRestart, 4,
     ago(300) + ago(200) + ago(100) + ago(0)},
    {"four before: the limit", ago(400) + ago(300) + ago(200) + ago(1), GuardVerdict::kCrashLoop, 5,
     ago(400) + ago(300) + ago(200) + ago(1) + ago(0)},
    {"five before", ago(5) + ago(4) + ago(3) + ago(2) + ago(1), GuardVerdict::kCrashLoop, 6,
     ago(5) + ago(4) + ago(3) + ago(2) + ago(1) + ago(0)},
    {"older than the window drop out", ago(5000) + ago(601) + ago(600) + ago(10) + ago(1), GuardVerdict::kRestart,
     4, ago(600) + ago(10) + ago(1) + ago(0)},
    {"times after now (a clock set back) drop out", ago(-60) + ago(-1) + ago(30) + ago(20) + ago(10),
     GuardVerdict::kRestart, 4, ago(30) + ago(20) + ago(10) + ago(0)},
    {"nothing readable", std::string("\0\xff garbage\r\n", 12), GuardVerdict::kRestart, 1, ago(0)},
    {"damaged lines drop, the times still count",
     ago(40) + "12abc\n" + ago(30) + "-5\n \n" + ago(20) + std::string(30, '9') + "\n" +
         std::to_string(kNow - 10) + "\r\n" + ago(5),
     GuardVerdict::kCrashLoop, 5, ago(40) + ago(30) + ago(20) + ago(5) + ago(0)},
    {"a last line without its end", ago(30) + std::to_string(kNow - 20), GuardVerdict::kRestart, 3,
     ago(30) + ago(20) + ago(0)},
};

}  // namespace

TEST(FaultpostCrashLoop, CountsTheCrashesOfTheWindowAndStopsAtTheLimit) {
  for (const GuardCase& c : kGuardCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("faultpost.crashes");
    if (c.before) vor::test::write_file(path, *c.before);
    const GuardVerdict v = judge_crash(path, kNow);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.recent, c.recent);
    EXPECT_EQ(v.line, c.kind == GuardVerdict::kCrashLoop ? loop_line(c.recent) : "");
    EXPECT_EQ(vor::test::read_file(path), c.after);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"faultpost.crashes"});  // no temporary left
  }
}

// Crashes one after another: the fifth within ten minutes stops the restarts, and once the window
// has passed them the earlier ones no longer count.
TEST(FaultpostCrashLoop, OldCrashesDropOutAsTimeGoesOn) {
  TempDir dir;
  const std::string path = dir.file("faultpost.crashes");
  for (time_t t : {0, 150, 300, 450}) EXPECT_EQ(judge_crash(path, kNow + t).kind, GuardVerdict::kRestart) << t;
  GuardVerdict v = judge_crash(path, kNow + 599);
  EXPECT_EQ(v.kind, GuardVerdict::kCrashLoop);
  EXPECT_EQ(v.line, loop_line(5));
  v = judge_crash(path, kNow + 700);  // the crash at 0 is out: 150 to 700
  EXPECT_EQ(v.kind, GuardVerdict::kCrashLoop);
  EXPECT_EQ(v.recent, 5);
  v = judge_crash(path, kNow + 1000);  // 450 to 1000
  EXPECT_EQ(v.kind, GuardVerdict::kRestart);
  EXPECT_EQ(v.recent, 4);
  EXPECT_EQ(judge_crash(path, kNow + 2000).recent, 1);
  EXPECT_EQ(vor::test::read_file(path), std::to_string(kNow + 2000) + "\n");
}

// A file the guard cannot write: the crash goes uncounted, so no loop could be told, and the
// daemon is not started again, with the reason.
TEST(FaultpostCrashLoop, AFileThatCannotBeWrittenStopsTheRestartAndSaysWhy) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* why;
  };
  const Case cases[] = {
      {"a folder at its path", [](const std::string& path) { fs::create_directories(path); }, "Is a directory"},
      {"its folder missing", [](const std::string& path) { fs::remove_all(fs::path(path).parent_path()); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("logs/faultpost.crashes");
    fs::create_directories(dir.file("logs"));
    c.make(path);
    const GuardVerdict v = judge_crash(path, kNow);
    EXPECT_EQ(v.kind, GuardVerdict::kNotCounted);
    EXPECT_EQ(v.line, "[faultpost] the crash count cannot be kept in '" + path + "' (" + c.why +
                          "): the daemon is not started again\r\n");
    if (fs::exists(dir.file("logs"))) {
      EXPECT_EQ(names_in(dir.file("logs")), std::vector<std::string>{"faultpost.crashes"});
    }
  }
}

// Whatever sits at the path is read without waiting on it: a pipe with no writer reads as no
// earlier crash and is replaced by the file.
TEST(FaultpostCrashLoop, APipeAtThePathDoesNotHoldTheReporter) {
  TempDir dir;
  const std::string path = dir.file("faultpost.crashes");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const GuardVerdict v = judge_crash(path, kNow);
  EXPECT_EQ(v.kind, GuardVerdict::kRestart);
  EXPECT_EQ(v.recent, 1);
  EXPECT_EQ(vor::test::read_file(path), ago(0));
}

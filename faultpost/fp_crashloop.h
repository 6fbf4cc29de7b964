// The crash-loop guard: the times of the daemon's recent crashes, kept in a small file beside the
// reporter's log, so that the guard holds whatever became of the reports in the dump folder.
#pragma once
#include <time.h>

#include <string>

namespace vor::faultpost {

// This many crashes within the window, the last one included, stop the restarts.
constexpr int kCrashLoopLimit = 5;
constexpr time_t kCrashLoopWindowSeconds = 600;

// Only this much of the file is read: it holds a few times, one per line.
constexpr size_t kCrashTimesMaxBytes = 4096;

// What the guard makes of one more crash.
struct GuardVerdict {
  enum Kind { kRestart, kCrashLoop, kNotCounted };
  Kind kind = kRestart;
  int recent = 0;    // crashes within the window, this one included
  std::string line;  // why the daemon is not started again (kCrashLoop, kNotCounted)
};

// Adds a crash at now to the times in the file at path and judges them. Times outside the window
// drop out of the file; so do lines that are no time and times after now (a clock set back), so a
// damaged file loses only what cannot be read, and a missing one means no earlier crash. When the
// file cannot be written the crash goes uncounted, and the daemon is not started again: a loop
// could no longer be told.
GuardVerdict judge_crash(const std::string& path, time_t now);

}  // namespace vor::faultpost

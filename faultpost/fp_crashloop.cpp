#include "fp_crashloop.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

namespace vor::faultpost {
namespace {

// A line of the file: the decimal seconds of one crash, nothing else.
std::optional<time_t> time_of(const std::string& line) {
  if (line.empty() || line.size() > 18 || line.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return static_cast<time_t>(strtoll(line.c_str(), nullptr, 10));
}

// At most kCrashTimesMaxBytes of the file; empty when it is missing or cannot be read. Opened
// without blocking: whatever sits at the path must not hold the reporter.
std::string read_head(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string bytes(kCrashTimesMaxBytes, '\0');
  size_t have = 0;
  for (ssize_t n; have < bytes.size() && (n = read(fd, &bytes[have], bytes.size() - have)) > 0;)
    have += static_cast<size_t>(n);
  close(fd);
  bytes.resize(have);
  return bytes;
}

std::vector<time_t> recent_times(const std::string& path, time_t now) {
  std::vector<time_t> times;
  std::istringstream lines(read_head(path));
  for (std::string line; std::getline(lines, line);) {
    const std::optional<time_t> t = time_of(line);
    if (t && *t >= now - kCrashLoopWindowSeconds && *t <= now) times.push_back(*t);
  }
  return times;
}

int failure() { return errno != 0 ? errno : EIO; }

// Written to a hidden file beside path, synced, then renamed over it, so a reader never meets
// half a file (the daemon's saves work alike; the reporter links nothing of the daemon's, which
// may be what crashed). Empty on success, else the reason of the step that failed.
std::string replace_file(const std::string& path, const std::string& bytes) {
  const size_t name = path.rfind('/') + 1;  // 0 when there is no '/'
  std::string tmp = path.substr(0, name) + "." + path.substr(name) + ".XXXXXX";
  errno = 0;
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return strerror(failure());
  int err = 0;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0) err = failure();
  if (close(fd) != 0 && err == 0) err = failure();
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = failure();
  if (err == 0) return "";
  unlink(tmp.c_str());
  return strerror(err);
}

}  // namespace

GuardVerdict judge_crash(const std::string& path, time_t now) {
  std::vector<time_t> times = recent_times(path, now);
  times.push_back(now);
  std::string text;
  for (const time_t t : times) text += std::to_string(t) + "\n";
  GuardVerdict v;
  v.recent = static_cast<int>(times.size());
  const std::string why = replace_file(path, text);
  if (!why.empty()) {
    v.kind = GuardVerdict::kNotCounted;
    v.line = "[faultpost] the crash count cannot be kept in '" + path + "' (" + why +
             "): the daemon is not started again\r\n";
  } else if (v.recent >= kCrashLoopLimit) {
    v.kind = GuardVerdict::kCrashLoop;
    v.line = "[faultpost] " + std::to_string(v.recent) + " crash reports within " +
             std::to_string(kCrashLoopWindowSeconds / 60) + " minutes: the daemon is not started again\r\n";
  }
  return v;
}

}  // namespace vor::faultpost

// The console writer with standard output on a pipe, as the node's console is when a service
// manager or a script reads it: lines of many threads, some longer than the pipe writes the kernel
// keeps whole, each arrive whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vor_kit.h"

namespace {

// Standard output on a pipe whose reading end a thread drains into text until the last writer
// goes; the old standard output comes back when this ends.
class PipedStdout {
 public:
  PipedStdout() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The smallest pipe: long lines reach the kernel in several pieces, waiting for the reader.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    reader_ = std::thread([this, in = fds[0]] {
      char buffer[512];  // small reads keep the pipe full for the writers
      for (ssize_t n; (n = read(in, buffer, sizeof buffer)) != 0;) {
        if (n > 0) text_.append(buffer, static_cast<size_t>(n));
      }
      close(in);
    });
  }
  ~PipedStdout() { finish(); }
  bool ok() const { return saved_ >= 0; }

  // Puts standard output back and answers everything the pipe carried.
  const std::string& finish() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// A thread's nth line: its own fill letter, in a length that runs from none to well past what
// one pipe write keeps whole.
std::string fill_of(int thread, int n) { return std::string(static_cast<size_t>((n * 7919) % 20000), 'a' + thread); }

TEST(ConsoleLinePipe, LinesOfEightThreadsArriveWholeOnAPipe) {
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  std::string text;
  {
    PipedStdout out;
    ASSERT_TRUE(out.ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int n = 0; n < kLines; ++n) vor::console_line("[thread %d] line %d %s\r\n", t, n, fill_of(t, n).c_str());
      });
    }
    for (auto& th : threads) th.join();
    text = out.finish();
  }
  std::istringstream in(text);
  std::map<int, int> next;
  for (std::string line; std::getline(in, line);) {
    int t = -1, n = -1, used = 0;
    ASSERT_EQ(sscanf(line.c_str(), "[thread %d] line %d%n", &t, &n, &used), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    ASSERT_EQ(n, next[t]) << "thread " << t;
    // Another thread's bytes inside this line would break its fill or its length.
    ASSERT_EQ(line.substr(static_cast<size_t>(used)), " " + fill_of(t, n) + "\r") << "thread " << t << " line " << n;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// Text that stdio still buffers for standard output is written before the line, not after it.
TEST(ConsoleLinePipe, StdioTextStillBufferedGoesBeforeTheLine) {
  PipedStdout out;
  ASSERT_TRUE(out.ok());
  std::fputs("[stdio] no line end yet, ", stdout);
  vor::console_line("[console] %s\r\n", "line");
  EXPECT_EQ(out.finish(), "[stdio] no line end yet, [console] line\r\n");
}

}  // namespace

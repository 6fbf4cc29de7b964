// A helper process of the tests (a python peer, a server, this test program again): started with
// its stdin and stdout on pipes (and more environment variables when given, each in the place of
// the one inherited), read line by line, and ended with the test (stdin closed, then SIGTERM,
// then reaped) or killed at once.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "vor_wait.h"

extern char** environ;

namespace vor::test {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args, std::vector<std::string> more_env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      if (!sets_variable_of(more_env, *e)) envp.push_back(*e);
    }
    for (auto& e : more_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }

  // Kills the child with SIGKILL and reaps it; true when it was running and died of the signal.
  // What it printed before stays readable.
  bool kill_hard() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The next line the child prints (without its newline); false when none comes within limit.
  bool read_line(std::string* line, std::chrono::milliseconds limit = kPatience) {
    line->clear();
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[256];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  // True when one of the NAME=value texts sets the variable of the environment entry.
  static bool sets_variable_of(const std::vector<std::string>& vars, const char* entry) {
    const char* equals = std::strchr(entry, '=');
    if (!equals) return false;
    const size_t through_equals = static_cast<size_t>(equals - entry) + 1;
    for (const std::string& v : vars) {
      if (v.compare(0, through_equals, entry, through_equals) == 0) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

}  // namespace vor::test

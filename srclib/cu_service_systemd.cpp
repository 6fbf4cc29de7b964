// The systemd backend of the service layer: a unit file per service, and systemctl run with
// an argument vector (never through a shell) for everything else.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cu_file_internal.h"
#include "cu_service_internal.h"
#include "vor_io.h"

// The child processes started by run inherit this process's environment through this pointer.
extern char** environ;

namespace cu_service_internal {
namespace {

// Wait hint that query reports only for the start-pending and stop-pending states; every other
// state leaves it at the Status default.
constexpr uint32_t kPendingWaitHint = 30000;

// A CR or LF would end a setting's line in the unit text, so systemd_unit_text refuses any display
// name or argument word that holds one.
bool has_line_end(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Specifiers (%) would be expanded by systemd everywhere, variables ($) in the arguments
// after the program path; quotes keep blanks in one word.
std::string quote_exec_word(const std::string& word, bool is_program) {
  std::string out;
  out.push_back('"');
  for (char c : word) {
    // Example: the argument word a"b%c$x becomes "a\"b%%c$$x"; as the program word, $ is not
    // doubled, so /opt/$d stays "/opt/$d".
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%' || (c == '$' && !is_program)) out += c;
    out += c;
  }
  out.push_back('"');
  return out;
}

// Doubles every %, so a display name of "50% load" is written as "50%% load" and systemd shows it
// unchanged instead of expanding a specifier.
std::string escape_specifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Runs a program with arguments; answers its exit status, or an errno value when it could not
// run. With `out` its standard output is collected there, else it goes to /dev/null.
int run(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  // The argv entries point into program and args, which stay alive until the spawn returns; the
  // trailing null is required by the exec interface.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  // The pipe is close-on-exec, but the dup2 onto stdout gives the child a copy without that flag,
  // so the child keeps only its stdout end.
  if (out && pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    // Without out, stdout goes to /dev/null; stderr is left inherited.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // A program name with a slash is used as a path; a bare name is searched for along PATH by
  // posix_spawnp.
  const int err = program.find('/') != std::string::npos
                      ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                      : posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    // The parent's write end must be closed before reading; otherwise read_some never sees end of
    // file, even after the child exits.
    close(pipe_fds[1]);
    // The pipe is drained before waitpid, so a child whose output exceeds the pipe's capacity is
    // not left blocked while the parent waits for it.
    if (err == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = vor::io::read_some(pipe_fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
  }
  // When the spawn failed there is no child to wait for, and its error is answered.
  if (err != 0) return err;
  int status = 0;
  if (vor::io::retry([&] { return waitpid(pid, &status, 0); }) < 0) return errno;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child that did not exit normally, for example one killed by a signal, is reported as EINTR.
  return EINTR;
}

// Finds a line starting with key= and answers the rest of that line, or "" when there is none.
// Example: "ActiveState=active\nMainPID=42\n" with MainPID gives pos 19, a value starting at 27,
// and length 29-19-8=2, so "42".
std::string property(const std::string& text, const std::string& key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, key.size() + 1, key + "=") == 0) return text.substr(pos + key.size() + 1, end - pos - key.size() - 1);
    pos = end + 1;
  }
  return "";
}

class SystemdBackend : public Backend {
 public:
  SystemdBackend(std::string unit_dir, std::string systemctl)
      : unit_dir_(std::move(unit_dir)), systemctl_(std::move(systemctl)) {}

  // Checks only that the unit directory exists and is a directory; systemd itself is not
  // contacted.
  int connect() override {
    struct stat st;
    if (stat(unit_dir_.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }

  // A service exists exactly when its unit file exists.
  int open(const std::string& name) override { return access(unit_path(name).c_str(), F_OK) == 0 ? 0 : errno; }

  // Order: refuse an existing unit, render the text (EINVAL when it is refused), write the file,
  // daemon-reload so systemd sees it, then enable. A failure after the write leaves the file in
  // place.
  int create(const ServiceDefinition& def) override {
    if (access(unit_path(def.name).c_str(), F_OK) == 0) return EEXIST;
    std::optional<std::string> text = systemd_unit_text(def);
    if (!text) return EINVAL;
    if (int err = cu_internal::replace_file(unit_path(def.name), *text)) return err;
    if (int err = systemctl({"daemon-reload"})) return err;
    return systemctl({"enable", unit(def.name)});
  }

  // The unit is disabled while its file still exists, then the file is unlinked, and the reload
  // makes systemd drop it.
  int remove(const std::string& name) override {
    if (int err = systemctl({"disable", unit(name)})) return err;
    if (unlink(unit_path(name).c_str()) != 0) return errno;
    return systemctl({"daemon-reload"});
  }

  // --no-block queues the job and returns at once; progress appears through query's pending
  // states.
  int start(const std::string& name) override { return systemctl({"start", "--no-block", unit(name)}); }
  int stop(const std::string& name) override { return systemctl({"stop", "--no-block", unit(name)}); }

  // States not matched below, such as inactive, failed or a missing line, keep the Status default.
  // pid and exit_code come from atoi, so they are 0 when absent.
  int query(const std::string& name, Status& out) override {
    std::string text;
    if (int err = run(systemctl_, {"show", "--property=ActiveState,MainPID,ExecMainStatus", unit(name)}, &text)) {
      return err;
    }
    const std::string active = property(text, "ActiveState");
    out = Status();
    if (active == "active" || active == "reloading") {
      out.state = kRunning;
    } else if (active == "activating") {
      out.state = kStartPending;
    } else if (active == "deactivating") {
      out.state = kStopPending;
    }
    if (out.state == kStartPending || out.state == kStopPending) out.wait_hint = kPendingWaitHint;
    out.pid = atoi(property(text, "MainPID").c_str());
    out.exit_code = atoi(property(text, "ExecMainStatus").c_str());
    return 0;
  }

 private:
  // Example: "web" becomes web.service, stored at unit_dir_/web.service.
  static std::string unit(const std::string& name) { return name + ".service"; }
  std::string unit_path(const std::string& name) const { return unit_dir_ + "/" + unit(name); }
  int systemctl(const std::vector<std::string>& args) { return run(systemctl_, args, nullptr); }

  std::string unit_dir_;
  std::string systemctl_;
};

}  // namespace

// Answers nullopt for an empty argv or a line break in the display name or any word. The first
// word is quoted as the program. {"/usr/bin/d","--x=$A"} gives ExecStart="/usr/bin/d" "--x=$$A".
std::optional<std::string> systemd_unit_text(const ServiceDefinition& def) {
  if (def.argv.empty() || has_line_end(def.display_name)) return std::nullopt;
  std::string exec;
  for (const std::string& word : def.argv) {
    if (has_line_end(word)) return std::nullopt;
    const bool is_program = exec.empty();
    if (!is_program) exec.append(" ");
    exec.append(quote_exec_word(word, is_program));
  }
  std::string text;
  text.append("[Unit]\nDescription=").append(escape_specifiers(def.display_name));
  // After a crash the unit starts the daemon again, but stops trying in a crash loop.
  text.append("\nWants=network-online.target\nAfter=network-online.target\n");
  // The limit is five starts within 600 seconds.
  text.append("StartLimitIntervalSec=600\nStartLimitBurst=5\n\n");
  // With Type=notify, systemd holds the unit in activating until the daemon reports readiness, and
  // query shows that as kStartPending.
  text.append("[Service]\nType=notify\nExecStart=").append(exec);
  // on-abnormal restarts after a signal, timeout or watchdog, but not after any exit code.
  text.append("\nRestart=on-abnormal\nTimeoutStopSec=30\nLimitNOFILE=65536\n\n");
  text.append("[Install]\nWantedBy=multi-user.target\n");
  return text;
}

std::unique_ptr<Backend> make_systemd_backend(const std::string& unit_dir, const std::string& systemctl) {
  return std::make_unique<SystemdBackend>(unit_dir, systemctl);
}

}  // namespace cu_service_internal

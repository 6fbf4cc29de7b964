/*
 * Handles one crash of the daemon: it opens a pidfd and reads the daemon's command line and crash
 * record from its memory, gathers stack, system and module details, and writes a private text
 * report and core dump in the dump folder. For a crash (type 0) it then writes one byte to the
 * pipe on descriptor 3 so the hook can go on. It uploads the report when an endpoint is set.
 * Unless systemd manages the daemon or the crash guard refuses, it waits for the old process to
 * end and spawns a new one.
 */
#include "fp_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "fp_config.h"
#include "fp_core.h"
#include "fp_crashloop.h"
#include "fp_dumpdir.h"
#include "fp_record.h"
#include "fp_stack.h"
#include "fp_system.h"

extern char** environ;

namespace vor::faultpost {
namespace {

// Arguments are NUL-separated; the text is empty when the process is gone.
std::string command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written with owner-only access: the report holds the crashed process's texts.
bool write_private_file(const std::string& path, const std::string& bytes) {
  // Mode 0600 applies only when the file is created; a short write answers false.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// A pidfd of the crashed process, -1 when none could be had.
struct PidFd {
  explicit PidFd(pid_t pid) : fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd >= 0) close(fd);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  const int fd;
};

std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* format, ...) {
  char line[8192];  // room for two paths
  va_list args;
  va_start(args, format);
  // vsnprintf answers the full length the text needs, so a longer text is cut to what the buffer
  // held: n = 9000 keeps 8191 bytes, and n <= 0 gives an empty string.
  const int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return n > 0 ? std::string(line, std::min(static_cast<size_t>(n), sizeof line - 1)) : std::string();
}

// The reporter's lines: on standard error (the crashed daemon's) and in its own log, each log
// line after the local time and its level.
class Lines {
 public:
  explicit Lines(std::string log_path) : log_path_(std::move(log_path)) {}
  void error(const std::string& line) const { say("error: ", line); }
  void notice(const std::string& line) const { say("notice: ", line); }

 private:
  void say(const char* level, const std::string& line) const {
    (void)!write(STDERR_FILENO, line.data(), line.size());
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
    const std::string entry = stamp + std::string(level) + line;
    // Reopened with O_APPEND for every line, so each entry goes to the file's current end; if the
    // log cannot be opened, only standard error has the line.
    const int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return;
    (void)!write(fd, entry.data(), entry.size());
    close(fd);
  }
  std::string log_path_;
};

// The crashed process waits on a pipe at descriptor 3 for one byte.
void signal_dump_written() {
  struct stat st {};
  // Only a pipe is written: if descriptor 3 was not inherited or is another kind of file, nothing
  // is written or closed.
  if (fstat(kEventDescriptor, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const char one = 1;
  (void)!write(kEventDescriptor, &one, 1);
  close(kEventDescriptor);
}

ReportInput gather_report(pid_t pid, const CrashRecord& record, const ReadMemory& read) {
  ReportInput in;
  in.now = time(nullptr);
  in.record = record;
  const std::vector<Mapping> maps = read_mappings(pid);
  in.module_name = file_name_of_path(record.module_path);
  // The module name comes from the record's path unless the faulting address lies in a mapped
  // file; if unwinding finds no frame, the lone address is still reported, e.g. "libx.so+0x2234".
  if (auto ip = faulting_instruction(record.exception, read)) {
    if (const Mapping* m = mapping_of(maps, *ip)) in.module_name = file_name_of_path(m->path);
    in.stack_lines = unwind_crashing_thread(static_cast<pid_t>(record.tid), *ip, maps);
    if (in.stack_lines.empty()) in.stack_lines.push_back(describe_address(maps, *ip));
  }
  in.summary = read_system_summary(pid);
  in.module_lines = module_lines(maps);
  return in;
}

void write_dump(const std::string& path, pid_t pid, const CrashRecord& record, const ReadMemory& read,
                const Settings& settings) {
  CoreInput core;
  core.pid = pid;
  core.tid = static_cast<pid_t>(record.tid);
  siginfo_t info{};
  ucontext_t context{};
  // Signal and registers go into the core only when the whole exception pair reads back.
  if (read_crash_context(record.exception, read, &info, &context)) {
    core.signal = info.si_signo;
    core.context = &context;
  }
  core.other_threads = stop_other_threads(pid, core.tid);
  core.maps = read_mappings(pid);
  // Settings give MiB and the core limit is in bytes: 512 becomes 536870912.
  core.max_bytes = settings.dump_max_mib << 20;
  // A failed core still leaves an empty file at path.
  if (!write_core(path, core, read)) write_private_file(path, "");
  release_threads(core.other_threads);
}

// The process is gone: no /proc entry, or a zombie (which holds no files any more).
bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The state letter follows the last ')' and a space, since the name in parentheses may itself
  // hold ')' or spaces: "42 (a) b) S" gives 'S'.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

// The old daemon holds its lock file and ports until it is gone: waits for that, bounded;
// true once it is gone. Without a pidfd (an older kernel) its /proc entry is watched.
bool wait_for_exit(const PidFd& pidfd, pid_t pid) {
  // A pidfd turns readable when the process exits, so poll answers 1 then and 0 after kExitWaitMs;
  // EINTR starts the wait over.
  if (pidfd.fd >= 0) {
    pollfd p{pidfd.fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, kExitWaitMs)) < 0 && errno == EINTR) {
    }
    return ready > 0;
  }
  for (int waited = 0; waited < kExitWaitMs && !process_gone(pid); waited += 50) usleep(50000);
  return process_gone(pid);
}

void restart_daemon(const std::string& self_dir) {
  const std::string program = self_dir + "/quorind";
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_init(&fa);
  // Descriptors 0 to 2 go to /dev/null and all from 3 up are closed, so the event pipe never
  // reaches the new daemon.
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t child = 0;
  posix_spawn(&child, program.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

}  // namespace

std::string own_folder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

bool restarted_by_systemd(const std::string& daemon_cmdline) {
  // INVOCATION_ID is read from the reporter's own environment, where systemd sets it for a unit's
  // processes; the daemon must also carry a "-service" argument.
  const char* invocation = getenv("INVOCATION_ID");
  if (!invocation || !*invocation) return false;
  std::stringstream args(daemon_cmdline);
  for (std::string a; std::getline(args, a, '\0');)
    if (a == "-service") return true;
  return false;
}

void run_faultpost(const std::vector<std::string>& args, const RunOptions& options) {
  const auto parsed = parse_arguments(args);
  if (!parsed) return;
  const pid_t pid = static_cast<pid_t>(parsed->pid);
  // Taken first: once the crashed process is signalled it may be gone at any moment.
  const PidFd pidfd(pid);
  const std::string daemon_cmdline = command_line_of(pid);
  const ReadMemory read = process_memory(pid);
  const auto record = read_crash_record(parsed->context, read);
  if (!record) return;
  const std::string logs_dir = options.self_dir + "/../logs";
  const Lines lines(logs_dir + "/faultpost.log");
  const std::string dump_dir = options.self_dir + "/dump";
  const Settings settings = read_settings(options.self_dir + "/../config/faultpost.ini");
  const ReportInput input = gather_report(pid, *record, read);
  std::string why;
  // Without the folder nothing is written or uploaded, but a crash is still signalled and its
  // restart judged.
  const bool kept = make_dump_dir(dump_dir, &why);
  std::string base;
  if (kept) {
    base = make_report_base_name(dump_dir, input.now, record->type, pid);
    write_private_file(base + ".txt", compose_report_text(input));
    write_dump(base + ".dmp", pid, *record, read, settings);
    keep_newest_reports(dump_dir, kKeptReports);
  } else {
    lines.error(text("[faultpost] no crash report kept for process %d: the folder '%s' cannot be made (%s)\r\n",
                     static_cast<int>(pid), dump_dir.c_str(), why.c_str()));
  }
  // Any type but 0 (crash) stops here, with its files written and nothing signalled.
  if (record->type != 0) return;
  // Signalled whatever became of the report: the crashed process waits in its hook until then.
  signal_dump_written();
  // The upload comes after the signal, so the crashed process is released before any network wait.
  if (kept && !settings.upload_endpoint.empty()) upload_report(settings.upload_endpoint, *record, base, options.upload);
  if (restarted_by_systemd(daemon_cmdline)) return;
  // Only kRestart goes on; a crash loop is logged as a notice, an uncounted crash as an error.
  const GuardVerdict guard = judge_crash(logs_dir + "/faultpost.crashes", time(nullptr));
  if (guard.kind == GuardVerdict::kCrashLoop) lines.notice(guard.line);
  if (guard.kind == GuardVerdict::kNotCounted) lines.error(guard.line);
  if (guard.kind != GuardVerdict::kRestart) return;
  if (!wait_for_exit(pidfd, pid)) {
    lines.error(text("[faultpost] process %d still runs after %d s: the daemon is not started again\r\n",
                     static_cast<int>(pid), kExitWaitMs / 1000));
    return;
  }
  restart_daemon(options.self_dir);
}

}  // namespace vor::faultpost

#include "fp_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fp_config.h"
#include "fp_core.h"
#include "fp_dumpdir.h"
#include "fp_record.h"
#include "fp_stack.h"
#include "fp_system.h"

extern char** environ;

namespace vor::faultpost {
namespace {

std::string command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written with owner-only access: the report holds the crashed process's texts.
bool write_private_file(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// The crashed process waits on a pipe at descriptor 3 for one byte.
void signal_dump_written() {
  struct stat st {};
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
  if (read_crash_context(record.exception, read, &info, &context)) {
    core.signal = info.si_signo;
    core.context = &context;
  }
  core.other_threads = stop_other_threads(pid, core.tid);
  core.maps = read_mappings(pid);
  core.max_bytes = settings.dump_max_mib << 20;
  if (!write_core(path, core, read)) write_private_file(path, "");
  release_threads(core.other_threads);
}

// The old daemon still holds its lock file and ports until it is gone: wait for that (bounded;
// past the bound the new daemon's own lock check decides).
void wait_for_exit(int pidfd) {
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  while (poll(&p, 1, kExitWaitMs) < 0 && errno == EINTR) {
  }
  close(pidfd);
}

void restart_daemon(const std::string& self_dir) {
  const std::string program = self_dir + "/quorind";
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_init(&fa);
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
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const std::string daemon_cmdline = command_line_of(pid);
  const ReadMemory read = process_memory(pid);
  const auto record = read_crash_record(parsed->context, read);
  if (!record) {
    if (pidfd >= 0) close(pidfd);
    return;
  }
  const std::string dump_dir = options.self_dir + "/dump";
  const Settings settings = read_settings(options.self_dir + "/../config/faultpost.ini");
  const ReportInput input = gather_report(pid, *record, read);
  if (make_dump_dir(dump_dir)) {
    const std::string base = make_report_base_name(dump_dir, input.now, record->type, pid);
    write_private_file(base + ".txt", compose_report_text(input));
    write_dump(base + ".dmp", pid, *record, read, settings);
    keep_newest_reports(dump_dir, kKeptReports);
    if (record->type == 0) {
      signal_dump_written();
      if (!settings.upload_endpoint.empty())
        upload_report(settings.upload_endpoint, *record, base, options.upload);
    }
  }
  if (record->type == 0 && !restarted_by_systemd(daemon_cmdline) &&
      recent_report_texts(dump_dir, time(nullptr), kRecentWindowSeconds) < kRecentReportLimit) {
    wait_for_exit(pidfd);
    restart_daemon(options.self_dir);
  } else if (pidfd >= 0) {
    close(pidfd);
  }
}

}  // namespace vor::faultpost

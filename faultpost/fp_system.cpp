/*
 * Reads what the report needs from the crashed process and the machine: memory through
 * process_vm_readv, mappings and memory figures from /proc, and the OS from /etc/os-release and
 * uname. The mappings parsed here feed mapping_of and describe_address, which turn an address into
 * a file and offset, and module_lines, which lists the mapped ELF files. read_crash_context
 * follows the hook's pointer pair to the signal and registers.
 */
#include "fp_system.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace vor::faultpost {
namespace {

// A "<key>:   <n> kB" line of /proc/<pid>/status, in bytes.
double status_kib(const std::string& status, const char* key) {
  // Callers put a "\n" before the status text so its first line matches too; the number after the
  // colon is returned as written, e.g. "VmRSS:   20480 kB" gives 20480, and a missing key gives 0.
  const size_t at = status.find(std::string("\n") + key + ":");
  if (at == std::string::npos) return 0;
  return strtod(status.c_str() + at + strlen(key) + 2, nullptr);
}

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string os_pretty_name() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // A leading quote drops the first and last character: PRETTY_NAME="Some OS 1" gives Some OS 1.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "unknown Linux";
}

bool is_elf(const std::string& path) {
  char magic[4] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(magic, 4) && memcmp(magic, "\x7f" "ELF", 4) == 0;
}

}  // namespace

ReadMemory process_memory(pid_t pid) {
  return [pid](uint64_t addr, void* out, size_t len) -> size_t {
    size_t done = 0;
    // process_vm_readv may stop short at an unmapped page; the loop retries from there and ends
    // when a read fails, answering the bytes copied so far.
    while (done < len) {
      iovec local{static_cast<char*>(out) + done, len - done};
      iovec remote{reinterpret_cast<void*>(addr + done), len - done};
      const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  };
}

SystemSummary read_system_summary(pid_t pid) {
  SystemSummary s;
  const std::string status = "\n" + whole_file("/proc/" + std::to_string(pid) + "/status");
  s.working_set_mib = status_kib(status, "VmRSS") / 1024.0;
  s.pagefile_mib = (status_kib(status, "RssAnon") + status_kib(status, "VmSwap")) / 1024.0;
  if (const passwd* pw = getpwuid(geteuid())) s.user_name = pw->pw_name;
  char host[1025] = {};
  if (gethostname(host, sizeof host - 1) == 0) s.computer_name = host;
  utsname u{};
  unsigned major = 0, minor = 0, patch = 0;
  // A release such as "6.1.0-13" yields 6.1.0; the bitness says 64 only on x86_64.
  if (uname(&u) == 0) sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
  char version[128];
  snprintf(version, sizeof version, "%u.%u.%u\t%s", major, minor, patch,
           strcmp(u.machine, "x86_64") == 0 ? "osbit 64" : "osbit 32");
  s.os_description = os_pretty_name() + " (" + version + ")";
  s.processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return s;
}

std::vector<Mapping> read_mappings(pid_t pid) {
  std::vector<Mapping> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    Mapping m;
    char perms[8];
    int path_at = 0;
    // Fields are start-end, permissions, offset, device and inode; %n marks where the path begins,
    // and lines with fewer than four fields are skipped.
    if (sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %" SCNx64 " %*s %*u %n", &m.start,
               &m.end, perms, &m.offset, &path_at) < 4)
      continue;
    m.perms = perms;
    if (path_at > 0 && static_cast<size_t>(path_at) < line.size()) m.path = line.substr(path_at);
    maps.push_back(m);
  }
  return maps;
}

std::vector<std::string> module_lines(const std::vector<Mapping>& maps) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  for (const auto& m : maps) {
    // Only absolute paths count, so names like [heap] drop out; each path is listed once, at most
    // 1024, and only when it begins with the ELF magic.
    if (m.path.empty() || m.path[0] != '/' || !seen.insert(m.path).second) continue;
    if (lines.size() == 1024 || !is_elf(m.path)) continue;
    std::string line = m.path;
    struct stat st {};
    if (stat(m.path.c_str(), &st) == 0) {
      struct tm tm {};
      localtime_r(&st.st_mtime, &tm);
      char stamp[64];
      strftime(stamp, sizeof stamp, "   \t[LinkTime: %Y-%m-%d %H.%M.%S]", &tm);
      line += stamp;
    }
    line += " [Company: ] [Product: ] [FileVer: 0.0.0.0] [ProdVer: 0.0.0.0]";
    lines.push_back(line);
  }
  return lines;
}

bool read_crash_context(uint64_t exception, const ReadMemory& read, siginfo_t* info,
                        ucontext_t* context) {
  uint64_t pair[2] = {};
  // Both pointers must be nonzero and each read must return its full size; any short read answers
  // false.
  return exception != 0 && read(exception, pair, sizeof pair) == sizeof pair && pair[0] != 0 &&
         pair[1] != 0 && read(pair[0], info, sizeof *info) == sizeof *info &&
         read(pair[1], context, sizeof *context) == sizeof *context;
}

std::optional<uint64_t> faulting_instruction(uint64_t exception, const ReadMemory& read) {
  siginfo_t info;
  ucontext_t uc;
  if (!read_crash_context(exception, read, &info, &uc)) return std::nullopt;
  // REG_RIP: the register layout is that of x86-64.
  return static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RIP]);
}

const Mapping* mapping_of(const std::vector<Mapping>& maps, uint64_t addr) {
  for (const auto& m : maps)
    if (addr >= m.start && addr < m.end) return &m;
  return nullptr;
}

std::string file_name_of_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string describe_address(const std::vector<Mapping>& maps, uint64_t addr) {
  char text[64];
  const Mapping* m = mapping_of(maps, addr);
  if (!m || m->path.empty()) {
    snprintf(text, sizeof text, "0x%" PRIx64, addr);
    return text;
  }
  // The offset is into the file: mapping start 0x400000, file offset 0x1000 and address 0x401234
  // give "+0x2234".
  snprintf(text, sizeof text, "+0x%" PRIx64, addr - m->start + m->offset);
  return file_name_of_path(m->path) + text;
}

}  // namespace vor::faultpost

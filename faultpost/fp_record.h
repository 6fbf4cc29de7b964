// The crash record the hook leaves in the crashed process, read from outside it, and the
// report text made from it.
#pragma once
#include <stdint.h>
#include <time.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vor::faultpost {

// Layout of the record the hook fills (little-endian, 64-bit addresses of the crashed process).
constexpr size_t kContextSize = 2176;
constexpr size_t kTextWidth = 260;
constexpr size_t kOffType = 0, kOffReportId = 4, kOffProductKey = 8, kOffProductVer = 268,
                 kOffProductVerDetail = 528, kOffPid = 1308, kOffTid = 1312, kOffCustomText = 1320,
                 kOffCustomLen = 1328, kOffExtraFiles = 1336, kOffExtraCount = 1344,
                 kOffCallStack = 1352, kOffCallStackLen = 1360, kOffModulePath = 1364,
                 kOffException = 1632, kOffEvent = 1640;

// Every length comes from a process whose memory may be broken: bounded before use.
constexpr int32_t kMaxTextBytes = 1 << 20;
constexpr int32_t kMaxExtraFiles = 64;

// Copies up to len bytes at addr of the crashed process into out; answers how many it copied.
using ReadMemory = std::function<size_t(uint64_t addr, void* out, size_t len)>;

struct CrashRecord {
  uint32_t type = 0;
  uint32_t report_id = 0;
  std::string product_key, product_version, product_version_detail;
  uint32_t pid = 0, tid = 0;
  std::string custom_text;
  std::vector<std::string> extra_files;
  std::optional<std::string> call_stack;  // empty when its read failed
  std::string module_path;
  uint64_t exception = 0;  // address of {siginfo_t*, ucontext_t*} in the crashed process
  uint64_t event = 0;
};

// The record at address, or nothing when the address is 0 or the record cannot be read whole.
std::optional<CrashRecord> read_crash_record(uint64_t address, const ReadMemory& read);

// The crashed process's memory and the machine, for the summary lines.
struct SystemSummary {
  double working_set_mib = 0, pagefile_mib = 0;
  std::string user_name, computer_name, os_description;
  int processors = 0;
};

struct ReportInput {
  time_t now = 0;
  CrashRecord record;
  std::string module_name;              // file name of the faulting module
  std::vector<std::string> stack_lines;  // used when the record carries no call-stack text
  SystemSummary summary;
  std::vector<std::string> module_lines;  // one per mapped file, without line end
};

std::string compose_report_text(const ReportInput& in);

// "<dump_dir>/<date> crash|deadlock <pid>_<n>" with the first n no file "<name>.*" uses.
std::string make_report_base_name(const std::string& dump_dir, time_t now, uint32_t type,
                                  uint32_t pid);

// The process id and record address of the reporter's command line ("pid=", "context=").
struct Arguments {
  uint32_t pid = 0;
  uint32_t context = 0;
};
std::optional<Arguments> parse_arguments(const std::vector<std::string>& args);

}  // namespace vor::faultpost

/*
 * Decodes a crash record from the crashed process's memory through a ReadMemory callback. It also
 * turns the record into report text, picks an unused report file name and parses the pid= and
 * context= arguments. read_crash_record copies the fixed-size record and follows its pointers to
 * the custom text, the call stack and the extra-file table, clamping every length to the k*
 * limits. compose_report_text lays the record out beside a SystemSummary, stack lines and module
 * lines, ending each line with CRLF.
 */
#include "fp_record.h"

#include <dirent.h>
#include <string.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vor::faultpost {
namespace {

template <typename T>
T field(const uint8_t* ctx, size_t offset) {
  T v;
  memcpy(&v, ctx + offset, sizeof v);
  return v;
}

// A fixed-width text of the record: ends at its first NUL, or at byte 259 when it has none.
std::string fixed_text(const uint8_t* at) {
  size_t n = 0;
  while (n < kTextWidth - 1 && at[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(at), n);
}

// Clamps a value into [0, cap]: -5 becomes 0, and cap+1 becomes cap.
int32_t bounded(int32_t value, int32_t cap) { return value < 0 ? 0 : (value > cap ? cap : value); }

// Length bytes at the pointer, or nothing when they cannot all be read.
std::optional<std::string> pointed_text(const uint8_t* ctx, size_t ptr_off, size_t len_off,
                                        const ReadMemory& read) {
  const uint64_t ptr = field<uint64_t>(ctx, ptr_off);
  const int32_t len = bounded(field<int32_t>(ctx, len_off), kMaxTextBytes);
  std::string text(static_cast<size_t>(len), '\0');
  if (len == 0) return text;
  // A null pointer with a nonzero length, or a short read, yields nothing. A zero length yields an
  // empty text even when the pointer is null.
  if (ptr == 0 || read(ptr, text.data(), text.size()) != text.size()) return std::nullopt;
  return text;
}

std::string two_digits_date(time_t now, const char* format) {
  struct tm tm {};
  // localtime_r makes the date and time follow the local time zone.
  localtime_r(&now, &tm);
  char out[64];
  strftime(out, sizeof out, format, &tm);
  return out;
}

// Any entry that starts with the stem and a dot marks the stem as used: a stem ending "_0" is
// taken by "..._0.txt" but not by "..._01.txt". A folder that cannot be opened reports no use.
bool name_in_use(const std::string& dump_dir, const std::string& stem) {
  DIR* dir = opendir(dump_dir.c_str());
  if (!dir) return false;
  bool used = false;
  const std::string prefix = stem + ".";
  while (dirent* e = readdir(dir)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
      used = true;
      break;
    }
  }
  closedir(dir);
  return used;
}

// strtoul with base detection, read as a 32-bit value; nothing when no digit follows.
std::optional<uint32_t> number_after(const std::string& line, const char* key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* start = line.c_str() + at + strlen(key);
  char* end = nullptr;
  errno = 0;
  // Base 0 reads "0x1f" as hex, "017" as octal and "17" as decimal. Larger values saturate to
  // UINT32_MAX below.
  unsigned long long v = strtoull(start, &end, 0);
  if (end == start) return std::nullopt;
  if (errno == ERANGE || v > UINT32_MAX) v = UINT32_MAX;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<CrashRecord> read_crash_record(uint64_t address, const ReadMemory& read) {
  // Address 0 yields nothing without any read.
  if (address == 0) return std::nullopt;
  uint8_t ctx[kContextSize];
  if (read(address, ctx, sizeof ctx) != sizeof ctx) return std::nullopt;
  CrashRecord r;
  r.type = field<uint32_t>(ctx, kOffType);
  r.report_id = field<uint32_t>(ctx, kOffReportId);
  r.product_key = fixed_text(ctx + kOffProductKey);
  r.product_version = fixed_text(ctx + kOffProductVer);
  r.product_version_detail = fixed_text(ctx + kOffProductVerDetail);
  r.pid = field<uint32_t>(ctx, kOffPid);
  r.tid = field<uint32_t>(ctx, kOffTid);
  // An unreadable custom text becomes empty. The call stack stays optional, and
  // compose_report_text falls back to stack_lines when it is missing or empty.
  r.custom_text = pointed_text(ctx, kOffCustomText, kOffCustomLen, read).value_or("");
  r.call_stack = pointed_text(ctx, kOffCallStack, kOffCallStackLen, read);
  r.module_path = fixed_text(ctx + kOffModulePath);
  r.exception = field<uint64_t>(ctx, kOffException);
  r.event = field<uint64_t>(ctx, kOffEvent);

  const int32_t count = bounded(field<int32_t>(ctx, kOffExtraCount), kMaxExtraFiles);
  const uint64_t files = field<uint64_t>(ctx, kOffExtraFiles);
  if (count > 0 && files != 0) {
    std::vector<uint8_t> table(static_cast<size_t>(count) * kTextWidth);
    const size_t got = read(files, table.data(), table.size());
    // Only whole entries that were read are kept: with entry width W, a read returning 2.5 W bytes
    // yields two names.
    for (size_t i = 0; (i + 1) * kTextWidth <= got; ++i)
      r.extra_files.push_back(fixed_text(table.data() + i * kTextWidth));
  }
  return r;
}

std::string compose_report_text(const ReportInput& in) {
  const CrashRecord& r = in.record;
  std::string t = two_digits_date(in.now, "%Y-%m-%d %H.%M.%S") + "\r\n\r\n";
  // Type 0 is written as an exception and any other value as a deadlock; only exceptions get the
  // extra blank line after Module.
  t += r.type == 0 ? "Exception:\r\n" : "Deadlock:\r\n";
  t += "Module=" + in.module_name + "\r\n";
  if (r.type == 0) t += "\r\n";
  const SystemSummary& s = in.summary;
  char line[2200];
  t += "Summary:\r\n";
  snprintf(line, sizeof line, "WorkingSetSize=%.2fM\r\n", s.working_set_mib);
  t += line;
  snprintf(line, sizeof line, "PagefileUsage=%.2fM\r\n", s.pagefile_mib);
  t += line;
  t += "UserName=" + s.user_name.substr(0, 1024) + "\r\n";
  t += "ComputerName=" + s.computer_name.substr(0, 1024) + "\r\n";
  t += "OSVer=" + s.os_description + "\r\n";
  snprintf(line, sizeof line, "CPU=%d processor(s), type %d arch %d\r\n", s.processors, 8664, 9);
  t += line;
  t += "ProductVer=" + r.product_version + "\r\n";
  t += "ProductVerDetail=" + r.product_version_detail + "\r\n";
  snprintf(line, sizeof line, "ReportId=%u\r\n\r\n", r.report_id);
  t += line;
  t += "CustomProperty:\r\n" + r.custom_text + "\r\n";
  t += "Call Stack:\r\n";
  // The record's own call stack is inserted verbatim, with no added line ends. Otherwise each
  // entry of stack_lines is followed by CRLF.
  if (r.call_stack && !r.call_stack->empty()) {
    t += *r.call_stack;
  } else {
    for (const auto& l : in.stack_lines) t += l + "\r\n";
  }
  t += "\r\n";
  t += "Module List:\r\n";
  for (const auto& m : in.module_lines) t += m + "\r\n";
  t += "\r\n\r\n";
  return t;
}

std::string make_report_base_name(const std::string& dump_dir, time_t now, uint32_t type,
                                  uint32_t pid) {
  const std::string date = two_digits_date(now, "%Y-%m-%d");
  const char* word = type == 0 ? "crash" : "deadlock";
  // Counts n up from 0 until no file in the folder begins with the stem and a dot. The returned
  // path has no extension.
  for (uint32_t n = 0;; ++n) {
    char stem[128];
    snprintf(stem, sizeof stem, "%s %s %u_%u", date.c_str(), word, pid, n);
    if (!name_in_use(dump_dir, stem)) return dump_dir + "/" + stem;
  }
}

std::optional<Arguments> parse_arguments(const std::vector<std::string>& args) {
  std::string line;
  // The arguments are joined with spaces, so "pid=12 context=0x10" parses the same as one argument
  // or as two.
  for (const auto& a : args) line += a + " ";
  auto pid = number_after(line, "pid=");
  auto context = number_after(line, "context=");
  // Both keys are required; a missing key or a key with no digits after it rejects the whole
  // command line.
  if (!pid || !context) return std::nullopt;
  return Arguments{*pid, *context};
}

}  // namespace vor::faultpost

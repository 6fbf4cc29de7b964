// What the reporter learns about the crashed process and the machine from /proc and uname.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <optional>
#include <string>
#include <vector>

#include "fp_record.h"

namespace vor::faultpost {

struct Mapping {
  uint64_t start = 0, end = 0, offset = 0;
  std::string perms;  // "rwxp" as /proc/<pid>/maps shows them
  std::string path;
};

// The crashed process's memory through process_vm_readv.
ReadMemory process_memory(pid_t pid);

SystemSummary read_system_summary(pid_t pid);
std::vector<Mapping> read_mappings(pid_t pid);

// One line per mapped ELF file, in order of first mapping, with its modification time.
std::vector<std::string> module_lines(const std::vector<Mapping>& maps);

// The signal and registers of the crash, from the {siginfo_t*, ucontext_t*} pair at exception.
bool read_crash_context(uint64_t exception, const ReadMemory& read, siginfo_t* info,
                        ucontext_t* context);

// The instruction address of the crash, from the {siginfo_t*, ucontext_t*} pair at exception.
std::optional<uint64_t> faulting_instruction(uint64_t exception, const ReadMemory& read);

// The mapping holding addr, or nothing.
const Mapping* mapping_of(const std::vector<Mapping>& maps, uint64_t addr);

// "<file name>+0x<offset in the file>", or the bare address outside any file.
std::string describe_address(const std::vector<Mapping>& maps, uint64_t addr);

std::string file_name_of_path(const std::string& path);

}  // namespace vor::faultpost

// The dump: an ELF core file of the crashed process that gdb opens beside the program.
#pragma once
#include <sys/types.h>
#include <sys/user.h>
#include <ucontext.h>

#include <string>
#include <vector>

#include "fp_record.h"
#include "fp_system.h"

namespace vor::faultpost {

struct CoreInput {
  pid_t pid = 0;
  pid_t tid = 0;  // the crashing thread
  int signal = 0;
  const ucontext_t* context = nullptr;  // its registers at the fault; none: no thread in the core
  std::vector<std::pair<pid_t, user_regs_struct>> other_threads;  // registers by ptrace
  std::vector<Mapping> maps;
  uint64_t max_bytes = 512ull << 20;  // memory contents beyond this are left out
};

// Stops the process's other threads for tracing and takes their registers; they stay stopped
// (the dump shows one moment) until release_threads. None when tracing is refused.
std::vector<std::pair<pid_t, user_regs_struct>> stop_other_threads(pid_t pid, pid_t crashing);
void release_threads(const std::vector<std::pair<pid_t, user_regs_struct>>& threads);

// Writes the core (owner-only); false when the file cannot be written.
bool write_core(const std::string& path, const CoreInput& in, const ReadMemory& read);

}  // namespace vor::faultpost

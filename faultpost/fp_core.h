// The dump: an ELF core file of the crashed process that gdb opens beside the program.
#pragma once
#include <sys/types.h>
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
  std::vector<Mapping> maps;
  uint64_t max_bytes = 512ull << 20;  // memory contents beyond this are left out
};

// Writes the core (owner-only); false when the file cannot be written.
bool write_core(const std::string& path, const CoreInput& in, const ReadMemory& read);

}  // namespace vor::faultpost

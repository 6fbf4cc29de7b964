// The crashing thread's call stack, unwound from outside the crashed process.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "fp_system.h"

namespace vor::faultpost {

constexpr size_t kMaxFrames = 64;

// One line per frame from the faulting instruction on ("<file>+0x<offset> <function>+0x<n>");
// empty when the thread cannot be traced or the unwinding never reaches that instruction.
std::vector<std::string> unwind_crashing_thread(pid_t tid, uint64_t fault_ip,
                                                const std::vector<Mapping>& maps);

}  // namespace vor::faultpost

/*
 * Unwinds the crashing thread from outside: stop_thread seizes and stops it with ptrace, libunwind
 * walks its frames, those from the faulting instruction outward are kept and named by function_at,
 * and the thread is then detached.
 */
#include "fp_stack.h"

#include <cxxabi.h>
#include <libunwind-ptrace.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace vor::faultpost {
namespace {

std::string function_at(unw_cursor_t* cursor) {
  char name[512];
  unw_word_t offset = 0;
  if (unw_get_proc_name(cursor, name, sizeof name, &offset) != 0) return "";
  int status = 0;
  // The demangled name is used when demangling succeeds, else the raw symbol, followed by the
  // offset into the function: "foo::bar()+0x1a".
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && readable ? readable : name;
  free(readable);
  char tail[32];
  snprintf(tail, sizeof tail, "+0x%" PRIx64, static_cast<uint64_t>(offset));
  return text + tail;
}

// Stops the thread for tracing; false when tracing is refused.
bool stop_thread(pid_t tid) {
  // PTRACE_SEIZE attaches without stopping; PTRACE_INTERRUPT stops the thread, and waitpid with
  // __WALL collects that stop.
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || waitpid(tid, &status, __WALL) != tid) {
    ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> unwind_crashing_thread(pid_t tid, uint64_t fault_ip,
                                                const std::vector<Mapping>& maps) {
  std::vector<std::string> frames;
  if (tid <= 0 || !stop_thread(tid)) return frames;
  unw_addr_space_t space = unw_create_addr_space(&_UPT_accessors, 0);
  void* upt = space ? _UPT_create(tid) : nullptr;
  unw_cursor_t cursor;
  if (upt && unw_init_remote(&cursor, space, upt) == 0) {
    // The thread waits in the hook's handler: the frames below the fault are the hook's own.
    bool reached = false;
    // Unwinding begins in the handler, so frames count only from the faulting address on; 256
    // steps bound the walk if that address is never met.
    for (int step = 0; step < 256 && frames.size() < kMaxFrames; ++step) {
      unw_word_t ip = 0;
      if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0) break;
      if (ip == fault_ip) reached = true;
      if (reached) {
        const std::string function = function_at(&cursor);
        frames.push_back(describe_address(maps, ip) + (function.empty() ? "" : " " + function));
      }
      if (unw_step(&cursor) <= 0) break;
    }
  }
  if (upt) _UPT_destroy(upt);
  if (space) unw_destroy_addr_space(space);
  ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return frames;
}

}  // namespace vor::faultpost

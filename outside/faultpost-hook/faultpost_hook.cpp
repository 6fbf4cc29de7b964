// The in-process crash hook. InitMishap prepares everything a crash needs (the record the
// reporter reads, the reporter's path, the event pipe, an alternate stack, the handlers); the
// handler itself only fills static records and calls async-signal-safe functions, since the
// crashed process's heap and locks may be broken.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "faultpost_hook.h"

extern char** environ;

namespace {

// Offsets of the record the reporter reads (see faultpost/fp_record.h).
constexpr size_t kContextSize = 2176, kTextWidth = 260;
constexpr size_t kOffProductKey = 8, kOffProductVer = 268, kOffProductVerDetail = 528,
                 kOffPid = 1308, kOffTid = 1312, kOffCustomText = 1320, kOffCustomLen = 1328,
                 kOffExtraFiles = 1336, kOffExtraCount = 1344, kOffException = 1632,
                 kOffEvent = 1640;
constexpr int kEventDescriptor = 3;
constexpr int kWaitForReporterMs = 120000;
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What the reporter reads through the pointer at offset 1632.
struct ExceptionPointers {
  siginfo_t* info;
  ucontext_t* context;
};

uint8_t* g_record;  // one page below 4 GB: the record, then the extra file paths
char g_reporter[4096];
int g_event[2] = {-1, -1};
struct sigaction g_replaced[kSignalCount];
std::atomic<bool> g_armed{false};
std::atomic<bool> g_crashing{false};
std::atomic<pid_t> g_crashing_tid{0};  // the thread that reports
siginfo_t g_info;
ucontext_t g_context;
ExceptionPointers g_pointers;
char g_custom[160];
char g_pid_arg[32];
char g_context_arg[48];

template <typename T>
void put(size_t offset, T value) {
  memcpy(g_record + offset, &value, sizeof value);
}

void put_text(size_t offset, const char* text) {
  strncpy(reinterpret_cast<char*>(g_record + offset), text, kTextWidth - 1);
}

// Appends a number to buf at *at (base 10 or 16), async-signal-safe.
void append_number(char* buf, size_t size, size_t* at, uint64_t v, unsigned base) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  while (n && *at + 1 < size) buf[(*at)++] = digits[--n];
  buf[*at] = '\0';
}

void append_text(char* buf, size_t size, size_t* at, const char* text) {
  while (*text && *at + 1 < size) buf[(*at)++] = *text++;
  buf[*at] = '\0';
}

int signal_index(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void describe_crash(int sig, const siginfo_t* info, pid_t tid) {
  size_t at = 0;
  append_text(g_custom, sizeof g_custom, &at, "signal=");
  append_number(g_custom, sizeof g_custom, &at, static_cast<uint64_t>(sig), 10);
  append_text(g_custom, sizeof g_custom, &at, " code=");
  append_number(g_custom, sizeof g_custom, &at, static_cast<uint32_t>(info->si_code), 10);
  append_text(g_custom, sizeof g_custom, &at, " address=0x");
  append_number(g_custom, sizeof g_custom, &at, reinterpret_cast<uintptr_t>(info->si_addr), 16);
  append_text(g_custom, sizeof g_custom, &at, " thread=");
  append_number(g_custom, sizeof g_custom, &at, static_cast<uint64_t>(tid), 10);
  put<uint64_t>(kOffCustomText, reinterpret_cast<uintptr_t>(g_custom));
  put<int32_t>(kOffCustomLen, static_cast<int32_t>(at));
}

// In the forked child: the reporter with the event pipe on descriptor 3 and nothing else.
[[noreturn]] void exec_reporter() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (g_event[1] == kEventDescriptor) {
    fcntl(kEventDescriptor, F_SETFD, 0);
  } else {
    dup2(g_event[1], kEventDescriptor);
  }
  close_range(kEventDescriptor + 1, ~0U, 0);
  setsid();
  char* argv[] = {g_reporter, g_pid_arg, g_context_arg, nullptr};
  execve(g_reporter, argv, environ);
  _exit(127);
}

// Waits for the reporter's byte, or its end, or the time limit.
void wait_for_reporter() {
  close(g_event[1]);
  pollfd p{g_event[0], POLLIN, 0};
  for (int tries = 0; tries < 8; ++tries)
    if (poll(&p, 1, kWaitForReporterMs) >= 0 || errno != EINTR) break;
}

void run_replaced_action(int sig, siginfo_t* info, void* context) {
  const int i = signal_index(sig);
  if (i < 0) return;
  const struct sigaction& old = g_replaced[i];
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction) old.sa_sigaction(sig, info, context);
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
  }
}

// Ends the process by the signal's default action, raised on the calling thread.
void end_by_default(int sig, pid_t pid, pid_t tid) {
  signal(sig, SIG_DFL);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  syscall(SYS_tgkill, pid, tid, sig);
}

void on_crash(int sig, siginfo_t* info, void* context) {
  const pid_t pid = getpid();
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (g_crashing.exchange(true)) {
    // The reporting thread again: a replaced action raised a signal of its own (a handler
    // calling abort()). The report is written; waiting here would hang the process for good.
    if (g_crashing_tid.load() == tid) end_by_default(sig, pid, tid);
    for (;;) pause();  // the first crashing thread reports and ends the process
  }
  g_crashing_tid.store(tid);
  memcpy(&g_info, info, sizeof g_info);
  memcpy(&g_context, context, sizeof g_context);
  g_pointers = {&g_info, &g_context};
  put<uint64_t>(kOffException, reinterpret_cast<uintptr_t>(&g_pointers));
  put<uint32_t>(kOffPid, static_cast<uint32_t>(pid));
  put<uint32_t>(kOffTid, static_cast<uint32_t>(tid));
  describe_crash(sig, info, tid);
  size_t at = 0;
  append_text(g_pid_arg, sizeof g_pid_arg, &at, "pid=");
  append_number(g_pid_arg, sizeof g_pid_arg, &at, static_cast<uint64_t>(pid), 10);
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  const pid_t child = _Fork();
  if (child == 0) exec_reporter();
  if (child > 0) wait_for_reporter();
  run_replaced_action(sig, info, context);
  // The replaced action returned (or there was none): end by the signal's default action.
  end_by_default(sig, pid, tid);
}

// The calling thread gets an alternate stack for a stack overflow, unless it has one already
// (sanitizer runtimes set their own).
bool ensure_alternate_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return false;
  mprotect(area, page, PROT_NONE);  // guard page below the stack
  stack_t fresh{};
  fresh.ss_sp = static_cast<char*>(area) + page;
  fresh.ss_size = kAltStackSize;
  return sigaltstack(&fresh, nullptr) == 0;
}

bool program_folder(char* out, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  char* slash = strrchr(out, '/');
  if (!slash) return false;
  *slash = '\0';
  return true;
}

bool fill_extra_file(size_t index, const char* folder, const char* name) {
  char* entry = reinterpret_cast<char*>(g_record + kContextSize + index * kTextWidth);
  size_t at = 0;
  append_text(entry, kTextWidth, &at, folder);
  append_text(entry, kTextWidth, &at, "/../logs/");
  append_text(entry, kTextWidth, &at, name);
  return at < kTextWidth - 1;
}

bool arm(const char* program, const char* version, const char* product) {
  char folder[4096];
  if (!program_folder(folder, sizeof folder)) return false;
  size_t at = 0;
  append_text(g_reporter, sizeof g_reporter, &at, folder);
  append_text(g_reporter, sizeof g_reporter, &at, "/faultpost");
  if (at + 1 >= sizeof g_reporter || access(g_reporter, X_OK) != 0) return false;

  // MAP_32BIT: the reporter's "context=" is a 32-bit number.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                    -1, 0);
  if (page == MAP_FAILED) return false;
  g_record = static_cast<uint8_t*>(page);
  put_text(kOffProductKey, product);
  put_text(kOffProductVer, version);
  put_text(kOffProductVerDetail, program);
  char log_name[kTextWidth];
  at = 0;
  append_text(log_name, sizeof log_name, &at, program);
  append_text(log_name, sizeof log_name, &at, ".log");
  int files = 0;
  if (fill_extra_file(0, folder, log_name)) ++files;
  if (fill_extra_file(static_cast<size_t>(files), folder, "zazudaza.log")) ++files;
  put<uint64_t>(kOffExtraFiles, reinterpret_cast<uintptr_t>(g_record + kContextSize));
  put<int32_t>(kOffExtraCount, files);
  at = 0;
  append_text(g_context_arg, sizeof g_context_arg, &at, "context=0x");
  append_number(g_context_arg, sizeof g_context_arg, &at, reinterpret_cast<uintptr_t>(g_record), 16);

  if (pipe2(g_event, O_CLOEXEC) != 0) return false;
  put<uint64_t>(kOffEvent, kEventDescriptor);
  if (!ensure_alternate_stack()) return false;

  struct sigaction action {};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < kSignalCount; ++i)
    if (sigaction(kSignals[i], &action, &g_replaced[i]) != 0) return false;
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint8_t InitMishap(const char* program,
                                                                     const char* version,
                                                                     const char* product) {
  if (!program || !version || !product) return 0;
  if (g_armed.load()) return 1;
  if (!arm(program, version, product)) return 0;
  g_armed.store(true);
  return 1;
}

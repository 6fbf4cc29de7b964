// The console trace switch (display_console) and its printer: trace lines go out through the
// one console writer, as the other modules' lines do.
#include <atomic>
#include <cstdarg>

#include "reqgate_internal.h"
#include "vor_kit.h"

namespace vor::reqgate {

namespace {
std::atomic<bool> g_trace{true};
}  // namespace

bool console_trace() { return g_trace.load(std::memory_order_relaxed); }
void set_console_trace(bool on) { g_trace.store(on, std::memory_order_relaxed); }

void trace(const char* format, ...) {
  if (!console_trace()) return;
  va_list args;
  va_start(args, format);
  vor::console_vline(format, args);
  va_end(args);
}

}  // namespace vor::reqgate

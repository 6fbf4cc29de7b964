// crash_submodule: an edge server sub-module for the crash reporter's node test. Its read slot
// answers a complete request with a page naming the process, faults on "X-Crash: segv" and
// calls abort() on "X-Crash: abort", as a faulty sub-module would inside the daemon. Built
// without sanitizers: the fault must reach the crash hook, not a sanitizer's report.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "edgeserv.h"

namespace {

__attribute__((noinline)) void crash_segv() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

__attribute__((noinline)) void crash_abort() { abort(); }

uint8_t on_read(edgeserv_ctx*, int64_t sid, const char*, int32_t, const char*, int32_t) {
  client_rec* rec = edgeserv_GetClient_BySid(sid);
  if (!rec || rec->state != EDGESERV_STATE_COMPLETE) return 1;
  char crash[32] = "";
  http_parser_GetKey(rec->parser, "X-Crash", crash, sizeof crash);
  if (strcmp(crash, "segv") == 0) crash_segv();
  if (strcmp(crash, "abort") == 0) crash_abort();
  const std::string text = "crash fixture in process " + std::to_string(getpid());
  edgeserv_return200(sid, "crash fixture", text.c_str());
  return 1;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) submodule_desc crash_fixture = {371, "crash_fixture", nullptr, nullptr,
                                                                        nullptr, nullptr, on_read};
}

// refswap's entries: the one Refswap made at init lives for the process.
#include <type_traits>

#include "quo_plugin.h"
#include "refswap.h"
#include "vor_export.h"

namespace {
vor::refswap::Refswap* g_plugin = nullptr;
}  // namespace

extern "C" {

VOR_API void quo_plugin_init(void) {
  try {
    if (!g_plugin) g_plugin = new vor::refswap::Refswap("../plugins/refswap.ini", vor::plugins::node_output());
  } catch (...) {
  }
}

VOR_API uint8_t quo_plugin_request_http(int64_t /*sid*/, http_parser* request) {
  try {
    if (g_plugin) g_plugin->request(request);
  } catch (...) {
  }
  return 1;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&quo_plugin_init), quo_plugin_init_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_request_http), quo_plugin_request_http_fn>);

// redirfix's entries: the one Redirfix made at init lives for the process.
#include <type_traits>

#include "quo_plugin.h"
#include "redirfix.h"
#include "vor_export.h"

namespace {
// Stays null if the constructor throws, so the response hook then does nothing.
vor::redirfix::Redirfix* g_plugin = nullptr;
}  // namespace

extern "C" {

VOR_API void quo_plugin_init(void) {
  try {
    // The path is relative to the working directory; a second init keeps the first instance.
    if (!g_plugin) g_plugin = new vor::redirfix::Redirfix("../plugins/redirfix.ini", vor::plugins::node_output());
  } catch (...) {
  }
}

VOR_API void quo_plugin_exit(void) {}

VOR_API uint8_t quo_plugin_response_http(int64_t /*sid*/, http_parser* request, int64_t /*response_sid*/,
                                         http_parser* response, uint8_t from_cache) {
  try {
    if (g_plugin) g_plugin->response(request, response, from_cache != 0);
  } catch (...) {
  }
  // Returns 1 whether the Location changed or not, and also after a swallowed exception.
  return 1;
}

}  // extern "C"

// The build fails if an entry's signature differs from the host's function-pointer type.
static_assert(std::is_same_v<decltype(&quo_plugin_init), quo_plugin_init_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_exit), quo_plugin_exit_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_response_http), quo_plugin_response_http_fn>);

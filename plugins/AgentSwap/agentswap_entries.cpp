// AgentSwap's entries: the one AgentSwap made at init lives for the process; its Edge is the
// edge server.
#include <type_traits>

#include "agentswap.h"
#include "edgeserv.h"
#include "quo_plugin.h"
#include "vor_export.h"

namespace vor::agentswap {
namespace {

class NodeEdge final : public Edge {
 public:
  bool tls(int64_t sid) override { return edgeserv_ClientSSLOn(sid) != 0; }
  void redirect(int64_t sid, const char* location) override { edgeserv_return30X(sid, location); }
  void bad_request(int64_t sid, const char* text) override { edgeserv_return400(sid, nullptr, text); }
  // Runs on the client's own slave thread, which alone moves its request state.
  void end_request(int64_t sid) override {
    client_rec* client = edgeserv_GetClient_BySid(sid);
    if (client && client->state == EDGESERV_STATE_BODY) client->state = EDGESERV_STATE_ERROR;
  }
};

NodeEdge g_edge;
AgentSwap* g_plugin = nullptr;

}  // namespace
}  // namespace vor::agentswap

using vor::agentswap::g_plugin;

extern "C" {

VOR_API void quo_plugin_init(void) {
  try {
    if (!g_plugin) {
      g_plugin = new vor::agentswap::AgentSwap("../plugins/AgentSwap.ini", vor::plugins::node_output(),
                                               vor::agentswap::g_edge);
    }
  } catch (...) {
  }
}

VOR_API void quo_plugin_exit(void) {}

VOR_API uint8_t quo_plugin_request_http(int64_t sid, http_parser* request) {
  try {
    return g_plugin && request ? g_plugin->request(sid, request) : 1;
  } catch (...) {
    return 1;
  }
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&quo_plugin_init), quo_plugin_init_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_exit), quo_plugin_exit_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_request_http), quo_plugin_request_http_fn>);

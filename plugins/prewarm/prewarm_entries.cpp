// prewarm's entries: the one Prewarm made at init lives for the process. The node's Env checks
// the disk and memory caches and connects on the calling slave thread's box, whose thread then
// runs the re-request's callbacks.
#include <type_traits>

#include "cu_malloc.h"
#include "edgeserv.h"
#include "memstore.h"
#include "prewarm.h"
#include "quo_plugin.h"
#include "reqgate.h"
#include "vor_bigbox.h"
#include "vor_box.h"
#include "vor_export.h"

namespace vor::prewarm {
namespace {

Prewarm* g_plugin = nullptr;

void on_connected(void* box, void* /*ud*/, int64_t sid) {
  if (!g_plugin) return;
  const std::string text = g_plugin->request_text(sid);
  if (!text.empty()) vor_box_TcpWrite(static_cast<vor_box*>(box), sid, text.data(), static_cast<int32_t>(text.size()));
}

void on_read(void* /*box*/, void* /*ud*/, int64_t /*sid*/, const char* /*data*/, int32_t /*len*/) {}

void on_end(void* box, void* /*ud*/, int64_t sid) {
  if (g_plugin) g_plugin->finished(sid);
  vor_box_DeleteSock(static_cast<vor_box*>(box), sid);
}

class NodeEnv final : public Env {
 public:
  void aim(Target target) { target_ = std::move(target); }
  bool on_disk(const char* key) override { return reqgate_CheckDiskCache(2, key, nullptr) != 0; }
  bool in_memory(const char* key) override { return wc_publiccache_CheckDataX(key, nullptr, nullptr) != 0; }
  int64_t connect() override {
    edgeserv_ctx* ctx = edgeserv_GetHandle();
    vor_box* box = ctx && ctx->daemon && ctx->daemon->bigbox ? vor_bigbox_InvokeSlaveBox(ctx->daemon->bigbox) : nullptr;
    if (!box) return -1;
    return vor_box_NewTcpClient(box, target_.host.c_str(), target_.port, on_connected, nullptr, on_end, nullptr, on_read,
                                nullptr, on_end, nullptr);
  }

 private:
  Target target_;
};

NodeEnv g_env;

}  // namespace
}  // namespace vor::prewarm

using vor::prewarm::g_plugin;

extern "C" {

VOR_API void quo_plugin_init(void) {
  try {
    if (g_plugin) return;
    edgeserv_ctx* ctx = edgeserv_GetHandle();
    vor::prewarm::g_env.aim(vor::prewarm::proxy_target(ctx ? ctx->config : nullptr,
                                                       ctx && ctx->daemon ? ctx->daemon->config : nullptr));
    g_plugin = new vor::prewarm::Prewarm("../plugins/prewarm.ini", vor::plugins::node_output(), vor::prewarm::g_env);
  } catch (...) {
  }
}

VOR_API void quo_plugin_exit(void) {}

VOR_API uint8_t quo_plugin_response_http(int64_t sid, http_parser* request, int64_t /*response_sid*/,
                                         http_parser* response, uint8_t from_cache) {
  try {
    if (g_plugin) g_plugin->response(sid, request, response, from_cache != 0);
  } catch (...) {
  }
  return 1;
}

VOR_API void quo_plugin_sock_exit(int64_t sid) {
  try {
    if (g_plugin) g_plugin->sock_exit(sid);
  } catch (...) {
  }
}

// The key, allocated by the caller with the process allocator (cu_strdup, _cu_malloc), is the plug-in's from now on.
VOR_API uint8_t quo_plugin_prewarm_AddRequestUrl(char* key) {
  uint8_t answer = 0;
  try {
    if (g_plugin && key) answer = g_plugin->add_request_url(key) ? 1 : 0;
  } catch (...) {
  }
  _cu_free(key, __FILE__, __LINE__);
  return answer;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&quo_plugin_init), quo_plugin_init_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_exit), quo_plugin_exit_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_sock_exit), quo_plugin_sock_exit_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_response_http), quo_plugin_response_http_fn>);

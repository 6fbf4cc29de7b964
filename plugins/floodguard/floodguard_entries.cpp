// The plug-in's entries: thin wrappers over the one Guard made at init, which lives for the
// process. The real Env: edge-server calls, the rules store's location look-up, timers on the
// plug-in's own box, the daily log moved at every local midnight on the master box.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <type_traits>

#include "cu_log.h"
#include "cu_util.h"
#include "edgeserv.h"
#include "floodguard.h"
#include "quo_plugin.h"
#include "vor_bigbox.h"
#include "vor_box.h"
#include "vor_export.h"

namespace vor::floodguard {

namespace {

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

class NodeEnv final : public Env {
 public:
  void attach(vor_box* box, cu_log* log) {
    box_ = box;
    log_ = log;
  }
  cu_log* log() const { return log_; }

  int64_t now() override { return edgeserv_mytime(); }
  void force_close(int64_t sid) override { edgeserv_ForceClose(sid); }
  void faster_close(int64_t sid) override { edgeserv_TryFasterSafeClose(sid); }
  void redirect(int64_t sid, const char* url) override { edgeserv_return302(sid, url); }
  void unavailable(int64_t sid) override {
    edgeserv_return503(sid, nullptr, "Service Temporarily Unavailable - Blocked By Floodguard");
  }
  bool location(const char* ip, char* area, int32_t area_len) override {
    // The look-up writes up to the length it is given and a NUL: one byte more than the length.
    char detail[256] = {};
    return policydb_iplook_GetLocation(ip, area, area_len - 1, detail, sizeof detail - 1) != 0;
  }
  int32_t start_timer(uint32_t ms, bool loop, uint64_t token) override {
    if (!box_) return -1;
    void* ud = reinterpret_cast<void*>(static_cast<uintptr_t>(token));
    return loop ? vor_box_NewLoopTimer(box_, ms, on_timer, ud) : vor_box_NewOnceTimer(box_, ms, on_timer, ud);
  }
  void stop_timer(int32_t id) override {
    if (box_ && id >= 0) vor_box_DeleteTimer(box_, id);
  }
  void console(const std::string& line) override { vor::console_line("%s", line.c_str()); }
  void edge_error(const std::string& line) override {
    edgeserv_ctx* ctx = edgeserv_GetHandle();
    if (ctx && ctx->log) cu_log_error(ctx->log, "%s", line.c_str());
  }
  void log_notice(const std::string& line) override { cu_log_notice(log_, "%s", line.c_str()); }
  void log_error(const std::string& line) override { cu_log_error(log_, "%s", line.c_str()); }

 private:
  static void on_timer(void* /*box*/, void* ud, int32_t id, int32_t /*count*/);

  vor_box* box_ = nullptr;
  cu_log* log_ = nullptr;
};

NodeEnv g_env;
Guard* g_guard = nullptr;  // made once at init; lives for the process

void NodeEnv::on_timer(void* /*box*/, void* ud, int32_t id, int32_t /*count*/) {
  if (g_guard) g_guard->timer_fired(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ud)), id);
}

void on_sweep(void* /*box*/, void* /*ud*/, int32_t /*id*/, int32_t /*count*/) {
  if (g_guard) g_guard->sweep();
}

vor_box* master_box() {
  edgeserv_ctx* ctx = edgeserv_GetHandle();
  if (!ctx || !ctx->daemon || !ctx->daemon->bigbox) return nullptr;
  return vor_bigbox_GetMasterBox(ctx->daemon->bigbox);
}

// Moves the log to the new day's file and arms itself for the next midnight.
void on_midnight(void* /*box*/, void* /*ud*/, int32_t /*id*/, int32_t /*count*/);
void arm_rotation() {
  vor_box* box = master_box();
  if (box) vor_box_NewOnceTimer(box, midnight_delay_ms(local_now()), on_midnight, nullptr);
}
void on_midnight(void* /*box*/, void* /*ud*/, int32_t /*id*/, int32_t /*count*/) {
  cu_log_rename(g_env.log(), log_path(local_now()).c_str());
  arm_rotation();
}

std::string random_text(int32_t count) {
  std::string text(static_cast<size_t>(count) + 1, '\0');
  cu_RandomStr(text.data(), count);
  text.resize(static_cast<size_t>(count));
  return text;
}

void init() {
  if (g_guard) return;
  ::mkdir("../logs", 0755);
  ::mkdir("../logs/plugins", 0755);
  cu_log* log = cu_log_malloc(log_path(local_now()).c_str());
  vor_box* box = vorx_ThreadBox_create();
  g_env.attach(box, log);
  Settings settings = load_settings("../plugins/floodguard.ini", g_env);
  const bool found = settings.found;
  const std::string name = "quorin-" + random_text(4) + "-" + random_text(4);
  g_guard = new Guard(g_env, std::move(settings), name, random_text(32));
  if (box) vor_box_NewLoopTimer(box, kSweepMs, on_sweep, nullptr);
  if (found) arm_rotation();
}

}  // namespace

}  // namespace vor::floodguard

using vor::floodguard::g_guard;

extern "C" {

VOR_API void quo_plugin_init(void) {
  try {
    vor::floodguard::init();
  } catch (...) {
  }
}

VOR_API void quo_plugin_exit(void) {}

VOR_API uint8_t quo_plugin_sock_init(int64_t sid, const char* ip) {
  try {
    if (g_guard) g_guard->sock_init(sid, ip);
  } catch (...) {
  }
  return 1;
}

VOR_API void quo_plugin_sock_exit(int64_t sid) {
  try {
    if (g_guard) g_guard->sock_exit(sid);
  } catch (...) {
  }
}

VOR_API uint8_t quo_plugin_request_http(int64_t sid, http_parser* request) {
  try {
    return g_guard && request && !g_guard->request(sid, request) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

VOR_API uint8_t quo_plugin_response_http(int64_t sid, http_parser* request, int64_t /*response_sid*/,
                                         http_parser* response, uint8_t /*from_cache*/) {
  try {
    if (g_guard) g_guard->response(sid, request, response);
  } catch (...) {
  }
  return 1;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&quo_plugin_init), quo_plugin_init_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_exit), quo_plugin_exit_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_sock_init), quo_plugin_sock_init_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_sock_exit), quo_plugin_sock_exit_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_request_http), quo_plugin_request_http_fn>);
static_assert(std::is_same_v<decltype(&quo_plugin_response_http), quo_plugin_response_http_fn>);

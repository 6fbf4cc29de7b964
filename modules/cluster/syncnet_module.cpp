// The module: descriptor, init and exit, cluster.ini and its sub-modules, the role and its
// switching, the status queries and the event senders.
//
// The role lock is taken by SynConfig, the senders and the role's in-events on the bigbox
// master thread; the connection lock may be taken inside it, never the other way round. The
// master's senders hold the role lock only to read the role and copy the logged-in sids.
#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>

#include "cu_config.h"
#include "cu_lib.h"
#include "cu_module.h"
#include "cu_util.h"
#include "policydb.h"
#include "reqgate.h"
#include "syncnet_internal.h"
#include "vor_io.h"
#include "vor_kit.h"

namespace vor::syncnet {
namespace {

// Returned unchanged by syncnet_VersionString.
constexpr char kVersion[] = "3.3.9";
// Sent as the "slaveid" parameter of every master-side event packet that build makes with
// with_slave_id set.
constexpr char kMasterSlaveId[] = "quorin-cluster-master";
// load_modules probes module-0..module-255 and export-0..export-255; a missing index is skipped,
// so the numbering may have gaps.
constexpr int kSubmoduleIndexes = 256;

// Stored with release in syncnet_init only after the lock and log are created, and read with
// acquire by handle(), so a reader that sees the pointer also sees those fields set.
std::atomic<syncnet_ctx*> g_handle{nullptr};
std::atomic<bool> g_configured{false};  // cluster.ini was read: the module may take a role

// A stack of reusable packet objects guarded by its own mutex: take_packet pops, give_packet
// pushes, and nothing here frees them.
struct Spares {
  std::mutex lock;
  std::vector<vor_proto*> stack;
};
Spares& spares() {
  static Spares* s = new Spares;  // never freed: senders may run while the process ends
  return *s;
}

// Formats into a 2048-byte stack buffer first; when vsnprintf reports a longer result it formats
// again into a string of n+1 bytes and trims the terminator. For n = 3000: resize to 3001, second
// call, resize to 3000. A zero or negative n gives an empty string.
std::string vformat(const char* format, va_list args) {
  char line[2048];
  va_list again;
  // The first vsnprintf consumes args, so the second pass needs its own copy; reusing args would
  // be undefined.
  va_copy(again, args);
  const int n = vsnprintf(line, sizeof line, format, args);
  std::string out;
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    out.assign(line, static_cast<size_t>(n));
  } else if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

cu_log* log() {
  syncnet_ctx* ctx = handle();
  return ctx ? ctx->log : nullptr;
}

// Scoped hold of role_state().lock; callers that test it with !lock return without touching the
// role state.
class RoleLock : public SemLock {
 public:
  RoleLock() : SemLock(role_state().lock) {}
};

// Two nulls are equal, one null is unequal, otherwise a case-insensitive compare; used for the
// binding, the master password and the host.
bool same_ignoring_case(const std::optional<std::string>& a, const char* b) {
  if (!a || !b) return !a && !b;
  return strcasecmp(a->c_str(), b) == 0;
}

// The exact-case counterpart, used for the slave password and slave id.
bool same(const std::optional<std::string>& a, const char* b) {
  if (!a || !b) return !a && !b;
  return *a == b;
}

// Copies a string handed out by policydb and frees the original in every case, so each such
// pointer must pass through here exactly once, even when it is only compared.
std::optional<std::string> owned(char* text) {
  std::optional<std::string> out;
  if (text) out = text;
  _cu_free(text, "syncnet", __LINE__);
  return out;
}

// --- cluster sub-modules --------------------------------------------------------------------

const char* modules_key(cu_config* config, const char* format, int index) {
  // "module-%d" or "export-%d" with an index below 256 fits the 32-byte key.
  char key[32];
  snprintf(key, sizeof key, format, index);
  return cu_config_GetKey(config, "modules", key);
}

// Each loader failure goes to the console and, as a warning, to the cluster log.
void loader_line(const std::string& line) {
  say("%s\n", line.c_str());
  log_warn("%s\r\n", line.c_str());
}

// Backslashes become slashes and the file is taken relative to the cluster modules directory. The
// library is rejected when it cannot be opened, lacks the symbol, reports version 299 or less, or
// names a command already registered; only an accepted one is added to submodules. An empty name
// still adds the sub-module but registers no command.
void load_one(syncnet_ctx* ctx, std::string file, const char* symbol) {
  std::replace(file.begin(), file.end(), '\\', '/');
  const std::string path = "../modules/zazudaza/cluster/" + file;
  char line[1024];
  cu_module* library = cu_module_open(path.c_str());
  if (!library) {
    snprintf(line, sizeof line, "[zazudaza -> cluster] module '%s' load fail!", path.c_str());
    loader_line(line);
    return;
  }
  auto* desc = static_cast<const syncnet_submodule_desc*>(cu_module_symbol(library, symbol));
  if (!desc) {
    snprintf(line, sizeof line, "[zazudaza -> cluster] module '%s' export symbol '%s' error!", path.c_str(), symbol);
    loader_line(line);
    cu_module_close(library);
    return;
  }
  if (desc->version <= 299) {
    snprintf(line, sizeof line, "[zazudaza -> cluster] module '%s' version('%d') error!", path.c_str(),
             static_cast<int>(desc->version));
    loader_line(line);
    cu_module_close(library);
    return;
  }
  if (desc->name && *desc->name) {
    if (ctx->commands.count(desc->name)) {
      snprintf(line, sizeof line, "[zazudaza -> cluster] module '%s' command ('%s') is already loaded!", path.c_str(),
               desc->name);
      loader_line(line);
      cu_module_close(library);
      return;
    }
    ctx->commands[desc->name] = desc;
  }
  ctx->submodules.push_back(desc);
  library->library = nullptr;  // an accepted library stays loaded for the life of the process
  cu_module_close(library);
}

// Inits run in load order after every library is loaded; the first init returning anything but 1
// stops the later inits, though those sub-modules stay registered and their exit still runs in
// syncnet_exit.
void load_modules(syncnet_ctx* ctx) {
  for (int i = 0; i < kSubmoduleIndexes; ++i) {
    const char* file = modules_key(ctx->config, "module-%d", i);
    const char* symbol = modules_key(ctx->config, "export-%d", i);
    if (!file || !*file || !symbol || !*symbol) continue;
    load_one(ctx, file, symbol);
  }
  for (const syncnet_submodule_desc* m : ctx->submodules) {
    if (m->init && m->init(ctx) != 1) break;
  }
}

// --- the role's in-events (bigbox master thread) --------------------------------------------

void stop_steps() {
  // Callers hold the role lock. exchange(0) makes the listener be deleted once even if two stops
  // run; then every connection is closed and the link is stopped.
  syncnet_ctx* ctx = handle();
  const int64_t listener = ctx->listener.exchange(0);
  if (listener > 0) vor_bigbox_DeleteSock(bigbox(), listener);
  syncnet_ForceCloseAll();
  stop_link();
}

// In-event for the switch to no-role.
void on_stop(vor_box*, const char*, void*, void*, void*, void*, void*, void*, void*, void*) {
  RoleLock lock;
  stop_steps();
}

// Always clears the previous role first. A binding that fails to parse or a failed attach leaves
// listener at 0 while the role already reads master, which MasterStatus reports as 1.
void on_master_start(vor_box*, const char* binding, void*, void*, void*, void*, void*, void*, void*, void*) {
  RoleLock lock;
  stop_steps();
  if (!binding) {
    say("[cluster -> master] master binding(null) is invalid!\r\n");
    return;
  }
  std::string address;
  uint16_t port = 0;
  int64_t sid = -1;
  if (split_address(binding, &address, &port)) {
    // "9000" or ":9000" gives an empty address, passed as nullptr, with port 9000.
    sid = vor_bigbox_attach(bigbox(), address.empty() ? nullptr : address.c_str(), port, accept_connection, handle());
  }
  if (sid <= 0) {
    say("[zazudaza -> cluster] master port '%s' cann't be listened!\r\n", binding);
    log_error("[zazudaza -> cluster] master port '%s' cann't be listened!\r\n", binding);
    return;
  }
  handle()->listener = sid;
  say("[cluster -> master] master binding(%s) is ok!\r\n", binding);
}

// start_link receives the host as posted, which may be NULL.
void on_slave_start(vor_box*, const char* host, void*, void*, void*, void*, void*, void*, void*, void*) {
  RoleLock lock;
  stop_steps();
  start_link(host);
}

// Runs fn on the bigbox master thread with a copy of text (NULL stays NULL).
void post(vor_box_inevent_fn fn, const char* text) {
  vor_box_AddInEvent(master_box(), text, fn, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
}

// Names used only in the role-change console lines.
const char* role_name(uint8_t role) {
  return role == kMaster ? "master-role" : role == kSlave ? "slave-role" : "no-role";
}

// --- events ---------------------------------------------------------------------------------

using Params = std::vector<std::pair<const char*, std::string>>;

// Packs the command, then the params in order, then the master's slave id when asked; any failed
// pack returns the packet to the spares and yields nullptr.
vor_proto* build(const char* command, const Params& params, bool with_slave_id) {
  vor_proto* packet = take_packet();
  if (!packet) return nullptr;
  bool ok = vor_proto_PackCmd(packet, command);
  for (const auto& [name, value] : params) ok = ok && vor_proto_PackPara(packet, name, value.c_str());
  if (with_slave_id) ok = ok && vor_proto_PackPara(packet, "slaveid", kMasterSlaveId);
  if (!ok) {
    give_packet(packet);
    return nullptr;
  }
  return packet;
}

// As slave, packs the c2s command and sends it on the link under the role lock, only when the link
// exists and is connected. As master, only the logged-in sids are copied under the role lock, and
// the s2c packet is built and written after it is released, following the lock order. With no role
// nothing is sent.
void send_event(const char* s2c, const char* c2s, const Params& params) {
  std::vector<int64_t> sids;
  {
    RoleLock lock;
    if (!lock) return;
    const uint8_t role = role_state().role;
    if (role == kSlave) {
      RoleState& r = role_state();
      if (r.link <= 0 || !r.link_connected) return;
      vor_proto* packet = build(c2s, params, false);
      char* text = nullptr;
      int32_t len = 0;
      // give_packet ignores nullptr, so a failed build needs no separate branch.
      if (packet && vor_proto_GetPacket(packet, &text, &len)) link_send(text, len);
      give_packet(packet);
      return;
    }
    if (role != kMaster) return;
    sids = connection_sids(true, 0);
  }
  if (sids.empty()) return;
  vor_proto* packet = build(s2c, params, true);
  if (!packet) return;
  // The same packet object is written to each connection and returned to the spares once
  // afterwards.
  for (int64_t sid : sids) syncnet_WriteParser(sid, packet);
  give_packet(packet);
}

// Turns a NULL argument into an empty parameter value rather than passing NULL to the packer.
std::string text(const char* value) { return value ? value : ""; }

// --- status ---------------------------------------------------------------------------------

void insert(wtb* out, const char* piece) { wtb_InsertString(out, piece); }

// Zero-padded local time such as month 3 written as "03"; empty when the conversion fails.
std::string login_time(int64_t accepted) {
  std::tm tm{};
  if (!cu_localtime(&accepted, &tm)) return "";
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// Copied under the connection lock so the JSON is written without holding it.
struct Row {
  std::string slave_id, ip, login_time;
  bool logged_in;
};

}  // namespace

Settings& settings() {
  static Settings s;
  return s;
}

syncnet_ctx* handle() { return g_handle.load(std::memory_order_acquire); }

// nullptr when the handle, the edge context or its daemon is missing.
vor_bigbox* bigbox() {
  syncnet_ctx* ctx = handle();
  return ctx && ctx->edge && ctx->edge->daemon ? ctx->edge->daemon->bigbox : nullptr;
}

vor_box* master_box() { return vor_bigbox_GetMasterBox(bigbox()); }

RoleState& role_state() {
  static RoleState* r = new RoleState;  // never freed: in-events may run while the process ends
  return *r;
}

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vor::console_vline(format, args);
  va_end(args);
}

// Dropped entirely when display_console turned verbose off at init.
void say_verbose(const char* format, ...) {
  if (!settings().verbose) return;
  va_list args;
  va_start(args, format);
  vor::console_vline(format, args);
  va_end(args);
}

// Formatted once, then written whole to standard error and, when a log exists, as an error line.
void say_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = vformat(format, args);
  va_end(args);
  io::write_all(STDERR_FILENO, line.data(), line.size());
  if (cu_log* l = log()) cu_log_error(l, "%s", line.c_str());
}

namespace {
// One levelled line in the module's log, formatted here (the log's writers take no va_list).
void log_at(void (*write)(cu_log*, const char*, ...), const char* format, va_list args) {
  // Silently does nothing before the handle and its log exist.
  if (cu_log* l = log()) write(l, "%s", vformat(format, args).c_str());
}
}  // namespace

void log_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_at(cu_log_error, format, args);
  va_end(args);
}

void log_notice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_at(cu_log_notice, format, args);
  va_end(args);
}

void log_warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_at(cu_log_warn, format, args);
  va_end(args);
}

// Bytes below 0x20 and 0x7F become \xHH in uppercase hex; everything else, including bytes from
// 0x80 up, passes unchanged. Example: "a\nb" becomes "a\x0Ab".
std::string visible(const char* text, int32_t len) {
  std::string out;
  for (int32_t i = 0; i < len; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      char code[8];
      snprintf(code, sizeof code, "\\x%02X", b);
      out += code;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// A NULL text prints as "(null)" instead of being read.
std::string visible(const char* text) { return text ? visible(text, static_cast<int32_t>(strlen(text))) : "(null)"; }

// Pops a spare under the mutex; allocation of a new packet happens outside it when the stack is
// empty.
vor_proto* take_packet() {
  {
    std::lock_guard<std::mutex> guard(spares().lock);
    if (!spares().stack.empty()) {
      vor_proto* p = spares().stack.back();
      spares().stack.pop_back();
      return p;
    }
  }
  return vor_proto_new();
}

void give_packet(vor_proto* packet) {
  if (!packet) return;
  std::lock_guard<std::mutex> guard(spares().lock);
  spares().stack.push_back(packet);
}

// Rejects NULL, empty, over five characters, any non-digit, 0 and values above 65535. The
// five-digit limit keeps value at most 99999, so it cannot overflow. "080" gives 80; "65536" is
// rejected.
std::optional<uint16_t> parse_port(const char* text) {
  if (!text || !*text || strlen(text) > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Splits at the first colon only, so "h:1:2" leaves port text "1:2", which fails. text must not be
// NULL.
bool split_address(const char* text, std::string* address, uint16_t* port) {
  const char* colon = strchr(text, ':');
  address->assign(colon ? std::string(text, static_cast<size_t>(colon - text)) : std::string());
  const std::optional<uint16_t> p = parse_port(colon ? colon + 1 : text);
  if (!p) return false;
  *port = *p;
  return true;
}

// Clears the role and its stored settings under the role lock; the link, splitter and send queue
// are left as they are.
void reset_for_tests() {
  {
    RoleLock lock;
    RoleState& r = role_state();
    r.role = kNoRole;
    r.binding.reset();
    r.master_password.reset();
    r.host.reset();
    r.slave_password.reset();
    r.slave_id.reset();
    r.login_ok = false;
  }
  g_configured = false;
}

}  // namespace vor::syncnet

using namespace vor::syncnet;

submodule_desc cluster = {371, "cluster", syncnet_init, syncnet_exit, nullptr, nullptr, nullptr};

const char* syncnet_VersionString(void) { return kVersion; }

syncnet_ctx* syncnet_GetHandle(void) { return handle(); }

// The handle is created on the first call and reused afterwards; the configuration is reread on
// every call.
uint8_t syncnet_init(edgeserv_ctx* edge) {
  say("[zazudaza -> cluster] module init!\r\n");
  syncnet_ctx* ctx = handle();
  if (!ctx) {
    ctx = new (std::nothrow) syncnet_ctx;
    if (!ctx) return 1;
    ctx->lock = cu_sem_malloc();
    ctx->log = cu_log_malloc("../logs/cluster.log");
    g_handle.store(ctx, std::memory_order_release);
  }
  ctx->edge = edge;
  RoleState& r = role_state();
  if (!r.lock) r.lock = cu_sem_malloc();
  // Frees the previous configuration so a repeated init does not keep two.
  if (ctx->config) cu_config_free(ctx->config);
  ctx->config = cu_config_make("../modules/zazudaza/cluster.ini");
  if (!ctx->config) {
    say_error("[zazudaza -> cluster] config file '%s' open fail!\r\n", "modules/zazudaza/cluster.ini");
    return 1;
  }
  load_modules(ctx);
  {
    vor::SemLock lock(r.lock);
    if (!r.splitter) r.splitter = vor_parse_pool_malloc();
  }
  // Verbose stays on when display_console is absent or equals 1.
  const char* display = edge && edge->config ? cu_config_GetKey(edge->config, "system", "display_console") : nullptr;
  settings().verbose = !display || cu_atoll(display) == 1;
  const char* refresh = cu_config_GetKey(ctx->config, "system", "network_refresh");
  // Defaults to 60 seconds; zero or less means no idle sweep timer below.
  settings().network_refresh = static_cast<int32_t>(refresh ? cu_atoll(refresh) : 60);
  const char* nodelay = cu_config_GetKey(ctx->config, "system", "tcp_nodelay");
  // Nagle is disabled unless the key is present and parses to 0.
  settings().tcp_nodelay = !nodelay || cu_atoll(nodelay) != 0;
  const char* faster = cu_config_GetKey(ctx->config, "system", "enable_faster_close");
  // On when the key is absent or is "1" or "true" in any case; any other value turns it off.
  settings().faster_close = !faster || strcasecmp(faster, "1") == 0 || strcasecmp(faster, "true") == 0;
  // Must precede syncnet_SynConfig, which returns early until this is set.
  g_configured = true;
  reqgate_ImportClusterFunction(syncnet_SessionIDNew, syncnet_SessionIDDelete, syncnet_ZazudazaDelete);
  syncnet_SynConfig();
  if (settings().network_refresh > 0 && master_box()) {
    // Seconds to milliseconds: 60 becomes 60000.
    vor_box_NewLoopTimer(master_box(), static_cast<uint32_t>(settings().network_refresh) * 1000u, idle_sweep, nullptr);
  }
  return 1;
}

// Only the sub-modules' exits run; the handle, its connections and its configuration are kept.
void syncnet_exit(edgeserv_ctx*) {
  say("[zazudaza -> cluster] module exit!\r\n");
  syncnet_ctx* ctx = handle();
  if (!ctx) return;
  for (const syncnet_submodule_desc* m : ctx->submodules) {
    if (m->exit) m->exit(ctx);
  }
}

// Reads the wanted role from policydb and compares it with the stored one; unchanged settings
// return after freeing the fetched strings. Otherwise the new settings are stored, the in-event is
// posted, and the role is set at once, before the event runs on the master thread. A wanted value
// other than 0, 1 or 2 changes nothing.
void syncnet_SynConfig(void) {
  if (!handle() || !g_configured) return;
  const uint8_t wanted = policydb_system_get_RoleInQuorinCluster();
  RoleLock lock;
  if (!lock) return;
  RoleState& r = role_state();
  const uint8_t current = r.role;
  if (wanted == kNoRole) {
    if (current == kNoRole) return;
    say("[cluster -> role] from %s to no-role!\r\n", role_name(current));
    post(on_stop, nullptr);
    r.role = kNoRole;
  } else if (wanted == kMaster) {
    char* binding = nullptr;
    char* password = nullptr;
    policydb_cluster_GetMaster(&binding, &password, nullptr);
    if (current == kMaster && same_ignoring_case(r.binding, binding) &&
        same_ignoring_case(r.master_password, password)) {
      owned(binding);
      owned(password);
      return;
    }
    say("[cluster -> role] from %s to master-role!\r\n", role_name(current));
    r.binding = owned(binding);
    r.master_password = owned(password);
    // post copies the text, so r.binding may be replaced by a later call before the event runs.
    post(on_master_start, r.binding ? r.binding->c_str() : nullptr);
    r.role = kMaster;
  } else if (wanted == kSlave) {
    char* host = nullptr;
    char* password = nullptr;
    char* id = nullptr;
    policydb_cluster_GetSlave(&host, &password, &id, nullptr);
    if (current == kSlave && same_ignoring_case(r.host, host) && same(r.slave_password, password) &&
        same(r.slave_id, id)) {
      owned(host);
      owned(password);
      owned(id);
      return;
    }
    say("[cluster -> role] from %s to slave-role!\r\n", role_name(current));
    r.host = owned(host);
    r.slave_password = owned(password);
    r.slave_id = owned(id);
    post(on_slave_start, r.host ? r.host->c_str() : nullptr);
    r.role = kSlave;
  }
}

// 0 not slave, 1 no link, 2 link not connected, 3 connected but not logged in, 4 logged in; read
// from atomics without the role lock.
int32_t syncnet_SlaveStatus(void) {
  const RoleState& r = role_state();
  if (r.role != kSlave) return 0;
  if (r.link <= 0) return 1;
  if (!r.link_connected) return 2;
  return r.login_ok ? 4 : 3;
}

// Writes a JSON fragment with no enclosing braces and returns 0 when not master, 1 when master
// without a listener, 2 when listening.
int32_t syncnet_MasterStatus(wtb* out) {
  if (!out) return 0;
  const syncnet_ctx* ctx = handle();
  const bool master = role_state().role == kMaster;
  const bool listening = master && ctx && ctx->listener > 0;
  if (!listening) {
    const int32_t code = master ? 1 : 0;
    insert(out, "  ");
    json_Int32Value(out, "MasterStatus", code);
    insert(out, ",\r\n");
    insert(out, "  ");
    json_Int32Value(out, "NumOfLists", 0);
    return code;
  }
  insert(out, "  ");
  json_Int32Value(out, "MasterStatus", 2);
  insert(out, ",\r\n");
  std::vector<Row> rows;
  {
    vor::SemLock lock(ctx->lock);
    for (const auto& [sid, c] : ctx->connections) {
      // Placeholder strings fill a missing slave id or peer ip.
      rows.push_back({c->slave_id ? *c->slave_id : "Unknowed", c->ip.empty() ? "0.0.0.0" : c->ip,
                      login_time(c->accepted), c->logged_in});
    }
  }
  insert(out, "  ");
  json_Int32Value(out, "NumOfLists", static_cast<int32_t>(rows.size()));
  // With no connections the fragment ends after NumOfLists and has no Lists key.
  if (rows.empty()) return 2;
  insert(out, ",\r\n");
  insert(out, "  ");
  insert(out, "\"Lists\":\r\n   [");
  insert(out, "\r\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    insert(out, "     {");
    json_Int32Value(out, "NO", static_cast<int32_t>(i + 1));
    insert(out, ",");
    json_StringValue(out, "SlaveID", rows[i].slave_id.c_str());
    insert(out, ",");
    json_StringValue(out, "IP", rows[i].ip.c_str());
    insert(out, ",");
    json_StringValue(out, "LoginTime", rows[i].login_time.c_str());
    insert(out, ",");
    json_StringValue(out, "SlaveStatus", rows[i].logged_in ? "Normal" : "Loging");
    insert(out, "}");
    // Every row but the last is followed by a comma.
    insert(out, i + 1 < rows.size() ? ",\r\n" : "\r\n");
  }
  insert(out, "   ]");
  return 2;
}

void syncnet_SessionIDNew(const char* domain, const char* key, const char* value, const char* path, uint32_t expire) {
  char seconds[16];
  // The expiry travels as decimal text.
  snprintf(seconds, sizeof seconds, "%u", expire);
  send_event("s2c_session_new", "c2s_session_new",
             {{"domain", text(domain)}, {"key", text(key)}, {"value", text(value)}, {"path", text(path)},
              {"expire", seconds}});
}

void syncnet_SessionIDDelete(const char* domain, const char* key, const char* value) {
  send_event("s2c_session_delete", "c2s_session_delete",
             {{"domain", text(domain)}, {"key", text(key)}, {"value", text(value)}});
}

void syncnet_SessionIDEmpty(void) { send_event("s2c_session_empty", "c2s_session_empty", {}); }

// icase is sent as "1" or "0", and cachetype is always "0".
void syncnet_ZazudazaDelete(const char* url, uint8_t icase, uint8_t rules) {
  char rule_text[8];
  snprintf(rule_text, sizeof rule_text, "%u", static_cast<unsigned>(rules));
  send_event("s2c_zazudaza_delete", "c2s_zazudaza_delete",
             {{"url", text(url)}, {"icase", icase ? "1" : "0"}, {"rules", rule_text}, {"cachetype", "0"}});
}

// A NULL type is sent as "allcache".
void syncnet_ZazudazaEmpty(const char* type) {
  send_event("s2c_zazudaza_empty", "c2s_zazudaza_empty", {{"type", type ? type : "allcache"}});
}

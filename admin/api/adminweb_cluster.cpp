// The "cluster" commands (the node's role, its master or slave settings, the live status) and
// the "diskcache" commands (the cache disks and the emptying of every cache index).
#include "adminweb_cluster.h"

#include <string.h>
#include <strings.h>

#include <array>
#include <string>

#include "adminweb_commands.h"
#include "adminweb_internal.h"
#include "cu_config.h"
#include "cu_malloc.h"
#include "edgeserv.h"
#include "policydb.h"
#include "reqgate.h"
#include "seams.h"
#include "syncnet.h"
#include "vor_kit.h"

namespace vor::adminweb {

namespace cluster {
namespace {
cu_config* running_daemon_config() {
  edgeserv_ctx* ctx = edgeserv_GetHandle();
  return ctx && ctx->daemon ? ctx->daemon->config : nullptr;
}
}  // namespace

Calls& calls() {
  static Calls c{policydb_system_set_RoleInQuorinCluster, syncnet_SynConfig, reqgate_EmptyDCIndex,
                 running_daemon_config};
  return c;
}
}  // namespace cluster

namespace {

constexpr char kUnit[] = "vuved\\adminweb_cluster";
constexpr int32_t kMaxDiskNo = 256;

// A copy handed out by the rules store, freed with the object; "" when unset.
class Copy {
 public:
  Copy() = default;
  ~Copy() {
    if (text_) _cu_free(text_, kUnit, __LINE__);
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  char** out() { return &text_; }
  const char* get() const { return text_ ? text_ : ""; }

 private:
  char* text_ = nullptr;
};

bool is_keeper(const Request& r) {
  const char* id = param(r, "SessionID");
  return id && session_role(id) == 1;
}

void cluster_get(const Request& r) {
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  // The cluster password lets a slave plant sessions and purge caches: the read-only keeper
  // sees every setting but that one.
  const bool keeper = is_keeper(r);
  Body body(r.params, true);
  const uint8_t role = policydb_system_get_RoleInQuorinCluster();
  if (role == 1) {
    Copy binding, auth, note;
    policydb_cluster_GetMaster(binding.out(), auth.out(), note.out());
    body.text("Role", "1").text("Binding", binding.get()).text("Auth", keeper ? "" : auth.get());
    body.text("Note", note.get());
  } else if (role == 2) {
    Copy host, auth, ids, note;
    policydb_cluster_GetSlave(host.out(), auth.out(), ids.out(), note.out());
    body.text("Role", "2").text("Host", host.get()).text("Auth", keeper ? "" : auth.get());
    body.text("SlaveID", ids.get()).text("Note", note.get());
  } else {
    body.text("Role", "0");
  }
  reply_text(r.sid, r.request, body.finish().c_str());
}

void cluster_status(const Request& r) {
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  Body body(r.params, true);
  const uint8_t role = policydb_system_get_RoleInQuorinCluster();
  if (role == 1) {
    body.text("Role", "1");
    wtb* members = wtb_make("", 1024);
    syncnet_MasterStatus(members);
    const char* text = members ? wtb_GetTextString(members) : nullptr;
    body.raw_line(text ? text : "");
    wtb_free(members);
  } else if (role == 2) {
    body.text("Role", "2").number("SlaveStatus", syncnet_SlaveStatus());
  } else {
    body.text("Role", "0");
  }
  reply_text(r.sid, r.request, body.finish().c_str());
}

bool shorter(const char* text, size_t limit) { return strlen(text) < limit; }

// A master binding equal to the node's own proxy or admin listener would take its port.
bool collides_with_listeners(const char* binding) {
  cu_config* config = cluster::calls().daemon_config();
  for (const char* key : {"proxy_port", "admin_port"}) {
    const char* v = cu_config_GetKey(config, "system", key);
    if (v && strcasecmp(v, binding) == 0) return true;
  }
  return false;
}

// Stores the role's settings; 0 when stored, else the error to answer.
uint32_t store_slave(const Request& r) {
  const char* host = param(r, "Host");
  const char* auth = param(r, "Auth");
  const char* ids = param(r, "SlaveID");
  const char* note = param(r, "Note");
  if (!host || !auth || !ids) return 23;
  if (!note) note = "";
  if (!shorter(host, 201) || !shorter(auth, 129) || !shorter(ids, 129) || !shorter(note, 501)) return 23;
  return policydb_cluster_ModifySlave(host, auth, ids, note) ? 0 : 10;
}

// The master listens on the port of "ADDRESS:PORT" or "PORT": any other port text would leave
// it listening nowhere.
bool binding_port_valid(const char* binding) {
  const vor::ListenValue listen = vor::split_listen_value(binding);
  return listen.port_decimal && listen.port_in_range();
}

uint32_t store_master(const Request& r) {
  const char* binding = param(r, "Binding");
  const char* auth = param(r, "Auth");
  const char* note = param(r, "Note");
  if (!binding || !auth) return 23;
  if (!note) note = "";
  if (!shorter(binding, 201) || !shorter(auth, 129) || !shorter(note, 501)) return 23;
  if (!binding_port_valid(binding)) return 23;
  if (collides_with_listeners(binding)) return 100;
  return policydb_cluster_ModifyMaster(binding, auth, note) ? 0 : 10;
}

void cluster_modify(const Request& r) {
  const char* role_text = param(r, "Role");
  if (!role_text) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  const auto role = static_cast<uint32_t>(number(role_text));
  if (role >= 3) return reply_error(r.sid, r.params, 23);
  // Settings the rules store refused leave the role as it was: a role without its settings
  // would start a cluster link to nowhere.
  if (role == 2 || role == 1) {
    if (const uint32_t error = role == 2 ? store_slave(r) : store_master(r)) return reply_error(r.sid, r.params, error);
  }
  cluster::calls().set_role(static_cast<uint8_t>(role));
  cluster::calls().syn_config();
  reply_true(r.sid, r.params);
}

// The finished JSON text of the rules store, sent as it is; no text, no reply.
void send_store_text(const Request& r, wtb* text) {
  if (!text) return;
  const char* s = wtb_GetTextString(text);
  if (s) reply_text(r.sid, r.request, s);
  wtb_free(text);
}

void disk_list(const Request& r) {
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  send_store_text(r, policydb_diskno_GetListAllByJson(param(r, "RequestID")));
}

void disk_query(const Request& r) {
  const char* disk = param(r, "DiskNo");
  if (!disk) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  const int32_t num = number(disk);
  if (num < 0 || num > kMaxDiskNo) return reply_error(r.sid, r.params, 23);
  send_store_text(r, policydb_diskno_GetDiskNoInfoByJson(num, param(r, "RequestID")));
}

// 0 when the disk parameters pass, else the error.
uint32_t check_disk(int32_t num, const char* path, int32_t enable, const char* ssd_text, const char* note) {
  if (num < 0 || num > kMaxDiskNo) return 23;
  if (strlen(path) > 512) return 30;
  if (enable < 0 || enable > 1) return 23;
  if (enable == 1 && !*path) return 23;
  const int32_t ssd = number(ssd_text);
  if (ssd < 0 || ssd > 1 || strlen(note) >= 1025) return 23;
  return 0;
}

void disk_set(const Request& r) {
  const char* disk = param(r, "DiskNo");
  const char* path = param(r, "Path");
  const char* enable_text = param(r, "Enable");
  if (!disk || !path || !enable_text) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  const char* ssd = param(r, "IsSSD") ? param(r, "IsSSD") : "0";
  const char* note = param(r, "Note") ? param(r, "Note") : "";
  const int32_t num = number(disk);
  const int32_t enable = number(enable_text);
  if (const uint32_t error = check_disk(num, path, enable, ssd, note)) return reply_error(r.sid, r.params, error);
  if (!policydb_diskno_modify_x(num, path, 0, enable != 0, number(ssd) != 0, note)) {
    return reply_error(r.sid, r.params, 30);
  }
  Body body(r.params, true);
  body.text("DiskNo", std::to_string(num).c_str());
  reply_text(r.sid, r.request, body.finish().c_str());
}

void disk_clearindex(const Request& r) {
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  cluster::calls().empty_disk_index();
  for (const seams::CacheCalls& cache : seams::calls().caches) cache.clean_all();
  reply_true(r.sid, r.params);
}

constexpr std::array<Command, 3> kClusterCommands{
    Command{"get", cluster_get, 0}, Command{"status", cluster_status, 0}, Command{"modify", cluster_modify, 0}};
constexpr std::array<Command, 4> kDiskCommands{Command{"list", disk_list, 0}, Command{"query", disk_query, 0},
                                               Command{"set", disk_set, 0},
                                               Command{"clearindex", disk_clearindex, 0}};

}  // namespace

std::span<const Command> cluster_commands() { return kClusterCommands; }
std::span<const Command> diskcache_commands() { return kDiskCommands; }

}  // namespace vor::adminweb

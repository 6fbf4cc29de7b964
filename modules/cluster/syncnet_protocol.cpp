// The command protocol: the master's and the slave's dispatchers, the purges both apply, and the
// slave's link to its master (connect, login, keep-alive, reconnect and its send queue).
//
// The link's handlers run on the bigbox master thread under the role lock, which they release
// while a packet is dispatched: no cluster lock is held across a call into another module.
#include <cstring>
#include <strings.h>

#include "cu_lib.h"
#include "cu_sock.h"
#include "memstore.h"
#include "policydb.h"
#include "reqgate.h"
#include "syncnet_internal.h"
#include "vor_kit.h"

namespace vor::syncnet {
namespace {

// Keeps session values and cache purges in step between a cluster master and its slaves. The
// master's master_dispatch applies a logged-in slave's change and pass_on rebroadcasts it as the
// matching s2c command; on a slave, on_link_read splits the stream into packets for
// slave_dispatch. The slave's link state lives in role_state(), guarded by its lock, which
// RoleLock holds for a scope. start_link opens the connection and a loop timer, on_connected sends
// the login, link_send writes or queues bytes that link_pump drains, and on_tick sends keep-alives
// or, once the link is gone, queues a restart that runs stop_link then start_link.
class RoleLock : public SemLock {
 public:
  RoleLock() : SemLock(role_state().lock) {}
};

// A parameter's text; nullopt when the packet has none of that name.
std::optional<std::string> param(vor_proto* packet, const char* name) {
  char* content = nullptr;
  int32_t len = 0;
  // A missing name, a null text or a negative length all give nullopt, while a present parameter
  // of length 0 gives an empty string, so callers can tell absent from empty.
  if (!vorx_proto_GetPara(packet, name, &content, &len) || !content || len < 0) return std::nullopt;
  return std::string(content, static_cast<size_t>(len));
}

std::string command_of(vor_proto* packet) {
  char* cmd = nullptr;
  int32_t len = 0;
  // On any failure the command is the empty string, which matches no known command:
  // master_dispatch then closes a connection not yet logged in, or reports it as unknown.
  if (!vorx_proto_GetCmd(packet, &cmd, &len) || !cmd || len < 0) return {};
  return std::string(cmd, static_cast<size_t>(len));
}

// Parsing stops at the first non-digit and text with no leading digits gives 0, so "12ab" is 12
// and "x" is 0; where unsigned long is 64 bits the value is then cut to 32.
uint32_t decimal(const std::string& text) { return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10)); }

// --- the purges both sides apply ----------------------------------------------------------

void url_purge(const std::string& url, uint8_t icase, uint8_t rules, uint32_t cachetype) {
  // The request refresh and, when the disk cache is on, the disk purge run for every cachetype;
  // only the three rule caches below depend on it.
  reqgate_RefreshRequestingURL(url.c_str(), icase, rules);
  if (policydb_system_get_IsDiskCache()) reqgate_CleanDiskCache(url.c_str());
  // 0 purges all three caches and 1, 2, 3 one each; any other value purges none of them, leaving
  // only the steps above.
  switch (cachetype) {
    case 0:
      wc_publiccache_CleanRulesCache(url.c_str(), icase, rules);
      wc_membercache_CleanRulesCache(url.c_str(), icase, rules);
      wc_visitorcache_CleanRulesCache(url.c_str(), icase, rules);
      break;
    case 1:
      wc_publiccache_CleanRulesCache(url.c_str(), icase, rules);
      break;
    case 2:
      wc_membercache_CleanRulesCache(url.c_str(), icase, rules);
      break;
    case 3:
      wc_visitorcache_CleanRulesCache(url.c_str(), icase, rules);
      break;
    default:
      break;
  }
}

void cache_empty(const std::string& type) {
  // Every empty starts with a refresh of "*"; a type other than the three names below, compared
  // case-insensitively, does nothing more.
  reqgate_RefreshRequestingURL("*", 0, 0);
  if (strcasecmp(type.c_str(), "allcache") == 0) {
    wc_publiccache_CleanAllCache();
    wc_membercache_CleanAllCache();
    wc_visitorcache_CleanAllCache();
  } else if (strcasecmp(type.c_str(), "fcache") == 0) {
    wc_publiccache_CleanFcache();
    wc_membercache_CleanFcache();
    wc_visitorcache_CleanFcache();
  } else if (strcasecmp(type.c_str(), "icache") == 0) {
    wc_publiccache_CleanIcache();
    wc_membercache_CleanIcache();
    wc_visitorcache_CleanIcache();
  }
}

// A URL purge with the defaults used when the packet leaves a field out: icase on, rules 2 and
// cachetype 0, which url_purge reads as all three caches.
struct UrlPurge {
  std::string url;
  uint8_t icase = 1;
  uint8_t rules = 2;
  uint32_t cachetype = 0;
};

std::optional<UrlPurge> url_purge_of(vor_proto* packet) {
  std::optional<std::string> url = param(packet, "url");
  // Only the url is required; without it both dispatchers ignore the command.
  if (!url) return std::nullopt;
  UrlPurge p;
  p.url = *url;
  // Any non-zero number becomes 1, so "5" gives icase 1, while rules keeps only the low byte:
  // "300" becomes 44.
  if (auto v = param(packet, "icase")) p.icase = decimal(*v) != 0 ? 1 : 0;
  if (auto v = param(packet, "rules")) p.rules = static_cast<uint8_t>(decimal(*v));
  if (auto v = param(packet, "cachetype")) p.cachetype = decimal(*v);
  return p;
}

// --- the master -----------------------------------------------------------------------------

// Turns the packet into the s2c command with "slaveid" and passes it to the other logged-in
// connections; false when the sender has left the table.
bool pass_on(int64_t sid, vor_proto* packet, const char* s2c, std::string* slave_id) {
  std::optional<std::string> id = slave_id_of(sid);
  if (!id) return false;
  *slave_id = *id;
  // The packet is rewritten in place, which is why master_dispatch reads every parameter it needs
  // before calling pass_on.
  vor_proto_ModifyCmd(packet, s2c);
  vor_proto_PackPara(packet, "slaveid", id->c_str());
  syncnet_BrdParserData(sid, packet);
  return true;
}

// Packs the command into the packet it was given, adds at most one parameter, and always answers 1
// so a dispatcher can return its result directly.
uint8_t reply(int64_t sid, vor_proto* packet, const char* command, const char* name, const char* value) {
  vor_proto_PackCmd(packet, command);
  if (name) vor_proto_PackPara(packet, name, value);
  syncnet_WriteParser(sid, packet);
  return 1;
}

uint8_t login(int64_t sid, vor_proto* packet) {
  const std::optional<std::string> auth = param(packet, "auth");
  const std::optional<std::string> slave_id = param(packet, "slaveid");
  // A login without both parameters gets no answer: the connection is force-closed.
  if (!auth || !slave_id) {
    syncnet_ForceClose(sid);
    return 0;
  }
  const std::string ip = peer_ip_of(sid);
  char* configured = nullptr;
  policydb_cluster_GetMaster(nullptr, &configured, nullptr);
  // The slave's auth must equal, byte for byte, the text policydb_cluster_GetMaster hands back in
  // its second output; with no such text every login is refused. The copy goes to _cu_free on both
  // paths.
  const bool ok = configured && *auth == configured;
  _cu_free(configured, "syncnet", __LINE__);
  const std::string shown_id = visible(slave_id->c_str(), static_cast<int32_t>(slave_id->size()));
  if (ok) {
    say("[cluster -> master] slave(%s -> %s) login ok!\r\n", shown_id.c_str(), ip.c_str());
    log_notice("slave(%s -> %s) login ok!\r\n", shown_id.c_str(), ip.c_str());
    mark_logged_in(sid, slave_id->c_str());
    // Kept open before the peer hears it is in: a close asked for once it knows (a faster close
    // from another thread) is then never undone by this login.
    syncnet_unclose(sid);
    // The reply tells the slave, as exip, the address the master sees for it.
    reply(sid, packet, "s2c_auth_ok", "exip", ip.c_str());
    return 1;
  }
  say("[cluster -> master] recv error auth(%s) from slave(%s)!\r\n",
      visible(auth->c_str(), static_cast<int32_t>(auth->size())).c_str(), shown_id.c_str());
  log_notice("slave(%s -> %s) login error!\r\n", shown_id.c_str(), ip.c_str());
  reply(sid, packet, "s2c_auth_fail", "errno", "11");
  // Closed behind the refusal, not at once: a force close drops what is still queued, and the
  // refusal is queued whenever the login close is.
  syncnet_ExportSock_ForRead(sid);
  syncnet_close(sid, 0);
  return 0;
}

// --- the slave's link ---------------------------------------------------------------------

void* no_ud() { return nullptr; }

// Deletes whichever socket it is given, but clears the link state only when that socket is still
// the current link, so a late event from a replaced link leaves the new one alone. The timer is
// kept, which lets on_tick notice the empty link and reconnect.
void link_gone(int64_t sid) {
  RoleState& r = role_state();
  vor_box_DeleteSock(master_box(), sid);
  if (r.link == sid) {
    r.link = 0;
    r.link_connected = false;
    r.send_queue.clear();
    r.link_pump = false;
  }
}

// Drains the queue at most kChunk bytes per write and stops at an error or a short write, since
// the socket takes no more for now. Example: 20 pending bytes and a write of 12 leave 8 queued and
// the pump still registered.
void link_pump(void*) {
  RoleLock lock;
  RoleState& r = role_state();
  if (r.link <= 0) return;
  int64_t went = 0;
  while (r.send_queue.pending() > 0) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(r.send_queue.pending(), kChunk));
    const int32_t w = vor_box_TcpWrite(master_box(), r.link, r.send_queue.next(), n);
    if (w <= 0) break;
    r.send_queue.consume(static_cast<size_t>(w));
    went += w;
    if (w < n) break;
  }
  // The write registration is dropped once the queue is empty or a round moved nothing; link_pump
  // is cleared with it so the next link_send registers again.
  if (r.send_queue.pending() == 0 || went == 0) {
    vorx_box_ExportSockId_ForWrite(master_box(), r.link);
    r.link_pump = false;
  }
}

void on_connected(void*, void*, int64_t sid) {
  RoleLock lock;
  RoleState& r = role_state();
  if (sid != r.link) return;
  cu_sock_set_send_buff(sid, kSocketBuffer);
  cu_sock_set_recv_buff(sid, kSocketBuffer);
  say("[cluster -> slave] connect to master(%s) ok!\r\n", r.host ? r.host->c_str() : "null");
  // Anything queued before the connection is dropped, so the login is the first packet the master
  // reads.
  r.send_queue.clear();
  r.link_connected = true;
  vor_proto* packet = take_packet();
  if (!packet) return;
  char* text = nullptr;
  int32_t len = 0;
  // Without a configured password or id the login carries an empty auth or the id "unknowed". The
  // packet goes back to the pool even when packing fails.
  if (vor_proto_PackCmd(packet, "c2s_auth") &&
      vor_proto_PackPara(packet, "auth", r.slave_password ? r.slave_password->c_str() : "") &&
      vor_proto_PackPara(packet, "slaveid", r.slave_id ? r.slave_id->c_str() : "unknowed") &&
      vor_proto_GetPacket(packet, &text, &len)) {
    link_send(text, len);
  }
  give_packet(packet);
}

void on_failed(void*, void*, int64_t sid) {
  RoleLock lock;
  RoleState& r = role_state();
  // Only the current link's failure is reported, but link_gone still deletes the socket.
  if (sid == r.link) say("[cluster -> slave] connect to master(%s) fail!\r\n", r.host ? r.host->c_str() : "null");
  link_gone(sid);
}

void on_closed(void*, void*, int64_t sid) {
  RoleLock lock;
  if (sid == role_state().link) say("[cluster -> slave] slave's connecting is closed by master!\r\n");
  link_gone(sid);
}

void on_link_read(void*, void*, int64_t sid, const char* data, int32_t len) {
  {
    RoleLock lock;
    RoleState& r = role_state();
    // Bytes for a stale link, or with no splitter, are dropped.
    if (sid != r.link || !r.splitter) return;
    // All or nothing: bytes the splitter refuses would leave a gap in the stream, so the link
    // is dropped and made again at the next tick.
    if (!vor_parse_pool_input(r.splitter, data, len)) {
      link_gone(sid);
      return;
    }
  }
  std::string buffer(kMaxPacket + 1, '\0');
  while (true) {
    int32_t n = 0;
    {
      // The lock is retaken for each packet and released before dispatch, so the link is checked
      // again each time: it may have been replaced while the lock was free.
      RoleLock lock;
      RoleState& r = role_state();
      if (sid != r.link || !r.splitter ||
          !vor_parse_pool_get(r.splitter, buffer.data(), static_cast<int32_t>(buffer.size()), &n)) {
        return;
      }
    }
    vor_proto* packet = take_packet();
    if (!packet) return;
    const bool parsed = vor_proto_ParsePacket(packet, buffer.data(), n);
    if (parsed) slave_dispatch(packet);
    give_packet(packet);
    // A packet that fails to parse ends the loop; whatever the splitter still holds waits for the
    // next read.
    if (!parsed) return;
  }
}

void on_slave_restart(vor_box*, const char* host, void*, void*, void*, void*, void*, void*, void*, void*) {
  RoleLock lock;
  // The event may run after the role changed, so only a slave rebuilds its link, tearing the old
  // one down first so the new splitter and timer start clean.
  if (role_state().role != kSlave) return;
  stop_link();
  start_link(host);
}

void on_tick(void*, void*, int32_t id, int32_t) {
  RoleLock lock;
  RoleState& r = role_state();
  // A link that exists but is still connecting gets nothing this tick.
  if (r.link > 0 && r.link_connected) {
    // sizeof counts the terminating NUL, so the keep-alive goes out as 9 bytes, NUL included.
    link_send("c2s_echo", static_cast<int32_t>(sizeof "c2s_echo"));
    return;
  }
  // Once the link is gone the timer deletes itself before queuing on_slave_restart, so the next
  // tick cannot queue a second restart.
  if (r.link <= 0 && r.link_timer != 0) {
    say("[cluster -> slave] re-connect to master again!\r\n");
    vor_box_DeleteTimer(master_box(), id);
    r.link_timer = 0;
    vor_box_AddInEvent(master_box(), r.host ? r.host->c_str() : nullptr, on_slave_restart, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace

uint8_t master_dispatch(syncnet_ctx*, int64_t sid, vor_proto* packet) {
  const std::string cmd = command_of(packet);
  // Before login only c2s_auth and c2s_zazudaza_new are accepted; anything else closes the
  // connection at once and answers 0.
  if (cmd != "c2s_auth" && cmd != "c2s_zazudaza_new" && !is_logged_in(sid)) {
    syncnet_ForceClose(sid);
    return 0;
  }
  std::string from;
  // Handlers answer 1 even when parameters are missing: a session command lacking any of them is
  // dropped silently and not passed on.
  if (cmd == "c2s_echo") return reply(sid, packet, "s2c_echo", nullptr, nullptr);
  if (cmd == "c2s_auth") return login(sid, packet);
  if (cmd == "c2s_session_new") {
    auto domain = param(packet, "domain"), key = param(packet, "key"), value = param(packet, "value");
    auto path = param(packet, "path"), expire = param(packet, "expire");
    if (!domain || !key || !value || !path || !expire) return 1;
    wc_sessionvalue_add(domain->c_str(), key->c_str(), value->c_str(), path->c_str(), decimal(*expire));
    if (pass_on(sid, packet, "s2c_session_new", &from)) {
      say_verbose("[cluster -> master] broadcast new-sessionid-event from slave(%s)!\r\n", visible(from.c_str()).c_str());
    }
    return 1;
  }
  if (cmd == "c2s_session_delete") {
    auto domain = param(packet, "domain"), key = param(packet, "key"), value = param(packet, "value");
    if (!domain || !key || !value) return 1;
    wc_sessionvalue_del(domain->c_str(), key->c_str(), value->c_str());
    if (pass_on(sid, packet, "s2c_session_delete", &from)) {
      say_verbose("[cluster -> master] broadcast delete-sessionid-event from slave(%s)!\r\n",
                  visible(from.c_str()).c_str());
    }
    return 1;
  }
  if (cmd == "c2s_session_empty") {
    reqgate_CleanSessionCaches();
    if (pass_on(sid, packet, "s2c_session_empty", &from)) {
      say_verbose("[cluster -> master] broadcast empty-sessionid-event from slave(%s)!\r\n",
                  visible(from.c_str()).c_str());
    }
    return 1;
  }
  if (cmd == "c2s_zazudaza_new") return 1;
  if (cmd == "c2s_zazudaza_delete") {
    // The master passes the purge on first and purges its own caches after.
    const std::optional<UrlPurge> p = url_purge_of(packet);
    if (!p) return 1;
    if (pass_on(sid, packet, "s2c_zazudaza_delete", &from)) {
      say_verbose("[cluster -> master] broadcast delete-zazudaza-event from slave(%s)!\r\n",
                  visible(from.c_str()).c_str());
    }
    url_purge(p->url, p->icase, p->rules, p->cachetype);
    return 1;
  }
  if (cmd == "c2s_zazudaza_empty") {
    const std::string type = param(packet, "type").value_or("allcache");
    if (pass_on(sid, packet, "s2c_zazudaza_empty", &from)) {
      say_verbose("[cluster -> master] broadcast empty-zazudaza-event-%s from slave(%s)!\r\n",
                  visible(type.c_str()).c_str(), visible(from.c_str()).c_str());
    }
    cache_empty(type);
    return 1;
  }
  // An unknown command from a logged-in slave is reported but keeps the connection open.
  const std::string shown = visible(cmd.c_str(), static_cast<int32_t>(cmd.size()));
  say("[cluster -> master] cann't parse command '%s' from slave!\r\n", shown.c_str());
  log_error("[cluster -> master] cann't parse command '%s' from slave!\r\n", shown.c_str());
  return 1;
}

// on_link_read calls this after releasing the role lock, so it runs without that lock.
uint8_t slave_dispatch(vor_proto* packet) {
  const std::string cmd = command_of(packet);
  RoleState& r = role_state();
  if (cmd == "s2c_echo" || cmd == "s2c_zazudaza_new") return 1;
  if (cmd == "s2c_auth_ok") {
    r.login_ok = true;
    say_verbose("[cluster -> slave] recv auth-ok-event from master!\r\n");
    return 1;
  }
  if (cmd == "s2c_auth_fail") {
    r.login_ok = false;
    say_verbose("[cluster -> slave] recv auth-fail-event from master!\r\n");
    return 1;
  }
  if (cmd == "s2c_session_new") {
    auto domain = param(packet, "domain"), key = param(packet, "key"), value = param(packet, "value");
    auto path = param(packet, "path"), expire = param(packet, "expire");
    if (!domain || !key || !value || !path || !expire) return 1;
    wc_sessionvalue_add(domain->c_str(), key->c_str(), value->c_str(), path->c_str(), decimal(*expire));
    say_verbose("[cluster -> slave] recv new-sessionid-event from master!\r\n");
    return 1;
  }
  if (cmd == "s2c_session_delete") {
    auto domain = param(packet, "domain"), key = param(packet, "key"), value = param(packet, "value");
    if (!domain || !key || !value) return 1;
    wc_sessionvalue_del(domain->c_str(), key->c_str(), value->c_str());
    say_verbose("[cluster -> slave] recv delete-sessionid-event from master!\r\n");
    return 1;
  }
  if (cmd == "s2c_session_empty") {
    reqgate_CleanSessionCaches();
    say_verbose("[cluster -> slave] recv empty-sessionid-event from master!\r\n");
    return 1;
  }
  if (cmd == "s2c_zazudaza_delete") {
    const std::optional<UrlPurge> p = url_purge_of(packet);
    if (!p) return 1;
    url_purge(p->url, p->icase, p->rules, p->cachetype);
    say_verbose("[cluster -> slave] recv delete-zazudaza-event from master!\r\n");
    return 1;
  }
  if (cmd == "s2c_zazudaza_empty") {
    const std::string type = param(packet, "type").value_or("allcache");
    cache_empty(type);
    // Only a type matching one of the three names is reported, spelled as in the list; cache_empty
    // has already run for any type.
    for (const char* known : {"allcache", "fcache", "icache"}) {
      if (strcasecmp(type.c_str(), known) == 0) {
        say_verbose("[cluster -> slave] recv empty-zazudaza-event-%s from master!\r\n", known);
      }
    }
    return 1;
  }
  const std::string shown = visible(cmd.c_str(), static_cast<int32_t>(cmd.size()));
  say("[cluster -> slave] cann't parse command '%s' from master!\r\n", shown.c_str());
  log_error("[cluster -> slave] cann't parse command '%s' from master!\r\n", shown.c_str());
  return 1;
}

void start_link(const char* host) {
  RoleState& r = role_state();
  if (!host) {
    say("[cluster -> slave] master host(null) is invalid!\r\n");
    return;
  }
  std::string address;
  uint16_t port = 0;
  int64_t sid = -1;
  if (split_address(host, &address, &port) && !address.empty()) {
    sid = vor_box_NewTcpClient(master_box(), address.c_str(), port, on_connected, no_ud(), on_failed, no_ud(),
                               on_link_read, no_ud(), on_closed, no_ud());
  }
  // A host split_address cannot parse, an empty address or a client the box refuses leaves no link
  // and no timer, so nothing retries until start_link runs again.
  if (sid <= 0) {
    say("[cluster -> slave] master host(%s) is invalid!\r\n", host);
    return;
  }
  r.link = sid;
  // This one loop timer drives on_tick for both the keep-alive and the reconnect.
  r.link_timer = vor_box_NewLoopTimer(master_box(), 3000, on_tick, nullptr);
}

void stop_link() {
  RoleState& r = role_state();
  if (r.link_timer != 0) vor_box_DeleteTimer(master_box(), r.link_timer);
  r.link_timer = 0;
  // exchange reads and zeroes the link in one step, so later events for the old socket no longer
  // match r.link.
  const int64_t link = r.link.exchange(0);
  if (link > 0) vor_box_DeleteSock(master_box(), link);
  r.link_connected = false;
  r.send_queue.clear();
  r.link_pump = false;
  // A new link starts with a new splitter: bytes of a packet the old link cut off would
  // otherwise be glued onto the new link's first packet.
  vor_parse_pool_free(r.splitter);
  r.splitter = vor_parse_pool_malloc();
}

void link_send(const char* bytes, int32_t len) {
  RoleState& r = role_state();
  if (r.link <= 0 || len <= 0) return;
  if (r.send_queue.pending() > 0) {
    // A packet that does not fit whole is dropped whole: a cut one would run into the next.
    if (static_cast<int64_t>(r.send_queue.pending()) + len <= kQueueBytes) {
      r.send_queue.append(bytes, static_cast<size_t>(len));
    }
  } else {
    // With an empty queue the bytes are written at once; an error counts as 0 written, so the
    // whole packet is queued. Example: 100 bytes with 40 written queue the last 60 from bytes +
    // 40.
    const int32_t w = std::max(0, vor_box_TcpWrite(master_box(), r.link, bytes, len));
    if (w == len) return;
    r.send_queue.append(bytes + w, static_cast<size_t>(len - w));
  }
  // The pump is registered once and stays so until it clears link_pump itself.
  if (!r.link_pump) r.link_pump = vorx_box_ImportSockId_ForWrite(master_box(), r.link, link_pump, nullptr);
}

}  // namespace vor::syncnet

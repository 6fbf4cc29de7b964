/*
 * Serves UDP link clients over one socket on a box. Each readable event reads one datagram into
 * the thread's own buffer, and dispatch routes it by its first byte: a 66-byte connect from a new
 * address creates a Client record indexed both by its idle-timer id and by its address, data and
 * keep-alives mark that record active, and anything unexpected goes to on_other. One keep-alive
 * timer for the server and one idle timer per client all land in on_timer. Every entry point holds
 * a VorSemGuard on the handle, and callbacks are copied out and run only after that guard is
 * released.
 */
#include "vor_udp_vlink_server.h"

#include <cstring>
#include <new>
#include <unordered_map>

#include "cu_malloc.h"
#include "cu_sock.h"
#include "vor_sem_guard.h"
#include "vor_udp_vlink_internal.h"

using namespace vor::udp_vlink;

namespace {

constexpr char kUnit[] = "udp_vlink\\vor_udp_vlink_server";

// A client enters kConnected in add_client and leaves it once, through leave_connected; after that
// its data is dropped and it gets no keep-alives, yet the record stays until vor_uvs_DeleteClient
// or detach.
enum State : uint8_t { kConnected = 1, kTimedOut = 2, kClosed = 3 };

struct Client {
  // It doubles as the client id callers see; add_client refuses an id already in by_id, so ids
  // stay unique among live records.
  int32_t id;  // the id of its idle timer on the server's box
  uint32_t ip32;
  char ip[16];
  uint16_t port;
  char key[kKeyLen + 1];
  bool sent_recently;
  // Set by the client's data or keep-alive and cleared by each idle tick; a tick that finds it
  // already clear times the client out, so silence ends a client after one to two idle periods.
  bool active;
  vor_uvs_data_fn on_data;
  void* ud_data;
  vor_uvs_closed_fn on_closed;
  void* ud_closed;
  uint8_t state;
};

// The port sits below the 32-bit address in 48 bits, so no two endpoints collide: ip32 0x7F000001
// with port 5000 gives 0x7F0000011388.
uint64_t address_key(uint32_t ip32, uint16_t port) { return uint64_t(ip32) << 16 | port; }

}  // namespace

// Placement-constructed in _cu_malloc memory and registered with __vor_sem_insert, so a
// VorSemGuard on a freed handle fails; the functions here touch its fields only while holding that
// guard.
struct vor_uvs {
  vor_box* box = nullptr;
  int64_t sid = 0;
  // Set only by vor_uvs_attach, once the socket it created is attached; detach deletes an owned
  // socket and only exports a borrowed one.
  bool owns_socket = false;
  bool attached = false;  // the socket is on the box and the timers may run
  // Both maps hold the same Client pointers, so every insert, erase and clear must touch both,
  // while records are freed through by_id alone.
  std::unordered_map<uint64_t, Client*> by_address;
  std::unordered_map<int32_t, Client*> by_id;
  int32_t keepalive_timer = 0;
  int32_t current_client = 0;  // -1 from attach until a client's event
  vor_uvs_accept_fn on_accept = nullptr;
  void* ud_accept = nullptr;
  vor_uvs_other_fn on_other = nullptr;
  void* ud_other = nullptr;
  uint8_t send_buffer[kHeader + kMaxPayload] = {};
};

namespace {

Client* find_client(vor_uvs* s, int32_t id) {
  auto it = s->by_id.find(id);
  return it == s->by_id.end() ? nullptr : it->second;
}

Client* find_sender(vor_uvs* s, const cu_peer_addr& peer) {
  auto it = s->by_address.find(address_key(peer.ip32, peer.port));
  return it == s->by_address.end() ? nullptr : it->second;
}

void free_client(vor_uvs* s, Client* c) {
  if (c->id > 0) vor_box_DeleteTimer(s->box, c->id);
  _cu_free(c, kUnit, __LINE__);
}

// Stops serving: the timers, the socket (closed when owned, else only taken off the box) and
// every client. Runs once per attach.
void detach(vor_uvs* s) {
  if (!s->attached) return;
  s->attached = false;
  if (s->keepalive_timer > 0) vor_box_DeleteTimer(s->box, s->keepalive_timer);
  s->keepalive_timer = 0;
  if (s->owns_socket) {
    vor_box_DeleteSock(s->box, s->sid);
  } else {
    vorx_box_ExportSockId(s->box, s->sid);
  }
  for (auto& [id, c] : s->by_id) free_client(s, c);
  s->by_id.clear();
  s->by_address.clear();
}

// d points into this thread's own read buffer, so it stays valid after the guard is released.
void call_other(VorSemGuard& lock, vor_uvs* s, const Datagram& d) {
  if (!s->on_other) return;
  vor_uvs_other_fn fn = s->on_other;
  void* ud = s->ud_other;
  lock.release();
  fn(s, ud, d.peer.ip, d.peer.port, d.data, d.len);
}

// Reports a client closed or timed out: once, as it leaves the connected state.
void leave_connected(VorSemGuard& lock, vor_uvs* s, Client* c, uint8_t state) {
  // A client already closed or timed out returns here, which keeps the report to one, for instance
  // when four more copies of a close arrive.
  if (c->state != kConnected) return;
  c->state = state;
  s->current_client = c->id;
  if (!c->on_closed) return;
  vor_uvs_closed_fn fn = c->on_closed;
  void* ud = c->ud_closed;
  lock.release();
  fn(s, ud);
}

void on_timer(void* box, void* ud, int32_t id, int32_t count);

// A client record for a new sender, or NULL (nothing kept) when its timer or an insert fails.
Client* add_client(vor_uvs* s, const Datagram& d) {
  auto* c = static_cast<Client*>(_cu_malloc(sizeof(Client), kUnit, __LINE__));
  if (!c) return nullptr;
  memset(static_cast<void*>(c), 0, sizeof *c);
  c->id = vor_box_NewLoopTimer(s->box, periods().idle_ms, on_timer, s);
  // A failed timer, or an id already held by a live record, abandons the record; nothing is sent
  // back.
  if (c->id <= 0 || s->by_id.count(c->id)) {
    if (c->id > 0) vor_box_DeleteTimer(s->box, c->id);
    _cu_free(c, kUnit, __LINE__);
    return nullptr;
  }
  c->ip32 = d.peer.ip32;
  memcpy(c->ip, d.peer.ip, sizeof c->ip - 1);
  c->port = d.peer.port;
  memcpy(c->key, d.data + kHeader, kKeyLen);
  c->state = kConnected;
  try {
    s->by_id.emplace(c->id, c);
    s->by_address.emplace(address_key(c->ip32, c->port), c);
  } catch (const std::bad_alloc&) {
    s->by_id.erase(c->id);
    free_client(s, c);
    return nullptr;
  }
  return c;
}

void on_connect(VorSemGuard& lock, vor_uvs* s, const Datagram& d) {
  if (d.len != kControlLen) return call_other(lock, s, d);
  const char* key = d.data + kHeader;
  // A known sender sending its own key again, such as one of the five connect copies, is ignored;
  // another key is refused with kRefusedOtherKey and the record is kept.
  if (Client* known = find_sender(s, d.peer)) {
    if (!control_matches(d, known->key)) {
      send_control(s->sid, kRefused, kRefusedOtherKey, key, d.peer.ip, d.peer.port);
    }
    return;
  }
  // Timed-out and closed records still count here until deleted.
  if (s->by_id.size() >= size_t(kMaxClients)) {
    send_control(s->sid, kRefused, kRefusedFull, key, d.peer.ip, d.peer.port);
    return;
  }
  Client* c = add_client(s, d);
  if (!c) return;
  send_control(s->sid, kAccepted, 0, c->key, c->ip, c->port);
  s->current_client = c->id;
  if (!s->on_accept) return;
  vor_uvs_accept_fn fn = s->on_accept;
  void* ud = s->ud_accept;
  // Copied to locals before release: once unlocked, another thread may delete the client and free
  // c.
  const int32_t id = c->id;
  char ip[sizeof c->ip];
  memcpy(ip, c->ip, sizeof ip);
  const uint16_t port = c->port;
  lock.release();
  fn(s, ud, id, ip, port);
}

void dispatch(VorSemGuard& lock, vor_uvs* s, const Datagram& d) {
  const uint8_t type = d.len >= kHeader ? uint8_t(d.data[0]) : 0;
  // Lookup by sender happens only for type 13 and above; kConnect looks up for itself, and types
  // 11 and 12 fall to default.
  Client* c = type >= kConfirm ? find_sender(s, d.peer) : nullptr;
  switch (type) {
    case kConnect:
      return on_connect(lock, s, d);
    case kConfirm:
      return;
    case kClose:
      if (!c || !control_matches(d, c->key)) return call_other(lock, s, d);
      return leave_connected(lock, s, c, kClosed);
    case kData:
      if (!c) return call_other(lock, s, d);
      // Data from a client that timed out or closed is dropped without reaching on_other.
      if (c->state != kConnected) return;
      c->active = true;
      // A header-only datagram, or one for a client without on_data, still refreshes activity but
      // reports nothing.
      if (d.len > kHeader && c->on_data) {
        s->current_client = c->id;
        vor_uvs_data_fn fn = c->on_data;
        void* ud = c->ud_data;
        lock.release();
        fn(s, ud, d.data + kHeader, d.len - kHeader);
      }
      return;
    case kKeepAlive:
      if (!c) return call_other(lock, s, d);
      if (c->state == kConnected) c->active = true;
      return;
    default:
      return call_other(lock, s, d);
  }
}

void on_readable(void* ud) {
  auto* s = static_cast<vor_uvs*>(ud);
  VorSemGuard lock(s);
  if (!lock || !s->attached) return;
  const Datagram d = read_datagram(s->sid);
  if (d.len <= 0) return;
  dispatch(lock, s, d);
}

// Keep-alives go to connected clients only: one that timed out or closed must not be kept
// alive on its side while its data is dropped here.
void send_keepalives(vor_uvs* s) {
  const uint8_t keepalive[kHeader] = {kKeepAlive, 0};
  for (auto& [id, c] : s->by_id) {
    // With a 2000 ms period, a write at 1 s makes the tick at 2 s skip the send and clear the
    // flag; the tick at 4 s sends unless another write came.
    if (c->state == kConnected && !c->sent_recently) {
      cu_sock_write_ByPeerIp(s->sid, keepalive, kHeader, c->ip, c->port);
    }
    c->sent_recently = false;
  }
}

void on_timer(void*, void* ud, int32_t id, int32_t) {
  auto* s = static_cast<vor_uvs*>(ud);
  VorSemGuard lock(s);
  if (!lock || !s->attached || id <= 0) return;
  if (id == s->keepalive_timer) return send_keepalives(s);
  Client* c = find_client(s, id);
  // Idle timers of closed or timed-out clients keep firing until the record is freed; their ticks
  // end here.
  if (!c || c->state != kConnected) return;
  if (c->active) {
    c->active = false;
    return;
  }
  leave_connected(lock, s, c, kTimedOut);
}

}  // namespace

vor_uvs* vor_uvs_make(void) {
  void* raw = _cu_malloc(sizeof(vor_uvs), kUnit, __LINE__);
  if (!raw) return nullptr;
  auto* s = new (raw) vor_uvs();
  if (!__vor_sem_insert(s)) {
    s->~vor_uvs();
    _cu_free(raw, kUnit, __LINE__);
    return nullptr;
  }
  return s;
}

bool vorx_uvs_attach(vor_box* box, vor_uvs* s, int64_t sid, vor_uvs_accept_fn on_accept, void* ud_accept,
                     vor_uvs_other_fn on_other, void* ud_other) {
  if (!box || !s || sid <= 0) return false;
  VorSemGuard lock(s);
  if (!lock) return false;
  detach(s);
  s->box = box;
  s->sid = sid;
  s->owns_socket = false;
  s->current_client = -1;
  s->on_accept = on_accept;
  s->ud_accept = ud_accept;
  s->on_other = on_other;
  s->ud_other = ud_other;
  s->attached = true;
  cu_sock_set_send_buff(sid, kServerSocketBuffer);
  cu_sock_set_recv_buff(sid, kServerSocketBuffer);
  vorx_box_ExportSockId(box, sid);
  if (!vorx_box_ImportSockId_ForRead(box, sid, on_readable, s)) {
    detach(s);
    return false;
  }
  s->keepalive_timer = vor_box_NewLoopTimer(box, periods().keepalive_ms, on_timer, s);
  if (s->keepalive_timer <= 0) {
    s->keepalive_timer = 0;
    detach(s);
    return false;
  }
  return true;
}

bool vor_uvs_attach(vor_box* box, vor_uvs* s, uint16_t port, vor_uvs_accept_fn on_accept, void* ud_accept,
                    vor_uvs_other_fn on_other, void* ud_other) {
  if (!box || !s || !__vor_sem_check(s)) return false;
  const int64_t sid = vor_box_NewUdpServer(box, nullptr, port, nullptr, nullptr);
  if (sid <= 0) return false;
  if (!vorx_uvs_attach(box, s, sid, on_accept, ud_accept, on_other, ud_other)) {
    vor_box_DeleteSock(box, sid);
    return false;
  }
  // The guard was dropped between the two calls; if another thread freed or re-attached the server
  // meanwhile, sid no longer matches.
  VorSemGuard lock(s);
  if (!lock || s->sid != sid) {
    vor_box_DeleteSock(box, sid);  // freed or attached again meanwhile
    return false;
  }
  s->owns_socket = true;
  return true;
}

bool vor_uvs_AcceptClient(vor_uvs* s, int32_t client_id, vor_uvs_data_fn on_data, void* ud_data,
                          vor_uvs_closed_fn on_closed, void* ud_closed) {
  VorSemGuard lock(s);
  Client* c = lock ? find_client(s, client_id) : nullptr;
  if (!c) return false;
  c->on_data = on_data;
  c->ud_data = ud_data;
  c->on_closed = on_closed;
  c->ud_closed = ud_closed;
  return true;
}

int32_t vor_uvs_write(vor_uvs* s, int32_t client_id, const void* data, int32_t len) {
  VorSemGuard lock(s);
  Client* c = lock ? find_client(s, client_id) : nullptr;
  if (!c) return 0;
  // Checked after the lookup, so an unknown id with a negative length answers 0.
  if (len < 0) return -1;
  // Longer payloads are cut: len 12000 sends 10238 bytes of payload in a 10240-byte datagram.
  const int32_t n = fill_data(s->send_buffer, data, len);
  const int32_t sent = cu_sock_write_ByPeerIp(s->sid, s->send_buffer, n, c->ip, c->port);
  c->sent_recently = true;
  return sent;
}

void vor_uvs_DeleteClient(vor_uvs* s, int32_t client_id) {
  VorSemGuard lock(s);
  Client* c = lock ? find_client(s, client_id) : nullptr;
  if (!c) return;
  if (c->state == kConnected) send_control(s->sid, kClose, 0, c->key, c->ip, c->port);
  s->by_id.erase(c->id);
  s->by_address.erase(address_key(c->ip32, c->port));
  free_client(s, c);
}

int32_t vor_uvs_GetThisClientId(vor_uvs* s) {
  VorSemGuard lock(s);
  return lock ? s->current_client : 0;
}

void vor_uvs_free(vor_uvs* s) {
  VorSemGuard lock(s);
  if (!lock) return;
  detach(s);
  __vor_sem_remove(s);
  s->~vor_uvs();
  _cu_free(s, kUnit, __LINE__);
}

/*
 * Implements the client end of the UDP link. Attach resolves the host once, then, under the
 * registry lock, sets up a socket (owned or borrowed), a random key and a one-shot connect timer,
 * and sends a connect datagram. Incoming datagrams pass from on_readable, which holds the
 * per-client lock, to dispatch. An accepted reply swaps the connect timer for looping keepalive
 * and idle timers. Callbacks run with the lock released, and clean_up, guarded by the attached
 * flag, gives up the timers and socket.
 */
#include "vor_udp_vlink_client.h"

#include <cstring>
#include <new>
#include <string>

#include "cu_malloc.h"
#include "cu_sock.h"
#include "cu_util.h"
#include "vor_sem_guard.h"
#include "vor_udp_vlink_internal.h"

using namespace vor::udp_vlink;

namespace {

// Passed with __LINE__ to _cu_malloc and _cu_free.
constexpr char kUnit[] = "udp_vlink\\vor_udp_vlink_client";

// kTimedOut is set only by the idle timer; kClosed by vor_uvc_close, vor_uvc_free or a close from
// the server.
enum State : uint8_t { kConnecting = 0, kConnected = 1, kTimedOut = 2, kClosed = 3 };

}  // namespace

struct vor_uvc {
  vor_box* box;
  int64_t sid;
  bool owns_socket;
  bool attached;  // the socket is on the box and the timers may run; cleared by clean-up
  uint32_t server_ip32;
  char server_ip[16];
  uint16_t server_port;
  char key[kKeyLen + 1];
  int32_t connect_timer;
  int32_t keepalive_timer;
  // Set by vor_uvc_write; lets the keepalive timer skip one tick after data went out.
  bool sent_recently;
  int32_t idle_timer;
  // Set by data or keepalive from the server and cleared by an idle tick, so a second tick that
  // finds it still false times the link out.
  bool active;
  vor_uvc_event_fn on_connected;
  void* ud_connected;
  vor_uvc_event_fn on_failed;
  void* ud_failed;
  vor_uvc_data_fn on_data;
  void* ud_data;
  vor_uvc_event_fn on_closed;
  void* ud_closed;
  vor_uvc_other_fn on_other;
  void* ud_other;
  uint8_t state;
  uint8_t send_buffer[kHeader + kMaxPayload];
};

namespace {

// Zeroes the id even when it was not positive, so a stale id can never match in on_timer.
void delete_timer(vor_box* box, int32_t* id) {
  if (*id > 0) vor_box_DeleteTimer(box, *id);
  *id = 0;
}

// Stops the timers and gives the socket up (closed when owned, else only taken off the box).
// Runs once per attach: a repeat must not export a socket its caller may have registered again.
void clean_up(vor_uvc* c) {
  if (!c->attached) return;
  c->attached = false;
  delete_timer(c->box, &c->connect_timer);
  delete_timer(c->box, &c->keepalive_timer);
  delete_timer(c->box, &c->idle_timer);
  if (c->owns_socket) {
    vor_box_DeleteSock(c->box, c->sid);
  } else {
    vorx_box_ExportSockId(c->box, c->sid);
  }
}

void send_to_server(vor_uvc* c, uint8_t type) {
  // Only the connect datagram carries kConnectCode; every other control datagram sends code 0.
  const uint8_t code = type == kConnect ? kConnectCode : 0;
  send_control(c->sid, type, code, c->key, c->server_ip, c->server_port);
}

// Runs an event callback with the registry lock released; false when the client went away.
bool call_event(VorSemGuard& lock, vor_uvc* c, vor_uvc_event_fn fn, void* ud) {
  if (!fn) return true;
  lock.release();
  fn(c, ud);
  return lock.relock(c);
}

// Copies the callback and user data before the release, and does not relock, so nothing after a
// call may touch c.
void call_other(VorSemGuard& lock, vor_uvc* c, const Datagram& d) {
  if (!c->on_other) return;
  vor_uvc_other_fn fn = c->on_other;
  void* ud = c->ud_other;
  lock.release();
  fn(c, ud, d.peer.ip, d.peer.port, d.data, d.len);
}

void fail(VorSemGuard& lock, vor_uvc* c) {
  // Cleans up before the callback, so the handler sees a detached client.
  clean_up(c);
  call_event(lock, c, c->on_failed, c->ud_failed);
}

void on_timer(void* box, void* ud, int32_t id, int32_t count);

void on_accepted(VorSemGuard& lock, vor_uvc* c) {
  // A repeated accept after the link is up is ignored.
  if (c->state != kConnecting) return;
  delete_timer(c->box, &c->connect_timer);
  delete_timer(c->box, &c->keepalive_timer);
  delete_timer(c->box, &c->idle_timer);
  const Periods p = periods();
  c->keepalive_timer = vor_box_NewLoopTimer(c->box, p.keepalive_ms, on_timer, c);
  c->idle_timer = vor_box_NewLoopTimer(c->box, p.idle_ms, on_timer, c);
  // Negative ids are zeroed so no timer id can later match a failed creation.
  if (c->keepalive_timer <= 0 || c->idle_timer <= 0) {
    if (c->keepalive_timer < 0) c->keepalive_timer = 0;
    if (c->idle_timer < 0) c->idle_timer = 0;
    fail(lock, c);
    return;
  }
  // Starts inactive: with no traffic from the server, the link times out on the second idle tick.
  c->active = false;
  c->state = kConnected;
  send_to_server(c, kConfirm);
  call_event(lock, c, c->on_connected, c->ud_connected);
}

void dispatch(VorSemGuard& lock, vor_uvc* c, const Datagram& d) {
  // A datagram shorter than the header gets type 0 rather than a read past its end.
  const uint8_t type = d.len >= kHeader ? uint8_t(d.data[0]) : 0;
  switch (type) {
    case kAccepted:
      // Control datagrams without this client's key are not protocol traffic and go to on_other.
      if (!control_matches(d, c->key)) return call_other(lock, c, d);
      return on_accepted(lock, c);
    case kRefused:
      if (!control_matches(d, c->key)) return call_other(lock, c, d);
      if (c->state == kConnecting) fail(lock, c);
      return;
    case kClose:
      if (!control_matches(d, c->key)) return call_other(lock, c, d);
      if (c->state == kConnected) {
        c->state = kClosed;
        clean_up(c);
        call_event(lock, c, c->on_closed, c->ud_closed);
      } else if (c->state == kConnecting) {
        fail(lock, c);
      }
      return;
    case kData:
      // Data is not key-checked; before the accept it goes to on_other, and after a close or
      // timeout it is dropped.
      if (c->state == kConnecting) return call_other(lock, c, d);
      if (c->state != kConnected) return;
      c->active = true;
      if (d.len > kHeader && c->on_data) {
        vor_uvc_data_fn fn = c->on_data;
        void* ud = c->ud_data;
        lock.release();
        fn(c, ud, d.data + kHeader, d.len - kHeader);
      }
      return;
    case kKeepAlive:
      // A keepalive counts only at exactly header length, and it marks activity in any state.
      if (d.len != kHeader) return call_other(lock, c, d);
      c->active = true;
      return;
    default:
      return call_other(lock, c, d);
  }
}

void on_readable(void* ud) {
  auto* c = static_cast<vor_uvc*>(ud);
  VorSemGuard lock(c);
  // Once clean_up has run, the socket may no longer be this client's to read.
  if (!lock || !c->attached) return;
  const Datagram d = read_datagram(c->sid);
  // Empty or failed reads are ignored.
  if (d.len <= 0) return;
  dispatch(lock, c, d);
}

void on_timer(void*, void* ud, int32_t id, int32_t) {
  auto* c = static_cast<vor_uvc*>(ud);
  VorSemGuard lock(c);
  if (!lock || !c->attached || id <= 0) return;
  if (id == c->connect_timer) {
    if (c->state != kConnecting) return;
    send_to_server(c, kClose);
    fail(lock, c);
  } else if (id == c->keepalive_timer) {
    // A write since the last tick stands in for a keepalive, so one is sent only after a whole
    // period with no writes.
    if (c->sent_recently) {
      c->sent_recently = false;
    } else {
      const uint8_t keepalive[kHeader] = {kKeepAlive, 0};
      cu_sock_write_ByPeerIp(c->sid, keepalive, kHeader, c->server_ip, c->server_port);
    }
  } else if (id == c->idle_timer) {
    if (c->state == kConnecting) return;
    if (c->active) {
      c->active = false;
      return;
    }
    clean_up(c);
    c->state = kTimedOut;
    call_event(lock, c, c->on_closed, c->ud_closed);
  }
}

// Everything after the name is resolved, under the registry lock.
bool attach_locked(vor_box* box, vor_uvc* c, int64_t sid, const char* ip, uint32_t ip32, uint16_t port) {
  // Releases a previous attach's timers and socket, so a client can be attached again.
  clean_up(c);
  c->box = box;
  memcpy(c->server_ip, ip, sizeof c->server_ip);
  c->server_ip32 = ip32;
  c->server_port = port;
  // Zeroing keeps the key terminated; the strlen check below rejects a random string shorter than
  // kKeyLen.
  memset(c->key, 0, sizeof c->key);
  cu_RandomStr(c->key, kKeyLen);
  c->connect_timer = c->keepalive_timer = c->idle_timer = 0;
  c->sent_recently = c->active = false;
  c->state = kConnecting;
  if (strlen(c->key) != size_t(kKeyLen)) return false;
  // A sid of 0 or less means the client makes and owns its socket.
  c->owns_socket = sid <= 0;
  if (c->owns_socket) {
    // The socket is made for the address text: the name is not looked up again.
    sid = vor_box_NewUdpClient_ext(box, nullptr, 0, ip, port, nullptr, nullptr);
    if (sid <= 0) return false;
  }
  c->sid = sid;
  // Set before the export and import so that a failure below still gives the socket up through
  // clean_up.
  c->attached = true;
  cu_sock_set_send_buff(sid, kClientSocketBuffer);
  cu_sock_set_recv_buff(sid, kClientSocketBuffer);
  // Takes the socket off the box, then puts it back for reads delivered to on_readable with this
  // client.
  if (!vorx_box_ExportSockId(box, sid) || !vorx_box_ImportSockId_ForRead(box, sid, on_readable, c)) {
    clean_up(c);
    return false;
  }
  send_to_server(c, kConnect);
  // Armed after the connect datagram; if no accept arrives in time, on_timer sends a close and
  // reports failure.
  c->connect_timer = vor_box_NewOnceTimer(box, periods().connect_ms, on_timer, c);
  if (c->connect_timer <= 0) {
    c->connect_timer = 0;
    clean_up(c);
    return false;
  }
  return true;
}

}  // namespace

vor_uvc* vor_uvc_make(void) {
  auto* c = static_cast<vor_uvc*>(_cu_malloc(sizeof(vor_uvc), kUnit, __LINE__));
  if (!c) return nullptr;
  // All-zero leaves the client detached, with no timers, in state kConnecting and with no
  // callbacks.
  memset(static_cast<void*>(c), 0, sizeof *c);
  // Registers the pointer so VorSemGuard can lock it; on failure the memory is freed at once.
  if (!__vor_sem_insert(c)) {
    _cu_free(c, kUnit, __LINE__);
    return nullptr;
  }
  return c;
}

bool vorx_uvc_attach(vor_box* box, vor_uvc* c, int64_t sid, const char* host, uint16_t port,
                     vor_uvc_event_fn on_connected, void* ud_connected, vor_uvc_event_fn on_failed, void* ud_failed,
                     vor_uvc_data_fn on_data, void* ud_data, vor_uvc_event_fn on_closed, void* ud_closed,
                     vor_uvc_other_fn on_other, void* ud_other) {
  if (!box || !c || !host) return false;
  // One look-up, before the registry lock every link and HTTP object shares: a slow name
  // server must not stall them all.
  char ip[16] = {};
  uint32_t ip32 = 0;
  // Resolution failure returns false before any client field changes.
  if (!cu_sock_GetHostFirstIP(host, ip) || !cu_sock_IPTo32bits(&ip32, ip)) return false;
  VorSemGuard lock(c);
  if (!lock) return false;
  // The callbacks stay stored even when attach_locked fails.
  c->on_connected = on_connected;
  c->ud_connected = ud_connected;
  c->on_failed = on_failed;
  c->ud_failed = ud_failed;
  c->on_data = on_data;
  c->ud_data = ud_data;
  c->on_closed = on_closed;
  c->ud_closed = ud_closed;
  c->on_other = on_other;
  c->ud_other = ud_other;
  return attach_locked(box, c, sid, ip, ip32, port);
}

bool vor_uvc_attach(vor_box* box, vor_uvc* c, const char* host, uint16_t port, vor_uvc_event_fn on_connected,
                    void* ud_connected, vor_uvc_event_fn on_failed, void* ud_failed, vor_uvc_data_fn on_data,
                    void* ud_data, vor_uvc_event_fn on_closed, void* ud_closed) {
  return vorx_uvc_attach(box, c, 0, host, port, on_connected, ud_connected, on_failed, ud_failed, on_data, ud_data,
                         on_closed, ud_closed, nullptr, nullptr);
}

int32_t vor_uvc_write(vor_uvc* c, const void* data, int32_t len) {
  VorSemGuard lock(c);
  if (!lock) return 0;
  // Checked under the lock, so an invalid handle yields 0 even with a negative length.
  if (len < 0) return -1;
  const int32_t n = fill_data(c->send_buffer, data, len);
  const int32_t sent = cu_sock_write_ByPeerIp(c->sid, c->send_buffer, n, c->server_ip, c->server_port);
  // Set whatever the write returned.
  c->sent_recently = true;
  return sent;
}

void vor_uvc_close(vor_uvc* c) {
  VorSemGuard lock(c);
  if (!lock) return;
  // The server is told only while the link is up and the socket is still attached.
  if (c->state == kConnected && c->attached) send_to_server(c, kClose);
  c->state = kClosed;
  clean_up(c);
}

void vor_uvc_free(vor_uvc* c) {
  VorSemGuard lock(c);
  if (!lock) return;
  if (c->state == kConnected && c->attached) send_to_server(c, kClose);
  c->state = kClosed;
  clean_up(c);
  // Leaves the registry before the memory is freed.
  __vor_sem_remove(c);
  _cu_free(c, kUnit, __LINE__);
}

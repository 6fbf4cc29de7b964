/*
 * Wraps a cu_box event loop with a lock, a registry of live boxes and a queue of cross-thread
 * in-events. Each operation finds the box in the live set and holds its lock for the call, so a
 * freed handle answers the operation's failure value. In-events are copied into the queue with a
 * wake, then run one by one on the loop thread by drain_inevents, the loop's pass hook.
 * vor_box_loop runs the loop until it is broken and then frees the box, so a looping box is freed
 * by breaking it. vorx_ThreadBox_create starts a thread that makes its own box and loops it,
 * handing the box back through a promise.
 */
#include "vor_box.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>

#include "cu_box_internal.h"
#include "cu_malloc.h"
#include "cu_sock_internal.h"
#include "cu_util.h"
#include "vor_box_internal.h"
#include "vor_kit.h"
#include "vor_sem_guard.h"
#include "vor_sid.h"

namespace {

// Unit tag passed with the line number to _cu_malloc and _cu_free for each text copy.
constexpr char kUnit[] = "vor\\vor_box";
// Stack size in bytes for each thread vorx_ThreadBox_create starts.
constexpr int32_t kThreadBoxStack = 524288;
// In-events run in one drain before the loop serves its sockets again; the rest wait a pass.
constexpr int kDrainMax = 65536;

// A queued call: fn gets the box, the owned text copy and eight opaque arguments on the loop
// thread; the text is freed after fn runs or after release runs on drop.
struct InEvent {
  vor_box_inevent_fn fn;
  vor_box_inevent_fn release;  // gets the arguments back when the in-event is dropped; may be NULL
  char* text;
  void* a[8];
};

// A NULL fn is skipped, which is how an in-event with no release is dropped without a call.
void call(vor_box_inevent_fn fn, vor_box* vb, const char* text, void* const* a) {
  if (fn) fn(vb, text, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

}  // namespace

// owner is the thread that ran vor_box_new; looping is true while vor_box_loop runs; queued
// mirrors the deque's size so the drain can test it without the lock.
struct vor_box {
  cu_sem lock;  // this box's lock; also the lock of its cu_box
  cu_box* box = nullptr;
  uint32_t owner = 0;
  std::atomic<bool> looping{false};
  std::deque<InEvent> inevents;
  std::atomic<int64_t> queued{0};
};

namespace {

// Live boxes. Lock order: the set, then a box's lock; never the reverse, and the set is never
// taken while a box lock is held.
vor::LiveSet<vor_box>& live_boxes() {
  static auto* boxes = new vor::LiveSet<vor_box>;  // never destroyed: boxes may outlive static destructors
  return *boxes;
}

// A live box's lock for the length of one operation; not held for a box that is gone.
vor::SemLock hold(vor_box* vb) {
  // For a box not in the live set the SemLock gets no lock and tests false, which is what every
  // operation checks before touching vb->box.
  auto live = live_boxes().hold(vb);
  return vor::SemLock(live ? &vb->lock : nullptr);
}

void free_text(char* text) {
  if (text) _cu_free(text, kUnit, __LINE__);
}

// Each in-event is popped under the lock but run with the lock released, so fn may itself call
// operations on this box that take the lock. Events queued while draining are taken in the same
// pass, up to kDrainMax.
void drain_inevents(void* arg) {
  auto* vb = static_cast<vor_box*>(arg);
  for (int ran = 0; ran < kDrainMax; ++ran) {
    // Lock-free early exit for the common pass with nothing queued.
    if (vb->queued.load(std::memory_order_acquire) == 0) return;
    cu_sem_lock(&vb->lock);
    if (vb->inevents.empty()) {
      cu_sem_unlock(&vb->lock);
      return;
    }
    InEvent ev = vb->inevents.front();
    vb->inevents.pop_front();
    vb->queued.fetch_sub(1, std::memory_order_relaxed);
    cu_sem_unlock(&vb->lock);
    call(ev.fn, vb, ev.text, ev.a);
    free_text(ev.text);
  }
  // Only reached after kDrainMax runs; a wake makes the loop come straight back for the rest
  // instead of waiting for socket or timer activity.
  if (vb->queued.load() > 0) cu_box_wake(vb->box);
}

// Unregisters, waits out any caller that found the box a moment earlier, then frees it; queued
// in-events are dropped without running (and released, when they own their arguments).
void free_box(vor_box* vb) {
  // Removal fails for a box already removed, so a second free does nothing.
  if (!live_boxes().remove(vb)) return;
  cu_sem_lock(&vb->lock);
  cu_sem_unlock(&vb->lock);
  // The release callback, not fn, gets the arguments of each dropped in-event.
  for (InEvent& ev : vb->inevents) {
    call(ev.release, vb, ev.text, ev.a);
    free_text(ev.text);
  }
  vb->inevents.clear();
  cu_box_free(vb->box);
  cu_sem_destroy(&vb->lock);
  delete vb;
}

// Queues ev with its own copy of text; false (nothing kept) for an invalid box or no memory.
bool queue_inevent(vor_box* vb, const char* text, InEvent ev) {
  if (!vb) return false;
  if (text) {
    size_t n = strlen(text);
    // The copy lets the caller's text die as soon as this returns.
    ev.text = static_cast<char*>(_cu_malloc(n + 1, kUnit, __LINE__));
    if (!ev.text) return false;
    memcpy(ev.text, text, n + 1);
  }
  vor::SemLock held = hold(vb);
  if (!held) {
    free_text(ev.text);
    return false;
  }
  // push_back can throw bad_alloc; the text copy is freed and nothing is counted, so queued stays
  // equal to the deque size.
  try {
    vb->inevents.push_back(ev);
  } catch (const std::bad_alloc&) {
    held.unlock();
    free_text(ev.text);
    return false;
  }
  // Raised under the lock after the push; the release order pairs with the drain's acquire load so
  // a nonzero count always finds the event.
  vb->queued.fetch_add(1, std::memory_order_release);
  // Even from the owner thread: the in-event runs in the loop's drain, never inside this call.
  cu_box_wake(vb->box);
  return true;
}

struct ThreadBoxStart {
  std::promise<vor_box*> made;
};

// The start record is shared: the creator may return while set_value is still finishing.
void threadbox_main(void* arg) {
  // arg is a heap copy of the shared_ptr; deleting it drops this thread's reference while the
  // creator still holds its own.
  auto* start = static_cast<std::shared_ptr<ThreadBoxStart>*>(arg);
  // Made on the new thread so its owner is this thread and its loop runs here.
  vor_box* vb = vor_box_new();
  (*start)->made.set_value(vb);
  delete start;
  // When vor_box_new fails the creator receives NULL and the thread simply ends.
  if (vb) vor_box_loop(vb);
}

}  // namespace

// Builds the live set before any box is made.
void vor_box__xmem_init(void) { live_boxes(); }

vor_box* vor_box_new(void) {
  auto* vb = new (std::nothrow) vor_box;
  if (!vb) return nullptr;
  cu_sem_init(&vb->lock);
  // The cu_box uses vb->lock as its own lock, so holding it excludes the cu_box's own work as
  // well.
  vb->box = cu_box_mallocx(&vb->lock);
  if (!vb->box) {
    cu_sem_destroy(&vb->lock);
    delete vb;
    return nullptr;
  }
  cu_box_SetUserCallbackHandle(vb->box, vb);
  // The loop lives until it is broken, even with nothing registered: a timer or socket may
  // come later from another thread.
  cu_box_set_keep_alive(vb->box, true);
  cu_box_set_pass_hook(vb->box, drain_inevents, vb);
  // vor_box_free frees directly only when called from this thread while the loop is not running.
  vb->owner = cu_GetThisThreadId();
  // If registration fails the half-made box is undone in reverse order and NULL returned.
  if (!live_boxes().add(vb)) {
    cu_box_free(vb->box);
    cu_sem_destroy(&vb->lock);
    delete vb;
    return nullptr;
  }
  return vb;
}

namespace {
thread_local const vor_box* t_loop_box = nullptr;  // the box whose loop this thread runs
}  // namespace

// True only on the thread currently inside this box's vor_box_loop.
bool vor::box::runs_here(const vor_box* box) { return box && box == t_loop_box; }

void vor_box_loop(vor_box* vb) {
  {
    vor::SemLock held = hold(vb);
    // The lock is held only for this check: the box must be live and not already looping, so a
    // second vor_box_loop call returns at once. Other threads may use the box while the loop runs.
    if (!held || vb->looping.exchange(true)) return;
  }
  // Saving the outer value lets a loop nested inside another box's callback restore it afterwards.
  const vor_box* outer = t_loop_box;
  t_loop_box = vb;
  cu_box_StartLoop(vb->box);
  t_loop_box = outer;
  vb->looping.store(false);
  // The handle is dead once vor_box_loop returns, whoever broke the loop.
  free_box(vb);
}

void vor_box_free(vor_box* vb) {
  vor::SemLock held = hold(vb);
  if (!held) return;
  // Inside its own loop (a callback freeing its box) or from another thread: break only; the
  // loop's end frees the box.
  if (vb->looping.load() || vb->owner != cu_GetThisThreadId()) {
    cu_box_BreakLoop(vb->box);
    return;
  }
  // free_box takes the lock itself, so it is released first.
  held.unlock();
  free_box(vb);
}

void vor_box_BreakLoop(vor_box* vb) {
  vor::SemLock held = hold(vb);
  if (held) cu_box_BreakLoop(vb->box);
}

int64_t vor_box_NewTcpClient(vor_box* vb, const char* host, uint16_t port, cu_box_sock_fn on_connected,
                             void* ud_connected, cu_box_sock_fn on_failed, void* ud_failed, cu_box_read_fn on_read,
                             void* ud_read, cu_box_sock_fn on_close, void* ud_close) {
  if (!vorx_box_IsValid(vb)) return -1;
  cu_client* client = nullptr;  // resolved and connecting before any lock is taken
  // Name resolution and connect start happen here, before any lock; a result of 0 or less returns
  // -1.
  if (cu_box_sock_AddLocalTcpClient_STEP1(host, port, &client) <= 0) return -1;
  vor::SemLock held = hold(vb);
  // The box went away after the validity check: the prepared client still goes to STEP2, with no
  // box and no callbacks, and STEP2's result is returned.
  if (!held) {
    return cu_box_sock_AddLocalTcpClient_STEP2(nullptr, client, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr);
  }
  return cu_box_sock_AddLocalTcpClient_STEP2(vb->box, client, on_connected, ud_connected, on_failed, ud_failed,
                                             on_read, ud_read, on_close, ud_close);
}

int64_t vor_box_NewTcpClient_STEP2(vor_box* vb, cu_client* client, cu_box_sock_fn on_connected, void* ud_connected,
                                   cu_box_sock_fn on_failed, void* ud_failed, cu_box_read_fn on_read, void* ud_read,
                                   cu_box_sock_fn on_close, void* ud_close) {
  // Return values differ here: 0 for a NULL box or NULL client, -1 when the box is no longer live.
  if (!vb) {
    if (client) cu_box_sock_AddLocalTcpClient_STEP2(nullptr, client, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
    return 0;
  }
  if (!client) return 0;
  vor::SemLock held = hold(vb);
  if (!held) return -1;
  return cu_box_sock_AddLocalTcpClient_STEP2(vb->box, client, on_connected, ud_connected, on_failed, ud_failed,
                                             on_read, ud_read, on_close, ud_close);
}

int64_t vor_box_NewTcpClient_STEP1(const char* host, uint16_t port, cu_client** client) {
  return cu_box_sock_AddLocalTcpClient_STEP1(host, port, client);
}

int64_t vor_box_NewTcpClient_STEP1_ext(const char* local_ip, uint16_t local_port, const char* host, uint16_t port,
                                       cu_client** client) {
  return cu_box_sock_AddLocalTcpClient_STEP1_ext(local_ip, local_port, host, port, client);
}

int64_t vor_box_NewUdpClient_ext(vor_box* vb, const char* local_ip, uint16_t local_port, const char* host,
                                 uint16_t port, cu_box_datagram_fn on_datagram, void* ud) {
  // The name is resolved here, before the box lock is taken.
  char ip[16];
  // -1 both for a dead box and for a host that does not resolve.
  if (!vorx_box_IsValid(vb) || !cu_sock_GetHostFirstIP(host, ip)) return -1;
  vor::SemLock held = hold(vb);
  if (!held) return -1;
  return cu_box_sock_AddLocalUdpClient_ext(vb->box, local_ip, local_port, ip, port, on_datagram, ud);
}

int64_t vor_box_NewUdpClient(vor_box* vb, const char* host, uint16_t port, cu_box_datagram_fn on_datagram, void* ud) {
  return vor_box_NewUdpClient_ext(vb, nullptr, 0, host, port, on_datagram, ud);
}

int64_t vor_box_NewTcpServer(vor_box* vb, const char* local_ip, uint16_t port, cu_box_accept_fn on_accept, void* ud) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_sock_AddLocalTcpServer(vb->box, local_ip, port, on_accept, ud) : -1;
}

int64_t vor_box_NewUdpServer(vor_box* vb, const char* local_ip, uint16_t port, cu_box_datagram_fn on_datagram,
                             void* ud) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_sock_AddLocalUdpServer(vb->box, local_ip, port, on_datagram, ud) : -1;
}

int64_t vor_box_AcceptTcpClient(vor_box* vb, int64_t sid, cu_box_read_fn on_read, void* ud_read,
                                cu_box_sock_fn on_close, void* ud_close) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_sock_AddRemoteTcpClient(vb->box, sid, on_read, ud_read, on_close, ud_close) : -1;
}

void vor_box_DeleteSock(vor_box* vb, int64_t sid) {
  vor::SemLock held = hold(vb);
  if (held) cu_box_sock_Delete(vb->box, sid);
}

void vorx_box_SetMaxReadLen(vor_box* vb, int64_t sid, int32_t n) {
  vor::SemLock held = hold(vb);
  if (held) cu_box_sock_SetMaxReadLen(vb->box, sid, n);
}

bool vorx_box_ImportSockId_ForRead(vor_box* vb, int64_t sid, cu_box_import_fn fn, void* ud) {
  vor::SemLock held = hold(vb);
  return held && cu_box_sock_ImportSocketId_ForRead(vb->box, sid, fn, ud);
}
bool vorx_box_ImportSockId_ForWrite(vor_box* vb, int64_t sid, cu_box_import_fn fn, void* ud) {
  vor::SemLock held = hold(vb);
  return held && cu_box_sock_ImportSocketId_ForWrite(vb->box, sid, fn, ud);
}
bool vorx_box_ImportSockId_ForExcept(vor_box* vb, int64_t sid, cu_box_import_fn fn, void* ud) {
  vor::SemLock held = hold(vb);
  return held && cu_box_sock_ImportSocketId_ForExcept(vb->box, sid, fn, ud);
}
bool vorx_box_ExportSockId_ForRead(vor_box* vb, int64_t sid) {
  vor::SemLock held = hold(vb);
  return held && cu_box_sock_ExportSocketId_ForRead(vb->box, sid);
}
bool vorx_box_ExportSockId_ForWrite(vor_box* vb, int64_t sid) {
  vor::SemLock held = hold(vb);
  return held && cu_box_sock_ExportSocketId_ForWrite(vb->box, sid);
}
bool vorx_box_ExportSockId_ForExcept(vor_box* vb, int64_t sid) {
  vor::SemLock held = hold(vb);
  return held && cu_box_sock_ExportSocketId_ForExcept(vb->box, sid);
}
bool vorx_box_ExportSockId(vor_box* vb, int64_t sid) {
  vor::SemLock held = hold(vb);
  return held && cu_box_sock_ExportSocketId(vb->box, sid);
}

// Timer ids come back as -1 when the box is not live.
int32_t vor_box_NewOnceTimer(vor_box* vb, uint32_t ms, cu_box_timer_fn fn, void* ud) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_timer_AddOnceTimer(vb->box, ms, fn, ud) : -1;
}
int32_t vor_box_NewLoopTimer(vor_box* vb, uint32_t ms, cu_box_timer_fn fn, void* ud) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_timer_AddLoopTimer(vb->box, ms, fn, ud) : -1;
}
int32_t vor_box_NewLimitTimer(vor_box* vb, int32_t count, uint32_t ms, cu_box_timer_fn fn, void* ud) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_timer_AddLimitTimer(vb->box, count, ms, fn, ud) : -1;
}
bool vor_box_RefreshTimeout(vor_box* vb, int32_t id, uint32_t ms) {
  vor::SemLock held = hold(vb);
  return held && cu_box_timer_RefreshTimeout(vb->box, id, ms);
}
bool vor_box_RefreshCallback(vor_box* vb, int32_t id, cu_box_timer_fn fn, void* ud) {
  vor::SemLock held = hold(vb);
  return held && cu_box_timer_RefreshCallback(vb->box, id, fn, ud);
}
void vor_box_DeleteTimer(vor_box* vb, int32_t id) {
  vor::SemLock held = hold(vb);
  if (held) cu_box_timer_Delete(vb->box, id);
}

bool vor::box::add_inevent_with_release(vor_box* vb, const char* text, vor_box_inevent_fn fn,
                                        vor_box_inevent_fn release, void* a1, void* a2, void* a3, void* a4, void* a5,
                                        void* a6, void* a7, void* a8) {
  // text starts NULL; queue_inevent fills it with its own copy.
  InEvent ev{fn, release, nullptr, {a1, a2, a3, a4, a5, a6, a7, a8}};
  if (queue_inevent(vb, text, ev)) return true;
  // On failure release gets the caller's own text and arguments back, so ownership returns to the
  // caller with the false result.
  call(release, vb, text, ev.a);
  return false;
}

bool vor_box_AddInEvent(vor_box* vb, const char* text, vor_box_inevent_fn fn, void* a1, void* a2, void* a3, void* a4,
                        void* a5, void* a6, void* a7, void* a8) {
  return vor::box::add_inevent_with_release(vb, text, fn, nullptr, a1, a2, a3, a4, a5, a6, a7, a8);
}

int32_t vor_box_TcpWrite(vor_box* vb, int64_t sid, const void* data, int32_t len) {
  vor::SemLock held = hold(vb);
  // The box is only a liveness check under its lock; the write itself goes by sid alone.
  return held ? cu_box_sock_TcpWrite(nullptr, sid, data, len) : -1;
}

int32_t vor_box_UdpWrite(vor_box* vb, int64_t sid, const void* data, int32_t len, const char* ip, uint16_t port) {
  vor::SemLock held = hold(vb);
  // Same pattern: the box is checked, the datagram is sent by sid to ip and port.
  return held ? cu_sock_write_ByPeerIp(sid, data, len, ip, port) : -1;
}

int32_t vor_box_GetNumSock(vor_box* vb) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_sock_GetNumSock(vb->box) : -1;
}
int32_t vor_box_GetNumTimer(vor_box* vb) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_timer_GetNumTimer(vb->box) : -1;
}
int64_t vor_box_GetThisSockId(vor_box* vb) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_sock_GetThisId(vb->box) : -1;
}
int32_t vor_box_GetThisTimerId(vor_box* vb) {
  vor::SemLock held = hold(vb);
  return held ? cu_box_timer_GetThisId(vb->box) : -1;
}
bool vor_box_IsSockExist(vor_box* vb, int64_t sid) {
  vor::SemLock held = hold(vb);
  return held && cu_box_sock_IsExist(vb->box, sid);
}
bool vor_box_IsTimerExist(vor_box* vb, int32_t id) {
  vor::SemLock held = hold(vb);
  return held && cu_box_timer_IsExist(vb->box, id);
}
int64_t vorx_box_GetThreadId(vor_box* vb) {
  vor::SemLock held = hold(vb);
  // -1 when the box is gone, else the creating thread's id.
  return held ? static_cast<int64_t>(vb->owner) : -1;
}

bool vorx_box_IsValid(vor_box* vb) {
  // No lock is taken, so the answer can be stale by the time the caller uses it.
  return live_boxes().contains(vb);
}

// The first argument is ignored; the read goes by sid.
int32_t vorx_box_TcpRead(void*, int64_t sid, void* buf, int32_t size) {
  return vor::sock::recv_stream(sid, static_cast<char*>(buf), size);
}

int32_t vorx_box_UdpRead(void*, int64_t sid, void* buf, int32_t size, cu_peer_addr* peer) {
  return cu_sock_read_ByAddr(sid, buf, size, peer);
}

int32_t vorx_box_TcpWrite(void* ignored, int64_t sid, const void* data, int32_t len) {
  return cu_box_sock_TcpWrite(ignored, sid, data, len);
}

int32_t vorx_box_UdpWrite(void* ignored, int64_t sid, const void* data, int32_t len, const char* ip, uint16_t port) {
  return cu_box_sock_UdpWriteByIp(ignored, sid, data, len, ip, port);
}

vor_box* vorx_ThreadBox_create(void) {
  std::shared_ptr<ThreadBoxStart> start;
  std::shared_ptr<ThreadBoxStart>* arg = nullptr;
  try {
    start = std::make_shared<ThreadBoxStart>();
    arg = new std::shared_ptr<ThreadBoxStart>(start);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::future<vor_box*> made = start->made.get_future();
  uint32_t tid = 0;
  // If the thread never starts it never deletes arg, so it is deleted here.
  if (!cu_CreateThread(&tid, kThreadBoxStack, threadbox_main, arg)) {
    delete arg;
    fputs("error: vorx_ThreadBox_create()->CreateThread() error!\n", stderr);
    return nullptr;
  }
  // Blocks until the new thread has made its box, or has failed and set NULL.
  return made.get();
}

// Only breaks the loop; the loop's end in vor_box_loop frees the box on its own thread.
void vorx_ThreadBox_destroy(vor_box* vb) { vor_box_BreakLoop(vb); }

// Client connections: the proxy_port listeners, the accept path on the bigbox master thread,
// the client records in their own arenas, the read path on the connection's slave thread, and
// the look-ups other modules make by sid.
//
// Ownership: once reading has started, a record is freed only on its slave thread; the master
// thread (accept, the on_accept walk, the idle sweep) touches a record only under its lock. The bigbox reports nothing for a sid before reading starts, so the on_accept walk always
// ends before any other slot of the connection runs.
//
// Idle memory: the record lives in the struct pool; the connection's arena (its parser, its
// queued tasks, in the arena pool) is taken when request bytes or queued output arrive, and
// given back on the slave thread once the connection has stayed idle for a whole tick of its
// thread's idle list: its last request complete and answered, its output sent, nothing held, no
// look-up, notice, pause or close under way. Modules read the parser only while a request is under way, and on
// the slave thread, where it is given back; an idle connection's parser is NULL.
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cu_lib.h"
#include "cu_sock.h"
#include "cu_util.h"
#include "edgeserv_internal.h"
#include "vor_box.h"
#include "vor_kit.h"

namespace edge {
namespace {

constexpr int kExtraPorts = 128;
constexpr uint64_t kArenaPage = 6144;
constexpr uint64_t kArenaPages = 32;

// The record with what only the edge server reads; the record comes first, so a client_rec
// pointer is also the entry's.
struct ClientEntry {
  client_rec rec;
  bool accepting;  // the accept path is still running the on_accept walk (under the record's lock)
  // Pipelined requests: while the answer of a complete request is in progress, or more output
  // than a connection may hold waits unsent, the bytes that follow it are held and reading is
  // paused; edgeserv_AnswerDone, or the drain of the queue, starts them as the next request.
  bool answering;
  bool holding;     // reading is paused for held bytes
  bool own_record;  // made by client_new: the fields below are there and the arena may go
  std::string held;
  // Only records made by client_new have what follows (tests build records of their own, with
  // 64 zeroed bytes after the record, inside an arena).
  edgeserv_outq queue;
  // On the slave thread, under the record's lock: request bytes arrived since the last idle
  // tick; the sid is on the thread's idle list.
  bool active;
  bool listed;
};

ClientEntry* entry_of(client_rec* rec) { return reinterpret_cast<ClientEntry*>(rec); }
const ClientEntry* entry_of(const client_rec* rec) { return reinterpret_cast<const ClientEntry*>(rec); }

std::atomic<uint32_t> g_idle_tick_ms{1000};
std::atomic<uint64_t> g_arenas_taken{0};
std::atomic<uint64_t> g_arenas_given_back{0};

void* arena_page_alloc(void* pool, uint64_t size) { return cu_xmem_malloc(static_cast<cu_xmem*>(pool), size); }
void arena_page_free(void* pool, void* page) { cu_xmem_free(static_cast<cu_xmem*>(pool), page); }

vor_bigbox* bigbox_of(edgeserv_ctx* ctx) { return ctx && ctx->daemon ? ctx->daemon->bigbox : nullptr; }

cu_xmem* make_arena() {
  return cu_xmem_init_ext(arena_lock(), kArenaPage, kArenaPages, 0, arena_page_alloc, arena_page_free, arena_pool());
}

// --- idle arenas ------------------------------------------------------------------------------

// A slave thread's connections that hold an arena, visited once a tick on that thread.
struct IdleList {
  std::vector<int64_t> sids;
  vor_box* box = nullptr;
  bool armed = false;
};

IdleList& idle_list() {
  thread_local IdleList list;
  return list;
}

void idle_tick(void*, void*, int32_t, int32_t);

void arm_idle_tick(IdleList& list) {
  const uint32_t ms = g_idle_tick_ms.load(std::memory_order_relaxed);
  list.armed = list.box && vor_box_NewOnceTimer(list.box, ms, idle_tick, nullptr) > 0;
}

// Puts a record that took its arena on its slave thread's idle list; a record whose arena was
// taken on another thread keeps it until its next request bytes list it.
void list_for_idle_tick(client_rec* rec) {
  ClientEntry* e = entry_of(rec);
  if (!e->own_record || e->listed || rec->sid <= 0) return;
  vor_box* box = vor_bigbox_GetSlaveBox(bigbox_of(context()), rec->sid);
  if (!box || vorx_box_GetThreadId(box) != static_cast<int64_t>(cu_GetThisThreadId())) return;
  IdleList& list = idle_list();
  try {
    list.sids.push_back(rec->sid);
  } catch (const std::bad_alloc&) {
    return;
  }
  e->listed = true;
  list.box = box;
  if (!list.armed) arm_idle_tick(list);
}

// Nothing needs the connection's arena now: its last request is complete and answered, its
// output sent, and no held bytes, look-up, notice, pause, close or TLS step wait on it.
bool arena_unneeded(client_rec* rec) {
  const ClientEntry* e = entry_of(rec);
  return rec->state == EDGESERV_STATE_COMPLETE && !e->accepting && !e->answering && !e->holding && e->held.empty() &&
         queue_length(rec) == 0 && !rec->dns_tag && !rec->notice_fn && rec->reading && !rec->read_held &&
         !rec->writing && rec->force_timer == 0 && !rec->closing;
}

void give_back_arena(client_rec* rec) {
  cu_xmem* arena = rec->arena;
  rec->parser = nullptr;
  rec->arena = nullptr;
  cu_xmem_exit(arena);
  g_arenas_given_back.fetch_add(1, std::memory_order_relaxed);
}

// One tick's look at a listed sid; false when it leaves the list (gone, or its arena given back).
bool stays_listed(edgeserv_ctx* ctx, int64_t sid) {
  ClientLock lock(ctx, sid);
  client_rec* rec = lock.rec();
  if (!rec) return false;
  ClientEntry* e = entry_of(rec);
  if (rec->arena && (e->active || !arena_unneeded(rec))) {
    e->active = false;
    return true;
  }
  if (rec->arena) give_back_arena(rec);
  e->listed = false;
  return false;
}

// The idle tick, on a slave thread: a connection idle since the last tick gives its arena back.
void idle_tick(void*, void*, int32_t, int32_t) {
  IdleList& list = idle_list();
  list.armed = false;
  edgeserv_ctx* ctx = context();
  size_t kept = 0;
  for (const int64_t sid : list.sids)
    if (stays_listed(ctx, sid)) list.sids[kept++] = sid;
  list.sids.resize(kept);
  if (kept > 0) arm_idle_tick(list);
}

void on_read(vor_bigbox* bb, void* ud, int64_t sid, const char* data, int32_t len);

// Accept, on the master thread.
void on_accept(vor_bigbox* bb, void* ud, int64_t listen_sid, int64_t sid, const char* ip, uint16_t port) {
  accept_client(bb, static_cast<edgeserv_ctx*>(ud), listen_sid, sid, ip, port, false);
}

// What the faster close does once the slots have seen a chunk.
enum class AfterRead { kKeep, kCloseNow };

AfterRead faster_close_step(edgeserv_ctx* ctx, int64_t sid) {
  if (!flags().faster_close.load(std::memory_order_relaxed)) return AfterRead::kKeep;
  ClientLock lock(ctx, sid);
  client_rec* rec = lock.rec();
  if (!rec || !std::atomic_ref<uint8_t>(rec->closing).load(std::memory_order_relaxed)) return AfterRead::kKeep;
  const int kind = head_task_kind(rec);
  if (kind < 0 || kind == kTaskEmpty || kind == kTaskClose) return AfterRead::kCloseNow;
  // An answer still queued is sent first, the close behind it.
  edgeserv_close(sid, 0);
  return AfterRead::kKeep;
}

// A head framed in a way the node refuses: the 400 page, then a close behind it, reading stopped.
void refuse_request(int64_t sid) {
  edgeserv_ExportSock_ForRead(sid);
  edgeserv_return400(sid, nullptr, nullptr);
  edgeserv_close(sid, 0);
}

// What holds the next request back: the answer before it still in progress, or the output the
// connection holds past its marks.
bool held_back(const client_rec* rec) { return entry_of(rec)->answering || output_full(rec); }

// The bytes after a complete request start the next one.
bool next_request_waits(const client_rec* rec) { return rec->state == EDGESERV_STATE_COMPLETE && held_back(rec); }

// Bytes of a request that must wait: held, reading paused. True when held. A client that sends
// more than one read while paused is held back by TCP.
bool hold_if_waiting(edgeserv_ctx* ctx, client_rec* rec, const char* data, int32_t len) {
  ClientLock lock(ctx, rec->sid);
  ClientEntry* e = entry_of(rec);
  // Bytes behind held ones wait their turn even when nothing holds them back any more.
  if (!next_request_waits(rec) && e->held.empty()) return false;
  e->held.append(data, static_cast<size_t>(len));
  e->holding = true;
  // Marked held so that an emptied output queue does not start reading again.
  rec->read_held = 1;
  rec->reading = 0;
  vorx_bigbox_pause_ForRead(bigbox_of(ctx), rec->sid);
  return true;
}

enum class Take { kRead, kHeld, kNoMemory };

// The next chunk of request bytes: held behind an answer in progress, else read with the
// connection's arena (taken again when it was given back) and marked active for the idle tick.
Take take_chunk(edgeserv_ctx* ctx, client_rec* rec, const char* data, int32_t len) {
  ClientLock lock(ctx, rec->sid);
  if (hold_if_waiting(ctx, rec, data, len)) return Take::kHeld;
  if (!take_arena(rec)) return Take::kNoMemory;
  entry_of(rec)->active = true;
  return Take::kRead;
}

// The request just read is complete: its answer is in progress until edgeserv_AnswerDone. A
// request no slot took (refused, or answered by a plug-in) is over at once.
void mark_answering(edgeserv_ctx* ctx, client_rec* rec, bool answering) {
  ClientLock lock(ctx, rec->sid);
  entry_of(rec)->answering = answering;
}

bool still_answering(edgeserv_ctx* ctx, client_rec* rec) {
  ClientLock lock(ctx, rec->sid);
  ClientEntry* e = entry_of(rec);
  if (e->answering && !rec->taken && !rec->dns_tag) e->answering = false;
  return e->answering;
}

// Nothing is held, no answer is in progress and the output is below its marks: reading goes
// on. No module holds it now: a look-up or a request body that held it ended with its request.
void stop_holding(edgeserv_ctx* ctx, int64_t sid) {
  ClientLock lock(ctx, sid);
  client_rec* rec = lock.rec();
  if (!rec) return;
  ClientEntry* e = entry_of(rec);
  if (!e->holding || !e->held.empty() || held_back(rec)) return;
  e->holding = false;
  rec->read_held = 0;
  if (rec->reading || rec->force_timer != 0) return;
  rec->reading = vorx_bigbox_start_ForRead(bigbox_of(ctx), sid) ? 1 : 0;
  // Bytes already held in TLS input or inside OpenSSL would wait for the next socket read.
  if (rec->reading && rec->tls_on) tls_post_read_step(ctx, sid);
}

void next_request_timer(void*, void* ud, int32_t, int32_t) { start_held_requests(context(), ud_to_sid(ud)); }

// Read, on the connection's slave thread.
void on_read(vor_bigbox*, void* ud, int64_t sid, const char* data, int32_t len) {
  auto* ctx = static_cast<edgeserv_ctx*>(ud);
  client_rec* rec = ClientLock(ctx, sid).rec();
  if (!rec || len <= 0) return;
  std::atomic_ref<int64_t> owner(rec->owner_thread);
  if (owner.load(std::memory_order_relaxed) == 0) owner.store(cu_GetThisThreadId(), std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(rec->received).fetch_add(static_cast<uint32_t>(len), std::memory_order_relaxed);
  add_received(static_cast<uint64_t>(len));
  if (rec->tls_on)
    tls_read_step(ctx, rec, data, len);
  else
    handle_chunk(ctx, rec, data, len);
}

// The listener's sid, or -1 (a port outside 1-65535 is no port to listen on); *port gets the
// port as read.
int64_t listen_on(edgeserv_ctx* ctx, const char* value, int64_t* port) {
  const vor::ListenValue listen = vor::split_listen_value(value);
  *port = listen.port;
  if (!listen.port_in_range()) return -1;
  return vor_bigbox_attach(bigbox_of(ctx), listen.ip.empty() ? nullptr : listen.ip.c_str(),
                           static_cast<uint16_t>(listen.port), on_accept, ctx);
}

void listen_failed(edgeserv_ctx* ctx, const char* line) {
  console_error(line);
  cu_log_error(ctx->log, "%s", line);
}

}  // namespace

void accept_client(vor_bigbox* bb, edgeserv_ctx* ctx, int64_t listen_sid, int64_t sid, const char* ip,
                   uint16_t port, bool tls) {
  // Nothing else knows the sid until the record is in the table, and the bigbox reports nothing
  // for it before reading starts.
  if (!vor_bigbox_accept_WithPause(bb, sid, ip, port, on_read, ctx, on_peer_close, ctx)) {
    vor_bigbox_DeleteSock(bb, sid);
    return;
  }
  client_rec* rec = client_new();
  if (!rec) {
    vor_bigbox_DeleteSock(bb, sid);
    return;
  }
  rec->sid = sid;
  rec->reading = 1;
  rec->owner_thread = vorx_box_GetThreadId(vor_bigbox_GetSlaveBox(bb, sid));
  if (tls && !cu_sock_GetPortFromFd(listen_sid, &rec->local_port)) rec->local_port = 443;
  entry_of(rec)->accepting = true;
  if (tls && !tls_accept_setup(rec)) {
    client_free(ctx, rec);
    return;
  }
  if (!insert_client(rec)) {
    client_free(ctx, rec);
    return;
  }
  if (flags().nodelay.load(std::memory_order_relaxed)) cu_sock_set_nondelay(sid);
  accept_walk(ctx, sid, ip, port);
  ClientLock lock(ctx, sid);
  rec = lock.rec();
  if (!rec) return;
  entry_of(rec)->accepting = false;
  // A force close asked for during the walk is already on its way.
  if (rec->force_timer == 0 && !vorx_bigbox_start_ForRead(bb, sid)) edgeserv_ForceClose(sid);
}

bool handle_chunk(edgeserv_ctx* ctx, client_rec* rec, const char* data, int32_t len) {
  const int64_t sid = rec->sid;
  while (len > 0) {
    const Take take = take_chunk(ctx, rec, data, len);
    if (take == Take::kHeld) break;
    if (take == Take::kNoMemory) {
      edgeserv_ForceClose(sid);
      return false;
    }
    const bool next_request = rec->state == EDGESERV_STATE_COMPLETE;
    const ChunkOutcome out = track_request(rec, data, len);
    // A head whose body framing is refused never reaches a slot.
    if (out.refused) {
      refuse_request(sid);
      return true;
    }
    if (next_request) take_back_delayed_close(ctx, sid);
    const bool complete = rec->state == EDGESERV_STATE_COMPLETE;
    // Set before the slots run: an answer they queue at once ends it at once.
    if (complete) mark_answering(ctx, rec, true);
    read_walk(ctx, sid, data, out.used, out.body, out.body_len);
    if (faster_close_step(ctx, sid) == AfterRead::kCloseNow) {
      close_now(ctx, sid);
      return false;
    }
    if (complete) still_answering(ctx, rec);
    if (out.used <= 0) break;
    data += out.used;
    len -= out.used;
  }
  return true;
}

bool attach_listeners(edgeserv_ctx* ctx) {
  cu_config* config = ctx->daemon ? ctx->daemon->config : nullptr;
  const char* value = cu_config_GetKey(config, "system", "proxy_port");
  if (!value) return false;
  char line[512];
  int64_t port = 0;
  ctx->listener = listen_on(ctx, value, &port);
  if (ctx->listener <= 0) {
    snprintf(line, sizeof line, "[quorin -> zazudaza] config 'quorind.ini -> system -> proxy_port -> %s' cann't be listened!\r\n",
             value);
    listen_failed(ctx, line);
  }
  for (int n = 1; n <= kExtraPorts; ++n) {
    char key[32];
    snprintf(key, sizeof key, "proxy_port_%d", n);
    const char* extra = cu_config_GetKey(config, "system", key);
    if (!extra) continue;
    if (listen_on(ctx, extra, &port) > 0) continue;
    snprintf(line, sizeof line, "[quorin -> zazudaza] config 'quorind.ini -> system -> %s -> %lld' cann't be listened!\r\n",
             key, static_cast<long long>(port));
    listen_failed(ctx, line);
  }
  return true;
}

client_rec* client_new() {
  void* block = cu_xmem_malloc(struct_pool(), sizeof(ClientEntry));
  if (!block) return nullptr;
  auto* entry = new (block) ClientEntry{};
  entry->own_record = true;
  client_rec* rec = &entry->rec;
  rec->queue = &entry->queue;
  rec->created = edgeserv_mytime();
  rec->user_id = UINT32_MAX;
  rec->host_id = UINT32_MAX;
  rec->disk_permission = 1;
  return rec;
}

void client_free(edgeserv_ctx* ctx, client_rec* rec) {
  if (!rec) return;
  vor_bigbox* bb = bigbox_of(ctx);
  if (rec->tls_on) {
    cu_ssl_conn_destroy(&rec->tls);
    cu_xjitter_destroy(&rec->tls_input);
  }
  vor_box* box = rec->sid > 0 ? vor_bigbox_GetSlaveBox(bb, rec->sid) : nullptr;
  if (box && rec->delay_timer > 0) vor_box_DeleteTimer(box, rec->delay_timer);
  if (box && rec->force_timer > 0) vor_box_DeleteTimer(box, rec->force_timer);
  if (rec->sid > 0) vor_bigbox_DeleteSock(bb, rec->sid);
  queue_release_all(rec);
  // The tasks and the parser live in the arena; a record made by client_new in the struct pool,
  // any other in its arena.
  cu_xmem* arena = rec->arena;
  ClientEntry* entry = entry_of(rec);
  const bool own_record = entry->own_record;
  std::destroy_at(entry);
  if (own_record) cu_xmem_free(struct_pool(), entry);
  cu_xmem_exit(arena);
}

bool take_arena(client_rec* rec) {
  if (!rec->arena) {
    rec->arena = make_arena();
    if (!rec->arena) return false;
    g_arenas_taken.fetch_add(1, std::memory_order_relaxed);
  }
  if (!rec->parser) rec->parser = http_parser_makex(rec->arena);
  if (!rec->parser) return false;
  list_for_idle_tick(rec);
  return true;
}

void set_idle_tick_ms(uint32_t ms) { g_idle_tick_ms.store(ms, std::memory_order_relaxed); }
uint64_t arenas_taken() { return g_arenas_taken.load(std::memory_order_relaxed); }
uint64_t arenas_given_back() { return g_arenas_given_back.load(std::memory_order_relaxed); }

bool client_accepting(const client_rec* rec) {
  return reinterpret_cast<const ClientEntry*>(rec)->accepting;
}

bool output_full(const client_rec* rec) {
  return queue_length(rec) > kOutputTasks || unsent_output(rec) > kOutputHigh;
}

bool held_requests_wait_for_drain(const client_rec* rec) {
  const ClientEntry* e = entry_of(rec);
  return e->holding && !e->answering;
}

// The held bytes start the next requests, on the connection's slave thread; those a request
// still waits behind are held again.
void start_held_requests(edgeserv_ctx* ctx, int64_t sid) {
  client_rec* rec;
  std::string held;
  {
    ClientLock lock(ctx, sid);
    rec = lock.rec();
    if (!rec || rec->force_timer != 0 || held_back(rec)) return;
    held.swap(entry_of(rec)->held);
  }
  if (!held.empty() && !handle_chunk(ctx, rec, held.data(), static_cast<int32_t>(held.size()))) return;
  stop_holding(ctx, sid);
}

size_t held_request_bytes(const client_rec* rec) { return entry_of(rec)->held.size(); }

}  // namespace edge

using namespace edge;

extern "C" {

client_rec* edgeserv_GetClient_BySid(int64_t sid) { return ClientLock(context(), sid).rec(); }

void edgeserv_AnswerDone(int64_t sid) {
  edgeserv_ctx* ctx = context();
  if (!ctx) return;
  ClientLock lock(ctx, sid);
  client_rec* rec = lock.rec();
  if (!rec) return;
  ClientEntry* e = entry_of(rec);
  e->answering = false;
  // Past the output marks, the drain of the queue starts the held request.
  if (!e->holding || output_full(rec)) return;
  // Off the caller's stack: the next request may be answered at once and call here again.
  if (vor_box* box = vor_bigbox_GetSlaveBox(bigbox_of(ctx), sid)) {
    count_box_change(box);
    vor_box_NewOnceTimer(box, 1, next_request_timer, sid_to_ud(sid));
  }
}

void edgeserv_RereadRequest(int64_t sid) {
  edgeserv_ctx* ctx = context();
  if (!ctx) return;
  {
    ClientLock lock(ctx, sid);
    client_rec* rec = lock.rec();
    // An idle connection's parser is gone with its arena: no request to read again.
    if (!rec || rec->state != EDGESERV_STATE_COMPLETE || !rec->parser) return;
    rec->taken = 0;
  }
  read_walk(ctx, sid, nullptr, 0, nullptr, 0);
}

uint8_t edgeserv_ClientSSLOn(int64_t sid) {
  ClientLock lock(context(), sid);
  client_rec* rec = lock.rec();
  return rec && rec->tls_on ? 1 : 0;
}

char* edgeserv_GetDnsInEventId(int64_t sid) {
  ClientLock lock(context(), sid);
  client_rec* rec = lock.rec();
  return rec ? rec->dns_tag : nullptr;
}

int32_t edgeserv_GetNumOfConnections(void) {
  return context() ? client_count() : 0;
}

void edgeserv_GetSockList(cu_jitter* out) {
  edgeserv_ctx* ctx = context();
  if (!out || !ctx) return;
  struct Peer {
    int64_t created;
    char ip[64];
    uint16_t port;
  };
  vor_bigbox* bb = bigbox_of(ctx);
  std::vector<Peer> peers;
  // Times and addresses are copied under each record's lock; locations are looked up after.
  for_each_client(ctx, [&](client_rec* rec) {
    Peer p{};
    p.created = std::atomic_ref<int64_t>(rec->created).load(std::memory_order_relaxed);
    if (vor_bigbox_GetSockIP(bb, rec->sid, p.ip, sizeof p.ip, &p.port)) peers.push_back(p);
  });
  for (const Peer& p : peers) {
    struct tm tm_local {};
    char when[96] = "";
    if (cu_localtime(&p.created, &tm_local))
      snprintf(when, sizeof when, "%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", tm_local.tm_year + 1900, tm_local.tm_mon + 1,
               tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec);
    char detail[257] = "";
    char line[512];
    if (edgeserv_GetLocationOfIP(p.ip, nullptr, 0, detail, sizeof detail))
      snprintf(line, sizeof line, "%s -> %s:%d -> %s -> quorin\r\n", when, p.ip, p.port, detail);
    else
      snprintf(line, sizeof line, "%s -> %s:%d -> quorin\r\n", when, p.ip, p.port);
    cu_jitter_SetData(out, line, static_cast<int32_t>(strlen(line)));
  }
}

}  // extern "C"

// The master's connections: accept, read, the writers and their task queue, the write-ready pump,
// the close operations and the idle sweep.
//
// The connection lock guards the table and every record. It is released around file reads,
// before the slots of cluster sub-modules, the dispatcher and writable notices, and before a
// connection is closed (close runs the sub-modules' on_close first).
#include "cu_sock.h"
#include "syncnet_filecache.h"
#include "syncnet_internal.h"
#include "vor_kit.h"

#include <algorithm>
#include <mutex>

using vor::syncnet::Task;

namespace vor::syncnet {
namespace {

// Keeps the master's accepted connections in the handle's table and turns bigbox's accept, read,
// write-ready and peer-close callbacks into changes to each record. A writer first writes straight
// to the socket and queues whatever is left as a FIFO of memory, file and close tasks.
// on_write_ready works on the front task and runs the connection's writable notice once the queue
// is empty. Incoming bytes go into the record's splitter, and each complete packet passes through
// the sub-modules' on_read, then the command's owner, then the master dispatcher. Every close ends
// in close_now, and g_memory_charge counts what syncnet_GetCacheSize reports.
constexpr int64_t kRecordCharge = 10240;
// kRecordCharge is added per record at accept and taken off in the destructor;
// kBigboxConnectionCharge is multiplied by bigbox's node count in syncnet_GetCacheSize.
constexpr uint64_t kBigboxConnectionCharge = 49152;

// Signed, so it can dip below zero; syncnet_GetCacheSize clamps it. It sums the record charges,
// the pending bytes of memory tasks and the path lengths of file tasks.
std::atomic<int64_t> g_memory_charge{0};
std::atomic<uint64_t> g_total_sent{0};
std::atomic<uint64_t> g_total_received{0};

// Hooks have their own mutex rather than the connection lock, so hooks can be added or removed
// while the connection lock is held elsewhere.
struct Hooks {
  std::mutex lock;
  std::vector<syncnet_write_hook_fn> list;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

// Takes handle()->lock for its scope; it dereferences handle(), so the public entry points check
// handle() before building one.
class ConnLock : public SemLock {
 public:
  ConnLock() : SemLock(handle()->lock) {}
};

// The caller must hold the connection lock: close_now erases records under that lock, so the
// pointer is only good while the lock is held.
cluster_conn* find(int64_t sid) {
  syncnet_ctx* ctx = handle();
  if (!ctx) return nullptr;
  auto it = ctx->connections.find(sid);
  return it == ctx->connections.end() ? nullptr : it->second.get();
}

// The sid travels as the user data of the close timers and round-trips through intptr_t.
void* ud_of(int64_t sid) { return reinterpret_cast<void*>(static_cast<intptr_t>(sid)); }
int64_t sid_of(void* ud) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(ud)); }

vor_box* slave_box(int64_t sid) { return vor_bigbox_GetSlaveBox(bigbox(), sid); }

// Runs the write hooks; false when one refused the data.
bool hooks_pass(int64_t sid, const char* data, int32_t len) {
  // The list is copied so the hooks run without the mutex; a hook may add or remove hooks without
  // deadlocking. Once one hook answers other than 1, the later hooks are not called.
  std::vector<syncnet_write_hook_fn> list;
  {
    std::lock_guard<std::mutex> guard(hooks().lock);
    list = hooks().list;
  }
  for (syncnet_write_hook_fn hook : list) {
    if (hook(sid, data, len) != 1) return false;
  }
  return true;
}

// delayed_timer is a delayed close armed by on_write_ready from a kClose task. Writers cancel it
// so that new output is not cut off by an earlier delayed close.
void delete_delayed_timer(cluster_conn& c) {
  if (c.delayed_timer == 0) return;
  vor_box_DeleteTimer(slave_box(c.sid), c.delayed_timer);
  c.delayed_timer = 0;
}

void on_write_ready(vor_bigbox* bb, void* ud, int64_t sid);

// write_watching holds the result of the import, so a failed import leaves it false and the next
// call tries again.
void watch_writes(cluster_conn& c) {
  if (c.write_watching) return;
  c.write_watching = vorx_bigbox_import_ForWrite(bigbox(), c.sid, on_write_ready, handle());
}

void stop_watching_writes(cluster_conn& c) {
  if (!c.write_watching) return;
  vorx_bigbox_export_ForWrite(bigbox(), c.sid);
  c.write_watching = false;
}

// Takes off exactly what is still charged. pump_memory has already subtracted sent bytes, so only
// the unsent remainder of a memory task is removed here.
void free_task(Task& t) {
  if (t.kind == Task::kMemory) g_memory_charge -= static_cast<int64_t>(t.bytes.pending());
  if (t.kind == Task::kFile) g_memory_charge -= static_cast<int64_t>(t.path.size());
  t = Task{};
}

void pop_front(cluster_conn& c) {
  free_task(c.tasks.front());
  c.tasks.pop_front();
}

// Puts bytes behind the queue: the last memory task takes what fits, new tasks the rest; a
// queued close at the end becomes the first of them (the close is dropped). When the whole cannot
// be queued within the task cap, nothing is queued: a packet is never cut.
bool queue_bytes(cluster_conn& c, const char* data, int64_t len) {
  // A trailing close is turned into an empty memory task. A write after syncnet_close therefore
  // takes the close back, including the login deadline queued at accept.
  const bool reuse_close = !c.tasks.empty() && c.tasks.back().kind == Task::kClose;
  int64_t room = reuse_close ? kQueueBytes : 0;
  if (!c.tasks.empty() && c.tasks.back().kind == Task::kMemory) {
    room = kQueueBytes - static_cast<int64_t>(c.tasks.back().bytes.pending());
  }
  const int64_t rest = std::max<int64_t>(0, len - room);
  const size_t new_tasks = static_cast<size_t>((rest + kQueueBytes - 1) / kQueueBytes);
  // Example with Q = kQueueBytes: the last memory task holds Q-10 bytes and len is 2Q+5. Then room
  // is 10, rest is 2Q-5 and new_tasks is 2. If tasks.size()+2 exceeds kMaxTasks, nothing is
  // appended.
  if (c.tasks.size() + new_tasks > kMaxTasks) return false;
  if (reuse_close) {
    c.tasks.back() = Task{};
    c.tasks.back().kind = Task::kMemory;
  }
  int64_t done = 0;
  while (done < len) {
    if (c.tasks.empty() || c.tasks.back().kind != Task::kMemory ||
        static_cast<int64_t>(c.tasks.back().bytes.pending()) >= kQueueBytes) {
      c.tasks.emplace_back();
      c.tasks.back().kind = Task::kMemory;
    }
    Task& t = c.tasks.back();
    const int64_t n = std::min(kQueueBytes - static_cast<int64_t>(t.bytes.pending()), len - done);
    t.bytes.append(data + done, static_cast<size_t>(n));
    done += n;
  }
  // Charged once for the whole length, matching the per-byte subtraction in pump_memory.
  g_memory_charge += len;
  return true;
}

// idle_sweep compares sent and received with their snapshots to spot idle links.
void count_sent(cluster_conn& c, int64_t n) {
  if (n <= 0) return;
  c.sent += static_cast<uint32_t>(n);
  g_total_sent += static_cast<uint64_t>(n);
}

// Answers 0 only for an unknown sid or a pending force close; empty data, a hook's refusal and a
// full queue all answer 1. The hooks run before the connection lock is taken.
uint8_t write_bytes(int64_t sid, const char* data, int32_t len) {
  if (!data || len <= 0) return 1;
  if (!hooks_pass(sid, data, len)) return 1;
  ConnLock lock;
  cluster_conn* c = find(sid);
  if (!c || c->force_timer != 0) return 0;
  // Only with an empty queue is the socket written directly. Otherwise the bytes must go behind
  // the queued ones to keep the stream in order.
  if (c->tasks.empty()) {
    delete_delayed_timer(*c);
    // A negative write result counts as 0, so the whole buffer is queued. Bytes that do not fit
    // the task cap are dropped, yet the answer is still 1.
    const int32_t n = std::max(0, vor_bigbox_write(bigbox(), sid, data, len));
    count_sent(*c, n);
    if (n < len) {
      if (queue_bytes(*c, data + n, len - n)) watch_writes(*c);
    }
    return 1;
  }
  if (c->tasks.size() > kMaxTasks || !queue_bytes(*c, data, len)) {
    say_verbose("[zazudaza -> cluster] cluster -> __write_jitter2 -> tasks too much!\n");
    return 1;
  }
  // Only a successful queueing cancels the delayed close.
  delete_delayed_timer(*c);
  return 1;
}

void close_now(int64_t sid);

// Serves both the 1 ms force-close timer and the delayed-close timer.
void on_close_timer(void*, void* ud, int32_t, int32_t) { close_now(sid_of(ud)); }

// Without a slave box it only logs, and the record stays. Otherwise queued output is never sent:
// reading is paused, write watching stops, and the record is freed when the 1 ms timer calls
// close_now. A nonzero force_timer also makes the writers answer 0.
void force_close_locked(cluster_conn& c) {
  vor_box* box = slave_box(c.sid);
  if (!box) {
    say("[zazudaza -> cluster] syncnet_ForceClose() except close(sid=%lld)!\n", static_cast<long long>(c.sid));
    log_error("[zazudaza -> cluster] syncnet_ForceClose() except close(sid=%lld)!\r\n", static_cast<long long>(c.sid));
    return;
  }
  delete_delayed_timer(c);
  if (settings().faster_close) c.faster_close = true;
  // Only one force timer is armed, so repeated force closes do not stack.
  if (c.force_timer == 0) c.force_timer = vor_box_NewOnceTimer(box, 1, on_close_timer, ud_of(c.sid));
  if (c.reading) {
    vorx_bigbox_pause_ForRead(bigbox(), c.sid);
    c.reading = false;
  }
  stop_watching_writes(c);
}

void queue_close_locked(cluster_conn& c, int32_t delay) {
  // With an empty queue, write watching is started so that on_write_ready soon meets the close
  // task. Without a slave box nothing is queued.
  if (c.tasks.empty()) {
    if (!slave_box(c.sid)) {
      say("[zazudaza -> cluster] syncnet_close() -> close1, except close(sid=%lld)!\n", static_cast<long long>(c.sid));
      log_error("[zazudaza -> cluster] syncnet_close() -> close1, except close(sid=%lld)!\r\n",
                static_cast<long long>(c.sid));
      return;
    }
    delete_delayed_timer(c);
    Task t;
    t.kind = Task::kClose;
    t.delay = delay;
    c.tasks.push_back(std::move(t));
    watch_writes(c);
    return;
  }
  // A trailing close only takes the new delay, so repeated closes stay a single task.
  if (c.tasks.back().kind == Task::kClose) {
    c.tasks.back().delay = delay;
    return;
  }
  Task t;
  t.kind = Task::kClose;
  t.delay = delay;
  c.tasks.push_back(std::move(t));
}

// Runs the cluster sub-modules' on_close, then removes and frees the record.
void close_now(int64_t sid) {
  syncnet_ctx* ctx = handle();
  {
    // A connection ends once: a peer close may meet a close timer.
    ConnLock lock;
    cluster_conn* c = find(sid);
    if (!c || c->closing) return;
    c->closing = true;
  }
  for (const syncnet_submodule_desc* m : ctx->submodules) {
    if (m->on_close) m->on_close(ctx, sid);
  }
  // The record is destroyed when gone leaves scope, after the lock is released. The destructor
  // deletes its timers and the socket.
  std::unique_ptr<cluster_conn> gone;
  {
    ConnLock lock;
    auto it = ctx->connections.find(sid);
    if (it == ctx->connections.end()) return;
    gone = std::move(it->second);
    ctx->connections.erase(it);
  }
  if (gone->logged_in) {
    say("[cluster -> master] slave(%s) connecting closed!\r\n",
        visible(gone->slave_id ? gone->slave_id->c_str() : "unknowed").c_str());
  }
}

void on_peer_close(vor_bigbox*, void*, int64_t sid) { close_now(sid); }

// The first task's work; answers whether the connection must be closed now.
bool pump_memory(cluster_conn& c) {
  // Writes at most kChunk bytes per bigbox call and keeps going while each write is full. A short
  // write means the socket is full, so it waits for the next write-ready. An emptied task is
  // popped and the call ends, so at most one task finishes per call.
  Task& t = c.tasks.front();
  int64_t went = 0;
  bool close = false;
  while (true) {
    if (t.bytes.pending() == 0) {
      pop_front(c);
      break;
    }
    const int32_t n = static_cast<int32_t>(std::min<size_t>(t.bytes.pending(), kChunk));
    const int32_t w = vor_bigbox_write(bigbox(), c.sid, t.bytes.next(), n);
    // A write error counts as a broken link only when nothing went out in this call; otherwise the
    // bytes are counted and the error is met again next time.
    if (w < 0) {
      if (went == 0) {
        stop_watching_writes(c);
        close = true;
      }
      break;
    }
    t.bytes.consume(static_cast<size_t>(w));
    g_memory_charge -= w;
    went += w;
    if (w < n) break;
  }
  count_sent(c, went);
  return close;
}

// Sends slices of the first task's file through the file cache; the lock is released around
// each read, so the record is looked up again afterwards. A range the cache cannot deliver whole
// ends the connection (the peer would read the next bytes as the missing ones).
bool pump_file(int64_t sid, SemLock& lock) {
  // Answers true only on a write error. The path and offset are copied before unlocking because
  // the task or the whole record may be gone after the read.
  std::string buffer(kChunk, '\0');
  while (true) {
    cluster_conn* c = find(sid);
    if (!c || c->tasks.empty() || c->tasks.front().kind != Task::kFile) return false;
    Task& t = c->tasks.front();
    if (t.from >= t.to) {
      pop_front(*c);
      return false;
    }
    const std::string path = t.path;
    const uint32_t from = t.from;
    const uint32_t want = std::min<uint32_t>(kChunk, t.to - t.from);
    lock.unlock();
    uint32_t got = 0;
    const bool ok = filecache::read(path.c_str(), from, from + want, buffer.data(), &got);
    lock.relock();
    c = find(sid);
    if (!c || c->tasks.empty() || c->tasks.front().kind != Task::kFile) return false;
    if (!ok || got < want) {
      force_close_locked(*c);
      return false;
    }
    Task& task = c->tasks.front();
    const int32_t w = vor_bigbox_write(bigbox(), sid, buffer.data(), static_cast<int32_t>(got));
    if (w < 0) {
      stop_watching_writes(*c);
      return true;
    }
    count_sent(*c, w);
    // After a short write, from advances by what went out, and the next write-ready reads the file
    // again from that offset.
    task.from += static_cast<uint32_t>(w);
    if (task.from >= task.to) {
      pop_front(*c);
      return false;
    }
    if (static_cast<uint32_t>(w) < got) return false;
  }
}

void on_write_ready(vor_bigbox*, void*, int64_t sid) {
  syncnet_ctx* ctx = handle();
  SemLock lock(ctx->lock);
  cluster_conn* c = find(sid);
  if (!c) return;
  // owner_thread is filled in lazily by whichever callback first sees it unset.
  if (c->owner_thread == 0) c->owner_thread = vorx_box_GetThreadId(slave_box(sid));
  bool close = false;
  if (c->tasks.empty()) {
    stop_watching_writes(*c);
    // An empty queue stops write watching and restarts reading unless reading is already on or a
    // force close is pending.
    if (!c->reading && c->force_timer == 0) c->reading = vorx_bigbox_start_ForRead(bigbox(), sid);
  } else {
    switch (c->tasks.front().kind) {
      case Task::kMemory:
        close = pump_memory(*c);
        break;
      case Task::kFile:
        close = pump_file(sid, lock);
        break;
      case Task::kClose: {
        const int32_t delay = c->tasks.front().delay;
        // A positive delay arms the delayed timer and pops the task. The connection keeps working
        // until the timer fires, unless a write or syncnet_unclose cancels it. A delay of 0 closes
        // once the lock is released.
        if (delay > 0) {
          delete_delayed_timer(*c);
          c->delayed_timer = vor_box_NewOnceTimer(slave_box(sid), static_cast<uint32_t>(delay), on_close_timer, ud_of(sid));
          pop_front(*c);
        } else {
          close = true;
        }
        break;
      }
      case Task::kEmpty:
        pop_front(*c);
        break;
    }
  }
  syncnet_writable_fn notice = nullptr;
  void* arg = nullptr;
  // The notice runs only when the queue ended empty and no close is due. It runs after unlocking
  // so that it may write.
  c = find(sid);
  if (c && c->tasks.empty()) {
    notice = c->notice;
    arg = c->notice_arg;
  }
  lock.unlock();
  if (close) {
    close_now(sid);
  } else if (notice) {
    notice(ctx, sid, arg);
  }
}

// One complete packet out of the connection's splitter into buffer; false when none.
bool next_packet(int64_t sid, std::string& buffer, int32_t* len) {
  // The lock is taken per packet, so handlers run between packets without it.
  ConnLock lock;
  cluster_conn* c = find(sid);
  return c && vor_parse_pool_get(c->splitter, buffer.data(), static_cast<int32_t>(buffer.size()), len);
}

// The sub-modules' on_read walk, then the owner of the command, then the dispatcher.
uint8_t handle_packet(syncnet_ctx* ctx, int64_t sid, vor_proto* packet) {
  // 1 means carry on. The first sub-module answering otherwise stops the walk and skips both the
  // command's owner and the dispatcher. The owner is found by the command's exact text in
  // ctx->commands.
  uint8_t answer = 1;
  for (const syncnet_submodule_desc* m : ctx->submodules) {
    if (m->on_read && (answer = m->on_read(ctx, sid, packet)) != 1) break;
  }
  if (answer == 1) {
    char* cmd = nullptr;
    int32_t cmd_len = 0;
    if (vorx_proto_GetCmd(packet, &cmd, &cmd_len)) {
      auto it = ctx->commands.find(std::string(cmd, static_cast<size_t>(cmd_len)));
      if (it != ctx->commands.end() && it->second->on_read) answer = it->second->on_read(ctx, sid, packet);
    }
  }
  if (answer == 1) answer = master_dispatch(ctx, sid, packet);
  return answer;
}

void on_read(vor_bigbox*, void*, int64_t sid, const char* data, int32_t len) {
  syncnet_ctx* ctx = handle();
  {
    ConnLock lock;
    cluster_conn* c = find(sid);
    if (!c) return;
    if (c->owner_thread == 0) c->owner_thread = vorx_box_GetThreadId(slave_box(sid));
    // All or nothing: bytes the splitter refuses would leave a gap in the stream.
    if (!vor_parse_pool_input(c->splitter, data, len)) {
      force_close_locked(*c);
      return;
    }
    c->received += static_cast<uint32_t>(len);
    g_total_received += static_cast<uint64_t>(len);
  }
  // One byte beyond kMaxPacket.
  std::string buffer(kMaxPacket + 1, '\0');
  int32_t n = 0;
  while (next_packet(sid, buffer, &n)) {
    vor_proto* packet = take_packet();
    // Without a free packet object, or after an answer of 0, the remaining packets stay in the
    // splitter until the next read. A packet that fails to parse is skipped.
    if (!packet) break;
    const bool parsed = vor_proto_ParsePacket(packet, buffer.data(), n);
    const uint8_t answer = parsed ? handle_packet(ctx, sid, packet) : 1;
    give_packet(packet);
    if (answer == 0) break;
  }
  bool close = false;
  {
    ConnLock lock;
    cluster_conn* c = find(sid);
    // In faster-close mode with the flag set, the link closes after this read. It closes behind
    // pending output when a memory or file task is at the front, and at once otherwise.
    if (c && settings().faster_close && c->faster_close) {
      if (!c->tasks.empty() && (c->tasks.front().kind == Task::kMemory || c->tasks.front().kind == Task::kFile)) {
        queue_close_locked(*c, 0);
      } else {
        close = true;
      }
    }
  }
  if (close) close_now(sid);
}

}  // namespace

void accept_connection(vor_bigbox* bb, void*, int64_t, int64_t sid, const char* ip, uint16_t port) {
  syncnet_ctx* ctx = handle();
  {
    ConnLock lock;
    auto c = std::make_unique<cluster_conn>();
    c->splitter = vor_parse_pool_malloc();
    // On failure the socket is deleted and the half-built record is discarded. With the pause,
    // reading only starts at the end of this function.
    if (!c->splitter || !vor_bigbox_accept_WithPause(bb, sid, ip, port, on_read, ctx, on_peer_close, ctx)) {
      vor_bigbox_DeleteSock(bb, sid);
      return;
    }
    c->sid = sid;
    c->reading = true;
    c->owner_thread = vorx_box_GetThreadId(vor_bigbox_GetSlaveBox(bb, sid));
    c->accepted = edgeserv_mytime();
    c->ip = ip ? ip : "";
    g_memory_charge += kRecordCharge;
    ctx->connections[sid] = std::move(c);
  }
  // A sub-module refusing on_accept leaves the socket without the buffer sizes and without the
  // login deadline, but it is still read.
  if (settings().tcp_nodelay) cu_sock_set_nondelay(sid);
  bool through = true;
  for (const syncnet_submodule_desc* m : ctx->submodules) {
    if (m->on_accept && m->on_accept(ctx, sid, ip, port) != 1) {
      through = false;
      break;
    }
  }
  // The login deadline is queued before reading starts, so that a login always finds it to take
  // back; queued after, it would cut a slave that logged in meanwhile.
  if (through) {
    cu_sock_set_send_buff(sid, kSocketBuffer);
    cu_sock_set_recv_buff(sid, kSocketBuffer);
    syncnet_close(sid, kLoginDeadlineMs);
  }
  // If reading cannot start, the link is force-closed.
  if (!vorx_bigbox_start_ForRead(bb, sid)) syncnet_ForceClose(sid);
}

// Closes links older than network_refresh whose byte counts have not moved since the previous
// sweep. Every record's snapshot is refreshed on every run, and the closes happen outside the
// lock.
void idle_sweep(void*, void*, int32_t, int32_t) {
  std::vector<int64_t> idle;
  {
    ConnLock lock;
    const int64_t now = edgeserv_mytime();
    for (auto& [sid, c] : handle()->connections) {
      if (now - c->accepted > settings().network_refresh && c->received == c->snap_received &&
          c->sent == c->snap_sent) {
        idle.push_back(sid);
      }
      c->snap_received = c->received;
      c->snap_sent = c->sent;
    }
  }
  for (int64_t sid : idle) syncnet_ForceClose(sid);
}

// A copied snapshot, so callers can write to each sid without holding the lock; except leaves out
// one sid.
std::vector<int64_t> connection_sids(bool logged_in_only, int64_t except) {
  std::vector<int64_t> out;
  ConnLock lock;
  for (const auto& [sid, c] : handle()->connections) {
    if (sid != except && (!logged_in_only || c->logged_in)) out.push_back(sid);
  }
  return out;
}

// nullopt for an unknown sid; "unknowed" for a record without a slave id.
std::optional<std::string> slave_id_of(int64_t sid) {
  ConnLock lock;
  const cluster_conn* c = find(sid);
  if (!c) return std::nullopt;
  return c->slave_id ? *c->slave_id : std::string("unknowed");
}

std::string peer_ip_of(int64_t sid) {
  ConnLock lock;
  const cluster_conn* c = find(sid);
  return c && !c->ip.empty() ? c->ip : "0.0.0.0";
}

// A NULL slave_id clears any earlier id.
void mark_logged_in(int64_t sid, const char* slave_id) {
  ConnLock lock;
  cluster_conn* c = find(sid);
  if (!c) return;
  c->logged_in = true;
  c->slave_id = slave_id ? std::optional<std::string>(slave_id) : std::nullopt;
}

bool is_logged_in(int64_t sid) {
  ConnLock lock;
  const cluster_conn* c = find(sid);
  return c && c->logged_in;
}

void close_all_for_tests() {
  for (int64_t sid : connection_sids(false, 0)) close_now(sid);
}

}  // namespace vor::syncnet

using namespace vor::syncnet;

// Deleting the timers keeps them from firing for a sid whose record is gone. The charges of the
// remaining tasks and of the record are given back.
cluster_conn::~cluster_conn() {
  vor_box* box = vor_bigbox_GetSlaveBox(bigbox(), sid);
  if (box && delayed_timer) vor_box_DeleteTimer(box, delayed_timer);
  if (box && force_timer) vor_box_DeleteTimer(box, force_timer);
  if (sid > 0) vor_bigbox_DeleteSock(bigbox(), sid);
  vor_parse_pool_free(splitter);
  for (Task& t : tasks) free_task(t);
  g_memory_charge -= kRecordCharge;
}

uint8_t syncnet_WriteJitter(int64_t sid, const char* data, int32_t len) { return write_bytes(sid, data, len); }

uint8_t syncnet_WriteParser(int64_t sid, vor_proto* packet) {
  char* text = nullptr;
  int32_t len = 0;
  if (!packet || !vor_proto_GetPacket(packet, &text, &len)) return 1;
  return write_bytes(sid, text, len);
}

uint8_t syncnet_WriteFile(int64_t sid, const char* path, uint32_t from, uint32_t to) {
  // 0 for an unknown or force-closing sid. A full queue drops the file task but still answers 1. A
  // trailing close is replaced, so writing a file takes that close back.
  if (!path || from >= to) return 1;
  ConnLock lock;
  cluster_conn* c = find(sid);
  if (!c || c->force_timer != 0) return 0;
  if (c->tasks.size() > kMaxTasks) {
    say_verbose("[zazudaza -> cluster] cluster -> __write_file2 -> tasks too much!\n");
    return 1;
  }
  delete_delayed_timer(*c);
  Task t;
  t.kind = Task::kFile;
  t.path = path;
  t.from = from;
  t.to = to;
  g_memory_charge += static_cast<int64_t>(t.path.size());
  const bool was_empty = c->tasks.empty();
  if (!was_empty && c->tasks.back().kind == Task::kClose) {
    c->tasks.back() = std::move(t);
  } else {
    c->tasks.push_back(std::move(t));
  }
  if (was_empty) watch_writes(*c);
  return 1;
}

void syncnet_close(int64_t sid, int32_t delay) {
  if (!handle()) return;
  ConnLock lock;
  if (cluster_conn* c = find(sid)) queue_close_locked(*c, delay);
}

// Takes back only a trailing close and a delayed timer already armed; an earlier close with output
// behind it stays queued. It also clears the faster-close flag.
void syncnet_unclose(int64_t sid) {
  if (!handle()) return;
  ConnLock lock;
  cluster_conn* c = find(sid);
  if (!c) return;
  if (settings().faster_close) c->faster_close = false;
  if (!slave_box(sid)) {
    say("[zazudaza -> cluster] syncnet_unclose() -> unclose1, except close(sid=%lld)!\n", static_cast<long long>(sid));
    log_error("[zazudaza -> cluster] syncnet_unclose() -> unclose1, except close(sid=%lld)!\r\n",
              static_cast<long long>(sid));
    return;
  }
  delete_delayed_timer(*c);
  if (!c->tasks.empty() && c->tasks.back().kind == Task::kClose) c->tasks.pop_back();
}

void syncnet_ForceClose(int64_t sid) {
  if (!handle()) return;
  ConnLock lock;
  if (cluster_conn* c = find(sid)) force_close_locked(*c);
}

void syncnet_ForceCloseAll(void) {
  if (!handle()) return;
  ConnLock lock;
  for (auto& [sid, c] : handle()->connections) {
    // Records without a slave box are skipped.
    if (slave_box(sid)) force_close_locked(*c);
  }
}

// Without the faster-close setting this is syncnet_close(sid, 0). With it, when output is pending,
// the close is queued behind it; otherwise the link closes at the end of its next on_read.
void syncnet_TryFasterSafeClose(int64_t sid) {
  if (!handle()) return;
  ConnLock lock;
  cluster_conn* c = find(sid);
  if (!c) return;
  if (!settings().faster_close) {
    queue_close_locked(*c, 0);
    return;
  }
  c->faster_close = true;
  if (!c->tasks.empty() && (c->tasks.front().kind == Task::kMemory || c->tasks.front().kind == Task::kFile)) {
    queue_close_locked(*c, 0);
  }
}

void syncnet_BrdParserData(int64_t sid, vor_proto* packet) {
  if (!handle() || !packet) return;
  // Each write takes the lock on its own, so a slave logging in during the loop may not receive
  // the packet.
  for (int64_t to : connection_sids(true, sid)) syncnet_WriteParser(to, packet);
}

void syncnet_ExportSock_ForRead(int64_t sid) {
  if (!handle()) return;
  ConnLock lock;
  cluster_conn* c = find(sid);
  if (!c || !c->reading) return;
  vorx_bigbox_pause_ForRead(bigbox(), sid);
  c->reading = false;
}

void syncnet_ImportSock_ForRead(int64_t sid) {
  if (!handle()) return;
  ConnLock lock;
  cluster_conn* c = find(sid);
  if (c && !c->reading) c->reading = vorx_bigbox_start_ForRead(bigbox(), sid);
}

void syncnet_ExportSock_ForWrite(int64_t sid) {
  if (!handle()) return;
  ConnLock lock;
  if (cluster_conn* c = find(sid)) stop_watching_writes(*c);
}

void syncnet_ImportSock_ForWrite(int64_t sid) {
  if (!handle()) return;
  ConnLock lock;
  if (cluster_conn* c = find(sid)) watch_writes(*c);
}

// One notice per connection: a new one replaces the old. Watching starts so that the notice runs
// at the next write-ready if the queue is empty.
void syncnet_AddWritableNotice(int64_t sid, syncnet_writable_fn fn, void* arg) {
  if (!handle()) return;
  ConnLock lock;
  cluster_conn* c = find(sid);
  if (!c) return;
  c->notice = fn;
  c->notice_arg = arg;
  watch_writes(*c);
}

void syncnet_DelWritableNotice(int64_t sid) {
  if (!handle()) return;
  ConnLock lock;
  cluster_conn* c = find(sid);
  if (!c) return;
  c->notice = nullptr;
  c->notice_arg = nullptr;
}

void syncnet_AddWriteHook(syncnet_write_hook_fn fn) {
  if (!fn) return;
  std::lock_guard<std::mutex> guard(hooks().lock);
  hooks().list.push_back(fn);
}

void syncnet_DelWriteHook(syncnet_write_hook_fn fn) {
  std::lock_guard<std::mutex> guard(hooks().lock);
  auto& list = hooks().list;
  list.erase(std::remove(list.begin(), list.end(), fn), list.end());
}

uint32_t syncnet_GetWritableLen(int64_t sid) {
  if (!handle()) return 0;
  ConnLock lock;
  const cluster_conn* c = find(sid);
  if (!c || c->tasks.empty()) return 0;
  uint64_t n = 0;
  // Example: memory, memory, memory with 10, 50 and 20 pending bytes gives 30; the middle task and
  // any file tasks are not counted.
  if (c->tasks.front().kind == Task::kMemory) n += c->tasks.front().bytes.pending();
  if (c->tasks.size() > 1 && c->tasks.back().kind == Task::kMemory) n += c->tasks.back().bytes.pending();
  return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

// Always 0.
uint32_t syncnet_GetReadableLen(void) { return 0; }

// Clamped charge, plus the per-node bigbox charge, plus the file cache's bytes.
uint64_t syncnet_GetCacheSize(void) {
  const int64_t charge = std::max<int64_t>(0, g_memory_charge.load());
  const uint64_t nodes = bigbox() ? static_cast<uint64_t>(vor_bigbox_nnodes(bigbox())) : 0;
  return static_cast<uint64_t>(charge) + kBigboxConnectionCharge * nodes + filecache::total_bytes();
}

uint64_t syncnet_GetTotalSendBytes(void) { return g_total_sent.load(); }
uint64_t syncnet_GetTotalRecvBytes(void) { return g_total_received.load(); }

// The pointer is returned after the lock is released; it stays valid only until close_now frees
// the record.
cluster_conn* syncnet_GetClient_BySid(int64_t sid) {
  if (!handle()) return nullptr;
  ConnLock lock;
  return find(sid);
}

int32_t syncnet_GetNumOfConnections(void) {
  if (!handle()) return 0;
  ConnLock lock;
  return static_cast<int32_t>(handle()->connections.size());
}

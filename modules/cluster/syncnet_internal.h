// What the module's files share: the handle, the connection records, the role state and the
// lines. Lock order: the role lock, then the connection lock; neither is held across a slot of
// a cluster sub-module, a writable notice, or a call into another module.
#pragma once
#include "cu_log.h"
#include "cu_sem.h"
#include "syncnet.h"
#include "vor_bigbox.h"
#include "vor_box.h"
#include "vor_parse_pool.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct syncnet_ctx {
  edgeserv_ctx* edge = nullptr;
  std::atomic<int64_t> listener{0};
  cu_sem* lock = nullptr;  // the connection lock
  cu_log* log = nullptr;
  cu_config* config = nullptr;
  std::map<int64_t, std::unique_ptr<cluster_conn>> connections;
  std::vector<const syncnet_submodule_desc*> submodules;
  std::map<std::string, const syncnet_submodule_desc*> commands;
};

namespace vor::syncnet {

constexpr int32_t kBlockBytes = 4096;
constexpr int32_t kMaxBlocks = 10000;
constexpr int64_t kQueueBytes = int64_t{kBlockBytes} * kMaxBlocks;  // one memory task, the link queue
constexpr size_t kMaxTasks = 100000;
constexpr int32_t kChunk = 16384;
constexpr int32_t kMaxPacket = 10240;
constexpr int32_t kSocketBuffer = 131072;
constexpr int32_t kLoginDeadlineMs = 10000;

// Bytes waiting to be sent, oldest first: bytes[head..].
struct ByteQueue {
  std::string bytes;
  size_t head = 0;
  size_t pending() const { return bytes.size() - head; }
  const char* next() const { return bytes.data() + head; }
  void append(const char* data, size_t n) { bytes.append(data, n); }
  void clear() {
    bytes.clear();
    head = 0;
  }
  // Drops n sent bytes; the sent part is cut off now and then, never per chunk (a 40 MB queue
  // moved at every 16 KB chunk would cost quadratic time).
  void consume(size_t n) {
    head += n;
    if (head == bytes.size()) {
      clear();
    } else if (head >= (size_t{1} << 20) && head * 2 >= bytes.size()) {
      bytes.erase(0, head);
      head = 0;
    }
  }
};

struct Task {
  enum Kind : uint8_t { kEmpty, kMemory, kFile, kClose } kind = kEmpty;
  ByteQueue bytes;    // memory
  std::string path;   // file
  uint32_t from = 0, to = 0;
  int32_t delay = 0;  // close
};

}  // namespace vor::syncnet

struct cluster_conn {
  int64_t sid = 0;
  vor_parse_pool* splitter = nullptr;
  bool logged_in = false;
  std::optional<std::string> slave_id;
  bool faster_close = false;
  int32_t delayed_timer = 0;
  int32_t force_timer = 0;
  int64_t owner_thread = 0;
  std::deque<vor::syncnet::Task> tasks;
  bool reading = false;
  bool write_watching = false;
  syncnet_writable_fn notice = nullptr;
  void* notice_arg = nullptr;
  uint32_t snap_received = 0, snap_sent = 0;
  uint32_t received = 0, sent = 0;
  int64_t accepted = 0;
  std::string ip;
  bool closing = false;  // close_now has begun
  ~cluster_conn();
};

namespace vor::syncnet {

// The module's settings read at init.
struct Settings {
  std::atomic<bool> verbose{true};
  std::atomic<bool> tcp_nodelay{true};
  std::atomic<bool> faster_close{true};
  std::atomic<int32_t> network_refresh{60};
};
Settings& settings();

syncnet_ctx* handle();
vor_bigbox* bigbox();
vor_box* master_box();

// Lines: console (stdout), standard error, and the cluster log.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A peer's text for a console or log line: control bytes and DEL as \xHH.
std::string visible(const char* text);
std::string visible(const char* text, int32_t len);

// Spare packet objects reused by the senders and readers.
vor_proto* take_packet();
void give_packet(vor_proto* packet);

// The connection layer (syncnet_conn.cpp).
void accept_connection(vor_bigbox* bb, void* ud, int64_t listen_sid, int64_t sid, const char* ip, uint16_t port);
void idle_sweep(void* handle, void* ud, int32_t id, int32_t count);
// The sids of the logged-in connections (all of them when logged_in_only is false), but except.
std::vector<int64_t> connection_sids(bool logged_in_only, int64_t except);
// The connection's slave id ("unknowed" when none); nullopt when it is no longer in the table.
std::optional<std::string> slave_id_of(int64_t sid);
std::string peer_ip_of(int64_t sid);
void mark_logged_in(int64_t sid, const char* slave_id);
bool is_logged_in(int64_t sid);
// Empties the table for tests: every connection closed now.
void close_all_for_tests();

// The command protocol (syncnet_protocol.cpp).
uint8_t master_dispatch(syncnet_ctx* ctx, int64_t sid, vor_proto* packet);
uint8_t slave_dispatch(vor_proto* packet);
void start_link(const char* host);  // on the master thread, role lock held
void stop_link();  // on the master thread, role lock held; the next link gets a new splitter
void link_send(const char* bytes, int32_t len);  // role lock held

// A port given as text: decimal 1..65535 and nothing else.
std::optional<uint16_t> parse_port(const char* text);
// Splits "address:port" at its first colon (no colon: the whole text is the port).
bool split_address(const char* text, std::string* address, uint16_t* port);

// The role state (syncnet_module.cpp).
enum Role : uint8_t { kNoRole = 0, kMaster = 1, kSlave = 2 };
struct RoleState {
  cu_sem* lock = nullptr;
  std::atomic<uint8_t> role{kNoRole};
  std::optional<std::string> binding, master_password;
  std::optional<std::string> host, slave_password, slave_id;
  std::atomic<int64_t> link{0};
  std::atomic<int32_t> link_timer{0};
  std::atomic<bool> link_connected{false};
  std::atomic<bool> login_ok{false};
  ByteQueue send_queue;  // bytes for the master not yet sent
  bool link_pump = false;
  vor_parse_pool* splitter = nullptr;
};
RoleState& role_state();

// Forgets the module (tests).
void reset_for_tests();

}  // namespace vor::syncnet

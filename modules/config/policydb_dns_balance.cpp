// DNS balance pool (table nameres_balance): the addresses a redirect may answer with, the pick of
// one per client by DNSRedirectBalanceType, and a TCP check of every address whose checking is
// on, on a box thread that exists only while some check runs.
//
// Locks: changes hold the database lock, the balance lock, then (starting a check) the check
// lock. Check callbacks take the check lock and the balance lock one after the other, never
// together.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "cu_lib.h"
#include "cu_sem.h"
#include "cu_sock.h"
#include "cu_util.h"
#include "edgeserv.h"
#include "policydb.h"
#include "policydb_dns.h"
#include "policydb_dns_internal.h"
#include "policydb_internal.h"
#include "policydb_proxy.h"
#include "vor_box.h"
#include "vor_kit.h"

namespace policydb::dns {

CheckCalls& check_calls() {
  static CheckCalls calls{vorx_ThreadBox_create, vorx_ThreadBox_destroy, vor_box_NewOnceTimer, vor_box_NewLoopTimer,
                          vor_box_NewTcpClient, 80, 1000, 10000};
  return calls;
}

namespace {

constexpr char kCreateTable[] =
    "create table if not exists nameres_balance(wid integer primary key autoincrement, ip text not null, enable int "
    "default '1' not null, checking int default '1' not null, note text)";
constexpr char kCreateIndex[] = "create unique index if not exists nameres_balance_ip_index on nameres_balance(ip)";

struct Node {
  uint32_t ip = 0;
  std::string row_ip;  // the text the row holds: what statements name
  bool enable = true;
  bool checking = true;
  bool down = false;
  int64_t down_time = 0;
  uint64_t thc = 0;
  std::string note;

  bool checked() const { return enable && checking; }
  bool usable() const { return enable && !(checking && down); }
};

struct Pool {
  std::atomic<cu_sem*> lock{nullptr};
  std::vector<Node> list;  // load order, new nodes appended
  std::unordered_map<uint32_t, size_t> index;  // address to position in list
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> round_robin{0};
  // Kept with every change, so that a pick with every node usable goes straight to its node.
  uint32_t enabled = 0;
  uint32_t usable = 0;

  Node* find(uint32_t ip) {
    const auto it = index.find(ip);
    return it == index.end() ? nullptr : &list[it->second];
  }
  void add(Node n) {
    enabled += n.enable ? 1 : 0;
    usable += n.usable() ? 1 : 0;
    index[n.ip] = list.size();
    list.push_back(std::move(n));
    count.store(static_cast<uint32_t>(list.size()), std::memory_order_relaxed);
  }
  void erase(uint32_t ip) {
    const auto it = index.find(ip);
    if (it == index.end()) return;
    const size_t at = it->second;
    enabled -= list[at].enable ? 1 : 0;
    usable -= list[at].usable() ? 1 : 0;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
    index.erase(it);
    for (auto& [key, position] : index) {
      if (position > at) --position;
    }
    count.store(static_cast<uint32_t>(list.size()), std::memory_order_relaxed);
  }
  // Every change of a node's flags goes through here, keeping the counts.
  template <typename F>
  void change(Node& n, F&& f) {
    enabled -= n.enable ? 1 : 0;
    usable -= n.usable() ? 1 : 0;
    f(n);
    enabled += n.enable ? 1 : 0;
    usable += n.usable() ? 1 : 0;
  }
  void clear() {
    list.clear();
    index.clear();
    enabled = 0;
    usable = 0;
    count.store(0);
    round_robin.store(0);
  }
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

class BalanceLock : public vor::SemLock {
 public:
  BalanceLock() : vor::SemLock(pool().lock.load(std::memory_order_acquire)) {}
};

// --- checks -----------------------------------------------------------------------------------

struct Check {
  vor_box* box = nullptr;  // the box the check's timer and connection live on
  int64_t connection = 0;
  int32_t timer = 0;
};

struct Checks {
  std::atomic<cu_sem*> lock{nullptr};
  std::atomic<vor_box*> box{nullptr};
  std::map<uint32_t, Check> running;  // under the check lock
};

// Never destroyed: the check thread may still run while the process exits.
Checks& checks() {
  static Checks* c = new Checks;
  return *c;
}

class CheckLock : public vor::SemLock {
 public:
  CheckLock() : vor::SemLock(checks().lock.load(std::memory_order_acquire)) {}
};

void* ud_of(uint32_t ip) { return reinterpret_cast<void*>(static_cast<uintptr_t>(ip)); }
uint32_t ip_from(void* ud) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ud)); }

// Under the balance lock: true while the node exists and is checked.
bool still_checked(uint32_t ip) {
  BalanceLock lock;
  const Node* n = pool().find(ip);
  return n && n->checked();
}

void mark(uint32_t ip, bool down) {
  BalanceLock lock;
  Node* n = pool().find(ip);
  if (!n || !n->checked()) return;
  pool().change(*n, [down](Node& m) {
    if (down && !m.down) m.down_time = edgeserv_mytime();
    m.down = down;
  });
}

void mark_up_if_down(uint32_t ip) { mark(ip, false); }

// The check's record when it still belongs to this box.
std::optional<Check> check_of(uint32_t ip, void* box) {
  CheckLock lock;
  const auto it = checks().running.find(ip);
  if (it == checks().running.end() || it->second.box != box) return std::nullopt;
  return it->second;
}

void update_check(uint32_t ip, void* box, int64_t connection, std::optional<int32_t> timer = std::nullopt) {
  CheckLock lock;
  const auto it = checks().running.find(ip);
  if (it == checks().running.end() || it->second.box != box) return;
  it->second.connection = connection;
  if (timer) it->second.timer = *timer;
}

// On the box's thread: the record out, its connection and timer gone; the box itself goes when
// no check remains (destroyed after the lock is released; a check started meanwhile makes a new
// one).
void end_check(uint32_t ip, vor_box* box) {
  Check c;
  vor_box* last = nullptr;
  // Read before the box pointer is cleared: once it is, tests may change the calls.
  void (*const destroy)(vor_box*) = check_calls().destroy_box;
  {
    CheckLock lock;
    const auto it = checks().running.find(ip);
    if (it == checks().running.end() || it->second.box != box) return;
    c = it->second;
    checks().running.erase(it);
    if (checks().running.empty()) last = checks().box.exchange(nullptr);
  }
  if (c.connection > 0) vor_box_DeleteSock(box, c.connection);
  if (c.timer > 0) vor_box_DeleteTimer(box, c.timer);
  if (last) destroy(last);
}

void on_connected(void* box, void* ud, int64_t sid) {
  const uint32_t ip = ip_from(ud);
  vor_box_DeleteSock(static_cast<vor_box*>(box), sid);
  const std::optional<Check> c = check_of(ip, box);
  if (!c || c->connection != sid) return;
  update_check(ip, box, 0);
  if (still_checked(ip)) {
    mark(ip, false);
  } else {
    end_check(ip, static_cast<vor_box*>(box));
  }
}

void on_failed(void* box, void* ud, int64_t sid) {
  const uint32_t ip = ip_from(ud);
  vor_box_DeleteSock(static_cast<vor_box*>(box), sid);
  const std::optional<Check> c = check_of(ip, box);
  if (!c || c->connection != sid) return;
  update_check(ip, box, 0);
  if (still_checked(ip)) {
    mark(ip, true);
  } else {
    end_check(ip, static_cast<vor_box*>(box));
  }
}

void ignore_read(void*, void*, int64_t, const char*, int32_t) {}
void ignore_close(void*, void*, int64_t) {}

void connect(uint32_t ip, vor_box* box) {
  char address[16];
  cu_sock_32bitsToIP(address, ip);
  const int64_t sid = check_calls().tcp_client(box, address, check_calls().port, on_connected, ud_of(ip), on_failed,
                                               ud_of(ip), ignore_read, nullptr, ignore_close, nullptr);
  if (sid > 0) {
    update_check(ip, box, sid);
  } else {
    mark(ip, true);  // no connection could even start: as a refused one
  }
}

void loop_tick(void* handle, void* ud, int32_t, int32_t) {
  const uint32_t ip = ip_from(ud);
  vor_box* box = static_cast<vor_box*>(handle);
  const std::optional<Check> c = check_of(ip, box);
  if (!c) return;
  if (!still_checked(ip)) {
    end_check(ip, box);
    return;
  }
  // The box has no connect time-out: a connect still pending a whole period later has failed.
  if (c->connection > 0) {
    vor_box_DeleteSock(box, c->connection);
    update_check(ip, box, 0);
    mark(ip, true);
  }
  connect(ip, box);
}

void first_tick(void* handle, void* ud, int32_t id, int32_t) {
  const uint32_t ip = ip_from(ud);
  vor_box* box = static_cast<vor_box*>(handle);
  vor_box_DeleteTimer(box, id);
  if (!check_of(ip, box)) return;
  const int32_t loop = check_calls().loop_timer(box, check_calls().period_ms, loop_tick, ud);
  update_check(ip, box, 0, loop > 0 ? loop : 0);
  if (loop <= 0) {
    end_check(ip, box);
    mark_up_if_down(ip);
    return;
  }
  connect(ip, box);
}

// From load, add and change, with the balance lock held.
void start_check(uint32_t ip) {
  CheckLock lock;
  Checks& c = checks();
  vor_box* box = c.box.load();
  if (!box) {
    box = check_calls().thread_box();
    c.box.store(box);
  }
  if (!box) {
    mark_up_if_down(ip);
    return;
  }
  if (!still_checked(ip) || c.running.count(ip)) return;
  Check& check = c.running[ip];
  check.box = box;
  check.timer = check_calls().once_timer(box, check_calls().first_ms, first_tick, ud_of(ip));
  if (check.timer <= 0) {
    c.running.erase(ip);
    mark_up_if_down(ip);
    // A box made for this check alone would never be destroyed by a check's end.
    if (c.running.empty()) check_calls().destroy_box(c.box.exchange(nullptr));
  }
}

// --- the pool -----------------------------------------------------------------------------------

// An address given to a change: a dotted quad alone, since the text itself is stored (the
// loader still reads rows stored before in the resolver's wider forms).
bool address_of(const char* text, uint32_t* ip) { return text && cu_sock_DottedIPTo32bits(ip, text); }

bool append(const char* ip_text, bool enable, bool checking, const char* note) {
  uint32_t ip = 0;
  if (!db() || !address_of(ip_text, &ip)) return false;
  const std::string note_text = note ? note : "";
  DbLock db_lock;
  if (!db_lock.held()) return false;
  BalanceLock lock;
  if (pool().find(ip)) return false;
  Result done = exec_format("insert into nameres_balance(ip, enable, checking, note) values('%s', %u, %u, '%s')",
                            escape(ip_text).c_str(), enable ? 1u : 0u, checking ? 1u : 0u,
                            escape(note_text.c_str()).c_str());
  if (!done) {
    report_error("[zazudaza -> config] insert 'nameres_balance' table error(ip=%s)!\r\n", ip_text);
    return false;
  }
  Node n;
  n.ip = ip;
  n.row_ip = ip_text;
  n.enable = enable;
  n.checking = checking;
  n.note = note_text;
  pool().add(std::move(n));
  if (enable && checking) start_check(ip);
  return true;
}

bool modify(const char* ip_text, bool enable, bool checking, const char* note) {
  uint32_t ip = 0;
  if (!db() || !address_of(ip_text, &ip)) return false;
  const std::string note_text = note ? note : "";
  DbLock db_lock;
  if (!db_lock.held()) return false;
  BalanceLock lock;
  Node* n = pool().find(ip);
  if (!n) return false;
  Result done = exec_format("update nameres_balance set enable=%u, checking=%u, note='%s' where ip='%s'",
                            enable ? 1u : 0u, checking ? 1u : 0u, escape(note_text.c_str()).c_str(),
                            escape(n->row_ip.c_str()).c_str());
  if (!done) {
    report_error("[zazudaza -> config] update 'nameres_balance' table error(ip=%s)!\r\n", ip_text);
    return false;
  }
  pool().change(*n, [&](Node& m) {
    m.enable = enable;
    m.checking = checking;
    m.down = false;
    m.down_time = 0;
    m.note = note_text;
  });
  if (enable && checking) start_check(ip);
  return true;
}

bool remove_node(const char* ip_text) {
  uint32_t ip = 0;
  if (!db() || !address_of(ip_text, &ip)) return false;
  DbLock db_lock;
  if (!db_lock.held()) return false;
  BalanceLock lock;
  Node* n = pool().find(ip);
  if (!n) return false;
  Result done = exec_format("delete from nameres_balance where ip='%s'", escape(n->row_ip.c_str()).c_str());
  if (!done) {
    report_error("[zazudaza -> config] delete 'nameres_balance' table error(ip=%s)!\r\n", ip_text);
    return false;
  }
  pool().erase(ip);  // its check ends at its next step
  return true;
}

// 0 to 2,147,483,647 from this thread's own generator.
int64_t random_key() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_int_distribution<int64_t>(0, INT32_MAX)(generator);
}

int64_t magnitude(int32_t v) { return v < 0 ? -static_cast<int64_t>(v) : v; }

bool hit(uint32_t client, const char* client_text, uint32_t* picked) {
  Pool& p = pool();
  if (p.count.load(std::memory_order_relaxed) == 0) return false;
  BalanceLock lock;
  uint32_t type = policydb_dns_system_get_DNSRedirectBalanceType();
  if (type == 0 && !client_text) type = 3;
  int64_t key = 0;
  switch (type) {
    case 0: key = magnitude(proxy::hash_of(client_text)); break;
    case 1: key = magnitude(static_cast<int32_t>(client)); break;
    case 2: key = p.round_robin.fetch_add(1, std::memory_order_relaxed); break;
    default: key = random_key(); break;
  }
  // The one magnitude of a signed key above INT32_MAX (of INT32_MIN) picks nothing.
  if (type <= 1 && key > INT32_MAX) return false;
  if (p.enabled == 0 || p.usable == 0) return false;
  int64_t position = key % p.usable;
  Node* chosen = nullptr;
  if (p.usable == p.list.size()) {
    chosen = &p.list[static_cast<size_t>(position)];
  } else {
    for (Node& n : p.list) {
      if (n.usable() && position-- == 0) {
        chosen = &n;
        break;
      }
    }
  }
  if (!chosen) return false;
  ++chosen->thc;
  if (picked) *picked = chosen->ip;
  return true;
}

std::string down_time_text(int64_t seconds) {
  std::tm tm{};
  if (!cu_localtime(&seconds, &tm)) return "0000-00-00 00:00:00";
  char text[64];
  snprintf(text, sizeof text, "%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void list(cu_jitter* out) {
  BalanceLock lock;
  std::string text = "  \"Lists\":\r\n   [\r\n";
  size_t left = pool().list.size();
  for (Node& n : pool().list) {
    const bool shown_down = n.checked() && n.down;
    if (!shown_down) {  // an address no longer checked is not down
      pool().change(n, [](Node& m) { m.down = false; });
    }
    char ip[16];
    cu_sock_32bitsToIP(ip, n.ip);
    std::string note(2 * 512 + 1, '\0');
    note.resize(static_cast<size_t>(json_FormatString(note.data(), n.note.c_str(), 512)));
    char line[192];
    snprintf(line, sizeof line,
             "    {\"IP\":\"%s\", \"Enable\":\"%u\", \"Checking\":\"%u\", \"IsDown\":\"%u\", \"DownTime\":\"%s\", "
             "\"THC\":\"%llu\", \"Note\":\"",
             ip, n.enable ? 1u : 0u, n.checking ? 1u : 0u, shown_down ? 1u : 0u,
             shown_down ? down_time_text(n.down_time).c_str() : "0000-00-00 00:00:00",
             static_cast<unsigned long long>(n.thc));
    text += line + note + (--left ? "\"},\r\n" : "\"}\r\n");
  }
  text += "   ],\r\n  \"NumOfLists\":\"" + std::to_string(pool().list.size()) + "\"\r\n";
  cu_jitter_SetData(out, text.data(), static_cast<int32_t>(text.size()));
}

std::optional<Node> node_of(const char* ip, const char* enable, const char* checking, const char* note) {
  Node n;
  if (!ip || !*ip || !cu_sock_IPTo32bits(&n.ip, ip)) return std::nullopt;
  n.row_ip = ip;
  n.enable = !enable || cu_strtoll(enable, nullptr, 10) != 0;
  n.checking = !checking || cu_strtoll(checking, nullptr, 10) != 0;
  n.note = note ? note : "";
  return n;
}

}  // namespace

bool check_box_alive() { return checks().box.load() != nullptr; }

void set_round_robin(uint32_t next) { pool().round_robin.store(next); }

size_t checks_running() {
  CheckLock lock;
  return checks().running.size();
}

void load_balance() {
  Pool& p = pool();
  if (!p.lock.load()) p.lock.store(cu_sem_malloc(), std::memory_order_release);
  if (!checks().lock.load()) checks().lock.store(cu_sem_malloc(), std::memory_order_release);
  if (!db()) return;
  DbLock db_lock;
  exec(kCreateTable);
  exec(kCreateIndex);
  Result r = exec("select ip, enable, checking, note from nameres_balance order by wid limit 10000");
  if (!r) {
    report_error("%s", "[zazudaza -> config] read 'nameres_balance' table error!\r\n");
    return;
  }
  BalanceLock lock;
  for (int32_t row = 0; row < rows(r.get()); ++row) {
    const char* cells[4] = {};
    bool readable = true;
    for (int32_t c = 0; c < 4 && readable; ++c) readable = cell(r.get(), c, row, &cells[c]);
    if (!readable) continue;
    std::optional<Node> n = node_of(cells[0], cells[1], cells[2], cells[3]);
    if (!n || p.find(n->ip)) continue;
    const uint32_t ip = n->ip;
    const bool checked = n->checked();
    p.add(std::move(*n));
    if (checked) start_check(ip);
  }
}

// Checks still running end at their next tick, their nodes gone.
void reset_balance() {
  BalanceLock lock;
  pool().clear();
}

}  // namespace policydb::dns

using namespace policydb::dns;

uint8_t policydb_dns_balance_append(const char* ip, uint8_t enable, uint8_t checking, const char* note) {
  try {
    return append(ip, enable != 0, checking != 0, note) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint8_t policydb_dns_balance_modify(const char* ip, uint8_t enable, uint8_t checking, const char* note) {
  try {
    return modify(ip, enable != 0, checking != 0, note) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint8_t policydb_dns_balance_delete(const char* ip) {
  try {
    return remove_node(ip) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void policydb_dns_balance_GetXList(cu_jitter* out) {
  if (!out) return;
  try {
    list(out);
  } catch (const std::bad_alloc&) {
  }
}

uint32_t policydb_dns_balance_nnodes(void) { return pool().count.load(std::memory_order_relaxed); }

uint8_t policydb_dns_balance_Hit(uint32_t client, const char* client_text, uint32_t* picked) {
  try {
    return hit(client, client_text, picked) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

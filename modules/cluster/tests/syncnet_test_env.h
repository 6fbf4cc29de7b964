// The cluster module in one test process: a real bigbox, the module's init over a runtime tree,
// and raw TCP peers on 127.0.0.1 speaking the link's packets. The rules store, the request filter
// and the memory cache are fakes defined here (the program's own definitions take the place of
// the libraries'): the role and settings are set by the program, every session and purge call is
// recorded. Console lines are read from the process's standard output, kept by a pipe reader.
// Include it in one file of a program only.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>


#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cu_lib.h"
#include "memstore.h"
#include "policydb.h"
#include "reqgate.h"
#include "syncnet.h"
#include "syncnet_filecache.h"
#include "syncnet_internal.h"
#include "vor_net_test_util.h"
#include "vor_setup.h"
#include "vor_tempdir.h"
#include "vor_wait.h"

namespace {

using vor::test::wait_until;

// --- the fakes ------------------------------------------------------------------------------

struct World {
  std::mutex lock;
  std::vector<std::string> calls;
  std::atomic<uint8_t> role{0};
  std::string binding, master_pw, host, slave_pw, slave_id;
  std::atomic<bool> disk{false};
  std::atomic<int64_t> now{1700000000};
  reqgate_session_learned_fn learned = nullptr;
  reqgate_session_deleted_fn deleted = nullptr;
  reqgate_url_purge_fn purge = nullptr;

  void call(const std::string& c) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(c);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return calls.size();
  }
};

World& world() {
  static World w;
  return w;
}

char* copy(const std::string& s) { return s.empty() ? nullptr : cu_strdup(s.c_str()); }

}  // namespace

extern "C" {
uint8_t policydb_system_get_RoleInQuorinCluster(void) { return world().role; }
uint8_t policydb_system_get_IsDiskCache(void) { return world().disk ? 1 : 0; }
void policydb_cluster_GetMaster(char** binding, char** auth, char** note) {
  std::lock_guard<std::mutex> g(world().lock);
  if (binding) *binding = copy(world().binding);
  if (auth) *auth = copy(world().master_pw);
  if (note) *note = nullptr;
}
void policydb_cluster_GetSlave(char** host, char** auth, char** ids, char** note) {
  std::lock_guard<std::mutex> g(world().lock);
  if (host) *host = copy(world().host);
  if (auth) *auth = copy(world().slave_pw);
  if (ids) *ids = copy(world().slave_id);
  if (note) *note = nullptr;
}
int64_t edgeserv_mytime(void) { return world().now; }
void reqgate_ImportClusterFunction(reqgate_session_learned_fn learned, reqgate_session_deleted_fn deleted,
                                   reqgate_url_purge_fn purge) {
  world().learned = learned;
  world().deleted = deleted;
  world().purge = purge;
}
void wc_sessionvalue_add(const char* domain, const char* key, const char* value, const char* path, uint32_t expire) {
  world().call(std::string("add ") + domain + " " + key + " " + value + " " + path + " " + std::to_string(expire));
}
void wc_sessionvalue_del(const char* domain, const char* key, const char* value) {
  world().call(std::string("del ") + domain + " " + key + " " + value);
}
void reqgate_CleanSessionCaches(void) { world().call("sessions-empty"); }
void reqgate_RefreshRequestingURL(const char* text, uint8_t icase, uint8_t rules) {
  world().call(std::string("mark ") + text + " " + std::to_string(icase) + " " + std::to_string(rules));
}
uint8_t reqgate_CleanDiskCache(const char* url) {
  world().call(std::string("disk ") + url);
  return 1;
}
#define FAKE_TABLE(prefix, name)                                                                      \
  uint8_t prefix##_CleanRulesCache(const char* text, uint8_t icase, uint8_t rules) {                  \
    world().call(std::string(name " rules ") + text + " " + std::to_string(icase) + " " + std::to_string(rules)); \
    return 1;                                                                                         \
  }                                                                                                   \
  void prefix##_CleanAllCache(void) { world().call(name " all"); }                                    \
  void prefix##_CleanFcache(void) { world().call(name " fcache"); }                                   \
  void prefix##_CleanIcache(void) { world().call(name " icache"); }
FAKE_TABLE(wc_publiccache, "public")
FAKE_TABLE(wc_membercache, "member")
FAKE_TABLE(wc_visitorcache, "visitor")
}

namespace {

// --- the runtime tree, the bigbox and the console ---------------------------------------------

// The settings file the module reads, and a step that may add to the tree before init; a program
// sets them before its first env().
inline std::string& cluster_ini() {
  static std::string text = "[system]\r\nnetwork_refresh=0\r\ntcp_nodelay=1\r\nenable_faster_close=1\r\n";
  return text;
}
inline void (*&prepare_tree())(const std::string& root) {
  static void (*fn)(const std::string&) = [](const std::string&) {};
  return fn;
}

class Env {
 public:
  explicit Env(const vor::test::TempDir& tree) : tmp_(tree) {
    namespace fs = std::filesystem;
    for (const char* d : {"bin", "logs", "modules/zazudaza"}) fs::create_directories(tmp_.path() + "/" + d);
    vor::test::write_file(tmp_.path() + "/modules/zazudaza/cluster.ini", cluster_ini());
    prepare_tree()(tmp_.path());
    fs::current_path(tmp_.path() + "/bin");
    // Standard output goes through a pipe: a thread keeps every byte and passes it on, so the
    // test reads the console lines and the test output still shows.
    fflush(stdout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    saved_stdout_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    std::thread([this, in = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(in, buf, sizeof buf)) > 0) {
        {
          std::lock_guard<std::mutex> g(console_lock_);
          console_.append(buf, static_cast<size_t>(n));
        }
        if (write(saved_stdout_, buf, static_cast<size_t>(n)) < 0) break;
      }
    }).detach();
    vor_Setup();
    daemon_.lock = cu_sem_malloc();
    daemon_.bigbox = vor_bigbox_make(2, 10000);
    edge_.daemon = &daemon_;
    edge_.config = cu_config_make1("[system]\r\ndisplay_console=1\r\n");
    init_answer_ = syncnet_init(&edge_);
  }
  uint8_t init_answer() const { return init_answer_; }
  std::string console() {
    std::lock_guard<std::mutex> g(console_lock_);
    return console_;
  }
  std::string log() const { return vor::test::read_file(tmp_.path() + "/logs/cluster.log"); }
  const std::string& root() const { return tmp_.path(); }

 private:
  const vor::test::TempDir& tmp_;
  std::mutex console_lock_;
  std::string console_;
  int saved_stdout_ = -1;
  daemon_ctx daemon_{};
  edgeserv_ctx edge_{};
  uint8_t init_answer_ = 0;
};

Env& env() {
  static vor::test::TempDir tree;  // the runtime tree goes at exit
  static Env* e = new Env(tree);   // lives as long as the process: the bigbox's threads use it
  return *e;
}

// The console from a point on.
class Console {
 public:
  Console() : from_(env().console().size()) {}
  std::string text() const { return env().console().substr(from_); }
  bool wait_for(const std::string& line) const {
    return wait_until([&] { return text().find(line) != std::string::npos; });
  }

 private:
  size_t from_;
};

std::string packet(const std::string& cmd, const std::vector<std::pair<std::string, std::string>>& params = {}) {
  std::string s = cmd + "\r\n";
  for (const auto& [n, v] : params) s += n + "=\"" + v + "\"\r\n";
  return s + std::string(1, '\0');
}

// A raw peer of the link.
class Peer {
 public:
  explicit Peer(uint16_t port, const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = vor::test::loopback(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  explicit Peer(int fd) : fd_(fd), connected_(fd >= 0) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send_text(const std::string& bytes) const {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads what arrives within ms; false once the peer closed.
  bool pump(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // The next whole packet (with its NUL), or "" when none came in time.
  std::string next_packet(std::chrono::milliseconds limit = vor::test::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (in_.find('\0') == std::string::npos && !closed_ && std::chrono::steady_clock::now() < deadline) pump(50);
    const size_t end = in_.find('\0');
    if (end == std::string::npos) return "";
    std::string p = in_.substr(0, end + 1);
    in_.erase(0, end + 1);
    return p;
  }
  bool wait_closed(std::chrono::milliseconds limit = vor::test::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) pump(50);
    return closed_;
  }
  std::string& received() { return in_; }
  // True when the master answered the login with "s2c_auth_ok".
  bool login(const std::string& pw, const std::string& id) {
    return send_text(packet("c2s_auth", {{"auth", pw}, {"slaveid", id}})) &&
           next_packet() == packet("s2c_auth_ok", {{"exip", "127.0.0.1"}});
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

void set_master(const std::string& binding, const std::string& pw) {
  {
    std::lock_guard<std::mutex> g(world().lock);
    world().binding = binding;
    world().master_pw = pw;
  }
  world().role = 1;
  syncnet_SynConfig();
}

void set_none() {
  world().role = 0;
  syncnet_SynConfig();
  wait_until([] { return syncnet_GetNumOfConnections() == 0; });
}

}  // namespace

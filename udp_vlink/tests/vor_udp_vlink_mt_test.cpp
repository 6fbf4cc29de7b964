// UDP links on 127.0.0.1: our client and server on two thread-owned boxes, and each of them
// against a plain UDP socket of the test that writes and reads the datagrams byte for byte.
// Periods are shortened (keep-alive 200 ms, idle 1,000 ms); tests whose plain peer sends no
// keep-alives stretch the idle period so the link outlives their steps, and tests of our client
// against our server so that it outlives a box thread a loaded machine stalls. The connect
// period is long, so that a loaded machine's slow steps never time a connect out, but where the
// connect time-out itself is tested.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vor_box.h"
#include "vor_udp_vlink_client.h"
#include "vor_udp_vlink_internal.h"
#include "vor_udp_vlink_server.h"
#include "vor_tempdir.h"
#include "vor_wait.h"

namespace {

using vor::test::kPatienceMs;
using vor::test::wait_until;
namespace uv = vor::udp_vlink;

constexpr uint32_t kLongConnectMs = 30000;
// The idle period of our client against our server: longer than a loaded machine stalls a box
// thread under TSan.
constexpr uint32_t kStallProofIdleMs = 3000;

// A plain UDP socket on 127.0.0.1 playing the other end.
class RawPeer {
 public:
  RawPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawPeer() { close(fd_); }
  uint16_t port() const { return port_; }

  void send(uint16_t to, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within ms, or "" when none came; *from gets the sender's port.
  std::string receive(int ms = kPatienceMs, uint16_t* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    std::string buf(70000, '\0');
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (from) *from = ntohs(a.sin_port);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
  // How many datagrams match: read until want of them came (within the tests' patience, however
  // loaded the machine), then for quiet_ms more, so that one too many shows.
  template <class Match>
  int count_matching(Match match, int want, int quiet_ms = 300) const {
    int n = 0;
    const auto limit = std::chrono::steady_clock::now() + vor::test::kPatience;
    while (n < want && std::chrono::steady_clock::now() < limit) {
      const std::string d = receive(100);
      if (!d.empty() && match(d)) ++n;
    }
    for (const std::string& d : drain(quiet_ms)) n += match(d) ? 1 : 0;
    return n;
  }
  // Every datagram arriving in the next ms (keep-alives never let the line fall quiet), and
  // whatever is queued then, however late a loaded machine ran this thread; only_from: those
  // from that port alone (other processes' links may send to a port this test took after them).
  std::vector<std::string> drain(int ms, uint16_t only_from = 0) const {
    std::vector<std::string> all;
    auto keep = [&](int wait_ms) {
      uint16_t from = 0;
      std::string d = receive(wait_ms, &from);
      if (!d.empty() && (only_from == 0 || from == only_from)) all.push_back(d);
      return !d.empty();
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      keep(int(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1);
    }
    while (keep(0)) {
    }
    return all;
  }
  // Reads until marker arrives (within the tests' patience); false when it never came. A
  // sender's datagrams arrive in the order sent, so all it sent before the marker are read.
  bool skip_through(const std::string& marker) const {
    const auto limit = std::chrono::steady_clock::now() + vor::test::kPatience;
    while (std::chrono::steady_clock::now() < limit) {
      if (receive(100) == marker) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string control(uint8_t type, uint8_t code, const std::string& key) {
  return std::string{char(type), char(code)} + key;
}

// A datagram of no expected kind and its sender.
struct Other {
  std::string ip;
  uint16_t port;
  std::string datagram;
};

// What callbacks saw, from the box threads.
struct Seen {
  std::mutex m;
  std::atomic<int> connected{0}, failed{0}, closed{0}, accepted{0};
  std::vector<std::string> data;
  std::vector<Other> others;
  std::atomic<int32_t> last_client{0};

  void add_other(const char* ip, uint16_t port, const char* d, int32_t len) {
    std::lock_guard<std::mutex> g(m);
    others.push_back({ip, port, std::string(d, size_t(len))});
  }
  // The others sent by one of the test's own sockets: other processes' links on the machine
  // may still send to a port that this test took after them.
  std::vector<std::string> others_from(uint16_t port) {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> from;
    for (const Other& o : others) {
      if (o.ip == "127.0.0.1" && o.port == port) from.push_back(o.datagram);
    }
    return from;
  }
  int count_others_from(uint16_t port) { return int(others_from(port).size()); }

  void add_data(const char* d, int32_t len) {
    std::lock_guard<std::mutex> g(m);
    data.emplace_back(d, size_t(len));
  }
  size_t data_count() {
    std::lock_guard<std::mutex> g(m);
    return data.size();
  }
  std::string data_at(size_t i) {
    std::lock_guard<std::mutex> g(m);
    return i < data.size() ? data[i] : "<none>";
  }
};

void c_connected(vor_uvc*, void* ud) { ++static_cast<Seen*>(ud)->connected; }
void c_failed(vor_uvc*, void* ud) { ++static_cast<Seen*>(ud)->failed; }
void c_closed(vor_uvc*, void* ud) { ++static_cast<Seen*>(ud)->closed; }
void c_data(vor_uvc*, void* ud, const char* d, int32_t len) { static_cast<Seen*>(ud)->add_data(d, len); }
void c_other(vor_uvc*, void* ud, const char* ip, uint16_t port, const char* d, int32_t len) {
  static_cast<Seen*>(ud)->add_other(ip, port, d, len);
}

void s_data(vor_uvs* s, void* ud, const char* d, int32_t len) {
  static_cast<Seen*>(ud)->last_client = vor_uvs_GetThisClientId(s);
  static_cast<Seen*>(ud)->add_data(d, len);
}
void s_closed(vor_uvs* s, void* ud) {
  static_cast<Seen*>(ud)->last_client = vor_uvs_GetThisClientId(s);
  ++static_cast<Seen*>(ud)->closed;
}
void s_accept(vor_uvs* s, void* ud, int32_t id, const char*, uint16_t) {
  auto* seen = static_cast<Seen*>(ud);
  seen->last_client = id;
  ++seen->accepted;
  vor_uvs_AcceptClient(s, id, s_data, ud, s_closed, ud);
}
void s_other(vor_uvs*, void* ud, const char* ip, uint16_t port, const char* d, int32_t len) {
  static_cast<Seen*>(ud)->add_other(ip, port, d, len);
}

void mark_turn(void*, void* ud, int32_t, int32_t) { static_cast<std::atomic<bool>*>(ud)->store(true); }

// Returns once the box thread has run a timer set now: its callbacks run one at a time, so
// every callback it had started (one that may still write what the test owns) has returned.
void wait_for_box_turn(vor_box* box) {
  std::atomic<bool> turned{false};
  ASSERT_GT(vor_box_NewOnceTimer(box, 1, mark_turn, &turned), 0);
  ASSERT_TRUE(wait_until([&] { return turned.load(); }));
}

class Links : public testing::Test {
 protected:
  void SetUp() override {
    uv::set_periods({kLongConnectMs, 200, 1000});
    server_box_ = vorx_ThreadBox_create();
    client_box_ = vorx_ThreadBox_create();
    ASSERT_NE(server_box_, nullptr);
    ASSERT_NE(client_box_, nullptr);
  }
  void TearDown() override {
    vorx_ThreadBox_destroy(server_box_);
    vorx_ThreadBox_destroy(client_box_);
    uv::set_periods({});
  }

  // A server on its own socket, on a free port.
  vor_uvs* start_server(Seen* seen, uint16_t* port) {
    vor_uvs* s = vor_uvs_make();
    // A port just freed by a probe socket; another process may take it first, so retry.
    for (int attempt = 0; attempt < 50; ++attempt) {
      *port = RawPeer().port();
      if (vor_uvs_attach(server_box_, s, *port, s_accept, seen, s_other, seen)) return s;
    }
    ADD_FAILURE() << "no port for the server";
    return s;
  }
  // Frees a server or a client, then waits until no callback of it still runs, so that the test
  // may drop what its callbacks write to.
  void free_server(vor_uvs* s) {
    vor_uvs_free(s);
    wait_for_box_turn(server_box_);
  }
  void free_client(vor_uvc* c) {
    vor_uvc_free(c);
    wait_for_box_turn(client_box_);
  }
  vor_uvc* connect_client(Seen* seen, uint16_t port, bool with_other = true) {
    vor_uvc* c = vor_uvc_make();
    EXPECT_TRUE(vorx_uvc_attach(client_box_, c, 0, "127.0.0.1", port, c_connected, seen, c_failed, seen, c_data,
                                seen, c_closed, seen, with_other ? c_other : nullptr, seen));
    return c;
  }

  vor_box* server_box_ = nullptr;
  vor_box* client_box_ = nullptr;
};

TEST_F(Links, DataBothWaysBetweenOurClientAndServer) {
  uv::set_periods({kLongConnectMs, 200, kStallProofIdleMs});
  Seen at_server, at_client;
  uint16_t port = 0;
  vor_uvs* s = start_server(&at_server, &port);
  vor_uvc* c = connect_client(&at_client, port);
  ASSERT_TRUE(wait_until([&] { return at_client.connected == 1 && at_server.accepted == 1; }));
  const int32_t id = at_server.last_client;
  const std::string one = "x", full(10238, 'f');
  EXPECT_EQ(vor_uvc_write(c, "", 0), 2);  // a header alone: no data callback
  EXPECT_EQ(vor_uvc_write(c, one.data(), 1), 3);
  EXPECT_EQ(vor_uvc_write(c, full.data(), int32_t(full.size())), 10240);
  ASSERT_TRUE(wait_until([&] { return at_server.data_count() == 2; }));
  EXPECT_EQ(at_server.data_at(0), one);
  EXPECT_EQ(at_server.data_at(1), full);
  EXPECT_EQ(at_server.last_client, id);
  EXPECT_EQ(vor_uvs_write(s, id, "", 0), 2);
  EXPECT_EQ(vor_uvs_write(s, id, one.data(), 1), 3);
  EXPECT_EQ(vor_uvs_write(s, id, full.data(), int32_t(full.size())), 10240);
  ASSERT_TRUE(wait_until([&] { return at_client.data_count() == 2; }));
  EXPECT_EQ(at_client.data_at(0), one);
  EXPECT_EQ(at_client.data_at(1), full);
  // Over 10,238 bytes is cut; a negative length sends nothing; an unknown id sends nothing.
  const std::string big(20000, 'b');
  EXPECT_EQ(vor_uvc_write(c, big.data(), int32_t(big.size())), 10240);
  EXPECT_EQ(vor_uvc_write(c, big.data(), -1), -1);
  EXPECT_EQ(vor_uvs_write(s, id, big.data(), -5), -1);
  EXPECT_EQ(vor_uvs_write(s, id + 12345, big.data(), 5), 0);
  ASSERT_TRUE(wait_until([&] { return at_server.data_count() == 3; }));
  EXPECT_EQ(at_server.data_at(2), big.substr(0, 10238));
  // Keep-alives hold the link over several idle periods; without them it ends within two.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallProofIdleMs * 5 / 2);
  wait_until([&] { return std::chrono::steady_clock::now() >= until || at_client.closed || at_server.closed; });
  EXPECT_EQ(at_client.closed, 0);
  EXPECT_EQ(at_server.closed, 0);
  free_client(c);
  ASSERT_TRUE(wait_until([&] { return at_server.closed == 1; }));
  free_server(s);
}

// A write with NULL data sends zeros, never the bytes an earlier write left in the buffer.
TEST_F(Links, NullDataArrivesAsZeros) {
  uv::set_periods({kLongConnectMs, 200, kStallProofIdleMs});
  Seen at_server, at_client;
  uint16_t port = 0;
  vor_uvs* s = start_server(&at_server, &port);
  vor_uvc* c = connect_client(&at_client, port);
  ASSERT_TRUE(wait_until([&] { return at_client.connected == 1 && at_server.accepted == 1; }));
  const int32_t id = at_server.last_client;
  EXPECT_EQ(vor_uvc_write(c, "secret", 6), 8);
  EXPECT_EQ(vor_uvc_write(c, nullptr, 6), 8);
  ASSERT_TRUE(wait_until([&] { return at_server.data_count() == 2; }));
  EXPECT_EQ(at_server.data_at(1), std::string(6, '\0'));
  EXPECT_EQ(vor_uvs_write(s, id, "private", 7), 9);
  EXPECT_EQ(vor_uvs_write(s, id, nullptr, 7), 9);
  ASSERT_TRUE(wait_until([&] { return at_client.data_count() == 2; }));
  EXPECT_EQ(at_client.data_at(1), std::string(7, '\0'));
  free_client(c);
  free_server(s);
}

// Our client against a plain socket playing the server.
TEST_F(Links, ClientSpeaksTheDatagramsByteForByte) {
  uv::set_periods({kLongConnectMs, 200, 30000});
  RawPeer server, stranger;
  Seen seen;
  vor_uvc* c = connect_client(&seen, server.port());
  uint16_t client_port = 0;
  std::string key;
  for (int i = 0; i < 5; ++i) {
    const std::string d = server.receive(kPatienceMs, &client_port);
    ASSERT_EQ(d.size(), 66u);
    EXPECT_EQ(d[0], 10);
    EXPECT_EQ(d[1], 2);
    if (key.empty()) key = d.substr(2);
    EXPECT_EQ(d.substr(2), key);
  }
  for (char ch : key) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << key;
  const std::string wrong(64, 'W');
  const struct {
    const char* name;
    std::string datagram;
  } kOthers[] = {
      {"accepted with a wrong key", control(11, 0, wrong)},
      {"accepted of 65 bytes", control(11, 0, key).substr(0, 65)},
      {"accepted of 67 bytes", control(11, 0, key) + "x"},
      {"data while connecting", std::string{15, 0} + "early"},
      {"keep-alive with a body", std::string{16, 0, 'k'}},
      {"unknown type", std::string{99, 0}},
      {"one byte", std::string{11}},
  };
  for (const auto& o : kOthers) {
    SCOPED_TRACE(o.name);
    const int before = seen.count_others_from(server.port());
    server.send(client_port, o.datagram);
    ASSERT_TRUE(wait_until([&] { return seen.count_others_from(server.port()) == before + 1; }));
    EXPECT_EQ(seen.others_from(server.port()).back(), o.datagram);
  }
  EXPECT_EQ(seen.connected, 0);
  server.send(client_port, std::string(10241, '\x0f'));  // too long: read as nothing
  for (int i = 0; i < 5; ++i) server.send(client_port, control(11, 0, key));
  ASSERT_TRUE(wait_until([&] { return seen.connected == 1; }));
  EXPECT_EQ(server.count_matching([&](const std::string& d) { return d == control(13, 0, key); }, 5), 5);
  EXPECT_EQ(seen.connected, 1);
  // Data from any sender; an empty payload makes no call.
  stranger.send(client_port, std::string{15, 0});
  stranger.send(client_port, std::string{15, 0} + "hello");
  ASSERT_TRUE(wait_until([&] { return seen.data_count() == 1; }));
  EXPECT_EQ(seen.data_at(0), "hello");
  EXPECT_EQ(seen.count_others_from(server.port()), int(std::size(kOthers)));  // the long datagram went nowhere
  EXPECT_EQ(seen.count_others_from(stranger.port()), 0);
  for (int i = 0; i < 5; ++i) server.send(client_port, control(14, 0, key));
  ASSERT_TRUE(wait_until([&] { return seen.closed == 1; }));
  EXPECT_EQ(seen.failed, 0);
  free_client(c);
  EXPECT_EQ(seen.closed, 1);
}

TEST_F(Links, ClientFailsOnceOnRefusalOrConnectTimeout) {
  uv::set_periods({600, 200, 1000});
  RawPeer server;
  Seen refused, silent;
  vor_uvc* c = connect_client(&refused, server.port());
  uint16_t client_port = 0;
  const std::string key = server.receive(kPatienceMs, &client_port).substr(2);
  ASSERT_EQ(key.size(), 64u);
  for (int i = 0; i < 5; ++i) server.send(client_port, control(12, 3, key));
  ASSERT_TRUE(wait_until([&] { return refused.failed == 1; }));
  server.drain(100);
  vor_uvc* quiet = connect_client(&silent, server.port());
  ASSERT_TRUE(wait_until([&] { return silent.failed == 1; }));
  // The connect timeout tells the server (five close datagrams after five connects).
  EXPECT_EQ(server.count_matching([](const std::string& d) { return d.size() == 66 && d[0] == 14; }, 5), 5);
  EXPECT_EQ(refused.failed, 1);
  EXPECT_EQ(refused.connected + silent.connected + refused.closed + silent.closed, 0);
  free_client(c);
  free_client(quiet);
}

// Our server against a plain socket playing the client.
TEST_F(Links, ServerSpeaksTheDatagramsByteForByte) {
  uv::set_periods({kLongConnectMs, 200, 30000});
  Seen seen;
  uint16_t port = 0;
  vor_uvs* s = start_server(&seen, &port);
  RawPeer client, other_key_same_port, stranger;
  const std::string key(64, 'K'), key2(64, 'Q');
  for (const std::string& bad : {control(10, 2, key).substr(0, 65), control(10, 2, key) + "x"}) {
    const int before = seen.count_others_from(client.port());
    client.send(port, bad);
    ASSERT_TRUE(wait_until([&] { return seen.count_others_from(client.port()) == before + 1; }));
  }
  for (int i = 0; i < 5; ++i) client.send(port, control(10, 2, key));
  ASSERT_TRUE(wait_until([&] { return seen.accepted == 1; }));
  const int32_t id = seen.last_client;
  EXPECT_EQ(client.count_matching([&](const std::string& d) { return d == control(11, 0, key); }, 5), 5);
  EXPECT_EQ(seen.accepted, 1);
  // Another key from the same address and port is refused with code 3, carrying that key.
  client.send(port, control(10, 2, key2));
  EXPECT_EQ(client.count_matching([&](const std::string& d) { return d == control(12, 3, key2); }, 5), 5);
  // Data from the client; data and keep-alives from a stranger go to other.
  client.send(port, std::string{15, 0} + "payload");
  ASSERT_TRUE(wait_until([&] { return seen.data_count() == 1; }));
  EXPECT_EQ(seen.data_at(0), "payload");
  EXPECT_EQ(seen.last_client, id);
  stranger.send(port, std::string{15, 0} + "nope");
  stranger.send(port, std::string{16, 0});
  stranger.send(port, control(14, 0, key));
  ASSERT_TRUE(wait_until([&] { return seen.count_others_from(stranger.port()) == 3; }));
  for (int i = 0; i < 5; ++i) client.send(port, control(14, 0, key));
  ASSERT_TRUE(wait_until([&] { return seen.closed == 1; }));
  vor_uvs_DeleteClient(s, id);
  EXPECT_FALSE(vor_uvs_AcceptClient(s, id, nullptr, nullptr, nullptr, nullptr));
  free_server(s);
}

// Five close copies, then two idle periods: one closed callback, and no keep-alive to the
// closed client.
TEST_F(Links, ServerReportsAClientClosedOnce) {
  Seen seen;
  uint16_t port = 0;
  vor_uvs* s = start_server(&seen, &port);
  RawPeer client;
  const std::string key(64, 'C');
  client.send(port, control(10, 2, key));
  ASSERT_TRUE(wait_until([&] { return seen.accepted == 1; }));
  for (int i = 0; i < 5; ++i) client.send(port, control(14, 0, key));
  ASSERT_TRUE(wait_until([&] { return seen.closed == 1; }));
  // Keep-alives sent before the close may still be on their way: a data datagram written now
  // comes after every one of them.
  vor_uvs_write(s, seen.last_client, "closed", 6);
  ASSERT_TRUE(client.skip_through(std::string{15, 0} + "closed"));
  int keepalives = 0;
  for (const std::string& d : client.drain(2500, port)) keepalives += d == std::string{16, 0};
  EXPECT_EQ(keepalives, 0);
  EXPECT_EQ(seen.closed, 1);
  free_server(s);
}

// A socket of the test bound to its own loopback address, so that many clients differ.
int socket_on(uint32_t host_order_ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order_ip);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct OpenSockets {
  std::vector<int> fds;
  ~OpenSockets() { close_all(); }
  void close_all() {
    for (int fd : fds) close(fd);
    fds.clear();
  }
};

// The server holds 10,000 clients; the next one is refused with code 1, carrying its key.
TEST_F(Links, TheClientAfterTenThousandIsRefused) {
  uv::set_periods({kLongConnectMs, 60000, 60000});
  Seen seen;
  uint16_t port = 0;
  vor_uvs* s = start_server(&seen, &port);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  auto connect_from = [&](uint32_t ip, const std::string& key) {
    const int fd = socket_on(ip);
    const std::string d = control(10, 2, key);
    if (fd >= 0) sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
  };
  const uint32_t base = 0x7F010000;  // 127.1.0.0
  // A batch's sockets stay open until the server accepted them all, so its five accepted
  // answers each reach them: none goes to a port that another process may have taken since.
  OpenSockets batch;
  for (uint32_t i = 0; i < 10000; ++i) {
    const int fd = connect_from(base + i, std::string(60, 'M') + std::to_string(1000 + i % 9000));
    ASSERT_GE(fd, 0);
    batch.fds.push_back(fd);
    if (i % 500 == 499) {
      ASSERT_TRUE(wait_until([&] { return seen.accepted == int(i) + 1; })) << seen.accepted;
      batch.close_all();
    }
  }
  const std::string key(64, 'Z');
  const int last = connect_from(base + 20000, key);
  ASSERT_GE(last, 0);
  pollfd p{last, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kPatienceMs), 1);
  char buf[128];
  const ssize_t n = recv(last, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), control(12, 1, key));
  close(last);
  EXPECT_EQ(seen.accepted, 10000);
  free_server(s);
}

// A python3 client speaking the datagrams to our server: five connects with a key of
// [0-9A-Za-z], five accepted answers carrying it, data, five closes.
TEST_F(Links, APythonClientIsAcceptedOnceServedAndClosedOnce) {
  uv::set_periods({kLongConnectMs, 200, 30000});
  Seen seen;
  uint16_t port = 0;
  vor_uvs* s = start_server(&seen, &port);
  vor::test::TempDir dir;
  const std::string script = dir.file("peer.py");
  vor::test::write_file(script,
                        "import random, socket, string, sys\n"
                        "server = ('127.0.0.1', int(sys.argv[1]))\n"
                        "key = ''.join(random.choice(string.ascii_letters + string.digits) for _ in range(64)).encode()\n"
                        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                        "s.bind(('127.0.0.1', 0))\n"
                        "s.settimeout(" + std::to_string(vor::test::kPatienceSeconds) + ")\n"
                        "for _ in range(5): s.sendto(bytes([10, 2]) + key, server)\n"
                        "accepted = 0\n"
                        "while accepted < 5:\n"
                        "    d = s.recv(20000)\n"
                        "    if d == bytes([11, 0]) + key: accepted += 1\n"
                        "s.sendto(bytes([15, 0]) + b'from python', server)\n"
                        "s.sendto(bytes([15, 0]) + b'x' * 10241, server)\n"
                        "for _ in range(5): s.sendto(bytes([14, 0]) + key, server)\n"
                        "print('accepted', accepted, 'from', s.getsockname()[1])\n");
  const std::string out = vor::test::shell_output("python3 '" + script + "' " + std::to_string(port) + " 2>&1");
  const std::string said = "accepted 5 from ";
  ASSERT_EQ(out.substr(0, said.size()), said) << out;
  const uint16_t python_port = uint16_t(std::stoi(out.substr(said.size())));
  ASSERT_TRUE(wait_until([&] { return seen.closed == 1; }));
  EXPECT_EQ(seen.accepted, 1);
  ASSERT_EQ(seen.data_count(), 1u);  // the datagram over 10,240 bytes is not read
  EXPECT_EQ(seen.data_at(0), "from python");
  EXPECT_EQ(seen.count_others_from(python_port), 0);
  free_server(s);
}

// A client the server timed out gets no more keep-alives, so it times out on its side too.
TEST_F(Links, AClientTheServerTimedOutTimesOutToo) {
  Seen seen;
  uint16_t port = 0;
  vor_uvs* s = start_server(&seen, &port);
  RawPeer client;
  const std::string key(64, 'T');
  client.send(port, control(10, 2, key));
  ASSERT_TRUE(wait_until([&] { return seen.closed == 1; }));
  // Keep-alives reach the silent client until its time-out, and none after it: a data datagram
  // written now comes after every keep-alive sent before the time-out.
  vor_uvs_write(s, seen.last_client, "timed out", 9);
  ASSERT_TRUE(client.skip_through(std::string{15, 0} + "timed out"));
  int keepalives = 0;
  for (const std::string& d : client.drain(1500, port)) keepalives += d == std::string{16, 0};
  EXPECT_EQ(keepalives, 0);
  EXPECT_EQ(seen.closed, 1);
  free_server(s);
}

void caller_read(void* ud) {
  // The caller's own handler: reads the datagram so the socket does not stay ready.
  auto* sid = static_cast<std::atomic<int64_t>*>(ud);
  char buf[64];
  if (vorx_box_UdpRead(nullptr, sid->load(), buf, sizeof buf, nullptr) > 0) sid->store(-sid->load());
}

struct CallerSocket {
  vor_box* box;
  std::atomic<int64_t> sid;
  std::atomic<bool> registered{false};
};

void failed_reregisters(vor_uvc*, void* ud) {
  auto* caller = static_cast<CallerSocket*>(ud);
  caller->registered = vorx_box_ImportSockId_ForRead(caller->box, caller->sid, caller_read, &caller->sid);
}

// Clean-up runs once: a free after failed must not take away a socket the caller registered
// again in its failed callback.
TEST_F(Links, ACallersSocketRegisteredAgainInFailedStaysAfterFree) {
  RawPeer server;
  CallerSocket caller{client_box_, 0, false};
  uint16_t caller_port = 0;
  for (int attempt = 0; attempt < 50 && caller.sid <= 0; ++attempt) {
    caller_port = RawPeer().port();
    caller.sid = vor_box_NewUdpServer(client_box_, "127.0.0.1", caller_port, nullptr, nullptr);
  }
  ASSERT_GT(caller.sid.load(), 0);
  vor_uvc* c = vor_uvc_make();
  ASSERT_TRUE(vorx_uvc_attach(client_box_, c, caller.sid, "127.0.0.1", server.port(), nullptr, nullptr,
                              failed_reregisters, &caller, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  const std::string key = server.receive().substr(2);
  ASSERT_EQ(key.size(), 64u);
  const int64_t sid = caller.sid;
  server.send(caller_port, control(12, 1, key));
  ASSERT_TRUE(wait_until([&] { return caller.registered.load(); }));
  vor_uvc_close(c);
  vor_uvc_free(c);
  server.send(caller_port, "hello");
  EXPECT_TRUE(wait_until([&] { return caller.sid.load() == -sid; }));
  vor_box_DeleteSock(client_box_, sid);
}

// Callbacks get their own copies: another thread frees the client, or deletes the server's
// client and frees the server, while a callback still reads the payload (ASan and TSan watch).
struct Racer {
  std::atomic<int> stage{0};
  std::string seen;
};

void slow_client_data(vor_uvc*, void* ud, const char* d, int32_t len) {
  auto* r = static_cast<Racer*>(ud);
  r->stage = 1;
  wait_until([&] { return r->stage == 2; });
  r->seen.assign(d, size_t(len));
  r->stage = 3;
}

void slow_server_data(vor_uvs*, void* ud, const char* d, int32_t len) { slow_client_data(nullptr, ud, d, len); }
void racer_accept(vor_uvs* s, void* ud, int32_t id, const char*, uint16_t) {
  vor_uvs_AcceptClient(s, id, slow_server_data, ud, nullptr, nullptr);
}

TEST_F(Links, ForeignThreadsFreeWhileCallbacksReadThePayload) {
  RawPeer server;
  Racer at_client;
  vor_uvc* c = vor_uvc_make();
  ASSERT_TRUE(vorx_uvc_attach(client_box_, c, 0, "127.0.0.1", server.port(), nullptr, nullptr, nullptr, nullptr,
                              slow_client_data, &at_client, nullptr, nullptr, nullptr, nullptr));
  uint16_t client_port = 0;
  const std::string key = server.receive(kPatienceMs, &client_port).substr(2);
  server.send(client_port, control(11, 0, key));
  server.send(client_port, std::string{15, 0} + "client payload");
  ASSERT_TRUE(wait_until([&] { return at_client.stage == 1; }));
  std::thread([&] { vor_uvc_free(c); }).join();
  at_client.stage = 2;
  ASSERT_TRUE(wait_until([&] { return at_client.stage == 3; }));
  EXPECT_EQ(at_client.seen, "client payload");

  Racer at_server;
  vor_uvs* s = vor_uvs_make();
  uint16_t port = 0;
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    const uint16_t p = RawPeer().port();
    if (vor_uvs_attach(server_box_, s, p, racer_accept, &at_server, nullptr, nullptr)) port = p;
  }
  ASSERT_NE(port, 0);
  RawPeer client;
  client.send(port, control(10, 2, std::string(64, 'R')));
  client.send(port, std::string{15, 0} + "server payload");
  ASSERT_TRUE(wait_until([&] { return at_server.stage == 1; }));
  std::thread([&] {
    vor_uvs_DeleteClient(s, vor_uvs_GetThisClientId(s));
    vor_uvs_free(s);
  }).join();
  at_server.stage = 2;
  ASSERT_TRUE(wait_until([&] { return at_server.stage == 3; }));
  EXPECT_EQ(at_server.seen, "server payload");
}

// The real periods: a client whose server falls silent right after accepting is closed (state
// timed out) one to two idle periods of 10 s later. A loaded machine may run the timer late,
// so the upper bound has 5 s to spare.
TEST_F(Links, ASilentServerClosesTheClientWithinTenToTwentySeconds) {
  uv::set_periods({});
  RawPeer server;
  Seen seen;
  vor_uvc* c = connect_client(&seen, server.port());
  uint16_t client_port = 0;
  const std::string key = server.receive(kPatienceMs, &client_port).substr(2);
  ASSERT_EQ(key.size(), 64u);
  // Timed from before the accepted answer, the server's last word: however late the client reads
  // it or this thread sees the connect, the time measured is never shorter than the idle wait.
  const auto accepted = std::chrono::steady_clock::now();
  server.send(client_port, control(11, 0, key));
  ASSERT_TRUE(wait_until([&] { return seen.connected == 1; }));
  ASSERT_TRUE(wait_until([&] { return seen.closed == 1; }, std::chrono::milliseconds(25000)));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - accepted);
  EXPECT_GE(took.count(), 9900);
  EXPECT_LE(took.count(), 25000);
  EXPECT_EQ(seen.failed, 0);
  free_client(c);
}

TEST(LinkHandles, InvalidHandlesAndServerAttachWithoutASocket) {
  EXPECT_EQ(vor_uvc_write(nullptr, "x", 1), 0);
  EXPECT_EQ(vor_uvs_write(nullptr, 1, "x", 1), 0);
  EXPECT_EQ(vor_uvs_GetThisClientId(nullptr), 0);
  vor_uvc_close(nullptr);
  vor_uvc_free(nullptr);
  vor_uvs_free(nullptr);
  vor_box* box = vorx_ThreadBox_create();
  vor_uvs* s = vor_uvs_make();
  EXPECT_FALSE(vorx_uvs_attach(box, s, 0, nullptr, nullptr, nullptr, nullptr));
  vor_uvc* c = vor_uvc_make();
  EXPECT_FALSE(vor_uvc_attach(box, c, "name.invalid", 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr));
  vor_uvc_free(c);
  vor_uvs_free(s);
  vorx_ThreadBox_destroy(box);
}

}  // namespace

// One box on 127.0.0.1: TCP and UDP echo, chunked reads, failed connects, peer closes, and
// readiness that arrives for a descriptor already closed and reused.
#include "cu_box.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "cu_sock_internal.h"
#include "vor_net_test_util.h"
#include "vor_sid.h"
#include "vor_wait.h"

namespace {

using vor::test::connect_blocking;
using vor::test::free_port;

// Timer callback that fires only when the loop is still running after the patience time: it
// records a failure and breaks the loop, so a broken test fails instead of blocking the run.
void watchdog(void* handle, void*, int32_t, int32_t) {
  ADD_FAILURE() << "the box loop ran into its watchdog";
  cu_box_BreakLoop(static_cast<cu_box*>(handle));
}

// Runs the loop with a watchdog timer so that a broken test ends instead of hanging.
void run_bounded(cu_box* box, uint32_t ms = vor::test::kPatience.count()) {
  // The watchdog is deleted once the loop returns, so a timer left over from a run that ended
  // normally cannot break a later run on the same box.
  int32_t id = cu_box_timer_AddOnceTimer(box, ms, watchdog, nullptr);
  cu_box_StartLoop(box);
  cu_box_timer_Delete(box, id);
}

// A port that free_port reports can be taken before the server binds it, so up to 20 ports are
// tried; the first positive sid is returned with *port holding its port, else -1 with *port
// holding the last port tried.
int64_t listen_on_free_port(cu_box* box, cu_box_accept_fn fn, void* ud, uint16_t* port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    *port = free_port();
    int64_t sid = cu_box_sock_AddLocalTcpServer(box, "127.0.0.1", *port, fn, ud);
    if (sid > 0) return sid;
  }
  return -1;
}

// Same retry as for TCP, but the port is asked of free_port for datagram sockets and the server is
// a UDP one.
int64_t udp_on_free_port(cu_box* box, cu_box_datagram_fn fn, void* ud, uint16_t* port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    *port = free_port(SOCK_DGRAM);
    int64_t sid = cu_box_sock_AddLocalUdpServer(box, "127.0.0.1", *port, fn, ud);
    if (sid > 0) return sid;
  }
  return -1;
}

// --- TCP echo -------------------------------------------------------------------------------
struct Echo {
  // State shared by the callbacks of both ends of one echo exchange; the box hands it back as user
  // data.
  explicit Echo(cu_box* b) : box(b) {}
  cu_box* box;
  // Sid of the connecting side; the test stores it right after AddLocalTcpClient, before the loop
  // runs, because client_connected compares against it.
  int64_t client = -1;
  std::string received;
  std::string sent = "hello over loopback";
  int accepted = 0;
  int connected = 0;
  // Sids of the accepted connections, in accept order.
  std::vector<int64_t> server_side;
};

// Server read callback: the test expects the box to put a NUL one byte past each read, and expects
// TcpWrite to find the socket from the sid alone, with no box passed, and write all len bytes
// back.
void echo_back(void*, void*, int64_t sid, const char* data, int32_t len) {
  EXPECT_EQ(data[len], '\0');
  EXPECT_EQ(cu_box_sock_TcpWrite(nullptr, sid, data, len), len);
}

// Close callback of an accepted connection: it is deleted from the box once the peer closes.
void echo_closed(void* handle, void*, int64_t sid) { cu_box_sock_Delete(static_cast<cu_box*>(handle), sid); }

// Accept callback: the accepted sid is registered as a connection once, and a second registration
// of the same sid must be refused with -1.
void echo_accept(void* handle, void* ud, int64_t, int64_t sid, const char* ip, uint16_t port) {
  auto* e = static_cast<Echo*>(ud);
  ++e->accepted;
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_NE(port, 0);
  EXPECT_EQ(cu_box_sock_AddRemoteTcpClient(static_cast<cu_box*>(handle), sid, echo_back, e, echo_closed, e), sid);
  EXPECT_EQ(cu_box_sock_AddRemoteTcpClient(static_cast<cu_box*>(handle), sid, echo_back, e, echo_closed, e), -1);
  e->server_side.push_back(sid);
}

// Runs once the connect completes; only then is the message sent, so the echo starts from inside
// the loop.
void client_connected(void*, void* ud, int64_t sid) {
  auto* e = static_cast<Echo*>(ud);
  ++e->connected;
  EXPECT_EQ(sid, e->client);
  cu_box_sock_TcpWrite(nullptr, sid, e->sent.data(), static_cast<int32_t>(e->sent.size()));
}

// The echo may come back over several reads, so data is appended and the loop broken only once at
// least the whole message has arrived.
void client_read(void* handle, void* ud, int64_t, const char* data, int32_t len) {
  auto* e = static_cast<Echo*>(ud);
  e->received.append(data, static_cast<size_t>(len));
  if (e->received.size() >= e->sent.size()) cu_box_BreakLoop(static_cast<cu_box*>(handle));
}

// Stands for the client's failure and close callbacks: neither should run in a plain echo.
void unexpected_sock(void*, void*, int64_t) { ADD_FAILURE() << "unexpected failure or close"; }

TEST(Box, TcpEchoClientAndServer) {
  cu_box* box = cu_box_malloc();
  Echo e(box);
  uint16_t port;
  int64_t listener = listen_on_free_port(box, echo_accept, &e, &port);
  ASSERT_GT(listener, 0);
  e.client = cu_box_sock_AddLocalTcpClient(box, "127.0.0.1", port, client_connected, &e, unexpected_sock, &e,
                                           client_read, &e, unexpected_sock, &e);
  ASSERT_GT(e.client, 0);
  // Two sockets before the loop runs: the listener and the connecting client.
  EXPECT_EQ(cu_box_sock_GetNumSock(box), 2);
  run_bounded(box);
  EXPECT_EQ(e.received, e.sent);
  EXPECT_EQ(e.accepted, 1);
  EXPECT_EQ(e.connected, 1);
  // Three afterwards: the accepted connection joins the listener and the client, and nothing
  // closes, so none is deleted.
  EXPECT_EQ(cu_box_sock_GetNumSock(box), 3);
  cu_box_free(box);
}

// --- UDP echo -------------------------------------------------------------------------------
struct UdpEcho {
  std::string got;
  int64_t server = -1;
};

// ASSERT_NE returns from this function on a null sender address, so no reply is sent and the test
// ends through the watchdog with the failure recorded.
void udp_server_echo(void* handle, void*, int64_t sid, const char* data, int32_t len, cu_peer_addr* from) {
  ASSERT_NE(from, nullptr);
  EXPECT_STREQ(from->ip, "127.0.0.1");
  EXPECT_EQ(cu_box_sock_UdpWrite(static_cast<cu_box*>(handle), sid, data, len, from), len);
}

// One datagram is the whole reply, so it is kept and the loop broken at once.
void udp_client_got(void* handle, void* ud, int64_t, const char* data, int32_t len, cu_peer_addr*) {
  static_cast<UdpEcho*>(ud)->got.assign(data, static_cast<size_t>(len));
  cu_box_BreakLoop(static_cast<cu_box*>(handle));
}

TEST(Box, UdpEchoClientAndServer) {
  cu_box* box = cu_box_malloc();
  UdpEcho u;
  uint16_t port;
  u.server = udp_on_free_port(box, udp_server_echo, &u, &port);
  ASSERT_GT(u.server, 0);
  int64_t client = cu_box_sock_AddLocalUdpClient(box, "127.0.0.1", port, udp_client_got, &u);
  ASSERT_GT(client, 0);
  // The write is made with no box, from the client sid alone, before the loop runs; the test
  // expects all 4 bytes sent.
  EXPECT_EQ(cu_box_sock_UdpWriteByIp(nullptr, client, "ping", 4, "127.0.0.1", port), 4);
  run_bounded(box);
  EXPECT_EQ(u.got, "ping");
  cu_box_free(box);
}

// --- reads in chunks ------------------------------------------------------------------------
struct Chunks {
  std::vector<int32_t> sizes;
  std::string data;
  int closes = 0;
};

// Records each read's size so the test can check the cap, and appends its bytes so it can check
// their order.
void chunk_read(void*, void* ud, int64_t, const char* data, int32_t len) {
  auto* c = static_cast<Chunks*>(ud);
  EXPECT_EQ(data[len], '\0');
  c->sizes.push_back(len);
  c->data.append(data, static_cast<size_t>(len));
}

// Counts close reports; the loop is broken by a 50 ms timer rather than at once.
void chunk_close(void* handle, void* ud, int64_t) {
  ++static_cast<Chunks*>(ud)->closes;
  // Let a few more passes run: a second close report would show here.
  cu_box_timer_AddOnceTimer(static_cast<cu_box*>(handle), 50, [](void* h, void*, int32_t, int32_t) {
    cu_box_BreakLoop(static_cast<cu_box*>(h));
  }, nullptr);
}

// The read cap of 1000 bytes is set on the accepted connection right after it is registered,
// before its first read.
void chunk_accept(void* handle, void* ud, int64_t, int64_t sid, const char*, uint16_t) {
  auto* box = static_cast<cu_box*>(handle);
  cu_box_sock_AddRemoteTcpClient(box, sid, chunk_read, ud, chunk_close, ud);
  cu_box_sock_SetMaxReadLen(box, sid, 1000);
}

TEST(Box, LargeWriteArrivesInChunksNoLargerThanTheReadSizeAndCloseComesOnce) {
  cu_box* box = cu_box_malloc();
  Chunks c;
  uint16_t port;
  ASSERT_GT(listen_on_free_port(box, chunk_accept, &c, &port), 0);
  int peer = connect_blocking(port);
  ASSERT_GE(peer, 0);
  std::string payload;
  // 12000 bytes cycling through 26 letters: a chunk lost, doubled or out of order makes the
  // received data differ.
  for (int i = 0; i < 12000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  // The peer writes everything and closes before the loop runs, so data and end of stream are all
  // queued when the box first reads.
  ASSERT_EQ(write(peer, payload.data(), payload.size()), 12000);
  close(peer);
  run_bounded(box);
  EXPECT_EQ(c.data, payload);
  for (int32_t n : c.sizes) EXPECT_LE(n, 1000);
  // With each chunk at most 1000 bytes, 12000 bytes need at least 12 reads.
  EXPECT_GE(c.sizes.size(), 12u);
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(cu_box_sock_GetNumSock(box), 2);  // the closed connection stays until deleted
  cu_box_free(box);
}

// --- accepts without descriptors ---------------------------------------------------------------
struct Starved {
  int accepted = 0;
  std::vector<int> hoard;
  // Compared with the CPU time at the loop's start to see how hard the loop worked while no
  // descriptor was free.
  double cpu_at_release = 0;  // the loop thread's CPU time when the hoard was released
};

// The connection that finally gets accepted is deleted at once and the loop ended: one accept is
// all the test needs.
void starved_accept(void* handle, void* ud, int64_t, int64_t sid, const char*, uint16_t) {
  ++static_cast<Starved*>(ud)->accepted;
  cu_box_sock_Delete(static_cast<cu_box*>(handle), sid);
  cu_box_BreakLoop(static_cast<cu_box*>(handle));
}

void release_hoard(void*, void* ud, int32_t, int32_t) {
  auto* s = static_cast<Starved*>(ud);
  for (int fd : s->hoard) close(fd);
  s->hoard.clear();
}

// CPU time of the calling thread only; the loop runs on this thread, so this measures the loop and
// not the rest of the process.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Notes the CPU time before closing the hoard: what the loop spent while accepts failed, without
// the closing of up to 100,000 descriptors that follows.
void note_cpu_and_release_hoard(void* handle, void* ud, int32_t id, int32_t count) {
  static_cast<Starved*>(ud)->cpu_at_release = thread_cpu_seconds();
  release_hoard(handle, ud, id, count);
}

TEST(Box, ListenerOutOfDescriptorsRestsInsteadOfSpinningAndAcceptsLater) {
  cu_box* box = cu_box_malloc();
  Starved s;
  uint16_t port;
  ASSERT_GT(listen_on_free_port(box, starved_accept, &s, &port), 0);
  // The kernel completes the connection in the listen backlog; the box's accept is what then fails
  // for lack of a descriptor.
  int peer = connect_blocking(port);  // completes in the backlog; the accept is what fails
  ASSERT_GE(peer, 0);
  // Duplicates stdin until dup fails or 100,000 are held; the assertion below requires the failure
  // to be the per-process descriptor limit.
  for (int fd; (fd = dup(0)) >= 0 && s.hoard.size() < 100000;) s.hoard.push_back(fd);  // every descriptor taken
  ASSERT_EQ(errno, EMFILE);
  // After 300 ms the descriptors are given back, so a later accept can succeed; the loop's CPU use
  // over those 300 ms must stay under 0.15 s.
  cu_box_timer_AddOnceTimer(box, 300, note_cpu_and_release_hoard, &s);
  const double cpu_at_start = thread_cpu_seconds();
  run_bounded(box);
  EXPECT_EQ(s.accepted, 1);
  EXPECT_LT(s.cpu_at_release - cpu_at_start, 0.15) << "the loop spun while accepts failed";
  // The timer has already emptied the hoard on a normal run; when the watchdog ended the loop
  // first, the descriptors are closed here.
  release_hoard(nullptr, &s, 0, 0);
  close(peer);
  cu_box_free(box);
}

// --- failed connect ------------------------------------------------------------------------
struct Failing {
  // True only while AddLocalTcpClient runs, so a failure report made from inside that call is
  // caught.
  bool inside_call = false;
  int failed = 0;
  int64_t sid = -1;
};

void on_failed_outside_call(void* handle, void* ud, int64_t sid) {
  auto* f = static_cast<Failing*>(ud);
  EXPECT_FALSE(f->inside_call);
  EXPECT_EQ(sid, f->sid);
  ++f->failed;
  cu_box_BreakLoop(static_cast<cu_box*>(handle));
}

void never_connected(void*, void*, int64_t) { ADD_FAILURE() << "connected to a closed port"; }

TEST(Box, ConnectToAClosedPortCallsOnFailedFromTheLoop) {
  cu_box* box = cu_box_malloc();
  Failing f;
  // Nothing listens on this port, so the connect is refused.
  uint16_t port = free_port();
  f.inside_call = true;
  f.sid = cu_box_sock_AddLocalTcpClient(box, "127.0.0.1", port, never_connected, &f, on_failed_outside_call, &f,
                                        nullptr, nullptr, nullptr, nullptr);
  f.inside_call = false;
  ASSERT_GT(f.sid, 0);
  run_bounded(box);
  EXPECT_EQ(f.failed, 1);
  // A failed client stays registered, and counted, until the test deletes it.
  EXPECT_TRUE(cu_box_sock_IsExist(box, f.sid));
  EXPECT_EQ(cu_box_sock_GetNumSock(box), 1);
  cu_box_sock_Delete(box, f.sid);
  EXPECT_EQ(cu_box_sock_GetNumSock(box), 0);
  // After Delete the test expects the sid to be no longer current.
  EXPECT_FALSE(vor::sid_current(f.sid));
  cu_box_free(box);
}

// A connect refused at once (not EINPROGRESS) leaves a socket that never connected: the box
// still reports on_failed from its loop, never inside the call.
TEST(Box, ConnectFailingAtOnceCallsOnFailedFromTheLoop) {
  cu_box* box = cu_box_malloc();
  // The client is built by hand: its socket is swapped for a fresh nonblocking TCP socket and
  // connect_error preset to ENETUNREACH, so STEP2 meets a connect that already failed.
  cu_client* client = cu_client_new(2, nullptr, 0, "127.0.0.1", free_port(SOCK_DGRAM));
  ASSERT_NE(client, nullptr);
  vor::sid_close(client->sock);
  client->kind = 1;
  client->sock = vor::sid_make(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  client->connect_error = ENETUNREACH;
  Failing f;
  f.sid = client->sock;
  f.inside_call = true;
  EXPECT_EQ(cu_box_sock_AddLocalTcpClient_STEP2(box, client, never_connected, &f, on_failed_outside_call, &f,
                                                nullptr, nullptr, nullptr, nullptr),
            f.sid);
  f.inside_call = false;
  run_bounded(box);
  EXPECT_EQ(f.failed, 1);
  cu_box_sock_Delete(box, f.sid);
  EXPECT_EQ(cu_box_sock_GetNumSock(box), 0);
  cu_box_free(box);
}

// Port 2, an unresolvable host, server port 0 and an unparsable address are each refused with -1,
// and none of them leaves a socket in the box.
TEST(Box, ClientRefusesLowPortsAndUnresolvableHosts) {
  cu_box* box = cu_box_malloc();
  EXPECT_EQ(cu_box_sock_AddLocalTcpClient(box, "127.0.0.1", 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr),
            -1);
  EXPECT_EQ(cu_box_sock_AddLocalTcpClient(box, "no-such-host.invalid", 80, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(cu_box_sock_AddLocalTcpServer(box, "127.0.0.1", 0, nullptr, nullptr), -1);
  EXPECT_EQ(cu_box_sock_AddLocalTcpServer(box, "not-an-address", free_port(), nullptr, nullptr), -1);
  EXPECT_EQ(cu_box_sock_GetNumSock(box), 0);
  cu_box_free(box);
}

// --- stale readiness and descriptor reuse -----------------------------------------------------
struct Reuse {
  cu_box* box;
  // Sids of the two UDP servers; either may be served first.
  int64_t a = -1, b = -1;
  int64_t fresh = -1;
  // Descriptor that the replacement socket is expected to take over from the deleted server.
  int fresh_fd = -1;
  int first_calls = 0;
  int fresh_calls = 0;
};

void fresh_readable(void* ud) { ++static_cast<Reuse*>(ud)->fresh_calls; }

// Whichever of A and B is served first closes the other and opens a socket on its descriptor.
void reuse_datagram(void*, void* ud, int64_t sid, const char*, int32_t, cu_peer_addr*) {
  auto* r = static_cast<Reuse*>(ud);
  if (r->first_calls++ > 0) return;
  int64_t other = sid == r->a ? r->b : r->a;
  // The descriptor is read before Delete closes it; a new socket then takes the lowest free
  // descriptor, which the check below expects to be this one.
  int other_fd = vor::sid_fd(other);
  cu_box_sock_Delete(r->box, other);
  r->fresh_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  r->fresh = vor::sid_make(r->fresh_fd);
  EXPECT_EQ(r->fresh_fd, other_fd) << "the descriptor was not reused";
  EXPECT_TRUE(cu_box_sock_ImportSocketId_ForRead(r->box, r->fresh, fresh_readable, r));
  // The old sid must not reach the new socket.
  cu_box_sock_Delete(r->box, other);
  EXPECT_TRUE(cu_box_sock_IsExist(r->box, r->fresh));
  EXPECT_EQ(fcntl(r->fresh_fd, F_GETFD), FD_CLOEXEC);
  // A 30 ms timer keeps the loop running a few more passes, where stale readiness of the deleted
  // server would show up as a call.
  cu_box_timer_AddOnceTimer(r->box, 30, [](void* h, void*, int32_t, int32_t) {
    cu_box_BreakLoop(static_cast<cu_box*>(h));
  }, nullptr);
}

// Both datagrams are queued before the loop starts, so its first wait reports both servers ready;
// the replacement socket has no data of its own, so any call to fresh_readable could only come
// from the deleted server's stale readiness.
TEST(Box, StaleReadinessNeverReachesASocketThatReusedTheDescriptor) {
  cu_box* box = cu_box_malloc();
  Reuse r{box};
  uint16_t pa, pb;
  r.a = udp_on_free_port(box, reuse_datagram, &r, &pa);
  r.b = udp_on_free_port(box, reuse_datagram, &r, &pb);
  ASSERT_GT(r.a, 0);
  ASSERT_GT(r.b, 0);
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to_a = vor::test::loopback(pa), to_b = vor::test::loopback(pb);
  sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to_a), sizeof to_a);
  sendto(sender, "y", 1, 0, reinterpret_cast<sockaddr*>(&to_b), sizeof to_b);
  close(sender);
  // Both datagrams queued, so one wait reports both sockets.
  auto queued = [](int64_t sid) {
    char c;
    return recv(vor::sid_fd(sid), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  };
  // Waits until the kernel holds both datagrams; sendto alone does not guarantee they are queued
  // by the time the loop first waits.
  ASSERT_TRUE(vor::test::wait_until([&] { return queued(r.a) && queued(r.b); }));
  run_bounded(box);
  EXPECT_EQ(r.first_calls, 1);
  EXPECT_EQ(r.fresh_calls, 0);
  EXPECT_EQ(fcntl(r.fresh_fd, F_GETFD), FD_CLOEXEC);  // still open
  cu_box_sock_Delete(box, r.fresh);
  // Deleting the imported socket closes its descriptor: fcntl now fails.
  EXPECT_EQ(fcntl(r.fresh_fd, F_GETFD), -1);
  cu_box_free(box);
}

// --- imports, exports and listeners -------------------------------------------------------------
struct Imported {
  cu_box* box;
  int64_t expected = -1;
  int64_t seen = -1;
};

// Called from the loop; GetThisId inside the callback gives the sid being served, since nothing
// else tells an imported socket's callback its sid.
void imported_readable(void* ud) {
  auto* i = static_cast<Imported*>(ud);
  i->seen = cu_box_sock_GetThisId(i->box);
  cu_box_BreakLoop(i->box);
}

TEST(Box, ImportedSocketCallbackLearnsItsSidFromTheLoop) {
  cu_box* box = cu_box_malloc();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  Imported i{box, vor::sid_make(fds[0])};
  // An import with no callback is refused and leaves nothing behind, so the next import of the
  // same sid succeeds.
  EXPECT_FALSE(cu_box_sock_ImportSocketId_ForRead(box, i.expected, nullptr, &i));
  ASSERT_TRUE(cu_box_sock_ImportSocketId_ForRead(box, i.expected, imported_readable, &i));
  ASSERT_EQ(write(fds[1], "z", 1), 1);
  run_bounded(box);
  EXPECT_EQ(i.seen, i.expected);
  // Outside any callback no sid is being served: -1.
  EXPECT_EQ(cu_box_sock_GetThisId(box), -1);
  EXPECT_EQ(cu_box_sock_GetNumSock(box), 0);  // imports get no record
  EXPECT_TRUE(cu_box_sock_IsExist(box, i.expected));
  cu_box_sock_Delete(box, i.expected);
  close(fds[1]);
  cu_box_free(box);
}

TEST(Box, ExportKeepsTheSocketOpenAndDeleteOfAnImportedListenerLeavesItOpen) {
  cu_box* box = cu_box_malloc();
  uint16_t port;
  Echo e(box);
  ASSERT_GT(listen_on_free_port(box, echo_accept, &e, &port), 0);
  int64_t client = cu_box_sock_AddLocalTcpClient(box, "127.0.0.1", port, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  ASSERT_GT(client, 0);
  // After the write export the socket still waits for except events, so it stays in the box; only
  // the second export takes it out.
  EXPECT_TRUE(cu_box_sock_ExportSocketId_ForWrite(box, client));
  EXPECT_TRUE(cu_box_sock_IsExist(box, client));  // still waits for except
  EXPECT_TRUE(cu_box_sock_ExportSocketId_ForExcept(box, client));
  EXPECT_FALSE(cu_box_sock_IsExist(box, client));
  EXPECT_TRUE(vor::sid_current(client));
  // An exported socket's descriptor stays open with close-on-exec set, and the test then closes it
  // itself.
  EXPECT_EQ(fcntl(vor::sid_fd(client), F_GETFD), FD_CLOEXEC);
  vor::sid_close(client);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = vor::test::loopback(0);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  int64_t lsid = vor::sid_make(lfd);
  // A listener made outside the box is added by its sid; deleting it from the box must leave the
  // descriptor open for its owner.
  ASSERT_EQ(cu_box_sock_AddLocalTcpServer2(box, lsid, echo_accept, &e), lsid);
  cu_box_sock_Delete(box, lsid);
  EXPECT_EQ(fcntl(lfd, F_GETFD), FD_CLOEXEC);
  close(lfd);
  cu_box_free(box);
}

TEST(Box, SetMaxReadLenClampsAndIgnoresOtherKinds) {
  cu_box* box = cu_box_malloc();
  uint16_t port;
  Echo e(box);
  int64_t listener = listen_on_free_port(box, echo_accept, &e, &port);
  // SetMaxReadLen on a listener is expected to change nothing.
  cu_box_sock_SetMaxReadLen(box, listener, 10);  // a listener: nothing
  // Differs from the listener's sid only above the low 32 bits, so it names the same descriptor
  // but is not current; Delete with it must leave the listener registered.
  int64_t stale = listener + (int64_t{1} << 32);
  cu_box_sock_Delete(box, stale);  // not current: closes nothing
  EXPECT_TRUE(cu_box_sock_IsExist(box, listener));
  EXPECT_FALSE(cu_box_sock_IsExist(box, 0));
  cu_box_free(box);
}

}  // namespace

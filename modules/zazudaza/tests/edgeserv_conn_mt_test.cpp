// Client connections in one process: a bigbox, the edge server's context and listeners, and
// sub-module slots that record what they see, driven by real sockets on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "edge_fixture.h"
#include "edgeserv_internal.h"
#include "vor_descriptors.h"
#include "vor_net_test_util.h"
#include "vor_setup.h"
#include "vor_tempdir.h"
#include "vor_wait.h"

namespace {

using vor::test::connect_blocking;
using vor::test::kPatienceMs;
using vor::test::open_descriptors;
using vor::test::wait_until;

// What the slots saw, in order.
struct Seen {
  // Guards only events; the counters are atomics that wait_until lambdas read without it.
  std::mutex lock;
  std::vector<std::string> events;
  std::atomic<int> accepts{0};
  std::atomic<int> closes{0};
  // When non-zero, slot_accept sleeps this long between its two events, which gives a reset or a
  // force close time to arrive during on_accept.
  std::atomic<int> accept_delay_ms{0};
  std::atomic<int> lookups_from_thread{0};

  // Appends under the lock, so events from several slave threads keep the order in which they were
  // recorded.
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
  // Returns a copy taken under the lock, so callers can inspect it while slots keep adding.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
};

// Function-local static, built on first use and shared by every slot and test in this process.
Seen& seen() {
  static Seen s;
  return s;
}

// Records "accept <sid>" before the optional sleep and "accept-end <sid>" after it, so a test can
// tell whether a close landed while the slot ran; the count is raised last, so accepts reaching 1
// means the slot has finished; returning 1 accepts the client.
uint8_t slot_accept(edgeserv_ctx*, int64_t sid, const char*, uint16_t) {
  seen().add("accept " + std::to_string(sid));
  if (int ms = seen().accept_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  seen().add("accept-end " + std::to_string(sid));
  seen().accepts.fetch_add(1);
  return 1;
}

void slot_close(edgeserv_ctx*, int64_t sid) {
  // The record is still there during the walk.
  seen().add(std::string("close ") + std::to_string(sid) + (edgeserv_GetClient_BySid(sid) ? "" : " (no record)"));
  seen().closes.fetch_add(1);
}

// Another thread looks the client up while the slot runs: the slot holds no lock.
uint8_t slot_read_lookup(edgeserv_ctx*, int64_t sid, const char*, int32_t, const char*, int32_t) {
  // launch::async runs the lookup on a new thread; if the slot ran under the client's lock, that
  // thread would block, wait_for would give up after 10 s and the counter would stay 0.
  auto found = std::async(std::launch::async, [sid] { return edgeserv_GetClient_BySid(sid) != nullptr; });
  if (found.wait_for(std::chrono::seconds(10)) == std::future_status::ready && found.get())
    seen().lookups_from_thread.fetch_add(1);
  return 1;
}

// g_recorder sets only the accept and close slots; g_lookup sets only the read slot.
submodule_desc g_recorder = {371, "recorder", nullptr, nullptr, slot_accept, slot_close, nullptr};
submodule_desc g_lookup = {371, "lookup", nullptr, nullptr, nullptr, nullptr, slot_read_lookup};

using edge::test::Edge;

void reset_close(int fd) {
  // l_onoff 1 with l_linger 0 makes close send a reset instead of an orderly FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// True when the peer closed the socket (a read answers 0 or an error) within the wait.
bool peer_closed(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  // A closed or reset socket polls readable; recv then gives 0 (orderly end) or a negative error,
  // while pending data gives a positive count and so reads as not closed.
  char b[64];
  return recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
}

TEST(Connections, AResetDuringASlowOnAcceptGivesOnAcceptThenOnCloseOnce) {
  // The 300 ms sleep in slot_accept lets the reset land while on_accept is still running; the
  // three expected events show on_close waits for it and fires once.
  seen().accept_delay_ms = 300;
  Edge edge({&g_recorder});
  const int fd = connect_blocking(edge.port());
  ASSERT_GE(fd, 0);
  // The first event is "accept <sid>", so the slot is now sleeping.
  ASSERT_TRUE(wait_until([] { return !seen().all().empty(); }));
  reset_close(fd);
  ASSERT_TRUE(wait_until([] { return seen().closes.load() == 1; }));
  ASSERT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  const std::vector<std::string> events = seen().all();
  ASSERT_EQ(events.size(), 3u);
  // The sid is read back from the text of the first event.
  const std::string sid = events[0].substr(strlen("accept "));
  EXPECT_EQ(events[1], "accept-end " + sid);
  EXPECT_EQ(events[2], "close " + sid);
}

TEST(Connections, AForceCloseDuringOnAcceptWaitsForTheWalk) {
  seen().accept_delay_ms = 300;
  Edge edge({&g_recorder});
  const int fd = connect_blocking(edge.port());
  ASSERT_TRUE(wait_until([] { return !seen().all().empty(); }));
  const int64_t sid = std::stoll(seen().all()[0].substr(strlen("accept ")));
  // Both calls come during the slow on_accept; the peer still sees the close, yet on_close comes
  // after accept-end and only once.
  edgeserv_ForceClose(sid);
  edgeserv_ForceClose(sid);
  EXPECT_TRUE(peer_closed(fd, kPatienceMs));
  ASSERT_TRUE(wait_until([] { return seen().closes.load() == 1; }));
  const std::vector<std::string> events = seen().all();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "accept-end " + std::to_string(sid));
  EXPECT_EQ(events[2], "close " + std::to_string(sid));
  close(fd);
}

TEST(Connections, ForceCloseTwiceClosesOnceWithTheRecordStillThereDuringOnClose) {
  Edge edge({&g_recorder});
  const int fd = connect_blocking(edge.port());
  ASSERT_TRUE(wait_until([] { return seen().accepts.load() == 1; }));
  const int64_t sid = std::stoll(seen().all()[0].substr(strlen("accept ")));
  // The record must be in the table before the force close, or the test would not cover a close of
  // a live record.
  ASSERT_TRUE(wait_until([&] {
    client_rec* rec = edgeserv_GetClient_BySid(sid);
    return rec != nullptr;
  }));
  edgeserv_ForceClose(sid);
  edgeserv_ForceClose(sid);
  EXPECT_TRUE(peer_closed(fd, kPatienceMs));
  ASSERT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  // Gives a second on_close time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen().closes.load(), 1);
  EXPECT_EQ(seen().all().back(), "close " + std::to_string(sid));
  edgeserv_ForceClose(sid);  // a sid no longer known: nothing
  close(fd);
}

TEST(Connections, ASlotMayHaveAnotherThreadLookTheClientUp) {
  Edge edge({&g_lookup});
  const int fd = connect_blocking(edge.port());
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(wait_until([] { return seen().lookups_from_thread.load() == 1; }));
  close(fd);
  ASSERT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
}

TEST(Connections, AChunkedRequestNeverReachesASlotAndIsClosed) {
  Edge edge({&g_lookup});
  const int fd = connect_blocking(edge.port());
  // The chunked body carries a second request line; the expected outcome is a 400 page, the end of
  // the connection, and a read slot that never ran (lookups stays 0).
  const std::string req =
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1a\r\nGET /smuggled HTTP/1.1\r\n\r\n\r\n0\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The 400 page, then the end of the connection.
  std::string answer;
  char b[4096];
  // Reads until poll times out or recv ends; the bound of 1000 caps the loop.
  for (int i = 0; i < 1000; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) <= 0) break;
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    answer.append(b, static_cast<size_t>(n));
  }
  // rfind at position 0 returning 0 means the answer begins with this status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  // The loop has already drained the socket, so a closed socket must poll readable at once.
  EXPECT_TRUE(peer_closed(fd, 0));
  EXPECT_EQ(seen().lookups_from_thread.load(), 0);
  close(fd);
}

// The sid of the n-th accepted connection (from 0), as the recorder saw it.
int64_t accepted_sid(size_t n) {
  size_t at = 0;
  for (const std::string& e : seen().all())
    if (e.rfind("accept ", 0) == 0 && at++ == n) return std::stoll(e.substr(strlen("accept ")));
  return 0;
}

// Bytes the client record has received; -1 once it is gone.
int64_t received_by(edgeserv_ctx* ctx, int64_t sid) {
  edge::ClientLock lock(ctx, sid);
  // atomic_ref gives an atomic load of the counter the slave thread updates.
  return lock.rec() ? std::atomic_ref<uint32_t>(lock.rec()->received).load() : -1;
}

// The test sweeps itself, each time once the trickle's next byte has been counted, so a stalled
// thread cannot make the trickle look idle; then the sweep timer ends the trickle once it stops.
TEST(IdleSweep, ASilentSocketIsClosedAndATrickleIsKept) {
  edge::Settings s;
  // A limit of one second.
  s.idle_limit = 1;
  Edge edge({&g_recorder}, s);
  const int silent = connect_blocking(edge.port());
  ASSERT_TRUE(wait_until([] { return seen().accepts.load() == 1; }));
  const int trickle = connect_blocking(edge.port());
  ASSERT_TRUE(wait_until([] { return seen().accepts.load() == 2; }));
  const int64_t silent_sid = accepted_sid(0), trickle_sid = accepted_sid(1);
  // Sweep times lie at least 10 s past the cached clock, beyond the 1 s limit, so only the byte
  // counted before each sweep keeps the trickle from being closed.
  const int64_t past_the_limit = edgeserv_mytime() + 10;
  for (int64_t sweep = 0; sweep < 5; ++sweep) {
    ASSERT_EQ(send(trickle, "x", 1, MSG_NOSIGNAL), 1);
    // Waiting until this sweep's byte is counted keeps a stalled slave thread from making the
    // trickle look idle.
    ASSERT_TRUE(wait_until([&] { return received_by(edge.ctx(), trickle_sid) == sweep + 1; }));
    edge::idle_sweep(edge.ctx(), past_the_limit + sweep, 1);
    EXPECT_TRUE(edge::test::closing_or_gone(edge.ctx(), silent_sid));
    ASSERT_FALSE(edge::test::closing_or_gone(edge.ctx(), trickle_sid)) << "at sweep " << sweep;
  }
  EXPECT_TRUE(peer_closed(silent, kPatienceMs));
  // Only the trickle connection remains.
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 1; }));
  EXPECT_FALSE(peer_closed(trickle, 0));
  // The timer-driven clock and sweep take over; the trickle now sends nothing, so it is closed
  // within the patience.
  edge::start_clock(edge.ctx());
  edge::start_idle_sweep(edge.ctx(), 1);
  EXPECT_TRUE(peer_closed(trickle, kPatienceMs));
  close(silent);
  close(trickle);
}

TEST(SockList, LinesCarryTheAcceptTimeInLocalTimeAndThePeer) {
  // POSIX "CST-8" is eight hours east of UTC, so 03:04:05 UTC shows as 11:04:05 local.
  setenv("TZ", "CST-8", 1);
  tzset();
  Edge edge({&g_recorder});
  edge::set_clock(1704164645);  // 2024-01-02 03:04:05 UTC
  const int fd = connect_blocking(edge.port());
  ASSERT_TRUE(wait_until([] { return seen().accepts.load() == 1; }));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  // Copies the jitter's contents into a string sized by its length.
  auto list = [] {
    cu_jitter* out = cu_jitter_malloc();
    edgeserv_GetSockList(out);
    std::string text(static_cast<size_t>(cu_jitter_GetLen(out)), '\0');
    cu_jitter_GetData(out, text.data(), static_cast<int32_t>(text.size()));
    cu_jitter_free(out);
    return text;
  };
  EXPECT_EQ(list(), "2024-01-02 11:04:05 -> " + peer + " -> quorin\r\n");
  // With a location hook set, its detail appears as an extra field between the peer and the module
  // name, in the byte form the expected line spells out.
  edgeserv_SetLocationOfIP([](const char*, char*, int32_t, char* detail, int32_t) -> uint8_t {
    if (detail) strcpy(detail, "\xc4\xe3\xba\xc3");
    return 1;
  });
  EXPECT_EQ(list(), "2024-01-02 11:04:05 -> " + peer + " -> \xe4\xbd\xa0\xe5\xa5\xbd -> quorin\r\n");
  // Clears the hook so later lines carry no location field.
  edge::reset_location();
  close(fd);
}

// Init stopping early (no zazudaza.ini) still leaves the cached clock running: other modules
// keep reading it as their clock.
TEST(Clock, RunsWhenInitStopsAtTheMissingSettingsFile) {
  // Running from tmp/bin with no settings file present makes init stop early; the logs directory
  // still exists beside it.
  vor::test::TempDir tmp;
  std::filesystem::create_directories(tmp.file("bin"));
  std::filesystem::create_directories(tmp.file("logs"));
  ASSERT_EQ(chdir(tmp.file("bin").c_str()), 0);
  vor_Setup();
  daemon_ctx daemon{};
  daemon.config = cu_config_make1("[system]\r\nproxy_port=127.0.0.1:1\r\n");
  daemon.bigbox = vor_bigbox_make(1, 100);
  // Init still reports success, and the handle has no settings loaded.
  ASSERT_EQ(edgeserv_init(&daemon), 1);
  ASSERT_NE(edgeserv_GetHandle(), nullptr);
  EXPECT_EQ(edgeserv_GetHandle()->config, nullptr);
  // Putting the cached clock at 1 and seeing it move on shows that a clock timer still runs.
  edge::set_clock(1);
  EXPECT_TRUE(wait_until([] { return edgeserv_mytime() > 1; }));
  vor_bigbox_free(daemon.bigbox);
}

// Connections opened 1,000 at a time, each sending a request and closing (every fourth with a
// reset): every on_accept has its on_close, and the tables and descriptors come back.
TEST(Churn, EveryAcceptHasItsCloseAndEverythingComesBack) {
  // EDGE_CHURN_SECONDS overrides the 5 s default.
  const char* env = getenv("EDGE_CHURN_SECONDS");
  const int seconds = env ? atoi(env) : 5;
  Edge edge({&g_recorder});
  // Taken after the server is up, so only descriptors for connections are measured against it.
  const int baseline = open_descriptors();
  const std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long connections = 0;
  for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < end; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      const int fd = connect_blocking(edge.port());
      // A failed connect ends the round early; only connections actually made are counted.
      if (fd < 0) break;
      fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // MSG_NOSIGNAL turns a send to a socket the server already closed into an error instead of
      // SIGPIPE.
      send(fds[i], req.data(), req.size(), MSG_NOSIGNAL);
      // Indexes 0, 4, 8 and so on close with a reset; the rest close normally.
      if (i % 4 == 0)
        reset_close(fds[i]);
      else
        close(fds[i]);
    }
    connections += static_cast<long>(fds.size());
  }
  ASSERT_TRUE(wait_until([&] { return seen().closes.load() == connections; }, std::chrono::seconds(60)))
      << seen().closes.load() << " of " << connections;
  EXPECT_EQ(seen().accepts.load(), connections);
  // Both the server's client table and the bigbox's nodes must drain to zero.
  EXPECT_TRUE(wait_until([&] { return edgeserv_GetNumOfConnections() == 0 && vor_bigbox_nnodes(edge.bigbox()) == 0; }));
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= baseline; })) << open_descriptors() << " vs " << baseline;
  printf("churn: %ld connections in %d s\n", connections, seconds);
}

}  // namespace

/*
 * Tests for the replier, driven through a Bigbox with two slave threads against local Origin
 * servers that echo, close at once, sink or stall. Each connection gets its own Events record,
 * which the replier_test callbacks fill in and the tests read under its mutex. Calls that touch a
 * connection run on its slave through box_.on_slave, as the pipe makes them. Closing goes through
 * close_on_slave, which calls ev->end() before the close. TearDown requires the connection table
 * to be empty after every test, so each test must close or wait out everything it opens.
 */
#include "replier.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cu_sock.h"
#include "replier_internal.h"
#include "replier_test_util.h"
#include "vor_net_test_util.h"
#include "vor_tempdir.h"
#include "vor_wait.h"

namespace {

using replier_test::Bigbox;
using replier_test::Events;
using replier_test::open_upstream;
using replier_test::Origin;
using vor::test::wait_until;

// Each byte is the low byte of one 32-bit draw, so a fixed seed gives the same bytes on every run.
std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A listener whose accept queue is full and never drained: SYNs to it are dropped.
struct FullBacklog {
  // The listening socket; -1 until the constructor opens it.
  int fd = -1;
  // Chosen by the kernel, since the bind asks for port 0.
  uint16_t port = 0;
  // Nonblocking client sockets that take the queue's place; they stay open until the destructor.
  std::vector<int> fillers;
  // Binds to an ephemeral loopback port with a backlog of 0, then starts three nonblocking
  // connects so that the constructor never blocks on a handshake.
  FullBacklog() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = vor::test::loopback(0);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in to = vor::test::loopback(port);
      connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fillers.push_back(c);
    }
    // With a backlog of 0 one connection fills the queue; from then on every SYN is dropped.
    EXPECT_TRUE(wait_until([&] { return queue_full(); }));
  }
  // TCP_INFO of a listening socket: the accept queue's length and its limit.
  bool queue_full() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    // If getsockopt fails this returns false, so wait_until keeps polling until its limit.
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked > info.tcpi_sacked;
  }
  // The fillers are closed before the listener they are queued on.
  ~FullBacklog() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

// Shared fixture: each test gets a fresh two-slave bigbox and an empty list of Events records.
class ReplierTest : public ::testing::Test {
 protected:
  // Without a ready bigbox no test here can open a connection.
  void SetUp() override { ASSERT_TRUE(box_.ready()); }
  // replier_WaitingForClose can leave a connection alive until its queue drains or the grace runs
  // out, so this waits for zero rather than checking once.
  void TearDown() override { EXPECT_TRUE(wait_until([] { return replier_internal::connections() == 0; })); }

  // The records live in a deque because appending to one never moves the existing elements, so the
  // pointer returned here stays valid for the whole test.
  Events* events() { return &events_.emplace_back(); }

  // Close on the slave that owns the connection, as the pipe does: only there does the close
  // stop every callback; nothing of this connection may be called afterwards.
  void close_on_slave(Events* ev, int64_t id, bool wait_for_drain = false, size_t slave = 0) {
    // ev->end() runs before the close, on the same slave, so whatever the close sets off falls
    // after the end mark.
    box_.on_slave([&] {
      ev->end();
      if (wait_for_drain) {
        replier_WaitingForClose(id);
      } else {
        replier_close(id);
      }
    }, slave);
  }

  std::deque<Events> events_;  // outlives the bigbox's last callbacks
  // Declared after events_, so it is destroyed first, because members are destroyed in reverse
  // order.
  Bigbox box_{2};
};

enum class Outcome { kStep1Fails, kConnected, kFailed };
struct ConnectCase {
  const char* what;
  const char* local_ip;
  int target;  // 0 echo origin, 1 closed port, 2 full backlog
  Outcome outcome;
};
// One pass of ConnectOutcomes per row. The kStep1Fails rows expect open_upstream to return 0, with
// no connection made and no callback.
const ConnectCase kConnects[] = {
    {"echo origin", nullptr, 0, Outcome::kConnected},
    {"bound to 127.0.0.2", "127.0.0.2", 0, Outcome::kConnected},
    {"closed port", nullptr, 1, Outcome::kFailed},
    {"full backlog: the connect times out", nullptr, 2, Outcome::kFailed},
    {"local address not on this machine", "192.0.2.77", 0, Outcome::kStep1Fails},
    {"local address that is no address", "nowhere", 0, Outcome::kStep1Fails},
};

TEST_F(ReplierTest, ConnectOutcomes) {
  Origin echo("echo");
  ASSERT_NE(echo.port(), 0);
  FullBacklog full;
  const vor::test::HeldPort refusing;
  const uint16_t closed_port = refusing.port();
  for (const auto& c : kConnects) {
    SCOPED_TRACE(c.what);
    Events* ev = events();
    // target 0 is the echo origin, 1 the port HeldPort keeps refusing and 2 the FullBacklog
    // listener.
    uint16_t port = c.target == 0 ? echo.port() : c.target == 1 ? closed_port : full.port;
    auto start = std::chrono::steady_clock::now();
    int64_t id = open_upstream(box_, ev, port, c.local_ip);
    if (c.outcome == Outcome::kStep1Fails) {
      EXPECT_EQ(id, 0);
      continue;
    }
    ASSERT_GT(id, 0);
    // Waits for whichever outcome comes first; the sleep that follows gives a second one time to
    // appear.
    ASSERT_TRUE(wait_until([&] { return ev->read(&Events::connected) + ev->read(&Events::failed) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second outcome would show by now
    EXPECT_EQ(ev->read(&Events::connected), c.outcome == Outcome::kConnected ? 1 : 0);
    EXPECT_EQ(ev->read(&Events::failed), c.outcome == Outcome::kFailed ? 1 : 0);
    // Every callback must come on the slave that owns the connection.
    EXPECT_EQ(ev->read(&Events::off_slave), 0);
    if (c.target == 2) {
      // A dropped SYN leaves the connect waiting for kConnectTimeoutMs, 5000 ms; 4500 allows some
      // timer slack.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    }
    if (c.outcome == Outcome::kConnected) {
      EXPECT_EQ(ev->read(&Events::id), id);
      // on_connect_ready always passes 0 and 0 as the last two arguments to on-connected.
      EXPECT_EQ(ev->read(&Events::connect_args), 0);
      char local[20];
      uint16_t local_port = 0;
      // The connection id serves as the socket descriptor here, as it does in cu_sock_fd_status
      // inside the replier.
      ASSERT_TRUE(cu_sock_GetLocalIPFromFd(id, local, &local_port));
      EXPECT_STREQ(local, c.local_ip ? c.local_ip : "127.0.0.1");
    }
    // A failed connection is in kFailed, not kConnected, so replier_WaitingForClose closes it at
    // once.
    close_on_slave(ev, id, c.outcome == Outcome::kFailed);
    EXPECT_EQ(ev->read(&Events::after_end), 0);
  }
}

// STEP2 is called on the test thread, not on a slave, and is expected to return 0. The handle's
// socket must be closed, so the descriptor count returns to the value taken before STEP1.
TEST_F(ReplierTest, Step2OffASlaveConsumesTheHandle) {
  Origin echo("echo");
  int before = vor::test::open_descriptors();
  cu_client* handle = nullptr;
  ASSERT_GT(replier_make_STEP1_ext(nullptr, 0, "127.0.0.1", echo.port(), &handle), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(replier_make_STEP2(box_.get(), handle, replier_test::ev_connected, nullptr, replier_test::ev_failed,
                               nullptr, replier_test::ev_data, nullptr, replier_test::ev_closed, nullptr),
            0);
  EXPECT_EQ(vor::test::open_descriptors(), before);
  // A null handle pointer is refused before any socket is made.
  EXPECT_EQ(replier_make_STEP1_ext(nullptr, 0, "127.0.0.1", echo.port(), nullptr), 0);
  // lookup finds nothing for an id never handed out, so write and GetWritableLen report -1 and
  // both closes do nothing.
  EXPECT_EQ(replier_write(12345, "x", 1), -1);
  EXPECT_EQ(replier_GetWritableLen(12345), -1);
  replier_close(12345);           // harmless
  replier_WaitingForClose(12345);
}

// The "close" origin ends the stream after accepting; report_closed sets closed_reported, so
// on-closed runs once.
TEST_F(ReplierTest, UpstreamThatClosesReportsClosedOnceAfterConnected) {
  Origin closer("close");
  Events* ev = events();
  int64_t id = open_upstream(box_, ev, closer.port());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::closed) == 1; }));
  EXPECT_EQ(ev->read(&Events::connected), 1);
  EXPECT_EQ(ev->read(&Events::after_end), 0);
  // peer_closed is already set, so replier_WaitingForClose closes at once instead of entering
  // kClosing.
  close_on_slave(ev, id, true);
}

// "first;" waits on the live connection and "moved;" on the refused one. fail does not clear the
// queue, and a failed connection still takes writes. JitterMove appends the failed queue after the
// live one's, giving 27 bytes in order.
TEST_F(ReplierTest, BytesWrittenBeforeTheConnectAndMovedFromAFailedOneArriveInOrder) {
  Origin echo("echo");
  const vor::test::HeldPort refusing;
  const uint16_t closed_port = refusing.port();
  Events* live = events();
  Events* dead = events();
  int64_t to = open_upstream(box_, live, echo.port(), nullptr, 0, "first;");
  int64_t from = open_upstream(box_, dead, closed_port, nullptr, 0, "moved;");
  ASSERT_GT(to, 0);
  ASSERT_GT(from, 0);
  ASSERT_TRUE(wait_until([&] { return dead->read(&Events::failed) == 1; }));
  box_.on_slave([&] {
    replier_write(from, "also-moved;", 11);
    EXPECT_TRUE(replier_JitterMove(to, from));
    replier_WaitingForClose(from);  // not connected: closed at once
    replier_write(to, "last", 4);
  });
  ASSERT_TRUE(wait_until([&] { return live->read(&Events::data).size() >= 25; }));
  EXPECT_EQ(live->read(&Events::data), "first;moved;also-moved;last");
  close_on_slave(live, to);
}

// The reader takes nothing until the close has been asked for, then takes every byte at once:
// the bytes wait in the queue for it, however slowly this machine runs, well within the grace.
TEST_F(ReplierTest, TenMegabytesReachASlowReaderBeforeTheClose) {
  // The sink is given the path of a file that does not exist yet; per the comment above, it reads
  // only once the file appears.
  vor::test::TempDir held;
  const std::string go = held.file("go");
  Origin sink("sink", go);
  Events* ev = events();
  std::mt19937 rng(7);
  // 10 MiB still fits the int32_t length that replier_write takes.
  std::string payload = random_bytes(rng, 10 * 1024 * 1024);
  int64_t id = open_upstream(box_, ev, sink.port());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::connected) == 1; }));
  box_.on_slave([&] {
    EXPECT_EQ(replier_write(id, payload.data(), static_cast<int32_t>(payload.size())),
              static_cast<int32_t>(payload.size()));
    EXPECT_GT(replier_GetWritableLen(id), 0);  // the reader is slow
    EXPECT_GT(replier_GetCacheSize(), 0);
    ev->end();
    // Bytes are still queued, so the connection enters kClosing with a kCloseGraceMs timer; the
    // end callbacks are already off.
    replier_WaitingForClose(id);
  });
  // Creating the file releases the sink while the connection is closing.
  vor::test::write_file(go, "");
  std::string line;
  ASSERT_TRUE(sink.read_line(&line));
  std::string expected_sum;
  {
    // The sink prints "<bytes> <sha256>"; compare with python's digest of the same bytes.
    vor::test::TempDir dir;
    std::string path = dir.file("payload");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(payload.data(), 1, payload.size(), f);
    fclose(f);
    std::string cmd = "python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char sum[80] = "";
    ASSERT_NE(fgets(sum, sizeof sum, p), nullptr);
    pclose(p);
    // Keeps only the 64 hex digits and drops the newline that print adds.
    expected_sum = std::string(sum, 64);
  }
  EXPECT_EQ(line, std::to_string(payload.size()) + " " + expected_sum);
  EXPECT_EQ(ev->read(&Events::after_end), 0);
}

// The stalled reader never drains the queue, so only on_close_timeout, after kCloseGraceMs of 30
// s, can close the connection. The test expects at least 29 s and allows up to 90.
TEST_F(ReplierTest, WaitingForCloseGivesUpOnAReaderThatNeverReads) {
  Origin stall("stall");
  Events* ev = events();
  std::string payload(8 * 1024 * 1024, 'x');  // more than the socket buffers take
  int64_t id = open_upstream(box_, ev, stall.port());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::connected) == 1; }));
  auto start = std::chrono::steady_clock::now();
  box_.on_slave([&] {
    replier_write(id, payload.data(), static_cast<int32_t>(payload.size()));
    ev->end();
    replier_WaitingForClose(id);
  });
  // Right after the call the record is in kClosing and still in the table.
  EXPECT_EQ(replier_internal::connections(), 1u);  // still sending
  ASSERT_TRUE(wait_until([] { return replier_internal::connections() == 0; }, std::chrono::seconds(90)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
  EXPECT_EQ(ev->read(&Events::after_end), 0);
}

// A notice added while bytes are queued is not posted; it runs when flush reports a drain, either
// from on_writable or from a write that empties the queue. After replier_DelWritableNotice nothing
// calls it.
TEST_F(ReplierTest, NoticeRunsAfterEachDrainUntilRemoved) {
  Origin sink("sink");
  Events* ev = events();
  std::mt19937 rng(11);
  std::string chunk = random_bytes(rng, 4 * 1024 * 1024);
  int64_t id = open_upstream(box_, ev, sink.port());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::connected) == 1; }));
  auto write_chunk = [&] {
    box_.on_slave([&] { replier_write(id, chunk.data(), static_cast<int32_t>(chunk.size())); });
  };
  write_chunk();
  box_.on_slave([&] { EXPECT_TRUE(replier_AddWritableNotice(id, replier_test::ev_notice, ev)); });
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::notices) == 1; }));
  write_chunk();
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::notices) == 2; }));
  box_.on_slave([&] { EXPECT_TRUE(replier_DelWritableNotice(id)); });
  write_chunk();
  ASSERT_TRUE(wait_until([&] { return replier_GetWritableLen(id) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ev->read(&Events::notices), 2);
  EXPECT_EQ(ev->read(&Events::notice_with_bytes), 0);
  close_on_slave(ev, id, true);
}

// set_write_interest arms writing only while bytes are queued. With an empty queue,
// ImportSock_ForWrite finds no drain and arms nothing, so on_writable, which counts every call,
// should stay still.
TEST_F(ReplierTest, IdleReusedConnectionDoesNotWakeItsSlave) {
  Origin echo("echo");
  Events* ev = events();
  int64_t id = open_upstream(box_, ev, echo.port());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::connected) == 1; }));
  box_.on_slave([&] {
    replier_ImportSock_ForRead(id);
    replier_ImportSock_ForWrite(id);  // as the pipe does when it reuses a connection
  });
  uint64_t before = replier_internal::writable_events();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(replier_internal::writable_events(), before);  // level-triggered write interest would spin
  // A notice on an empty queue still runs once, from the loop.
  box_.on_slave([&] { EXPECT_TRUE(replier_AddWritableNotice(id, replier_test::ev_notice, ev)); });
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::notices) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ev->read(&Events::notices), 1);
  close_on_slave(ev, id);
}

// Everything up to the write runs in one task on the slave, so the pause is set while the
// connection is still in kConnecting. On connect, on_connect_ready sees paused and pauses the
// bigbox's reading, then flushes "ping".
TEST_F(ReplierTest, PauseHoldsAcrossTheConnect) {
  Origin echo("echo");
  Events* ev = events();
  int64_t id = 0;
  box_.on_slave([&] {
    ev->bb = box_.get();
    cu_client* handle = nullptr;
    ASSERT_GT(replier_make_STEP1_ext(nullptr, 0, "127.0.0.1", echo.port(), &handle), 0);
    id = replier_make_STEP2(box_.get(), handle, replier_test::ev_connected, ev, replier_test::ev_failed, ev,
                            replier_test::ev_data, ev, replier_test::ev_closed, ev);
    replier_ExportSock_ForRead(id);
    // The flag changes under ev->mu in the same task as the pause, so a data callback can check it
    // consistently.
    std::lock_guard<std::mutex> g(ev->mu);
    ev->paused = true;
    replier_write(id, "ping", 4);
  });
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::connected) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the echo is back by now, unread
  EXPECT_EQ(ev->read(&Events::data), "");
  box_.on_slave([&] {
    {
      std::lock_guard<std::mutex> g(ev->mu);
      ev->paused = false;
    }
    // Nothing is held and the peer is still open, so the resume just starts reading again, and the
    // echoed "ping" arrives.
    replier_ImportSock_ForRead(id);
  });
  ASSERT_TRUE(wait_until([&] { return ev->read(&Events::data) == "ping"; }));
  EXPECT_EQ(ev->read(&Events::data_while_paused), 0);
  close_on_slave(ev, id);
}

// Random writes, pauses, notices, moves and closes on a few connections to an echo origin,
// against a model of what each must echo back: bytes whole and in order, one outcome each,
// nothing while paused, nothing after a close.
class ReplierModelTest : public ReplierTest, public ::testing::WithParamInterface<unsigned> {};

// Each step picks a connection and an operation. The expected string gets every byte that should
// come back: direct writes and bytes moved from failed connections.
TEST_P(ReplierModelTest, WritesPausesNoticesMovesAndCloses) {
  Origin echo("echo");
  const vor::test::HeldPort refusing;
  const uint16_t closed_port = refusing.port();
  const unsigned seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  struct Conn {
    Events* ev;
    int64_t id;
    std::string expected;
    size_t slave;
  };
  std::vector<Conn> conns;
  auto open_conn = [&] {
    // Connections are spread over the slaves, so the ops run on different threads.
    size_t slave = rng() % box_.slaves();
    Events* ev = events();
    int64_t id = open_upstream(box_, ev, echo.port(), nullptr, slave);
    EXPECT_GT(id, 0);
    conns.push_back({ev, id, "", slave});
  };
  for (int i = 0; i < 4; ++i) open_conn();

  for (int step = 0; step < 300; ++step) {
    Conn& c = conns[rng() % conns.size()];
    int op = static_cast<int>(rng() % 10);
    // op 0 to 4, half the draws, is a write; 5 toggles the pause; 6 the notice; 7 a move; 8 a
    // close, but only on every third step; the rest fall through to the last branch.
    if (op <= 4) {  // write, connected or not
      std::string bytes = random_bytes(rng, 1 + rng() % 40000);
      c.expected += bytes;
      box_.on_slave([&] { EXPECT_EQ(replier_write(c.id, bytes.data(), static_cast<int32_t>(bytes.size())),
                                    static_cast<int32_t>(bytes.size())); }, c.slave);
    } else if (op == 5) {  // pause or resume reading
      box_.on_slave([&] {
        std::lock_guard<std::mutex> g(c.ev->mu);
        c.ev->paused = !c.ev->paused;
        if (c.ev->paused) {
          replier_ExportSock_ForRead(c.id);
        } else {
          replier_ImportSock_ForRead(c.id);
        }
      }, c.slave);
    } else if (op == 6) {  // notice on or off
      box_.on_slave([&] {
        if (rng() % 2) {
          replier_AddWritableNotice(c.id, replier_test::ev_notice, c.ev);
        } else {
          replier_DelWritableNotice(c.id);
        }
      }, c.slave);
    } else if (op == 7) {  // bytes stranded on a failed connection move behind this one's
      Events* dead = events();
      std::string bytes = random_bytes(rng, 1 + rng() % 5000);
      // The extra bytes are queued on a connection to the refusing port; once it fails, they move
      // behind c's queue.
      int64_t from = open_upstream(box_, dead, closed_port, nullptr, c.slave, bytes);
      ASSERT_GT(from, 0);
      ASSERT_TRUE(wait_until([&] { return dead->read(&Events::failed) == 1; }));
      c.expected += bytes;
      box_.on_slave([&] {
        EXPECT_TRUE(replier_JitterMove(c.id, from));
        replier_WaitingForClose(from);
      }, c.slave);
      EXPECT_EQ(dead->read(&Events::after_end), 0);
    } else if (op == 8 && step % 3 == 0) {  // close and replace
      close_on_slave(c.ev, c.id, rng() % 2, c.slave);
      c = conns.back();
      conns.pop_back();
      open_conn();
    } else {  // a flush and a look at the queue
      box_.on_slave([&] {
        // A zero length with null data is allowed: it appends nothing, flushes and returns 0.
        EXPECT_EQ(replier_write(c.id, nullptr, 0), 0);
        EXPECT_GE(replier_GetWritableLen(c.id), 0);
      }, c.slave);
    }
  }
  // Every connection is resumed, so bytes held back by a pause, or echoed back while paused, are
  // delivered.
  for (Conn& c : conns) {
    box_.on_slave([&] {
      std::lock_guard<std::mutex> g(c.ev->mu);
      c.ev->paused = false;
      replier_ImportSock_ForRead(c.id);
    }, c.slave);
  }
  for (Conn& c : conns) {
    // Waits until at least the expected length has arrived, then compares the bytes exactly.
    ASSERT_TRUE(wait_until([&] { return c.ev->read(&Events::data).size() >= c.expected.size(); }));
    EXPECT_TRUE(c.ev->read(&Events::data) == c.expected) << "connection " << c.id;
    close_on_slave(c.ev, c.id, false, c.slave);
  }
  // Checks every Events record made in the test, including those of the failed connections used
  // for moves.
  for (Events& ev : events_) {
    std::lock_guard<std::mutex> g(ev.mu);
    EXPECT_LE(ev.connected + ev.failed, 1);
    EXPECT_EQ(ev.after_end, 0);
    EXPECT_EQ(ev.data_while_paused, 0);
    EXPECT_EQ(ev.notice_with_bytes, 0);
    EXPECT_EQ(ev.off_slave, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReplierModelTest, ::testing::Values(20261210u, 1u, 77u));

// 10,000 connections, opened and closed in batches of 100. Every tenth targets the refused port,
// and every third is closed without waiting for its outcome. The rest alternate between the two
// closes, and the open descriptor count must end no higher than at the start.
TEST_F(ReplierTest, DescriptorsReturnToTheBaselineAfterManyCycles) {
  Origin echo("echo");
  const vor::test::HeldPort refusing;
  const uint16_t closed_port = refusing.port();
  int before = vor::test::open_descriptors();
  constexpr int kCycles = 10000;
  constexpr int kBatch = 100;
  std::deque<Events> local;
  for (int done = 0; done < kCycles; done += kBatch) {
    std::vector<std::pair<Events*, int64_t>> batch;
    for (int i = 0; i < kBatch; ++i) {
      Events* ev = &local.emplace_back();
      uint16_t port = i % 10 == 0 ? closed_port : echo.port();
      // Each connection starts with one byte queued, so replier_WaitingForClose may enter
      // kClosing.
      batch.emplace_back(ev, open_upstream(box_, ev, port, nullptr, static_cast<size_t>(i) % box_.slaves(), "x"));
      ASSERT_GT(batch.back().second, 0);
    }
    for (int i = 0; i < kBatch; ++i) {
      Events* ev = batch[static_cast<size_t>(i)].first;  // plain names: clang 14 cannot capture bindings
      const int64_t id = batch[static_cast<size_t>(i)].second;
      size_t slave = static_cast<size_t>(i) % box_.slaves();
      if (i % 3 == 0) {  // closed while it may still connect
        // close_now on a connection still in kConnecting removes the connect watch with
        // vor_box_DeleteSock.
        box_.on_slave([&] { ev->end(); replier_close(id); }, slave);
        continue;
      }
      ASSERT_TRUE(wait_until([&] { return ev->read(&Events::connected) + ev->read(&Events::failed) > 0; }));
      box_.on_slave([&] { ev->end(); if (i % 2) replier_WaitingForClose(id); else replier_close(id); }, slave);
    }
    local.clear();
    // Every batch must leave the table empty before the next one starts.
    ASSERT_TRUE(wait_until([] { return replier_internal::connections() == 0; }));
  }
  EXPECT_TRUE(wait_until([&] { return vor::test::open_descriptors() <= before; })) << vor::test::open_descriptors() << " > " << before;
}

}  // namespace

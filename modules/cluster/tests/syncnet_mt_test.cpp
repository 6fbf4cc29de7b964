// The cluster module in one process (see syncnet_test_env.h): roles, login, the master's
// dispatcher and connection layer, the slave's link, all against raw peers on 127.0.0.1.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "syncnet_test_env.h"
#include "vor_kit.h"

namespace {

// Armed by a test: the next start of reading waits until that connection has logged in, so that
// its login is handled before the accept that started reading goes on, as a quick slave's may be
// on a busy master.
std::atomic<bool> g_login_within_accept{false};

}  // namespace

// The module's calls reach this one (the program's definition takes the place of vorcore's);
// it passes them on to vorcore's.
extern "C" bool vorx_bigbox_start_ForRead(vor_bigbox* bb, int64_t sid) {
  using Real = bool (*)(vor_bigbox*, int64_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "vorx_bigbox_start_ForRead"));
  const bool ok = real(bb, sid);
  if (ok && g_login_within_accept.exchange(false)) {
    vor::test::wait_until([sid] { return vor::syncnet::is_logged_in(sid); });
  }
  return ok;
}

namespace {

using vor::test::wait_until;

uint16_t g_master_port = 0;

// A master listening on every address with password "pw"; peers close with the test.
class ClusterMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env().init_answer(), 1);
    set_none();
    g_master_port = vor::test::free_port();
    Console c;
    set_master(std::to_string(g_master_port), "pw");
    ASSERT_TRUE(c.wait_for("master binding(" + std::to_string(g_master_port) + ") is ok!\r\n")) << c.text();
    world().take();
  }
  void TearDown() override { set_none(); }
  uint16_t port() const { return g_master_port; }
  // The sid of the connection that logs in as id.
  static int64_t sid_of(const std::string& id) {
    for (int64_t sid : vor::syncnet::connection_sids(true, 0)) {
      if (vor::syncnet::slave_id_of(sid) == id) return sid;
    }
    return 0;
  }
};

// True while the connection has a close queued or its delayed-close timer armed.
bool close_pending(int64_t sid) {
  vor::SemLock lock(vor::syncnet::handle()->lock);
  const cluster_conn* c = syncnet_GetClient_BySid(sid);
  return c && (c->delayed_timer != 0 || std::any_of(c->tasks.begin(), c->tasks.end(), [](const auto& t) {
                 return t.kind == vor::syncnet::Task::kClose;
               }));
}

// The delayed-close timer armed for the connection: its box and id, once the connection's thread
// has turned the queued close into one (id 0 when that did not happen in time).
struct CloseTimer {
  vor_box* box = nullptr;
  int32_t id = 0;
};
CloseTimer armed_close_timer(int64_t sid) {
  CloseTimer timer{vor_bigbox_GetSlaveBox(vor::syncnet::bigbox(), sid), 0};
  wait_until([&] {
    vor::SemLock lock(vor::syncnet::handle()->lock);
    const cluster_conn* c = syncnet_GetClient_BySid(sid);
    timer.id = c ? c->delayed_timer : 0;
    return timer.id != 0;
  });
  return timer;
}

// --- role switching ---------------------------------------------------------------------------

TEST(ClusterRole, InitWithClusterIniAnswers1AndHandsTheSendersToTheFilter) {
  ASSERT_EQ(env().init_answer(), 1);
  EXPECT_TRUE(wait_until([] { return env().console().find("[zazudaza -> cluster] module init!\r\n") != std::string::npos; }));
  EXPECT_EQ(world().learned, syncnet_SessionIDNew);
  EXPECT_EQ(world().deleted, syncnet_SessionIDDelete);
  EXPECT_EQ(world().purge, syncnet_ZazudazaDelete);
  EXPECT_STREQ(syncnet_VersionString(), "3.3.9");
  EXPECT_EQ(cluster.version, 371u);
  EXPECT_STREQ(cluster.name, "cluster");
}

struct PortCase {
  const char* binding;
  bool listens;
};

TEST(ClusterRole, MasterBindingsAsATable) {
  ASSERT_EQ(env().init_answer(), 1);
  set_none();
  const std::string free = std::to_string(vor::test::free_port());
  const PortCase cases[] = {
      {"70000", false}, {"0", false}, {"abc", false}, {"12x", false}, {"-1", false}, {"127.0.0.1:", false},
      {"127.0.0.1:99999", false},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.binding);
    Console console;
    set_master(c.binding, "pw");
    ASSERT_TRUE(console.wait_for(std::string("[zazudaza -> cluster] master port '") + c.binding +
                                 "' cann't be listened!\r\n"))
        << console.text();
    EXPECT_TRUE(wait_until([&] { return env().log().find(std::string("master port '") + c.binding) != std::string::npos; }));
    EXPECT_EQ(vor::syncnet::handle()->listener.load(), 0);
    set_none();
  }
  Console console;
  set_master("", "pw");
  EXPECT_TRUE(console.wait_for("[cluster -> master] master binding(null) is invalid!\r\n")) << console.text();
  set_none();
}

TEST(ClusterRole, BarePortListensOnEveryAddressAnAddressOnlyThere) {
  ASSERT_EQ(env().init_answer(), 1);
  set_none();
  const uint16_t port = vor::test::free_port();
  Console console;
  set_master(std::to_string(port), "pw");
  ASSERT_TRUE(console.wait_for("[cluster -> master] master binding(" + std::to_string(port) + ") is ok!\r\n"));
  EXPECT_TRUE(console.wait_for("[cluster -> role] from no-role to master-role!\r\n"));
  {
    Peer other(port, "127.0.0.2");
    EXPECT_TRUE(other.connected());
  }
  // The same settings in another letter case: silent, the listener kept.
  const int64_t listener = vor::syncnet::handle()->listener;
  Console again;
  set_master(std::to_string(port), "PW");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(again.text(), "");
  EXPECT_EQ(vor::syncnet::handle()->listener.load(), listener);

  const uint16_t port2 = vor::test::free_port();
  Console moved;
  set_master("127.0.0.1:" + std::to_string(port2), "pw");
  ASSERT_TRUE(moved.wait_for("master binding(127.0.0.1:" + std::to_string(port2) + ") is ok!\r\n"));
  EXPECT_TRUE(moved.wait_for("[cluster -> role] from master-role to master-role!\r\n"));
  Peer there(port2, "127.0.0.1");
  EXPECT_TRUE(there.connected());
  Peer elsewhere(port2, "127.0.0.2");
  EXPECT_FALSE(elsewhere.connected());
  Console stop;
  set_none();
  EXPECT_TRUE(stop.wait_for("[cluster -> role] from master-role to no-role!\r\n")) << stop.text();
}

// --- login and the master's dispatcher --------------------------------------------------------

TEST_F(ClusterMaster, GoodPasswordLogsInWithExactReplyAndLines) {
  Console console;
  Peer p(port());
  ASSERT_TRUE(p.connected());
  p.send_text(std::string("c2s_auth\r\nauth=\"pw\"\r\nslaveid=\"probe\"\r\n") + '\0');
  EXPECT_EQ(p.next_packet(), std::string("s2c_auth_ok\r\nexip=\"127.0.0.1\"\r\n") + '\0');
  EXPECT_TRUE(console.wait_for("[cluster -> master] slave(probe -> 127.0.0.1) login ok!\r\n")) << console.text();
  EXPECT_TRUE(wait_until([] { return env().log().find("slave(probe -> 127.0.0.1) login ok!") != std::string::npos; }));
  p.send_text(packet("c2s_echo"));
  EXPECT_EQ(p.next_packet(), packet("s2c_echo"));
  p.send_text(std::string("c2s_echo") + '\0');  // the bare command a slave's tick sends
  EXPECT_EQ(p.next_packet(), packet("s2c_echo"));
}

struct AuthCase {
  const char* name;
  std::string bytes;
  std::string reply;
  const char* line;
};

TEST_F(ClusterMaster, RefusedLoginsAsATable) {
  const AuthCase cases[] = {
      {"wrong password", packet("c2s_auth", {{"auth", "nope"}, {"slaveid", "b"}}),
       packet("s2c_auth_fail", {{"errno", "11"}}), "[cluster -> master] recv error auth(nope) from slave(b)!\r\n"},
      {"case differs", packet("c2s_auth", {{"auth", "PW"}, {"slaveid", "b"}}),
       packet("s2c_auth_fail", {{"errno", "11"}}), "[cluster -> master] recv error auth(PW) from slave(b)!\r\n"},
      {"control bytes shown", packet("c2s_auth", {{"auth", "x\x1b[2J"}, {"slaveid", "e\x07vil"}}),
       packet("s2c_auth_fail", {{"errno", "11"}}),
       "[cluster -> master] recv error auth(x\\x1B[2J) from slave(e\\x07vil)!\r\n"},
      {"no slaveid", packet("c2s_auth", {{"auth", "pw"}}), "", nullptr},
      {"command before login", packet("c2s_session_new", {{"domain", "d"}, {"key", "k"}, {"value", "v"}, {"path", "/"}, {"expire", "9"}}), "", nullptr},
      {"echo before login", packet("c2s_echo"), "", nullptr},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    Console console;
    Peer p(port());
    ASSERT_TRUE(p.connected());
    p.send_text(c.bytes);
    EXPECT_TRUE(p.wait_closed());
    // A refused password hears its refusal before the close; the other cases hear nothing.
    EXPECT_EQ(p.received(), c.reply);
    if (c.line) {
      EXPECT_TRUE(console.wait_for(c.line)) << console.text();
    }
    EXPECT_EQ(world().take(), std::vector<std::string>{});  // nothing stored
  }
}

// A login handled before the accept has ended takes back the 10 s login close: the close is
// queued before reading starts, so the login always finds it.
TEST_F(ClusterMaster, ALoginHandledWithinItsAcceptLeavesNoLoginClose) {
  g_login_within_accept = true;
  Peer quick(port());
  ASSERT_TRUE(quick.login("pw", "quick"));
  // The accept took the flag and held on until the login was handled (the reply can reach us
  // before the master thread has taken the flag back from its start of reading).
  EXPECT_TRUE(wait_until([] { return !g_login_within_accept.load(); }));
  // Accepts run one after the other on the master thread: with a second connection in the
  // table, the first accept has ended.
  Peer next(port());
  ASSERT_TRUE(wait_until([] { return syncnet_GetNumOfConnections() == 2; }));
  const int64_t sid = sid_of("quick");
  ASSERT_GT(sid, 0);
  EXPECT_FALSE(close_pending(sid));
  quick.send_text(packet("c2s_echo"));
  EXPECT_EQ(quick.next_packet(), packet("s2c_echo"));
}

// Slaves refused at once, their logins arriving while the master still sets their connections
// up: each hears "s2c_auth_fail" before its connection closes.
TEST_F(ClusterMaster, EverySlaveRefusedForItsPasswordHearsTheRefusal) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(peers.back()->connected());
    peers.back()->send_text(packet("c2s_auth", {{"auth", "wrong"}, {"slaveid", "r" + std::to_string(i)}}));
  }
  for (auto& p : peers) {
    EXPECT_TRUE(p->wait_closed());
    EXPECT_EQ(p->received(), packet("s2c_auth_fail", {{"errno", "11"}}));
  }
  EXPECT_TRUE(wait_until([] { return syncnet_GetNumOfConnections() == 0; }));
}

TEST_F(ClusterMaster, UnknownCommandIsReportedVisiblyAndIgnored) {
  Peer p(port());
  ASSERT_TRUE(p.login("pw", "a"));
  Console console;
  p.send_text(packet("c2s_what"));
  EXPECT_TRUE(console.wait_for("[cluster -> master] cann't parse command 'c2s_what' from slave!\r\n"))
      << console.text();
  p.send_text(packet("c2s_echo"));
  EXPECT_EQ(p.next_packet(), packet("s2c_echo"));
}

TEST_F(ClusterMaster, PeerThatNeverLogsInGetsNothingAndIsClosedAfterTenSeconds) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "a"));
  Peer silent(port());
  ASSERT_TRUE(wait_until([] { return syncnet_GetNumOfConnections() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  syncnet_SessionIDNew("d.test", "sid", "secret", "/", 60);
  EXPECT_EQ(a.next_packet(), packet("s2c_session_new", {{"domain", "d.test"}, {"key", "sid"}, {"value", "secret"},
                                                        {"path", "/"}, {"expire", "60"},
                                                        {"slaveid", "quorin-cluster-master"}}));
  ASSERT_TRUE(silent.wait_closed());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(silent.received(), "");
  EXPECT_GE(waited, std::chrono::milliseconds(9000));
}

// Events from one slave reach the others with its id, not itself; the master applies them.
struct EventCase {
  const char* name;
  std::string sent;
  std::string passed;  // "" : nothing passed on
  std::vector<std::string> calls;
};

TEST_F(ClusterMaster, EventsFromASlaveAsATable) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "A"));
  Peer b(port());
  ASSERT_TRUE(b.login("pw", "B"));
  Peer c(port());
  ASSERT_TRUE(c.login("pw", "C"));
  Peer stranger(port());  // connected, never logged in: hears nothing passed on
  ASSERT_TRUE(wait_until([] { return syncnet_GetNumOfConnections() == 4; }));
  world().take();
  const EventCase cases[] = {
      {"session new",
       packet("c2s_session_new", {{"domain", "d"}, {"key", "k"}, {"value", "v"}, {"path", "/"}, {"expire", "30"}}),
       packet("s2c_session_new",
              {{"domain", "d"}, {"key", "k"}, {"value", "v"}, {"path", "/"}, {"expire", "30"}, {"slaveid", "A"}}),
       {"add d k v / 30"}},
      {"session new without path", packet("c2s_session_new", {{"domain", "d"}, {"key", "k"}, {"value", "v"}, {"expire", "30"}}),
       "", {}},
      {"session delete", packet("c2s_session_delete", {{"domain", "d"}, {"key", "k"}, {"value", "v"}}),
       packet("s2c_session_delete", {{"domain", "d"}, {"key", "k"}, {"value", "v"}, {"slaveid", "A"}}), {"del d k v"}},
      {"session empty", packet("c2s_session_empty"), packet("s2c_session_empty", {{"slaveid", "A"}}), {"sessions-empty"}},
      {"zazudaza new", packet("c2s_zazudaza_new"), "", {}},
      {"delete with only url", packet("c2s_zazudaza_delete", {{"url", "a.test/x"}}),
       packet("s2c_zazudaza_delete", {{"url", "a.test/x"}, {"slaveid", "A"}}),
       {"mark a.test/x 1 2", "public rules a.test/x 1 2", "member rules a.test/x 1 2", "visitor rules a.test/x 1 2"}},
      {"delete of the visitor table", packet("c2s_zazudaza_delete", {{"url", "u"}, {"icase", "7"}, {"rules", "0"}, {"cachetype", "3"}}),
       packet("s2c_zazudaza_delete", {{"url", "u"}, {"icase", "7"}, {"rules", "0"}, {"cachetype", "3"}, {"slaveid", "A"}}),
       {"mark u 1 0", "visitor rules u 1 0"}},
      {"delete without url", packet("c2s_zazudaza_delete", {{"icase", "1"}}), "", {}},
      {"empty FCACHE", packet("c2s_zazudaza_empty", {{"type", "FCACHE"}}),
       packet("s2c_zazudaza_empty", {{"type", "FCACHE"}, {"slaveid", "A"}}),
       {"mark * 0 0", "public fcache", "member fcache", "visitor fcache"}},
      {"empty without type", packet("c2s_zazudaza_empty"), packet("s2c_zazudaza_empty", {{"slaveid", "A"}}),
       {"mark * 0 0", "public all", "member all", "visitor all"}},
  };
  for (const EventCase& e : cases) {
    SCOPED_TRACE(e.name);
    a.send_text(e.sent);
    a.send_text(packet("c2s_echo"));  // its answer marks the end of this case
    EXPECT_EQ(a.next_packet(), packet("s2c_echo"));
    if (!e.passed.empty()) {
      EXPECT_EQ(b.next_packet(), e.passed);
      EXPECT_EQ(c.next_packet(), e.passed);
    }
    EXPECT_EQ(world().take(), e.calls);
  }
  EXPECT_EQ(b.next_packet(std::chrono::milliseconds(200)), "");
  EXPECT_EQ(a.received(), "");
  EXPECT_EQ(stranger.next_packet(std::chrono::milliseconds(200)), "");
}

TEST_F(ClusterMaster, DiskPurgeOnlyWithTheDiskCache) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "A"));
  world().disk = true;
  a.send_text(packet("c2s_zazudaza_delete", {{"url", "a.test/y"}, {"cachetype", "1"}}));
  a.send_text(packet("c2s_echo"));
  EXPECT_EQ(a.next_packet(), packet("s2c_echo"));
  world().disk = false;
  EXPECT_EQ(world().take(), (std::vector<std::string>{"mark a.test/y 1 2", "disk a.test/y", "public rules a.test/y 1 2"}));
}

TEST_F(ClusterMaster, SendersReachOnlyLoggedInSlavesWithTheMastersId) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "A"));
  Peer b(port());
  ASSERT_TRUE(b.login("pw", "B"));
  Peer idle(port());
  ASSERT_TRUE(wait_until([] { return syncnet_GetNumOfConnections() == 3; }));
  const std::string id = "quorin-cluster-master";
  struct Sent {
    void (*send)();
    std::string packet;
  };
  const Sent sent[] = {
      {[] { syncnet_SessionIDDelete("d", "k", "v"); },
       packet("s2c_session_delete", {{"domain", "d"}, {"key", "k"}, {"value", "v"}, {"slaveid", id}})},
      {[] { syncnet_SessionIDEmpty(); }, packet("s2c_session_empty", {{"slaveid", id}})},
      {[] { syncnet_ZazudazaDelete("a.test/z", 0, 1); },
       packet("s2c_zazudaza_delete", {{"url", "a.test/z"}, {"icase", "0"}, {"rules", "1"}, {"cachetype", "0"}, {"slaveid", id}})},
      {[] { syncnet_ZazudazaEmpty(nullptr); }, packet("s2c_zazudaza_empty", {{"type", "allcache"}, {"slaveid", id}})},
      {[] { syncnet_ZazudazaEmpty("icache"); }, packet("s2c_zazudaza_empty", {{"type", "icache"}, {"slaveid", id}})},
      {[] { syncnet_SessionIDNew("d", "k", "v", "/p", 4294967295u); },
       packet("s2c_session_new", {{"domain", "d"}, {"key", "k"}, {"value", "v"}, {"path", "/p"}, {"expire", "4294967295"}, {"slaveid", id}})},
  };
  for (const Sent& s : sent) {
    s.send();
    EXPECT_EQ(a.next_packet(), s.packet);
    EXPECT_EQ(b.next_packet(), s.packet);
  }
  EXPECT_EQ(idle.next_packet(std::chrono::milliseconds(300)), "");
  EXPECT_EQ(world().take(), std::vector<std::string>{});  // the sender only tells the others
}

TEST_F(ClusterMaster, MasterStatusGolden) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "A"));
  Peer waiting(port());
  ASSERT_TRUE(wait_until([] { return syncnet_GetNumOfConnections() == 2; }));
  setenv("TZ", "UTC", 1);
  tzset();
  wtb* out = wtb_make("", 256);
  EXPECT_EQ(syncnet_MasterStatus(out), 2);
  const auto row = [](int no, const char* id, const char* status) {
    return "     {\"NO\":\"" + std::to_string(no) + "\",\"SlaveID\":\"" + id +
           "\",\"IP\":\"127.0.0.1\",\"LoginTime\":\"2023-11-14 22:13:20\",\"SlaveStatus\":\"" + status + "\"}";
  };
  // Rows come in table order (by sid).
  const bool a_first = sid_of("A") < vor::syncnet::connection_sids(false, sid_of("A")).front();
  const std::string first = a_first ? row(1, "A", "Normal") : row(1, "Unknowed", "Loging");
  const std::string second = a_first ? row(2, "Unknowed", "Loging") : row(2, "A", "Normal");
  EXPECT_EQ(std::string(wtb_GetTextString(out)),
            "  \"MasterStatus\":\"2\",\r\n  \"NumOfLists\":\"2\",\r\n  \"Lists\":\r\n   [\r\n" + first + ",\r\n" + second +
                "\r\n   ]");
  wtb_free(out);
  EXPECT_EQ(syncnet_SlaveStatus(), 0);
}

TEST(ClusterStatus, NotMasterGolden) {
  ASSERT_EQ(env().init_answer(), 1);
  set_none();
  wtb* out = wtb_make("", 64);
  EXPECT_EQ(syncnet_MasterStatus(out), 0);
  EXPECT_EQ(std::string(wtb_GetTextString(out)), "  \"MasterStatus\":\"0\",\r\n  \"NumOfLists\":\"0\"");
  wtb_free(out);
}

// --- the connection layer -----------------------------------------------------------------

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST_F(ClusterMaster, RangePastTheEndOfAFileClosesInsteadOfLeavingAGap) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "past"));
  const int64_t sid = sid_of("past");
  ASSERT_GT(sid, 0);
  const std::string path = env().root() + "/short";
  vor::test::write_file(path, pattern(1000));
  ASSERT_EQ(syncnet_WriteFile(sid, path.c_str(), 0, 2000), 1);
  syncnet_WriteJitter(sid, "|", 1);  // refused once the force close is pending
  EXPECT_TRUE(a.wait_closed());
  EXPECT_EQ(a.received().find('|'), std::string::npos);  // what follows the range never arrives early
}

TEST_F(ClusterMaster, ExactRangesArriveWholeAndInOrder) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "ranges"));
  const int64_t sid = sid_of("ranges");
  ASSERT_GT(sid, 0);
  std::string expected;
  for (size_t size : {size_t{16383}, size_t{16384}, size_t{16385}, size_t{2000000}}) {
    const std::string path = env().root() + "/exact-" + std::to_string(size);
    vor::test::write_file(path, pattern(size));
    ASSERT_EQ(syncnet_WriteFile(sid, path.c_str(), 0, static_cast<uint32_t>(size)), 1);
    ASSERT_EQ(syncnet_WriteJitter(sid, "|", 1), 1);
    expected += pattern(size) + "|";
  }
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + vor::test::kPatience * 3;
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    a.pump(50);
    got += a.received();
    a.received().clear();
  }
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
}

TEST_F(ClusterMaster, FileCutWhileSentClosesTheConnection) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "cut"));
  const int64_t sid = sid_of("cut");
  ASSERT_GT(sid, 0);
  const std::string path = env().root() + "/cut";
  vor::test::write_file(path, pattern(4000000));
  ASSERT_EQ(syncnet_WriteFile(sid, path.c_str(), 0, 4000000), 1);
  // The peer reads nothing until the buffers are full, so the pump stops part way.
  ASSERT_TRUE(wait_until([&] { return syncnet_GetTotalSendBytes() > 0 && syncnet_GetClient_BySid(sid) != nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  vor::test::write_file(path, pattern(20000));
  const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_TRUE(a.wait_closed());
  // However far the pump got before the cut (a loaded machine may have sent one chunk only),
  // what arrived is the file's start, never bytes of another range.
  const std::string& got = a.received();
  EXPECT_LT(got.size(), 4000000u);
  EXPECT_TRUE(got == pattern(got.size())) << got.size() << " bytes arrived";
}

TEST_F(ClusterMaster, WriteAfterACloseAndUncloseKeepTheConnection) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "closes"));
  const int64_t sid = sid_of("closes");
  ASSERT_GT(sid, 0);
  // Closes far off, taken back once their timers are armed: the write and the unclose each leave
  // neither a close queued nor its timer in the box, where it would still end the connection.
  syncnet_close(sid, 60000);
  CloseTimer close = armed_close_timer(sid);
  ASSERT_NE(close.id, 0);
  ASSERT_EQ(syncnet_WriteJitter(sid, "hello", 5), 1);
  EXPECT_FALSE(close_pending(sid));
  EXPECT_FALSE(vor_box_IsTimerExist(close.box, close.id));
  syncnet_close(sid, 60000);
  close = armed_close_timer(sid);
  ASSERT_NE(close.id, 0);
  syncnet_unclose(sid);
  EXPECT_FALSE(close_pending(sid));
  EXPECT_FALSE(vor_box_IsTimerExist(close.box, close.id));
  EXPECT_TRUE(wait_until([&] {
    a.pump(20);
    return a.received().size() >= 5;
  }));
  EXPECT_EQ(a.received(), "hello");
  a.received().clear();
  a.send_text(packet("c2s_echo"));
  EXPECT_EQ(a.next_packet(), packet("s2c_echo"));
  EXPECT_NE(syncnet_GetClient_BySid(sid), nullptr);

  syncnet_close(sid, 300);
  EXPECT_TRUE(a.wait_closed());
}

TEST_F(ClusterMaster, WriterAnswersAndForceClose) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "force"));
  const int64_t sid = sid_of("force");
  ASSERT_GT(sid, 0);
  EXPECT_EQ(syncnet_WriteJitter(0, "x", 1), 0);
  EXPECT_EQ(syncnet_WriteJitter(sid, nullptr, 1), 1);
  EXPECT_EQ(syncnet_WriteJitter(sid, "x", 0), 1);
  EXPECT_EQ(syncnet_WriteFile(sid, nullptr, 0, 1), 1);
  EXPECT_EQ(syncnet_WriteFile(sid, "x", 5, 5), 1);
  EXPECT_EQ(syncnet_WriteFile(0, "x", 0, 5), 0);
  syncnet_ForceClose(sid);
  EXPECT_EQ(syncnet_WriteJitter(sid, "x", 1), 0);
  EXPECT_EQ(syncnet_WriteFile(sid, "x", 0, 1), 0);
  EXPECT_TRUE(a.wait_closed());
  EXPECT_TRUE(wait_until([] { return syncnet_GetNumOfConnections() == 0; }));
}

TEST_F(ClusterMaster, FasterCloseEndsTheConnectionAtItsNextRead) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "faster"));
  const int64_t sid = sid_of("faster");
  ASSERT_GT(sid, 0);
  syncnet_TryFasterSafeClose(sid);
  a.send_text(packet("c2s_echo"));
  EXPECT_TRUE(a.wait_closed());
}

TEST_F(ClusterMaster, WriteHookRefusalDropsTheData) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "hooked"));
  const int64_t sid = sid_of("hooked");
  ASSERT_GT(sid, 0);
  static std::atomic<int> seen{0};
  const syncnet_write_hook_fn refuse = [](int64_t, const char*, int32_t) -> uint8_t {
    seen++;
    return 0;
  };
  syncnet_AddWriteHook(refuse);
  EXPECT_EQ(syncnet_WriteJitter(sid, "dropped", 7), 1);
  syncnet_DelWriteHook(refuse);
  EXPECT_EQ(syncnet_WriteJitter(sid, "kept", 4), 1);
  EXPECT_EQ(seen.load(), 1);
  ASSERT_TRUE(wait_until([&] {
    a.pump(20);
    return a.received().size() >= 4;
  }));
  EXPECT_EQ(a.received(), "kept");
}

TEST_F(ClusterMaster, IdleSweepClosesASilentLoggedInPeerKeepsAnEchoingOne) {
  Peer silent(port());
  ASSERT_TRUE(silent.login("pw", "silent"));
  Peer echoing(port());
  ASSERT_TRUE(echoing.login("pw", "echoing"));
  vor::syncnet::settings().network_refresh = 2;
  world().now += 3;  // both older than the period
  vor::syncnet::idle_sweep(nullptr, nullptr, 0, 0);  // first sweep: counts moved since accept
  EXPECT_EQ(syncnet_GetNumOfConnections(), 2);
  echoing.send_text(packet("c2s_echo"));
  EXPECT_EQ(echoing.next_packet(), packet("s2c_echo"));
  vor::syncnet::idle_sweep(nullptr, nullptr, 0, 0);
  EXPECT_TRUE(silent.wait_closed());
  echoing.send_text(packet("c2s_echo"));
  EXPECT_EQ(echoing.next_packet(), packet("s2c_echo"));
  EXPECT_EQ(syncnet_GetNumOfConnections(), 1);
  vor::syncnet::settings().network_refresh = 0;
  world().now -= 3;
}

TEST_F(ClusterMaster, WritesBeyondOneTaskArriveWholeAtALateReader) {
  Peer a(port());
  ASSERT_TRUE(a.login("pw", "late"));
  const int64_t sid = sid_of("late");
  ASSERT_GT(sid, 0);
  // Two writes of 30 MB to a peer that reads nothing yet: the second fills the first memory task
  // and goes on in a new one instead of being cut at the task's bound.
  const std::string first(30000000, 'x');
  std::string second(30000000, 'y');
  second.back() = 'z';
  ASSERT_EQ(syncnet_WriteJitter(sid, first.data(), static_cast<int32_t>(first.size())), 1);
  ASSERT_EQ(syncnet_WriteJitter(sid, second.data(), static_cast<int32_t>(second.size())), 1);
  size_t got = 0;
  size_t ys = 0;
  char last = 0;
  const auto deadline = std::chrono::steady_clock::now() + vor::test::kPatience * 3;
  while (got < first.size() + second.size() && std::chrono::steady_clock::now() < deadline) {
    a.pump(100);
    for (char ch : a.received()) ys += ch == 'y' ? 1 : 0;
    got += a.received().size();
    if (!a.received().empty()) last = a.received().back();
    a.received().clear();
  }
  EXPECT_EQ(got, first.size() + second.size());
  EXPECT_EQ(ys, second.size() - 1);
  EXPECT_EQ(last, 'z');
}

// Model-based, one connection at a time: random whole-packet writes, delayed closes (long enough
// never to fire during the steps), uncloses and a final close or force close, against a model of
// the bytes owed to the peer. A write or unclose takes a pending close back. With a final close
// the peer reads exactly the model's bytes, in order, then the end; with a force close, a prefix.
TEST_F(ClusterMaster, QueueAgainstAModel) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Peer peer(port());
    const std::string id = "model" + std::to_string(seed);
    ASSERT_TRUE(peer.login("pw", id));
    const int64_t sid = sid_of(id);
    ASSERT_GT(sid, 0);
    std::string owed;
    std::atomic<bool> done{false};
    std::string got;
    std::thread reader([&] {
      // A slow reader, so that output queues up behind it.
      const auto deadline = std::chrono::steady_clock::now() + vor::test::kPatience * 3;
      while (!peer.wait_closed(std::chrono::milliseconds(1)) && std::chrono::steady_clock::now() < deadline) {
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      got = peer.received();
    });
    for (int step = 0; step < 40; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 7) {
        const size_t size = 1 + rng() % (op < 2 ? 200000 : 2000);
        std::string bytes(size, static_cast<char>('a' + step % 26));
        bytes.back() = '|';
        ASSERT_EQ(syncnet_WriteJitter(sid, bytes.data(), static_cast<int32_t>(bytes.size())), 1);
        owed += bytes;
      } else if (op < 9) {
        syncnet_close(sid, 60000);
      } else {
        syncnet_unclose(sid);
      }
    }
    const bool force = rng() % 3 == 0;
    syncnet_close(sid, 60000);
    syncnet_unclose(sid);
    if (force) {
      syncnet_ForceClose(sid);
      EXPECT_EQ(syncnet_WriteJitter(sid, "x", 1), 0);
    } else {
      syncnet_close(sid, 0);
    }
    done = true;
    reader.join();
    if (force) {
      EXPECT_TRUE(owed.compare(0, got.size(), got) == 0) << got.size() << " bytes, not a prefix";
    } else {
      EXPECT_TRUE(got == owed) << got.size() << " of " << owed.size();
    }
    EXPECT_TRUE(wait_until([sid] { return syncnet_GetClient_BySid(sid) == nullptr; }));
  }
}

// --- the slave side ---------------------------------------------------------------------------

// A master played by the test: a listening socket on 127.0.0.1 whose connections it accepts.
class FakeMaster {
 public:
  FakeMaster() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    port_ = vor::test::free_port();
    sockaddr_in a = vor::test::loopback(port_);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
  }
  ~FakeMaster() { close(fd_); }
  uint16_t port() const { return port_; }
  bool bound() const { return bound_; }
  // The next connection within the limit, or -1.
  int accept_one(std::chrono::milliseconds limit = vor::test::kPatience) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool bound_ = false;
};

void set_slave(const std::string& host, const std::string& pw, const std::string& id) {
  {
    std::lock_guard<std::mutex> g(world().lock);
    world().host = host;
    world().slave_pw = pw;
    world().slave_id = id;
  }
  world().role = 2;
  syncnet_SynConfig();
}

class ClusterSlave : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env().init_answer(), 1);
    set_none();
    ASSERT_TRUE(master.bound());
    world().take();
  }
  void TearDown() override { set_none(); }
  // Makes this node a slave of the fake master; answers the accepted link.
  std::unique_ptr<Peer> connect_slave(const std::string& pw = "pw", const std::string& id = "s1") {
    set_slave("127.0.0.1:" + std::to_string(master.port()), pw, id);
    const int fd = master.accept_one();
    if (fd < 0) return nullptr;
    return std::make_unique<Peer>(fd);
  }
  FakeMaster master;
};

TEST_F(ClusterSlave, LogsInAndAppliesTheMastersEvents) {
  Console console;
  std::unique_ptr<Peer> link = connect_slave("pw", "s1");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->next_packet(), packet("c2s_auth", {{"auth", "pw"}, {"slaveid", "s1"}}));
  EXPECT_TRUE(console.wait_for("[cluster -> role] from no-role to slave-role!\r\n"));
  EXPECT_TRUE(console.wait_for("[cluster -> slave] connect to master(127.0.0.1:" + std::to_string(master.port()) + ") ok!\r\n"));
  EXPECT_TRUE(wait_until([] { return syncnet_SlaveStatus() >= 3; }));
  link->send_text(packet("s2c_auth_fail", {{"errno", "11"}}));
  EXPECT_TRUE(console.wait_for("[cluster -> slave] recv auth-fail-event from master!\r\n"));
  EXPECT_EQ(syncnet_SlaveStatus(), 3);
  link->send_text(packet("s2c_auth_ok", {{"exip", "127.0.0.1"}}));
  EXPECT_TRUE(wait_until([] { return syncnet_SlaveStatus() == 4; }));

  link->send_text(packet("s2c_session_new", {{"domain", "d"}, {"key", "k"}, {"value", "v"}, {"path", "/"}, {"expire", "5"}, {"slaveid", "x"}}) +
                  packet("s2c_session_delete", {{"domain", "d"}, {"key", "k"}, {"value", "v"}}) +
                  packet("s2c_session_delete", {{"domain", "d"}, {"key", "k"}}) + packet("s2c_session_empty") +
                  packet("s2c_zazudaza_delete", {{"url", "a.test/p"}, {"cachetype", "2"}}) +
                  packet("s2c_zazudaza_empty", {{"type", "ICache"}}) + packet("s2c_zazudaza_empty", {{"type", "other"}}) +
                  packet("s2c_zazudaza_new") + packet("s2c_echo") + packet("s2c_what"));
  EXPECT_TRUE(console.wait_for("[cluster -> slave] cann't parse command 's2c_what' from master!\r\n")) << console.text();
  EXPECT_EQ(world().take(), (std::vector<std::string>{"add d k v / 5", "del d k v", "sessions-empty", "mark a.test/p 1 2",
                                                      "member rules a.test/p 1 2", "mark * 0 0", "public icache",
                                                      "member icache", "visitor icache", "mark * 0 0"}));
  EXPECT_NE(console.text().find("[cluster -> slave] recv empty-zazudaza-event-icache from master!\r\n"), std::string::npos);
  EXPECT_EQ(console.text().find("empty-zazudaza-event-other"), std::string::npos);

  // The node's own events go to the master as c2s commands.
  syncnet_SessionIDNew("d", "k", "v", "/", 7);
  EXPECT_EQ(link->next_packet(), packet("c2s_session_new", {{"domain", "d"}, {"key", "k"}, {"value", "v"}, {"path", "/"}, {"expire", "7"}}));
  syncnet_ZazudazaDelete("a.test/q", 1, 2);
  EXPECT_EQ(link->next_packet(), packet("c2s_zazudaza_delete", {{"url", "a.test/q"}, {"icase", "1"}, {"rules", "2"}, {"cachetype", "0"}}));
  syncnet_ZazudazaEmpty("fcache");
  EXPECT_EQ(link->next_packet(), packet("c2s_zazudaza_empty", {{"type", "fcache"}}));

  // A silent link sends its keep-alive every 3 s.
  EXPECT_EQ(link->next_packet(), std::string("c2s_echo") + '\0');
}

TEST_F(ClusterSlave, ReconnectsWithinATickAfterTheMasterCloses) {
  Console console;
  std::unique_ptr<Peer> link = connect_slave("pw", "s2");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->next_packet(), packet("c2s_auth", {{"auth", "pw"}, {"slaveid", "s2"}}));
  link->send_text(packet("s2c_auth_ok", {{"exip", "127.0.0.1"}}));
  ASSERT_TRUE(wait_until([] { return syncnet_SlaveStatus() == 4; }));
  link.reset();  // the master closes
  EXPECT_TRUE(console.wait_for("[cluster -> slave] slave's connecting is closed by master!\r\n"));
  EXPECT_TRUE(wait_until([] { return syncnet_SlaveStatus() == 1; }));
  const int fd = master.accept_one();
  ASSERT_GE(fd, 0);
  Peer again(fd);
  EXPECT_EQ(again.next_packet(), packet("c2s_auth", {{"auth", "pw"}, {"slaveid", "s2"}}));
  EXPECT_TRUE(console.wait_for("[cluster -> slave] re-connect to master again!\r\n"));
  EXPECT_EQ(syncnet_SlaveStatus(), 4);  // the last login answer is kept across the reconnect
}

// A link that broke in the middle of a packet: the next link starts with a fresh splitter, so the
// cut bytes are not glued onto its first packet.
TEST_F(ClusterSlave, APacketCutByABrokenLinkIsNotGluedOntoTheNextLink) {
  std::unique_ptr<Peer> link = connect_slave("pw", "s3");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->next_packet(), packet("c2s_auth", {{"auth", "pw"}, {"slaveid", "s3"}}));
  link->send_text("s2c_session_new\r\ndomain=\"a.test\"\r\nke");
  link.reset();
  const int fd = master.accept_one();
  ASSERT_GE(fd, 0);
  Peer again(fd);
  EXPECT_EQ(again.next_packet(), packet("c2s_auth", {{"auth", "pw"}, {"slaveid", "s3"}}));
  Console console;
  again.send_text(packet("s2c_auth_ok", {{"exip", "127.0.0.1"}}) +
                  packet("s2c_session_new", {{"domain", "b.test"}, {"key", "k"}, {"value", "v"}, {"path", "/"}, {"expire", "5"}}));
  EXPECT_TRUE(console.wait_for("[cluster -> slave] recv new-sessionid-event from master!\r\n")) << console.text();
  EXPECT_NE(console.text().find("[cluster -> slave] recv auth-ok-event from master!\r\n"), std::string::npos)
      << console.text();
  EXPECT_EQ(world().take(), std::vector<std::string>{"add b.test k v / 5"});
}

TEST_F(ClusterSlave, UnsetPasswordAndIdSendEmptyAndUnknowed) {
  std::unique_ptr<Peer> link = connect_slave("", "");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->next_packet(), packet("c2s_auth", {{"auth", ""}, {"slaveid", "unknowed"}}));
}

TEST_F(ClusterSlave, InvalidHostsAsATable) {
  const char* hosts[] = {"127.0.0.1:70000", "127.0.0.1:", "127.0.0.1:x", "9090"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    Console console;
    set_slave(host, "pw", "s");
    EXPECT_TRUE(console.wait_for(std::string("[cluster -> slave] master host(") + host + ") is invalid!\r\n")) << console.text();
    EXPECT_EQ(syncnet_SlaveStatus(), 1);
    set_none();
  }
  Console console;
  set_slave("", "pw", "s");
  EXPECT_TRUE(console.wait_for("[cluster -> slave] master host(null) is invalid!\r\n"));
}

TEST_F(ClusterSlave, StatusOfAnUnreachableMaster) {
  Console console;
  const uint16_t closed_port = vor::test::free_port();
  set_slave("127.0.0.1:" + std::to_string(closed_port), "pw", "s");
  EXPECT_TRUE(console.wait_for("[cluster -> slave] connect to master(127.0.0.1:" + std::to_string(closed_port) + ") fail!\r\n"))
      << console.text();
  EXPECT_TRUE(wait_until([] { return syncnet_SlaveStatus() == 1; }));
  Console stop;
  set_none();
  EXPECT_TRUE(stop.wait_for("[cluster -> role] from slave-role to no-role!\r\n"));
  EXPECT_EQ(syncnet_SlaveStatus(), 0);
}

// Senders on 8 threads while the role switches between master, slave and none, slaves log in
// and leave and the slave link reconnects: nothing crashes or races (run under TSan), and the
// module ends with no connection.
TEST(ClusterStress, SendersFromEightThreadsDuringRoleChangesAndReconnects) {
  ASSERT_EQ(env().init_answer(), 1);
  set_none();
  FakeMaster master;
  ASSERT_TRUE(master.bound());
  std::atomic<bool> running{true};
  std::atomic<int> calls{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; running && i < 200000; ++i) {
        switch ((i + t) % 5) {
          case 0: syncnet_SessionIDNew("d", "k", "v", "/", 1); break;
          case 1: syncnet_SessionIDDelete("d", "k", "v"); break;
          case 2: syncnet_SessionIDEmpty(); break;
          case 3: syncnet_ZazudazaDelete("a.test/x", 1, 2); break;
          default: syncnet_ZazudazaEmpty(nullptr); break;
        }
        calls++;
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    const uint16_t port = vor::test::free_port();
    set_master(std::to_string(port), "pw");
    ASSERT_TRUE(wait_until([] { return vor::syncnet::handle()->listener.load() > 0; }));
    {
      Peer a(port);
      Peer b(port);
      a.login("pw", "a");
      b.login("pw", "b");
      a.pump(20);
      b.pump(20);
    }  // both leave while events are sent to them
    set_slave("127.0.0.1:" + std::to_string(master.port()), "pw", "s");
    {
      const int fd = master.accept_one();
      ASSERT_GE(fd, 0);
      Peer link(fd);
      link.send_text(packet("s2c_auth_ok", {{"exip", "127.0.0.1"}}) + packet("s2c_session_empty"));
      link.pump(50);
    }  // the master closes the link: the slave reconnects at its next tick
    set_none();
  }
  running = false;
  for (std::thread& t : senders) t.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_TRUE(wait_until([] { return syncnet_GetNumOfConnections() == 0; }));
  EXPECT_EQ(syncnet_SlaveStatus(), 0);
}

}  // namespace

// The balance checks against real listeners on 127.0.0.2 and 127.0.0.3 (one port, picked by the
// kernel for .2), with the periods shortened; readers of the settings and pickers racing the
// setters and the checks. nameres is replaced by do-nothing calls: no resolver thread runs.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cu_jitter.h"
#include "cu_sock.h"
#include "policydb_dns.h"
#include "policydb_dns_internal.h"
#include "policydb_test_env.h"

extern "C" {
bool nameres_set_MaxNumOfDNSCache(uint32_t) { return true; }
bool nameres_set_MinTTLOfDNSCache(uint32_t) { return true; }
bool nameres_set_MaxRetryingTimes(uint32_t) { return true; }
bool nameres_set_DNSType(uint32_t) { return true; }
bool nameres_set_DefaultRedirectIP(const char*) { return true; }
bool nameres_BindSetUp(void) { return true; }
#define UPSTREAM(n) \
  bool nameres_set_CustomUpstreamDNS##n(const char*) { return true; }
UPSTREAM(1) UPSTREAM(2) UPSTREAM(3) UPSTREAM(4) UPSTREAM(5) UPSTREAM(6) UPSTREAM(7) UPSTREAM(8)
#undef UPSTREAM
}

namespace policydb::test {
namespace {

using dns::check_calls;

// A listening socket on the address and port (0: any); closed with the object. Nothing accepts:
// by default its queue holds every connection of the checks of a slow run (a connect beyond a
// full queue hangs, which counts as a failed check).
class Listener {
 public:
  Listener(const char* ip, uint16_t port, int backlog = SOMAXCONN) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, backlog) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

size_t threads_now() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::string listing() {
  cu_jitter* q = cu_jitter_mallocx(4096, 10000, nullptr);
  policydb_dns_balance_GetXList(q);
  std::string text(static_cast<size_t>(cu_jitter_GetLen(q)), '\0');
  cu_jitter_GetData(q, text.data(), static_cast<int32_t>(text.size()));
  cu_jitter_free(q);
  return text;
}

bool is_down(const std::string& ip) {
  const std::string text = listing();
  const size_t at = text.find("{\"IP\":\"" + ip + "\"");
  return at != std::string::npos && text.find("\"IsDown\":\"1\"", at) < text.find('}', at);
}

class DnsChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = check_calls();
    check_calls().first_ms = 100;
    check_calls().period_ms = 400;
    t.make_default_db();
    ASSERT_EQ(t.init(), 1);
    ASSERT_EQ(policydb_dns_system_set_DNSRedirectBalanceType(2), 1);
  }
  void TearDown() override {
    for (const char* ip : {"127.0.0.2", "127.0.0.3"}) policydb_dns_balance_delete(ip);
    EXPECT_TRUE(vor::test::wait_until([] { return !dns::check_box_alive(); }));
    check_calls() = saved_;
  }
  Tree t;
  dns::CheckCalls saved_{};
};

TEST_F(DnsChecks, RefusedAddressGoesDownAndComesBackWhenItListens) {
  Listener up("127.0.0.2", 0);
  ASSERT_TRUE(up.ok());
  check_calls().port = up.port();
  // A connect still pending at the next tick counts as failed, and on a loaded machine the check
  // thread may not get to the listener's answer within the fixture's 400 ms.
  check_calls().period_ms = 5000;
  ASSERT_EQ(policydb_dns_balance_append("127.0.0.2", 1, 1, ""), 1);
  ASSERT_EQ(policydb_dns_balance_append("127.0.0.3", 1, 1, ""), 1);
  ASSERT_TRUE(vor::test::wait_until([] { return is_down("127.0.0.3"); })) << listing();
  EXPECT_FALSE(is_down("127.0.0.2"));
  for (int i = 0; i < 6; ++i) {
    uint32_t picked = 0;
    ASSERT_EQ(policydb_dns_balance_Hit(0, nullptr, &picked), 1);
    EXPECT_EQ(picked, 0x7F000002u);
  }
  EXPECT_NE(listing().find("\"DownTime\":\"2"), std::string::npos);  // a real date, not zeros
  Listener back("127.0.0.3", up.port());
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(vor::test::wait_until([] { return !is_down("127.0.0.3"); }));
}

TEST_F(DnsChecks, EveryEnabledAddressDownPicksNothing) {
  Listener probe("127.0.0.2", 0);
  ASSERT_TRUE(probe.ok());
  const uint16_t port = probe.port();
  check_calls().port = port;
  ASSERT_EQ(policydb_dns_balance_append("127.0.0.3", 1, 1, ""), 1);
  ASSERT_EQ(policydb_dns_balance_append("127.0.0.2", 1, 0, ""), 1);  // not checked: never down
  ASSERT_TRUE(vor::test::wait_until([] { return is_down("127.0.0.3"); }));
  ASSERT_EQ(policydb_dns_balance_modify("127.0.0.2", 0, 0, ""), 1);
  EXPECT_EQ(policydb_dns_balance_Hit(0, nullptr, nullptr), 0);
  ASSERT_EQ(policydb_dns_balance_modify("127.0.0.3", 1, 1, ""), 1);
  EXPECT_FALSE(is_down("127.0.0.3"));  // a change clears the mark
}

TEST_F(DnsChecks, ConnectStillPendingAtTheNextTickCountsAsFailed) {
  // A listener that never accepts, its queue filled: further connects hang unanswered.
  Listener full("127.0.0.2", 0, 0);
  ASSERT_TRUE(full.ok());
  check_calls().port = full.port();
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(full.port());
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  ASSERT_EQ(policydb_dns_balance_append("127.0.0.2", 1, 1, ""), 1);
  EXPECT_TRUE(vor::test::wait_until([] { return is_down("127.0.0.2"); })) << listing();
  for (const int fd : fillers) close(fd);
}

TEST_F(DnsChecks, DeletingTheLastCheckedAddressEndsTheThread) {
  Listener up("127.0.0.2", 0);
  ASSERT_TRUE(up.ok());
  check_calls().port = up.port();
  const size_t before = threads_now();
  ASSERT_EQ(policydb_dns_balance_append("127.0.0.2", 1, 1, ""), 1);
  EXPECT_TRUE(dns::check_box_alive());
  // Counted with the box: a sanitizer may start a thread of its own with the first new thread.
  const size_t with_box = threads_now();
  EXPECT_GT(with_box, before);
  ASSERT_EQ(policydb_dns_balance_delete("127.0.0.2"), 1);
  EXPECT_TRUE(vor::test::wait_until([] { return !dns::check_box_alive() && dns::checks_running() == 0; }));
  EXPECT_TRUE(vor::test::wait_until([&] { return threads_now() == with_box - 1; }));
  // A new check afterwards makes a new box.
  ASSERT_EQ(policydb_dns_balance_append("127.0.0.2", 1, 1, ""), 1);
  EXPECT_TRUE(dns::check_box_alive());
}

TEST_F(DnsChecks, BoxOrTimerFailuresLeaveTheAddressUp) {
  check_calls().port = 1;  // nothing listens there
  check_calls().thread_box = [] { return static_cast<vor_box*>(nullptr); };
  ASSERT_EQ(policydb_dns_balance_append("127.0.0.3", 1, 1, ""), 1);
  EXPECT_EQ(dns::checks_running(), 0u);
  check_calls().thread_box = saved_.thread_box;
  check_calls().once_timer = [](vor_box*, uint32_t, cu_box_timer_fn, void*) { return 0; };
  ASSERT_EQ(policydb_dns_balance_modify("127.0.0.3", 1, 1, ""), 1);
  EXPECT_EQ(dns::checks_running(), 0u);
  EXPECT_FALSE(dns::check_box_alive());
  check_calls().once_timer = saved_.once_timer;
  check_calls().loop_timer = [](vor_box*, uint32_t, cu_box_timer_fn, void*) { return 0; };
  ASSERT_EQ(policydb_dns_balance_modify("127.0.0.3", 1, 1, ""), 1);
  EXPECT_TRUE(vor::test::wait_until([] { return dns::checks_running() == 0 && !dns::check_box_alive(); }));
  EXPECT_FALSE(is_down("127.0.0.3"));
  EXPECT_EQ(policydb_dns_balance_Hit(0, nullptr, nullptr), 1);
}

// Readers of a text setting see one whole value while a setter alternates two.
TEST(DnsRaces, TextReadersSeeWholeValues) {
  Tree t;
  t.make_default_db();
  ASSERT_EQ(t.init(), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string v = policydb_dns_system_get_UpstreamDNS1();
        if (v != "1.1.1.1" && v != "100.100.100.100" && v != "2.2.2.2") ++bad;
      }
    });
  }
  for (int i = 0; i < 400; ++i) {
    policydb_dns_system_set_UpstreamDNS1(i % 2 ? "100.100.100.100" : "2.2.2.2");
  }
  stop = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(DnsChecks, PickersRaceChangesAndChecks) {
  Listener up("127.0.0.2", 0);
  ASSERT_TRUE(up.ok());
  check_calls().port = up.port();
  ASSERT_EQ(policydb_dns_balance_append("127.0.0.2", 1, 1, ""), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> pickers;
  for (int i = 0; i < 8; ++i) {
    pickers.emplace_back([&, i] {
      const std::string text = "10.0.0." + std::to_string(i);
      while (!stop.load()) {
        uint32_t picked = 0;
        if (policydb_dns_balance_Hit(static_cast<uint32_t>(i), text.c_str(), &picked) && picked >> 24 != 127 &&
            picked >> 24 != 10) {
          ++bad;
        }
      }
    });
  }
  for (int round = 0; round < 60; ++round) {
    const std::string ip = "10.0.0." + std::to_string(round % 5 + 1);
    policydb_dns_balance_append(ip.c_str(), 1, round % 2, "");
    policydb_dns_system_set_DNSRedirectBalanceType(static_cast<uint8_t>(round % 4));
    policydb_dns_balance_modify("127.0.0.3", round % 3 != 0, 1, "");
    if (round % 3 == 0) policydb_dns_balance_append("127.0.0.3", 1, 1, "");
    if (round % 2) policydb_dns_balance_delete(ip.c_str());
  }
  stop = true;
  for (std::thread& p : pickers) p.join();
  EXPECT_EQ(bad.load(), 0);
  for (int i = 1; i <= 5; ++i) policydb_dns_balance_delete(("10.0.0." + std::to_string(i)).c_str());
}

}  // namespace
}  // namespace policydb::test

// The CONNECT tunnel client against a stub proxy on 127.0.0.1: open tunnels, refusals,
// oversized answers, time-outs, Basic authorisation bytes and callbacks that free the record.
#include "http_net_test_util.h"
#include "vor_box.h"
#include "vor_http_internal.h"
#include "vor_proxy.h"
#include "vor_sem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

using namespace http_net_test;

struct Tunnel {
  vor_box* box = nullptr;
  std::atomic<vor_proxy_http*> record{nullptr};
  std::atomic<int> established{0};
  std::atomic<int> failures{0};
  std::atomic<int> closes{0};
  std::atomic<bool> free_on_established{false};
  std::mutex m;
  std::string data;

  std::string received() {
    std::lock_guard<std::mutex> g(m);
    return data;
  }
};

void on_established(void* ud, int64_t sid) {
  auto* t = static_cast<Tunnel*>(ud);
  t->established.fetch_add(1);
  if (t->free_on_established) {
    vor_proxy_http_free(t->record.exchange(nullptr));
    return;
  }
  vor_box_TcpWrite(t->box, sid, "PING", 4);
}
void on_failed(void* ud, int64_t) { static_cast<Tunnel*>(ud)->failures.fetch_add(1); }
void on_close(void* ud, int64_t) { static_cast<Tunnel*>(ud)->closes.fetch_add(1); }
void on_data(void* ud, int64_t, const char* data, int32_t len) {
  auto* t = static_cast<Tunnel*>(ud);
  std::lock_guard<std::mutex> g(t->m);
  t->data.append(data, static_cast<size_t>(len));
}

class ProxyTunnel : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vor_sem_Setup());
    t_.box = vorx_ThreadBox_create();
    ASSERT_NE(t_.box, nullptr);
    t_.record = vor_proxy_http_make();
    ASSERT_NE(t_.record.load(), nullptr);
  }
  void TearDown() override {
    vor_proxy_http_free(t_.record.exchange(nullptr));
    vorx_ThreadBox_destroy(t_.box);
    EXPECT_TRUE(wait_until([&] { return !vorx_box_IsValid(t_.box); }));
  }
  bool attach(uint16_t proxy_port, const char* user, const char* pass, const char* target = "target.example") {
    return vor_proxy_http_attach(t_.box, t_.record, "127.0.0.1", proxy_port, user, pass, target, 443, on_established,
                                 &t_, on_failed, &t_, on_data, &t_, on_close, &t_);
  }

  Tunnel t_;
};

TEST_F(ProxyTunnel, OpensOn200AndPassesBytesBothWays) {
  std::string request;
  ScriptedPeer proxy([&](int fd) {
    request = read_until(fd, "\r\n\r\n");
    send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\nEARLY");
    if (read_until(fd, "PING") == "PING") send_all(fd, "PONG");
    read_until_close(fd);
  });
  testing::internal::CaptureStdout();
  ASSERT_TRUE(attach(proxy.port(), nullptr, nullptr));
  EXPECT_TRUE(wait_until([&] { return t_.received() == "EARLYPONG"; })) << t_.received();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(t_.established.load(), 1);
  EXPECT_EQ(t_.failures.load(), 0);
  EXPECT_NE(out.find("info: connect to proxy server(127.0.0.1:" + std::to_string(proxy.port()) + ") OK!\n"),
            std::string::npos);
  vor_proxy_http_free(t_.record.exchange(nullptr));
  ASSERT_TRUE(wait_until([&] { return !request.empty(); }));
  EXPECT_EQ(request,
            "CONNECT target.example:443 HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; "
            "Alexa Toolbar)\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 0\r\nHost: target.example:443\r\n"
            "Pragma: no-cache\r\n\r\n");
}

struct RefusalCase {
  const char* name;
  std::string answer;
  const char* message;
};

TEST_F(ProxyTunnel, RefusedAnswersEndInTheFailureCallbackWithTheConnectionClosed) {
  const RefusalCase cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "error: return request status error!\n"},
      {"403", "HTTP/1.0 403 Forbidden\r\n\r\n", "error: return request status error!\n"},
      {"no blank after status", "HTTP/1.1 200\r\n\r\n", "error: return request status error!\n"},
      {"major version 0", "HTTP/0.9 200 OK\r\n\r\n", "error: return request status error!\n"},
      {"oversized head", "HTTP/1.1 200 OK\r\nX: " + std::string(1100, 'a'), "error: return request too long(1024)!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    t.box = t_.box;
    t.record = vor_proxy_http_make();
    std::atomic<bool> closed{false};
    ScriptedPeer proxy([&](int fd) {
      read_until(fd, "\r\n\r\n");
      send_all(fd, c.answer);
      read_until_close(fd);
      closed = true;
    });
    testing::internal::CaptureStdout();
    ASSERT_TRUE(vor_proxy_http_attach(t.box, t.record, "127.0.0.1", proxy.port(), nullptr, nullptr, "h", 80,
                                      on_established, &t, on_failed, &t, on_data, &t, on_close, &t));
    EXPECT_TRUE(wait_until([&] { return t.failures.load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return closed.load(); }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(t.established.load(), 0);
    vor_proxy_http_free(t.record.exchange(nullptr));
  }
}

TEST_F(ProxyTunnel, AnswerHeadOf1023BytesIsAccepted) {
  std::string head = "HTTP/1.1 200 OK\r\nX: ";
  head += std::string(1023 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 1023u);
  ScriptedPeer proxy([&](int fd) {
    read_until(fd, "\r\n\r\n");
    send_all(fd, head);
    read_until_close(fd);
  });
  ASSERT_TRUE(attach(proxy.port(), nullptr, nullptr));
  EXPECT_TRUE(wait_until([&] { return t_.established.load() == 1; }));
  EXPECT_EQ(t_.failures.load(), 0);
  vor_proxy_http_free(t_.record.exchange(nullptr));
}

TEST_F(ProxyTunnel, SendsBasicAuthorisationOfUserAndPassPhrase) {
  const struct {
    const char* user;
    const char* pass;
    std::string line;
  } cases[] = {
      {"user", nullptr, "Proxy-Authorization: Basic dXNlcjo=\r\n"},
      {"Aladdin", "open sesame", "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
      // A user name of 70 characters is cut to 64: "u" x 64 and ":p".
      {"uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", "p",
       "Proxy-Authorization: Basic "
       "dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dTpw\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Tunnel t;
    t.box = t_.box;
    t.record = vor_proxy_http_make();
    std::string request;
    std::atomic<bool> done{false};
    ScriptedPeer proxy([&](int fd) {
      request = read_until(fd, "\r\n\r\n");
      done = true;
      send_all(fd, "HTTP/1.1 407 No\r\n\r\n");
      read_until_close(fd);
    });
    ASSERT_TRUE(vor_proxy_http_attach(t.box, t.record, "127.0.0.1", proxy.port(), c.user, c.pass, "h", 80,
                                      on_established, &t, on_failed, &t, on_data, &t, on_close, &t));
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    EXPECT_NE(request.find(c.line), std::string::npos) << request;
    EXPECT_TRUE(wait_until([&] { return t.failures.load() == 1; }));
    vor_proxy_http_free(t.record.exchange(nullptr));
  }
}

TEST_F(ProxyTunnel, AttachingAgainClosesTheEarlierTunnel) {
  std::atomic<bool> asked{false};
  std::atomic<bool> closed_by_client{false};
  ScriptedPeer first([&](int fd) {
    read_until(fd, "\r\n\r\n");
    asked = true;
    // Longer than the test waits: only the client's close ends this read.
    set_timeouts(fd, 2 * vor::test::kPatience.count());
    char c;
    closed_by_client = recv(fd, &c, 1, 0) == 0;
  });
  ScriptedPeer second([&](int fd) {
    read_until(fd, "\r\n\r\n");
    send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    read_until_close(fd);
  });
  ASSERT_TRUE(attach(first.port(), nullptr, nullptr));
  ASSERT_TRUE(wait_until([&] { return asked.load(); }));
  ASSERT_TRUE(attach(second.port(), nullptr, nullptr));
  EXPECT_TRUE(wait_until([&] { return t_.established.load() == 1; }));
  EXPECT_TRUE(wait_until([&] { return closed_by_client.load(); }));
  EXPECT_EQ(t_.failures.load(), 0);
  vor_proxy_http_free(t_.record.exchange(nullptr));
}

TEST_F(ProxyTunnel, TargetHostThatWouldSplitTheHeadIsRefused) {
  for (const char* target : {"a\r\nX-Injected: 1", "a\nb", "a b", "", "a\tb"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(attach(1, nullptr, nullptr, target));
  }
  EXPECT_FALSE(attach(1, nullptr, nullptr, std::string(129, 'h').c_str()));
  EXPECT_EQ(vor_box_GetNumSock(t_.box), 0);
}

TEST_F(ProxyTunnel, SilentProxyTimesOutWithTheConnectionClosed) {
  std::atomic<bool> closed{false};
  ScriptedPeer proxy([&](int fd) {
    read_until(fd, "\r\n\r\n");
    read_until_close(fd);
    closed = true;
  });
  vor::proxy::set_timeout(t_.record, 200);
  ASSERT_TRUE(attach(proxy.port(), nullptr, nullptr));
  // Well before the default time-out of 15 s, however late a loaded machine runs the timer.
  EXPECT_TRUE(wait_until([&] { return t_.failures.load() == 1; }, 10s));
  EXPECT_TRUE(wait_until([&] { return closed.load(); }));
}

TEST_F(ProxyTunnel, EstablishedCallbackMayFreeTheRecord) {
  ScriptedPeer proxy([&](int fd) {
    read_until(fd, "\r\n\r\n");
    send_all(fd, "HTTP/1.1 200 OK\r\n\r\nEARLY");
    read_until_close(fd);
  });
  t_.free_on_established = true;
  ASSERT_TRUE(attach(proxy.port(), nullptr, nullptr));
  EXPECT_TRUE(wait_until([&] { return t_.record.load() == nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t_.received(), "");
}

}  // namespace

// Output over real sockets: a sub-module that answers from a small route table (pages, memory
// answers, file ranges, the close paths), driven by curl, python3 and raw sockets on 127.0.0.1,
// and a model-based test of the writers against what the peer receives.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "edge_fixture.h"
#include "vor_box.h"
#include "vor_tempdir.h"
#include "vor_wait.h"

namespace {

using edge::test::Edge;
using vor::test::connect_blocking;
using vor::test::kPatienceMs;
using vor::test::shell_output;
using vor::test::wait_until;

struct Counts {
  std::atomic<int> accepts{0};
  std::atomic<int> closes{0};
  std::atomic<int64_t> last_sid{0};
  std::mutex lock;
  std::map<int64_t, int> closes_by_sid;
};

Counts& counts() {
  static Counts c;
  return c;
}

// The sid is stored before the count: a test that waits for the count then reads this sid, not
// the one of an earlier connection.
uint8_t route_accept(edgeserv_ctx*, int64_t sid, const char*, uint16_t) {
  counts().last_sid.store(sid);
  counts().accepts.fetch_add(1);
  return 1;
}

void route_close(edgeserv_ctx*, int64_t sid) {
  std::lock_guard<std::mutex> g(counts().lock);
  ++counts().closes_by_sid[sid];
  counts().closes.fetch_add(1);
}

std::string query_value(const std::string& target, const std::string& key) {
  const size_t at = target.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 1;
  return target.substr(from, target.find('&', from) - from);
}

void write_text(int64_t sid, const std::string& s) {
  edgeserv_WriteJitter(sid, s.data(), static_cast<int32_t>(s.size()));
}

std::string head_with_length(int64_t n) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
}

// --- pipelined answers behind the output marks -----------------------------------------------

// What the router saw of the output marks: at each /sized/ request's start and right after its
// answer was queued.
struct Marks {
  std::atomic<uint64_t> starts{0};
  std::atomic<uint64_t> most_unsent_at_start{0};
  std::atomic<int32_t> most_tasks_at_start{0};
  std::atomic<uint64_t> most_held_at_start{0};
  std::atomic<uint64_t> most_unsent_after_answer{0};
  void reset() {
    starts = 0;
    most_unsent_at_start = 0;
    most_tasks_at_start = 0;
    most_held_at_start = 0;
    most_unsent_after_answer = 0;
  }
};

Marks& marks() {
  static Marks m;
  return m;
}

template <typename T>
void raise_to(std::atomic<T>& most, T value) {
  T seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

void note_start(int64_t sid) {
  edge::ClientLock lock(edge::context(), sid);
  client_rec* rec = lock.rec();
  if (!rec) return;
  marks().starts.fetch_add(1);
  raise_to(marks().most_unsent_at_start, edge::unsent_output(rec));
  raise_to(marks().most_tasks_at_start, edge::queue_length(rec));
  raise_to(marks().most_held_at_start, static_cast<uint64_t>(edge::held_request_bytes(rec)));
}

void note_answer_queued(int64_t sid) {
  edge::ClientLock lock(edge::context(), sid);
  if (client_rec* rec = lock.rec()) raise_to(marks().most_unsent_after_answer, edge::unsent_output(rec));
}

// The answer of /sized/N?i=K: N body bytes that name K.
std::string sized_answer(int64_t n, uint32_t k) {
  return "HTTP/1.1 200 OK\r\nX-N: " + std::to_string(k) + "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(static_cast<size_t>(n), static_cast<char>('a' + k % 26));
}

// Runs jobs on a thread of its own, as the pipe writes a miss from its upstream's thread.
class OtherThread {
 public:
  OtherThread() : thread_([this] { run(); }) {}
  ~OtherThread() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Notifies under the lock: the job may end the test, and this object with it, before a
  // notice sent after the unlock returns.
  void post(std::function<void()> job) {
    std::lock_guard<std::mutex> g(lock_);
    jobs_.push_back(std::move(job));
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> g(lock_);
    while (true) {
      wake_.wait(g, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      g.unlock();
      job();
      g.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

std::atomic<OtherThread*> g_other{nullptr};

// /sized/N?i=K: the sized answer and a kept close, written on the connection's thread, or on
// another thread with other=1; sndbuf=B sets the send buffer first, so that answers queue.
void answer_sized(int64_t sid, const std::string& target) {
  note_start(sid);
  const int64_t n = atoll(target.c_str() + 7);
  const auto k = static_cast<uint32_t>(atoll(query_value(target, "i").c_str()));
  const std::string sndbuf = query_value(target, "sndbuf");
  if (!sndbuf.empty()) cu_sock_set_send_buff(sid, atoi(sndbuf.c_str()));
  auto answer = [sid, n, k] {
    write_text(sid, sized_answer(n, k));
    edgeserv_close(sid, 6000);
    note_answer_queued(sid);
    edgeserv_AnswerDone(sid);
  };
  OtherThread* other = g_other.load();
  if (query_value(target, "other") == "1" && other)
    other->post(answer);
  else
    answer();
}

// Answers each complete request by its target, taking it over as the request handler does.
uint8_t route_read(edgeserv_ctx*, int64_t sid, const char*, int32_t, const char*, int32_t) {
  client_rec* rec = edgeserv_GetClient_BySid(sid);
  if (!rec || rec->state != EDGESERV_STATE_COMPLETE) return 1;
  rec->taken = 1;
  char buf[1024] = "";
  const std::string target = http_parser_GetRequest(rec->parser, buf, sizeof buf) ? buf : "";
  if (target.rfind("/page/", 0) == 0) {
    const int code = atoi(target.c_str() + 6);
    switch (code) {
      case 200: edgeserv_return200(sid, nullptr, nullptr); break;
      case 400: edgeserv_return400(sid, nullptr, nullptr); break;
      case 403: edgeserv_return403(sid, nullptr, "Forbidden - By WhiteList"); break;
      case 404: edgeserv_return404(sid, nullptr, nullptr); break;
      case 405: edgeserv_return405(sid, nullptr, nullptr); break;
      case 408: edgeserv_return408(sid, nullptr, nullptr); break;
      case 409: edgeserv_return409(sid, nullptr, nullptr); break;
      case 500: edgeserv_return500(sid, nullptr, nullptr); break;
      case 502: edgeserv_return502(sid, nullptr, nullptr); break;
      case 503: edgeserv_return503(sid, nullptr, nullptr); break;
      case 301: edgeserv_return301(sid, "/moved"); break;
      case 302: edgeserv_return302(sid, "example.com/x"); break;
    }
    edgeserv_close(sid, 6000);
    edgeserv_AnswerDone(sid);
  } else if (target.rfind("/file", 0) == 0) {
    const std::string name = query_value(target, "name");
    const int64_t from = atoll(query_value(target, "from").c_str());
    const int64_t to = atoll(query_value(target, "to").c_str());
    const std::string sndbuf = query_value(target, "sndbuf");
    if (!sndbuf.empty()) cu_sock_set_send_buff(sid, atoi(sndbuf.c_str()));
    write_text(sid, head_with_length(to > from ? to - from : 0));
    if (query_value(target, "ssd") == "1")
      edgeserv_WriteFile_BySSD(sid, name.c_str(), from, to);
    else
      edgeserv_WriteFile(sid, name.c_str(), from, to);
    const std::string close = query_value(target, "close");
    edgeserv_close(sid, close.empty() ? 6000 : static_cast<uint32_t>(atoi(close.c_str())));
    edgeserv_AnswerDone(sid);
  } else if (target.rfind("/big/", 0) == 0) {
    const int64_t n = atoll(target.c_str() + 5);
    // A small send buffer keeps the kernel from taking the whole answer at once.
    const std::string sndbuf = query_value(target, "sndbuf");
    if (!sndbuf.empty()) cu_sock_set_send_buff(sid, atoi(sndbuf.c_str()));
    std::string answer = head_with_length(n) + std::string(static_cast<size_t>(n), 'b');
    write_text(sid, answer);
    const auto delay = static_cast<uint32_t>(atoi(query_value(target, "close").c_str()));
    edgeserv_close(sid, delay);
    if (delay > 0) edgeserv_AnswerDone(sid);
  } else if (target.rfind("/keep", 0) == 0) {
    write_text(sid, head_with_length(2) + "ok");
    const std::string text = query_value(target, "close");
    const uint32_t delay = text.empty() ? 6000 : static_cast<uint32_t>(atoi(text.c_str()));
    edgeserv_close(sid, delay);
    // A kept-alive answer is wholly queued: the next request may start.
    if (delay > 0) edgeserv_AnswerDone(sid);
  } else if (target.rfind("/sized/", 0) == 0) {
    answer_sized(sid, target);
  } else if (target == "/force") {
    write_text(sid, head_with_length(2) + "ok");
    edgeserv_ForceClose(sid);
  } else if (target == "/faster") {
    edgeserv_TryFasterSafeClose(sid);
  }
  return 1;
}

submodule_desc g_router = {371, "router", nullptr, nullptr, route_accept, route_close, route_read};

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    counts().accepts = 0;
    counts().closes = 0;
    std::lock_guard<std::mutex> g(counts().lock);
    counts().closes_by_sid.clear();
  }
  std::string url(const std::string& target) { return "http://127.0.0.1:" + std::to_string(edge_.port()) + target; }
  Edge edge_{{&g_router}};
  vor::test::TempDir dir_;
};

// Reads until the peer closes or wait_ms passes without bytes; *closed tells which.
std::string read_all(int fd, int wait_ms, bool* closed, size_t stop_at = SIZE_MAX) {
  std::string got;
  char b[65536];
  *closed = false;
  for (int i = 0; i < 1000000 && got.size() < stop_at; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// --- files ------------------------------------------------------------------------------------

TEST_F(Output, FileRangesThroughCurlArriveWhole) {
  const int64_t sizes[] = {0, 1, 8191, 8192, 8193, 262143, 262144, 262145, 100ll * 1024 * 1024};
  const cu_xmem* pool = edgeserv_GetFOPxmemHandle();
  const uint64_t pool_before = cu_xmem_used_space_size(const_cast<cu_xmem*>(pool));
  uint32_t seed = 1;
  for (int64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = dir_.file("f" + std::to_string(size));
    vor::test::write_file(path, random_bytes(static_cast<size_t>(size), seed++));
    const std::string want = shell_output("sha256sum < " + path);
    for (const char* ssd : {"0", "1"}) {
      const std::string got = shell_output("curl -s -m 120 '" + url("/file?name=" + path + "&from=0&to=" +
                                                                    std::to_string(size) + "&ssd=" + ssd) +
                                           "' | sha256sum");
      EXPECT_EQ(got, want) << "ssd " << ssd;
    }
  }
  // A range inside the file, and a slow reader.
  const std::string path = dir_.file("f262145");
  const std::string part = shell_output("tail -c +1001 " + path + " | head -c 200000 | sha256sum");
  EXPECT_EQ(shell_output("curl -s -m 120 --limit-rate 200k '" + url("/file?name=" + path + "&from=1000&to=201000") +
                         "' | sha256sum"),
            part);
  // from = to: an empty answer.
  EXPECT_EQ(shell_output("curl -s -m 20 -o /dev/null -w '%{http_code} %{size_download}' '" +
                         url("/file?name=" + path + "&from=5&to=5") + "'"),
            "200 0");
  EXPECT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; }));
  EXPECT_TRUE(wait_until([&] { return cu_xmem_used_space_size(const_cast<cu_xmem*>(pool)) == pool_before; }));
}

TEST_F(Output, AHundredParallelDownloads) {
  const std::string path = dir_.file("shared");
  vor::test::write_file(path, random_bytes(300000, 7));
  const std::string want = shell_output("sha256sum < " + path + " | cut -c1-64");
  const std::string script = "seq 100 | xargs -P 100 -I{} sh -c \"curl -s -m 120 '" +
                             url("/file?name=" + path + "&from=0&to=300000") +
                             "' | sha256sum | cut -c1-64\" | sort | uniq -c | sed 's/^ *//'";
  EXPECT_EQ(shell_output(script), "100 " + want);
  EXPECT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; }));
}

TEST_F(Output, AClientGoneWithAReadInFlightLeavesNothingBehind) {
  const std::string path = dir_.file("big");
  vor::test::write_file(path, random_bytes(20 * 1024 * 1024, 3));
  cu_xmem* pool = edgeserv_GetFOPxmemHandle();
  const uint64_t pool_before = cu_xmem_used_space_size(pool);
  for (int round = 0; round < 20; ++round) {
    const int fd = connect_blocking(edge_.port());
    const std::string req = "GET /file?name=" + path + "&from=0&to=20971520 HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    bool closed = false;
    read_all(fd, 2000, &closed, 100000 + static_cast<size_t>(round) * 30000);
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  EXPECT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; }));
  EXPECT_TRUE(wait_until([&] { return cu_xmem_used_space_size(pool) == pool_before; }));
  EXPECT_EQ(counts().closes.load(), 20);
}

// --- pages ------------------------------------------------------------------------------------

TEST_F(Output, PagesReadBackByCurl) {
  for (const char* code : {"200", "400", "403", "404", "405", "408", "409", "500", "502", "503"}) {
    SCOPED_TRACE(code);
    const std::string out = shell_output("curl -s -m 20 -D- '" + url(std::string("/page/") + code) + "'");
    const size_t split = out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << out;
    const std::string head = out.substr(0, split + 2);
    const std::string body = out.substr(split + 4);
    EXPECT_EQ(head.rfind(std::string("HTTP/1.1 ") + code + " ", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("X-Via: ") + edgeserv_XFlag() + "\r\n"), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 7), "</html>");
  }
  EXPECT_EQ(shell_output("curl -s -m 20 -o /dev/null -w '%{http_code} %{redirect_url}' '" + url("/page/302") + "'"),
            "302 http://example.com/x");
}

TEST(ViaToken, FormLengthAndStability) {
  edge::make_via_token();
  const std::string token = edgeserv_XFlag();
  EXPECT_TRUE(std::regex_match(token, std::regex(R"(1\.1 \S+ \(random:[0-9]+ Quorin/Zazudaza/3\.7\.9\))"))) << token;
  EXPECT_LE(token.size(), 131u);
  EXPECT_EQ(edgeserv_XFlag(), edgeserv_XFlag());
  EXPECT_EQ(token, edgeserv_XFlag());
}

// --- closing ----------------------------------------------------------------------------------

TEST_F(Output, CurlReusesAKeptConnection) {
  const std::string err = shell_output("curl -s -v -m 20 '" + url("/keep") + "' '" + url("/keep") + "' 2>&1 >/dev/null");
  EXPECT_NE(err.find("Re-using existing connection"), std::string::npos) << err;
  EXPECT_EQ(counts().accepts.load(), 1);
}

// The close paths, each through a raw client: how the connection ends and on_close once.
struct CloseCase {
  const char* name;
  const char* request;  // sent once the connection is up
  bool client_resets;   // the client ends it (peer close) after reading the answer
  int min_ms, max_ms;   // when the end must come, after the answer arrived
};
// A close that comes at all comes within this; a loaded machine may take long over a 3 MB answer.
constexpr int kEndWithinMs = kPatienceMs;

const CloseCase kCloses[] = {
    {"delayed", "GET /keep?close=600 HTTP/1.1\r\nHost: h\r\n\r\n", false, 300, 15000},
    {"keep-alive period", "GET /keep HTTP/1.1\r\nHost: h\r\n\r\n", false, 5500, 20000},
    {"behind output", "GET /big/3000000?close=0 HTTP/1.1\r\nHost: h\r\n\r\n", false, 0, kEndWithinMs},
    {"forced", "GET /force HTTP/1.1\r\nHost: h\r\n\r\n", false, 0, 15000},
    {"faster", "GET /faster HTTP/1.1\r\nHost: h\r\n\r\n", false, 0, 15000},
    {"peer", "GET /keep HTTP/1.1\r\nHost: h\r\n\r\n", true, 0, 15000},
};

TEST_F(Output, EveryClosePathRunsOnCloseOnce) {
  for (const CloseCase& c : kCloses) {
    SCOPED_TRACE(c.name);
    const int before = counts().closes.load();
    const int fd = connect_blocking(edge_.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.request, strlen(c.request), 0), static_cast<ssize_t>(strlen(c.request)));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    const std::string got = read_all(fd, c.client_resets ? 500 : kEndWithinMs, &closed);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (c.client_resets) {
      EXPECT_FALSE(closed);
      close(fd);
    } else {
      EXPECT_TRUE(closed);
      EXPECT_GE(ms, c.min_ms);
      EXPECT_LE(ms, c.max_ms);
      close(fd);
    }
    if (strstr(c.request, "/big/")) {
      EXPECT_EQ(got.size(), head_with_length(3000000).size() + 3000000);
    }
    EXPECT_TRUE(wait_until([&] { return counts().closes.load() == before + 1; }));
  }
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  std::lock_guard<std::mutex> g(counts().lock);
  for (const auto& [sid, n] : counts().closes_by_sid) EXPECT_EQ(n, 1) << sid;
}

TEST_F(Output, ANewRequestWhileTheAnswerIsQueuedIsAnsweredAfterItAndOneAfterTheDrainToo) {
  // After the drain: the second request is served on the same connection.
  {
    const int fd = connect_blocking(edge_.port());
    const std::string req = "GET /keep HTTP/1.1\r\nHost: h\r\n\r\n";
    bool closed = false;
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(read_all(fd, kPatienceMs, &closed, 40), head_with_length(2) + "ok");
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(read_all(fd, kPatienceMs, &closed, 40), head_with_length(2) + "ok");
    EXPECT_FALSE(closed);
    close(fd);
  }
  // While a large answer waits in the queue (the client does not read): the next answer follows
  // it whole, on the same connection.
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in to = vor::test::loopback(edge_.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string first = "GET /big/5000000?close=30000 HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(wait_until([] { return counts().accepts.load() >= 2; }));
    const int64_t sid = counts().last_sid.load();
    ASSERT_TRUE(wait_until([&] { return edgeserv_GetWritableLen(sid) > 0; }));
    const std::string second = "GET /keep HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(send(fd, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    bool closed = false;
    const std::string want = head_with_length(5000000) + std::string(5000000, 'b') + head_with_length(2) + "ok";
    const std::string got = read_all(fd, kPatienceMs, &closed, want.size());
    EXPECT_FALSE(closed);
    EXPECT_TRUE(got == want) << got.size() << " bytes, " << want.size() << " expected";
    close(fd);
    EXPECT_TRUE(wait_until([] { return counts().closes.load() == 2; }));
  }
}

// Requests in one write: answered in order; the answer that closes the connection is the last.
TEST_F(Output, PipelinedRequestsAreAnsweredInOrderUntilOneCloses) {
  const int fd = connect_blocking(edge_.port());
  const std::string reqs = "GET /keep HTTP/1.1\r\nHost: h\r\n\r\nGET /big/70000?close=6000 HTTP/1.1\r\n\r\n"
                           "GET /keep?close=0 HTTP/1.1\r\n\r\nGET /keep HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(fd, reqs.data(), reqs.size(), 0), static_cast<ssize_t>(reqs.size()));
  bool closed = false;
  const std::string ok = head_with_length(2) + "ok";
  const std::string want = ok + head_with_length(70000) + std::string(70000, 'b') + ok;
  const std::string got = read_all(fd, kPatienceMs, &closed);
  EXPECT_TRUE(got == want) << got.size() << " bytes, " << want.size() << " expected: " << got.substr(0, 300);
  EXPECT_TRUE(closed);
  close(fd);
}

// A client that resets while its answer is still queued: the pump's write error ends the
// connection, on_close once.
TEST_F(Output, AWriteErrorEndsTheConnectionOnce) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in to = vor::test::loopback(edge_.port());
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string req = "GET /big/8000000?close=30000 HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(wait_until([] { return counts().accepts.load() == 1; }));
  const int64_t sid = counts().last_sid.load();
  ASSERT_TRUE(wait_until([&] { return edgeserv_GetWritableLen(sid) > 0; }));
  bool closed = false;
  read_all(fd, 2000, &closed, 50000);
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  EXPECT_TRUE(wait_until([] { return counts().closes.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(counts().closes.load(), 1);
}

// What the idle sweep reads of a download: the bytes handed to its socket, those still queued there.
struct Progress {
  uint32_t sent = 0;
  int64_t queued = 0;
};

Progress progress_of(edgeserv_ctx* ctx, int64_t sid) {
  Progress p;
  {
    edge::ClientLock lock(ctx, sid);
    if (lock.rec()) p.sent = std::atomic_ref<uint32_t>(lock.rec()->sent).load();
  }
  p.queued = vor_bigbox_GetUnsentBytes(ctx->daemon->bigbox, sid);
  return p;
}

// Waits for bytes, then takes those that have arrived, up to limit: either the receive buffer is
// left empty, so the window the reader offers opens whole, or the sender had to send more while
// it was read. *closed when the peer closed.
std::string read_arrived(int fd, size_t limit, bool* closed) {
  std::string got;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kPatienceMs) <= 0) return got;
  char b[65536];
  while (got.size() < limit) {
    const ssize_t n = recv(fd, b, std::min(sizeof b, limit - got.size()), MSG_DONTWAIT);
    if (n <= 0) {
      *closed = n == 0;
      return got;
    }
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

// With an idle limit of one second, a download its reader takes slowly is never swept: bytes
// handed to the socket, and bytes leaving the socket's queue, count as activity. The reader takes
// what has arrived and the test sweeps once the download moved, so no stall of either side can
// make it look idle. A move of the queue alone is swept only while the queue holds more than the
// receive buffer can take, so that it cannot empty before the sweep reads it; at least one sweep
// must come while only the queue moved, the case that takes the queue into account.
TEST(IdleSweepOutput, ASlowDownloadIsNeverSwept) {
  edge::Settings s;
  s.idle_limit = 1;
  Edge edge({&g_router}, s);
  vor::test::TempDir dir;
  const std::string path = dir.file("slow");
  const std::string body = random_bytes(16 * 1024 * 1024, 5);
  vor::test::write_file(path, body);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int asked = 256 * 1024;  // a receive buffer of its own: no growth as the reader keeps up
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  int receive_buffer = 0;  // what the kernel made of it
  socklen_t len = sizeof receive_buffer;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, &len);
  const sockaddr_in to = vor::test::loopback(edge.port());
  const int accepts = counts().accepts.load();
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // The kept close comes long after the download: only a sweep could end it meanwhile.
  const std::string req = "GET /file?name=" + path + "&from=0&to=" + std::to_string(body.size()) +
                          "&close=" + std::to_string(kPatienceMs) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(wait_until([&] { return counts().accepts.load() > accepts; }));
  const int64_t sid = counts().last_sid.load();
  const std::string want = head_with_length(static_cast<int64_t>(body.size())) + body;
  const int64_t past_the_limit = edgeserv_mytime() + 10;
  std::string got;
  bool closed = false;
  int sweeps = 0;
  int queue_only_sweeps = 0;  // made while no new bytes were handed, only the queue moved
  Progress swept = progress_of(edge.ctx(), sid);
  while (!closed && got.size() < want.size()) {
    const std::string arrived = read_arrived(fd, static_cast<size_t>(receive_buffer), &closed);
    ASSERT_FALSE(arrived.empty() && !closed) << "nothing arrived after " << got.size() << " bytes";
    got += arrived;
    // The read opened the window: the queue moves, or more bytes are handed, unless all have left.
    Progress now;
    ASSERT_TRUE(wait_until([&] {
      now = progress_of(edge.ctx(), sid);
      return now.sent != swept.sent || now.queued != swept.queued || (now.sent == want.size() && now.queued == 0);
    })) << "the download stalled at " << got.size() << " bytes";
    if (now.sent == swept.sent && now.queued <= receive_buffer) continue;
    if (now.sent == swept.sent) ++queue_only_sweeps;
    edge::idle_sweep(edge.ctx(), past_the_limit + sweeps++, 1);
    ASSERT_FALSE(edge::test::closing_or_gone(edge.ctx(), sid)) << "swept at " << got.size() << " bytes";
    swept = progress_of(edge.ctx(), sid);
  }
  EXPECT_FALSE(closed);
  EXPECT_TRUE(got == want) << got.size() << " bytes, " << want.size() << " expected";
  EXPECT_GE(sweeps, 10) << "the download was swept while it ran";
  EXPECT_GE(queue_only_sweeps, 1) << "no sweep came while only the socket's queue moved, of " << sweeps;
  close(fd);
}

// 100,000 answers on one connection, each followed by a kept close: all answered (the arena
// would run out after about a thousand if ended tasks stayed in it).
TEST_F(Output, AHundredThousandAnswersOnOneConnection) {
  const int fd = connect_blocking(edge_.port());
  const std::string req = "GET /page/200 HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string pending;
  char b[65536];
  int answered = 0;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // One answer: head and the body of its Content-Length.
    for (int step = 0; step < 1000; ++step) {
      const size_t head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t cl = pending.find("Content-Length: ");
        const size_t len = static_cast<size_t>(atoll(pending.c_str() + cl + 16));
        if (pending.size() >= head_end + 4 + len) {
          pending.erase(0, head_end + 4 + len);
          ++answered;
          break;
        }
      }
      pollfd p{fd, POLLIN, 0};
      ASSERT_GT(poll(&p, 1, kPatienceMs), 0) << "answer " << i;
      const ssize_t n = recv(fd, b, sizeof b, 0);
      ASSERT_GT(n, 0) << "answer " << i;
      pending.append(b, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(answered, 100000);
  EXPECT_EQ(counts().accepts.load(), 1);
  close(fd);
}

// --- hooks, notices, locks --------------------------------------------------------------------

std::atomic<uint64_t> g_hooked{0};
std::mutex g_hook_mutex;

uint8_t counting_hook(int64_t, const char*, int32_t len) {
  g_hooked.fetch_add(static_cast<uint64_t>(len));
  return 1;
}

uint8_t locking_hook(int64_t, const char*, int32_t) {
  std::lock_guard<std::mutex> g(g_hook_mutex);
  return 1;
}

// A hook that takes a lock of its own while another thread, holding that lock, calls into the
// edge server: no deadlock, because no hook runs under the context lock.
TEST_F(Output, HooksRunWithoutTheContextLock) {
  edgeserv_AddWriteHook(locking_hook);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      std::lock_guard<std::mutex> g(g_hook_mutex);
      edgeserv_ClientSSLOn(counts().last_sid.load());
    }
  });
  auto work = std::async(std::launch::async, [&] {
    return shell_output("for i in $(seq 30); do curl -s -m 20 -w '%{http_code}\\n' -o /dev/null '" + url("/page/404") +
                        "' -o /dev/null '" + url("/big/200000?close=0") + "'; done | sort | uniq -c | sed 's/^ *//'");
  });
  const bool finished = work.wait_for(3 * vor::test::kPatience) == std::future_status::ready;
  stop = true;
  other.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(work.get(), "30 200\n30 404\n");
  edgeserv_DelWriteHook(locking_hook);
}

TEST_F(Output, HooksSeeEveryByteUntilRemoved) {
  g_hooked = 0;
  edgeserv_AddWriteHook(counting_hook);
  const std::string got = shell_output("curl -s -m 20 '" + url("/big/500000?close=0") + "' | wc -c");
  EXPECT_EQ(got, "500000\n");
  EXPECT_TRUE(wait_until([] { return g_hooked.load() == head_with_length(500000).size() + 500000; }));
  edgeserv_DelWriteHook(counting_hook);
  g_hooked = 0;
  EXPECT_EQ(shell_output("curl -s -m 20 '" + url("/big/1000?close=0") + "' | wc -c"), "1000\n");
  EXPECT_EQ(g_hooked.load(), 0u);
}

std::mutex g_seen_mutex;
std::string g_seen;

uint8_t keeping_hook(int64_t, const char* data, int32_t len) {
  std::lock_guard<std::mutex> g(g_seen_mutex);
  g_seen.append(data, static_cast<size_t>(len));
  return 1;
}

std::string seen_bytes() {
  std::lock_guard<std::mutex> g(g_seen_mutex);
  return g_seen;
}

// The bytes a hook sees are the bytes sent, in order: written at once, queued behind a full send
// buffer, or read from a file in slices.
TEST_F(Output, HooksSeeTheBytesSentInTheirOrder) {
  const size_t size = 3 * 262144 + 17;
  const std::string path = dir_.file("hooked");
  const std::string body = random_bytes(size, 7);
  vor::test::write_file(path, body);
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"/file?name=" + path + "&from=0&to=" + std::to_string(size), head_with_length(size) + body},
      {"/big/2000000?close=0&sndbuf=4096", head_with_length(2000000) + std::string(2000000, 'b')},
  };
  edgeserv_AddWriteHook(keeping_hook);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    {
      std::lock_guard<std::mutex> g(g_seen_mutex);
      g_seen.clear();
    }
    EXPECT_EQ(shell_output("curl -s -m 60 '" + url(c.target) + "' | wc -c"), std::to_string(c.want.size() - c.want.find("\r\n\r\n") - 4) + "\n");
    EXPECT_TRUE(wait_until([&] { return seen_bytes().size() >= c.want.size(); }));
    EXPECT_TRUE(seen_bytes() == c.want) << "seen " << seen_bytes().size() << " bytes";
  }
  edgeserv_DelWriteHook(keeping_hook);
}

std::atomic<uint64_t> g_lengths{0};

uint8_t length_hook(int64_t, const char*, int32_t len) {
  g_lengths.fetch_add(static_cast<uint64_t>(len));
  return 1;
}

// File ranges leave by sendfile while every hook in force reads only lengths, and are read into
// memory when a hook needs the bytes: the client gets the same bytes either way (ranges at and
// across slice edges, a small send buffer), a length hook every length, a bytes hook every byte.
TEST_F(Output, FileRangesGoOutBySendfileOnlyWhileNoHookNeedsTheBytes) {
  const int64_t size = 3 * 262144 + 17;
  const std::string path = dir_.file("direct");
  const std::string body = random_bytes(static_cast<size_t>(size), 11);
  vor::test::write_file(path, body);
  const std::string out = dir_.file("got");
  struct Range {
    int64_t from, to;
    const char* sndbuf;
  } ranges[] = {{0, size, ""}, {12345, size - 1, "4096"}, {262143, 262145, ""}, {size - 1, size, ""}};
  enum Hooks { kNone, kLengths, kBytes };
  edgeserv_AddWriteLengthHook(length_hook);
  for (Hooks hooks : {kNone, kLengths, kBytes}) {
    if (hooks == kNone) edgeserv_DelWriteHook(length_hook);
    if (hooks == kLengths) edgeserv_AddWriteLengthHook(length_hook);
    if (hooks == kBytes) edgeserv_AddWriteHook(keeping_hook);
    for (const Range& r : ranges) {
      SCOPED_TRACE(std::to_string(hooks) + ": " + std::to_string(r.from) + "-" + std::to_string(r.to));
      g_lengths = 0;
      {
        std::lock_guard<std::mutex> g(g_seen_mutex);
        g_seen.clear();
      }
      const uint64_t direct_before = edge::sendfile_bytes();
      const std::string target = "/file?name=" + path + "&from=" + std::to_string(r.from) + "&to=" +
                                 std::to_string(r.to) + "&sndbuf=" + r.sndbuf;
      shell_output("curl -s -m 60 -o '" + out + "' '" + url(target) + "'");
      const std::string want = body.substr(static_cast<size_t>(r.from), static_cast<size_t>(r.to - r.from));
      EXPECT_TRUE(vor::test::read_file(out) == want) << vor::test::read_file(out).size() << " bytes";
      // The slave thread counts a step once sendfile is back, which may be after curl has read it.
      const uint64_t direct_want = hooks == kBytes ? 0u : static_cast<uint64_t>(r.to - r.from);
      EXPECT_TRUE(wait_until([&] { return edge::sendfile_bytes() - direct_before >= direct_want; }));
      EXPECT_EQ(edge::sendfile_bytes() - direct_before, direct_want);
      const std::string head = head_with_length(r.to - r.from);
      if (hooks != kNone) {
        EXPECT_TRUE(wait_until([&] { return g_lengths.load() == head.size() + want.size(); }));
      }
      if (hooks == kBytes) {
        EXPECT_TRUE(wait_until([&] { return seen_bytes().size() >= head.size() + want.size(); }));
        EXPECT_TRUE(seen_bytes() == head + want);
      }
    }
  }
  edgeserv_DelWriteHook(keeping_hook);
  edgeserv_DelWriteHook(length_hook);
}

std::atomic<int> g_notices{0};
void count_notice(edgeserv_ctx*, int64_t, void*) { g_notices.fetch_add(1); }

TEST_F(Output, TheNoticeFiresAfterEachDrainUntilCleared) {
  // A small receive buffer, so that answers queue and the pump drains them.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in to = vor::test::loopback(edge_.port());
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(wait_until([] { return counts().accepts.load() == 1; }));
  const int64_t sid = counts().last_sid.load();
  g_notices = 0;
  edgeserv_AddWritableNotice(sid, count_notice, nullptr);
  ASSERT_TRUE(wait_until([] { return g_notices.load() >= 1; }));
  for (int i = 0; i < 3; ++i) {
    const int before = g_notices.load();
    const std::string big(6000000, 'n');
    ASSERT_EQ(edgeserv_WriteJitter(sid, big.data(), static_cast<int32_t>(big.size())), 1);
    bool closed = false;
    EXPECT_EQ(read_all(fd, kPatienceMs, &closed, big.size()).size(), big.size());
    EXPECT_TRUE(wait_until([&] { return g_notices.load() > before; }));
  }
  edgeserv_DelWritableNotice(sid);
  const int settled = g_notices.load();
  const std::string more(6000000, 'm');
  ASSERT_EQ(edgeserv_WriteJitter(sid, more.data(), static_cast<int32_t>(more.size())), 1);
  bool closed = false;
  EXPECT_EQ(read_all(fd, kPatienceMs, &closed, more.size()).size(), more.size());
  EXPECT_EQ(g_notices.load(), settled);
  close(fd);
}

// --- model ------------------------------------------------------------------------------------

void run_on_owner(vor_box* box, const std::function<void()>& fn) {
  std::promise<void> done;
  struct Job {
    const std::function<void()>* fn;
    std::promise<void>* done;
  } job{&fn, &done};
  vor_box_AddInEvent(
      box, "",
      [](vor_box*, const char*, void* a1, void*, void*, void*, void*, void*, void*, void*) {
        auto* j = static_cast<Job*>(a1);
        (*j->fn)();
        j->done->set_value();
      },
      &job, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  done.get_future().wait();
}

// A kept-alive client asking again and again, each answer written and its kept close queued
// on the connection's own slave thread, as a cache hit is: after the first answer, no request
// arms write interest, runs the pump or wakes a loop; with a write hook too, which sees every
// byte.
TEST_F(Output, ASteadyKeepAliveAnswerArmsNoInterestAndWakesNobody) {
  const std::string req = "GET /keep HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string want = head_with_length(2) + "ok";
  for (const bool with_hook : {false, true}) {
    SCOPED_TRACE(with_hook ? "with a hook" : "without hooks");
    if (with_hook) edgeserv_AddWriteHook(counting_hook);
    const int fd = connect_blocking(edge_.port());
    ASSERT_GE(fd, 0);
    bool closed = false;
    auto ask = [&] {
      return send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size()) &&
             read_all(fd, kPatienceMs, &closed, want.size()) == want;
    };
    ASSERT_TRUE(ask());
    // The hook runs after the send: the first answer's call may still be under way.
    if (with_hook) {
      ASSERT_TRUE(wait_until([&] { return g_hooked.load() == want.size(); }));
    }
    g_hooked = 0;
    const uint64_t arms = edge::write_interest_arms();
    const uint64_t wakes = edge::loop_wakes();
    const uint64_t pumps = edge::pump_runs();
    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(ask()) << "request " << i;
    EXPECT_EQ(edge::write_interest_arms() - arms, 0u);
    EXPECT_EQ(edge::loop_wakes() - wakes, 0u);
    EXPECT_EQ(edge::pump_runs() - pumps, 0u);
    const uint64_t hooked = with_hook ? kRequests * want.size() : 0u;
    EXPECT_TRUE(wait_until([&] { return g_hooked.load() == hooked; })) << g_hooked.load();
    EXPECT_FALSE(closed);
    close(fd);
    if (with_hook) edgeserv_DelWriteHook(counting_hook);
  }
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  EXPECT_EQ(counts().closes.load(), 2);
}

// The same kept close asked for by another thread, or with a writable notice set, is the
// pump's: it arms write interest, and the notice fires after the run.
TEST_F(Output, AKeptCloseFromAnotherThreadOrUnderANoticeGoesThroughThePump) {
  const int fd = connect_blocking(edge_.port());
  ASSERT_TRUE(wait_until([] { return counts().accepts.load() == 1; }));
  const int64_t sid = counts().last_sid.load();
  const uint64_t arms = edge::write_interest_arms();
  edgeserv_close(sid, 300);
  EXPECT_EQ(edge::write_interest_arms() - arms, 1u);
  bool closed = false;
  read_all(fd, kPatienceMs, &closed);
  EXPECT_TRUE(closed);
  close(fd);

  const int fd2 = connect_blocking(edge_.port());
  ASSERT_TRUE(wait_until([] { return counts().accepts.load() == 2; }));
  const int64_t sid2 = counts().last_sid.load();
  vor_box* box = vor_bigbox_GetSlaveBox(edge_.bigbox(), sid2);
  g_notices = 0;
  edgeserv_AddWritableNotice(sid2, count_notice, nullptr);
  ASSERT_TRUE(wait_until([] { return g_notices.load() >= 1; }));
  const int before = g_notices.load();
  run_on_owner(box, [&] { edgeserv_close(sid2, 300); });
  EXPECT_TRUE(wait_until([&] { return g_notices.load() > before; }));
  read_all(fd2, kPatienceMs, &closed);
  EXPECT_TRUE(closed);
  close(fd2);
  EXPECT_TRUE(wait_until([] { return counts().closes.load() == 2; }));
}

// --- batches ----------------------------------------------------------------------------------

std::mutex g_chunks_mutex;
std::vector<size_t> g_chunks;  // the length of each send a hook saw, in order

uint8_t chunk_hook(int64_t, const char*, int32_t len) {
  std::lock_guard<std::mutex> g(g_chunks_mutex);
  g_chunks.push_back(static_cast<size_t>(len));
  return 1;
}

std::vector<size_t> chunks_seen() {
  std::lock_guard<std::mutex> g(g_chunks_mutex);
  return g_chunks;
}

size_t total(const std::vector<size_t>& v) {
  size_t n = 0;
  for (size_t x : v) n += x;
  return n;
}

// A new connection to the edge server and the sid it was accepted as; fd -1 when either failed.
struct Accepted {
  int fd;
  int64_t sid;
};
Accepted connect_accepted(uint16_t port) {
  const int accepts = counts().accepts.load();
  const int fd = connect_blocking(port);
  if (fd < 0) return {-1, 0};
  if (!wait_until([&] { return counts().accepts.load() > accepts; })) {
    close(fd);
    return {-1, 0};
  }
  return {fd, counts().last_sid.load()};
}

// What a batch on the owner thread writes leaves in one send at its end (a large write at once,
// taking the small ones before it along); output from another thread during the batch, a close
// inside it, and output outside any batch keep their order and their sends.
TEST_F(Output, ABatchsWritesLeaveTogetherAndInOrder) {
  const std::string head = head_with_length(1000);
  const std::string small(1000, 's');
  const std::string large(40000, 'l');
  struct Case {
    const char* name;
    bool batch;
    std::vector<std::string> writes;
    bool other_thread_write;  // one more write from this thread, after the first of the batch
    bool close_inside;
    size_t first_send_at_least;  // the first send the hook sees carries at least this much
  } cases[] = {
      {"head and body", true, {head, small}, false, false, head.size() + small.size()},
      {"head and a large body", true, {head, large}, false, false, head.size() + 1},
      {"three small, then a close", true, {head, small, small}, false, true, head.size() + 2 * small.size()},
      {"another thread writes meanwhile", true, {head, small}, true, false, head.size() + small.size()},
      {"no batch: a send each", false, {head, small}, false, false, head.size()},
  };
  edgeserv_AddWriteHook(chunk_hook);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(g_chunks_mutex);
      g_chunks.clear();
    }
    const Accepted accepted = connect_accepted(edge_.port());
    ASSERT_GE(accepted.fd, 0);
    const int fd = accepted.fd;
    const int64_t sid = accepted.sid;
    vor_box* box = vor_bigbox_GetSlaveBox(edge_.bigbox(), sid);
    const std::string other = "from another thread";
    std::string want;  // the bytes in the order they were written
    run_on_owner(box, [&] {
      if (c.batch) edgeserv_BeginBatch(sid);
      for (size_t i = 0; i < c.writes.size(); ++i) {
        write_text(sid, c.writes[i]);
        want += c.writes[i];
        if (i == 0 && c.other_thread_write) {
          std::async(std::launch::async, [&] { write_text(sid, other); }).get();
          want += other;
        }
      }
      if (c.close_inside) edgeserv_close(sid, 0);
      if (c.batch) edgeserv_EndBatch(sid);
    });
    bool closed = false;
    EXPECT_EQ(read_all(fd, kPatienceMs, &closed, want.size()), want);
    EXPECT_TRUE(wait_until([&] { return total(chunks_seen()) == want.size(); }));
    const std::vector<size_t> chunks = chunks_seen();
    ASSERT_FALSE(chunks.empty());
    EXPECT_GE(chunks[0], c.first_send_at_least);
    if (!c.batch) {
      EXPECT_EQ(chunks[0], head.size());
    }
    if (c.close_inside) {
      read_all(fd, kPatienceMs, &closed);
      EXPECT_TRUE(closed);
    }
    close(fd);
  }
  edgeserv_DelWriteHook(chunk_hook);
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
}

// A batch asked for off the owner thread changes nothing: each write goes as it would.
TEST_F(Output, ABatchOffTheOwnerThreadIsIgnored) {
  const int fd = connect_blocking(edge_.port());
  ASSERT_TRUE(wait_until([] { return counts().accepts.load() == 1; }));
  const int64_t sid = counts().last_sid.load();
  const std::string head = head_with_length(2);
  edgeserv_BeginBatch(sid);
  write_text(sid, head);
  write_text(sid, "ok");
  edgeserv_EndBatch(sid);
  bool closed = false;
  EXPECT_EQ(read_all(fd, kPatienceMs, &closed, head.size() + 2), head + "ok");
  close(fd);
}

// A batch's small write that finds the socket full at the batch's end waits for room like any
// queued output, and leaves once the peer reads: the last chunk of a relayed answer larger than
// the socket buffers had stayed queued until something else (the upstream's close) came by.
TEST_F(Output, ABatchsWriteBehindAFullSocketLeavesOnceThePeerReads) {
  const Accepted accepted = connect_accepted(edge_.port());
  ASSERT_GE(accepted.fd, 0);
  const int fd = accepted.fd;
  const int64_t sid = accepted.sid;
  vor_box* box = vor_bigbox_GetSlaveBox(edge_.bigbox(), sid);
  const std::string last = "the answer's last bytes";
  std::string want;
  run_on_owner(box, [&] {
    // Filled behind the queue's back, so the queue is empty while the socket takes nothing more.
    const std::string filler(65536, 'f');
    for (int i = 0; i < 100000; ++i) {
      const int32_t n = vor_bigbox_write(edge_.bigbox(), sid, filler.data(), static_cast<int32_t>(filler.size()));
      if (n <= 0) break;
      want.append(filler, 0, static_cast<size_t>(n));
    }
    edgeserv_BeginBatch(sid);
    write_text(sid, last);
    edgeserv_EndBatch(sid);
  });
  want += last;
  bool closed = false;
  EXPECT_EQ(read_all(fd, kPatienceMs, &closed, want.size()).size(), want.size());
  EXPECT_FALSE(closed);
  close(fd);
}

// Random writes (memory on the owner thread and from this one, file ranges), kept closes and
// uncloses against a model: the peer, reading slowly through a small buffer, receives exactly
// the accepted writes in order, and the connection ends where the final operation says.
void run_model(Output* test, uint16_t port, const std::string& file, const std::string& file_bytes, uint32_t seed,
               bool with_hook, bool batches = false) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (with_hook ? " with a hook" : "") + (batches ? " in batches" : ""));
  std::mt19937 rng(seed);
  g_hooked = 0;
  if (with_hook) edgeserv_AddWriteHook(counting_hook);
  const int accepts_before = counts().accepts.load();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 8192;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in to = vor::test::loopback(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(wait_until([&] { return counts().accepts.load() > accepts_before; }));
  const int64_t sid = counts().last_sid.load();
  vor_box* box = vor_bigbox_GetSlaveBox(edgeserv_GetHandle()->daemon->bigbox, sid);
  // The reader: pauses now and then.
  std::string received;
  bool closed = false;
  std::thread reader([&] {
    std::mt19937 r(seed + 1);
    char b[4096];
    for (int i = 0; i < 2000000; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      received.append(b, static_cast<size_t>(n));
      if (r() % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(r() % 5));
    }
  });
  std::string model;
  uint32_t counter = 0;
  for (int op = 0; op < 60; ++op) {
    const uint32_t kind = rng() % 10;
    if (kind < 3 && batches) {
      // A batch on the owner thread: small and large writes, now and then a kept close.
      const uint32_t writes = 1 + rng() % 4;
      run_on_owner(box, [&] {
        edgeserv_BeginBatch(sid);
        for (uint32_t w = 0; w < writes; ++w) {
          const size_t len = rng() % 2 ? rng() % 4096 : rng() % 100001;
          std::string data(len, '\0');
          for (char& c : data) c = static_cast<char>('a' + counter++ % 26);
          EXPECT_EQ(edgeserv_WriteJitter(sid, data.data(), static_cast<int32_t>(len)), 1);
          model += data;
          if (rng() % 8 == 0) edgeserv_close(sid, 30000);
        }
        edgeserv_EndBatch(sid);
      });
    } else if (kind < 6) {
      const size_t len = rng() % 300001;
      std::string data(len, '\0');
      for (char& c : data) c = static_cast<char>('a' + counter++ % 26);
      uint8_t ok = 0;
      if (kind < 3)
        run_on_owner(box, [&] { ok = edgeserv_WriteJitter(sid, data.data(), static_cast<int32_t>(len)); });
      else
        ok = edgeserv_WriteJitter(sid, data.data(), static_cast<int32_t>(len));
      ASSERT_EQ(ok, 1);
      model += data;
    } else if (kind < 8) {
      const int64_t from = rng() % file_bytes.size();
      const int64_t until = from + rng() % (file_bytes.size() - from + 1);
      ASSERT_EQ(edgeserv_WriteFile(sid, file.c_str(), from, until), 1);
      model += file_bytes.substr(static_cast<size_t>(from), static_cast<size_t>(until - from));
    } else if (kind == 8) {
      edgeserv_close(sid, 30000);  // kept: the next output takes it over
    } else {
      edgeserv_unclose(sid);
    }
  }
  const uint32_t last = rng() % 3;
  if (last == 0) edgeserv_close(sid, 0);
  if (last == 1) edgeserv_close(sid, 200);
  if (last == 2) edgeserv_ForceClose(sid);
  reader.join();
  close(fd);
  EXPECT_TRUE(closed);
  if (last == 2) {
    EXPECT_EQ(model.compare(0, received.size(), received), 0);
  } else {
    EXPECT_EQ(received.size(), model.size());
    EXPECT_TRUE(received == model);
    if (with_hook) {
      EXPECT_TRUE(wait_until([&] { return g_hooked.load() == model.size(); }));
    }
  }
  if (with_hook) edgeserv_DelWriteHook(counting_hook);
  (void)test;
}

// Six seeds of run_model from EDGE_MODEL_SEED (1 by default) over a file of file_seed's bytes.
void run_models(Output* test, uint16_t port, const std::string& file, uint32_t file_seed, bool batches) {
  const std::string file_bytes = random_bytes(700000, file_seed);
  vor::test::write_file(file, file_bytes);
  const char* env = getenv("EDGE_MODEL_SEED");
  const uint32_t first = env ? static_cast<uint32_t>(atoi(env)) : 1;
  for (uint32_t seed = first; seed < first + 6; ++seed) {
    run_model(test, port, file, file_bytes, seed, seed % 2 == 0, batches);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  EXPECT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; }));
}

TEST_F(Output, WritesAgainstAModel) { run_models(this, edge_.port(), dir_.file("model"), 11, false); }

TEST_F(Output, BatchedWritesAgainstAModel) { run_models(this, edge_.port(), dir_.file("model"), 12, true); }

// --- idle connections -------------------------------------------------------------------------

const std::string kKeep = "GET /keep HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kKeptAnswer = head_with_length(2) + "ok";

// A client connected and accepted, with its sid.
struct Client {
  int fd = -1;
  int64_t sid = 0;
};

Client connect_client(uint16_t port) {
  Client c;
  const int accepted = counts().accepts.load();
  c.fd = connect_blocking(port);
  if (wait_until([&] { return counts().accepts.load() > accepted; })) c.sid = counts().last_sid.load();
  return c;
}

bool send_text(int fd, const std::string& s) { return send(fd, s.data(), s.size(), 0) == static_cast<ssize_t>(s.size()); }

// The record holds an arena (and a parser), looked at under its lock.
bool holds_arena(int64_t sid) {
  edge::ClientLock lock(edge::context(), sid);
  client_rec* rec = lock.rec();
  return rec && (rec->arena || rec->parser);
}

uint64_t struct_pool_used() { return cu_xmem_used_space_size(edge::struct_pool()); }
uint64_t arena_pool_used() { return cu_xmem_used_space_size(edge::arena_pool()); }

// Idle kept-alive clients give their arenas back (the struct pool keeps only their records); the
// next request on each is served whole however its bytes arrive, and the arena goes back again.
TEST_F(Output, IdleKeptConnectionsGiveTheirArenasBackAndServeTheNextRequest) {
  constexpr int kClients = 16;
  const uint64_t pool_before = struct_pool_used();
  const uint64_t arenas_before = arena_pool_used();
  const uint64_t given_before = edge::arenas_given_back();
  std::vector<Client> clients;
  bool closed = false;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect_client(edge_.port()));
    ASSERT_GT(clients.back().sid, 0);
    ASSERT_TRUE(send_text(clients.back().fd, kKeep));
    ASSERT_EQ(read_all(clients.back().fd, kPatienceMs, &closed, kKeptAnswer.size()), kKeptAnswer);
  }
  ASSERT_TRUE(wait_until([&] { return edge::arenas_given_back() - given_before >= kClients; }));
  for (const Client& c : clients) EXPECT_FALSE(holds_arena(c.sid));
  EXPECT_EQ(arena_pool_used(), arenas_before);
  const uint64_t per_idle_client = (struct_pool_used() - pool_before) / kClients;
  printf("struct pool bytes per idle client: %llu\n", static_cast<unsigned long long>(per_idle_client));
  EXPECT_LT(per_idle_client, 1024u) << "the record alone";

  // The next request: whole, split inside the start line, split between CR and LF, and two
  // pipelined in one write.
  struct Case {
    std::vector<std::string> pieces;
    std::string answers;
  };
  const std::vector<Case> cases = {
      {{kKeep}, kKeptAnswer},
      {{"GET /ke", "ep HTTP/1.1\r\nHost: h\r\n\r\n"}, kKeptAnswer},
      {{"GET /keep HTTP/1.1\r\nHost: h\r\n\r", "\n"}, kKeptAnswer},
      {{kKeep + "GET /keep?close=6000 HTTP/1.1\r\nHost: h\r\n\r\n"}, kKeptAnswer + kKeptAnswer},
  };
  for (int i = 0; i < kClients; ++i) {
    const Case& c = cases[static_cast<size_t>(i) % cases.size()];
    SCOPED_TRACE("client " + std::to_string(i));
    for (size_t p = 0; p < c.pieces.size(); ++p) {
      const uint64_t taken = edge::arenas_taken();
      ASSERT_TRUE(send_text(clients[static_cast<size_t>(i)].fd, c.pieces[p]));
      // The first piece takes the arena again: the rest arrives in a later read.
      if (p == 0 && c.pieces.size() > 1) {
        ASSERT_TRUE(wait_until([&] { return edge::arenas_taken() > taken; }));
      }
    }
    EXPECT_EQ(read_all(clients[static_cast<size_t>(i)].fd, kPatienceMs, &closed, c.answers.size()), c.answers);
    EXPECT_FALSE(closed);
  }
  EXPECT_TRUE(wait_until([&] { return edge::arenas_given_back() - given_before >= 2 * kClients; }));
  EXPECT_EQ(arena_pool_used(), arenas_before);
  for (const Client& c : clients) close(c.fd);
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  EXPECT_TRUE(wait_until([&] { return struct_pool_used() == pool_before; }));
}

// An answer still queued to a client that does not read keeps its connection's arena across
// idle ticks (a kept-alive client on the same slave thread gives its arena back meanwhile); the
// answer arrives whole, and then that arena goes back too.
TEST(IdleArenas, AQueuedAnswerKeepsItsArenaUntilItIsSent) {
  counts().accepts = 0;
  Edge edge({&g_router}, edge::Settings{}, 1);
  const uint64_t given_before = edge::arenas_given_back();
  Client slow;
  slow.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(slow.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in to = vor::test::loopback(edge.port());
  ASSERT_EQ(connect(slow.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(send_text(slow.fd, "GET /big/3000000?close=30000 HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(wait_until([] { return counts().accepts.load() == 1; }));
  slow.sid = counts().last_sid.load();
  ASSERT_TRUE(wait_until([&] { return edgeserv_GetWritableLen(slow.sid) > 0; }));

  const Client kept = connect_client(edge.port());
  bool closed = false;
  ASSERT_TRUE(send_text(kept.fd, kKeep));
  ASSERT_EQ(read_all(kept.fd, kPatienceMs, &closed, kKeptAnswer.size()), kKeptAnswer);
  ASSERT_TRUE(wait_until([&] { return edge::arenas_given_back() > given_before; }));
  EXPECT_FALSE(holds_arena(kept.sid));
  EXPECT_TRUE(holds_arena(slow.sid));

  const std::string want = head_with_length(3000000) + std::string(3000000, 'b');
  const std::string got = read_all(slow.fd, kPatienceMs, &closed, want.size());
  EXPECT_TRUE(got == want) << got.size() << " bytes, " << want.size() << " expected";
  EXPECT_TRUE(wait_until([&] { return !holds_arena(slow.sid); }));
  close(slow.fd);
  close(kept.fd);
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
}

// --- pool limits ------------------------------------------------------------------------------

// The byte-queue pool cut to a few pages and 20 slow clients sent 1 MB each: every client gets
// its whole answer or a cut connection, never a short answer on a connection left open.
TEST_F(Output, ADryPoolCutsConnectionsAndNeverLeavesAHole) {
  cu_xmem* small = cu_xmem_init_ext(cu_sem_malloc(), 1ull << 20, 1, 0, nullptr, nullptr, nullptr);
  cu_xmem* normal = edge::xjitter_pool();
  edge::set_xjitter_pool(small);
  std::vector<int> fds;
  const std::string req = "GET /big/3000000?close=30000&sndbuf=8192 HTTP/1.1\r\nHost: h\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int rcv = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    const sockaddr_in to = vor::test::loopback(edge_.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  ASSERT_TRUE(wait_until([] { return counts().accepts.load() == 20; }));
  const size_t whole = head_with_length(3000000).size() + 3000000;
  int full = 0;
  int cut = 0;
  for (int fd : fds) {
    bool closed = false;
    // Every read ends at the whole answer or the close: the long wait only matters to a
    // connection left open, and keeps a loaded machine's stalls from looking like one.
    const std::string got = read_all(fd, kEndWithinMs, &closed, whole);
    if (got.size() == whole) {
      ++full;
    } else {
      EXPECT_TRUE(closed) << got.size() << " bytes on a connection left open";
      ++cut;
    }
    close(fd);
  }
  EXPECT_EQ(full + cut, 20);
  EXPECT_GT(cut, 0);
  EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  edge::set_xjitter_pool(normal);
  cu_xmem_exit(small);
}

// --- output marks -----------------------------------------------------------------------------

std::string sized_request(int64_t n, uint32_t k, bool other, bool first) {
  return "GET /sized/" + std::to_string(n) + "?i=" + std::to_string(k) + (other ? "&other=1" : "") +
         (first ? "&sndbuf=16384" : "") + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// A client with a small receive buffer, connected and accepted: its fd and sid.
Client connect_small(uint16_t port, int rcvbuf) {
  Client c;
  const int accepted = counts().accepts.load();
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const sockaddr_in to = vor::test::loopback(port);
  if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return c;
  if (wait_until([&] { return counts().accepts.load() > accepted; })) c.sid = counts().last_sid.load();
  return c;
}

// Sends the bytes in pieces of random size on a thread of its own (a send blocks while the node
// does not read).
std::thread send_in_pieces(int fd, std::string bytes, uint32_t seed) {
  return std::thread([fd, bytes = std::move(bytes), seed] {
    std::mt19937 rng(seed);
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t n = std::min<size_t>(bytes.size() - at, 1 + rng() % 4000);
      const ssize_t sent = send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
      if (sent <= 0) return;
      at += static_cast<size_t>(sent);
    }
  });
}

// Reads want.size() bytes (or until the node closes or stays silent for the patience), pausing
// now and then.
std::string read_slowly(int fd, size_t want, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string got;
  char b[65536];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPatienceMs) <= 0) break;
    const ssize_t n = recv(fd, b, 1 + rng() % sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
    if (rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  }
  return got;
}

// Ends the client once reading is over: a node that stopped answering leaves the sender blocked
// in a send, and the shutdown ends that send so the test ends too.
void end_client(int fd, std::thread& sender) {
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
}

size_t first_difference(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(n), b.begin()).first - a.begin());
}

// Pipelined requests whose answers, drawn at random from a few bytes to more than the mark, are
// written on the connection's thread or on another one, while the client sends in random pieces
// and reads at a random pace: against the model (the answers in request order), every answer
// arrives whole and in order, no request starts while the connection holds more than the marks
// allow, the node holds no more than a read of request bytes behind the started ones, and the
// marks were passed (so requests did wait for the drain).
TEST_F(Output, PipelinedAnswersWaitBehindTheOutputMarksAgainstAModel) {
  OtherThread other;
  g_other = &other;
  const char* env = getenv("EDGE_MODEL_SEED");
  const uint32_t first = env ? static_cast<uint32_t>(atoi(env)) : 1;
  for (uint32_t seed = first; seed < first + 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    marks().reset();
    std::mt19937 rng(seed);
    std::string requests;
    std::string model;
    constexpr uint32_t kRequests = 300;
    for (uint32_t k = 0; k < kRequests; ++k) {
      const uint32_t kind = rng() % 20;
      const int64_t n = kind < 11 ? rng() % 2001 : kind < 17 ? 5000 + rng() % 55001 : 200000 + rng() % 400001;
      requests += sized_request(n, k, rng() % 3 == 0, k == 0);
      model += sized_answer(n, k);
    }
    const Client c = connect_small(edge_.port(), 16384);
    ASSERT_GT(c.sid, 0);
    std::thread sender = send_in_pieces(c.fd, requests, seed);
    const std::string got = read_slowly(c.fd, model.size(), seed + 1000);
    end_client(c.fd, sender);
    EXPECT_EQ(got.size(), model.size());
    EXPECT_TRUE(got == model) << "the answers differ from the model from byte " << first_difference(got, model);
    EXPECT_EQ(marks().starts.load(), kRequests);
    EXPECT_LE(marks().most_unsent_at_start.load(), edge::kOutputHigh);
    EXPECT_LE(marks().most_tasks_at_start.load(), edge::kOutputTasks);
    EXPECT_LE(marks().most_held_at_start.load(), 65536u);
    EXPECT_GT(marks().most_unsent_after_answer.load(), edge::kOutputHigh);
    if (HasFailure()) break;
  }
  g_other = nullptr;
  // A connection the node stopped answering may stay paused, its peer's close unseen.
  if (!HasFailure()) {
    EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  }
}

// True while the node holds the client's next request behind its full output, reading paused.
bool paused_behind_output(int64_t sid) {
  edge::ClientLock lock(edge::context(), sid);
  client_rec* rec = lock.rec();
  return rec && !rec->reading && edge::held_request_bytes(rec) > 0 && edge::output_full(rec);
}

// A client that pipelines 20,000 requests and does not read: the node answers until the output
// passes the mark, then holds the next request and stops reading, its output and the bytes it
// read bounded; once the client reads, every answer arrives in order.
TEST_F(Output, ANonReadingPipelinerGetsOneMarkOfOutputAndEveryAnswerOnceItReads) {
  OtherThread other;
  g_other = &other;
  marks().reset();
  constexpr uint32_t kRequests = 20000;
  std::string requests;
  std::string model;
  std::vector<size_t> sent_before{0};  // request bytes before request k
  for (uint32_t k = 0; k < kRequests; ++k) {
    requests += sized_request(1000, k, k % 2 == 1, k == 0);
    sent_before.push_back(requests.size());
    model += sized_answer(1000, k);
  }
  // The node's own output mark, not the client's buffer, holds the answers back. A buffer that
  // takes a single segment lets the loopback's TCP send only on its persist timer (the window
  // stays a few bytes under the sender's segment, clamped to half the largest window seen), and
  // the answers then crawl in at a few KB a poll for minutes.
  const Client c = connect_small(edge_.port(), 65536);
  ASSERT_GT(c.sid, 0);
  std::thread sender = send_in_pieces(c.fd, requests, 7);
  ASSERT_TRUE(wait_until([&] { return paused_behind_output(c.sid); }));
  {
    edge::ClientLock lock(edge_.ctx(), c.sid);
    client_rec* rec = lock.rec();
    ASSERT_NE(rec, nullptr);
    const uint64_t started = marks().starts.load();
    EXPECT_LT(started, kRequests / 10);
    EXPECT_LE(edge::unsent_output(rec), edge::kOutputHigh + sized_answer(1000, 0).size());
    // What the node read beyond the requests it started: at most one read.
    const uint32_t received = std::atomic_ref<uint32_t>(rec->received).load();
    EXPECT_LE(received, sent_before[started] + 65536);
  }
  const std::string got = read_slowly(c.fd, model.size(), 8);
  end_client(c.fd, sender);
  EXPECT_EQ(got.size(), model.size());
  EXPECT_TRUE(got == model);
  EXPECT_EQ(marks().starts.load(), kRequests);
  g_other = nullptr;
  // A connection the node stopped answering may stay paused, its peer's close unseen.
  if (!HasFailure()) {
    EXPECT_TRUE(wait_until([] { return edgeserv_GetNumOfConnections() == 0; }));
  }
}

}  // namespace

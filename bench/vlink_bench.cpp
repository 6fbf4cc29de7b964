// UDP link datagrams per second, our client to our server on 127.0.0.1, beside plain
// sendto/recvfrom between two sockets. Each iteration sends a burst and waits (at most 1 s)
// for what arrives; datagrams lost to a full socket buffer count as not delivered.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "vor_box.h"
#include "vor_udp_vlink_client.h"
#include "vor_udp_vlink_server.h"

namespace {

// Datagrams written per iteration; the iteration then waits until this many more arrivals are
// counted, or until one second has passed.
constexpr int kBurst = 64;

// The data callback increments this counter and the benchmark loop reads it. It is never reset, so
// each iteration measures the difference from its value before the burst, and late arrivals from
// one burst count toward the next.
std::atomic<int64_t> g_arrived{0};

void on_data(vor_uvs*, void*, const char*, int32_t) { g_arrived.fetch_add(1, std::memory_order_relaxed); }
// Every client that arrives is accepted with on_data as its data callback, so each datagram the
// server delivers bumps g_arrived.
void on_accept(vor_uvs* s, void*, int32_t id, const char*, uint16_t) {
  vor_uvs_AcceptClient(s, id, on_data, nullptr, nullptr, nullptr);
}
void on_connected(vor_uvc*, void* ud) { static_cast<std::atomic<bool>*>(ud)->store(true); }

// Binds an ephemeral loopback port to learn a free number and then closes the socket. The port can
// be taken again before the server binds it, which is why the caller retries.
uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Yields in a loop until done() is true or one second has passed. It returns in either case, so
// callers must check the condition themselves.
template <class Done>
void wait_bounded(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

void BM_LinkClientToServer(benchmark::State& state) {
  const std::string payload(size_t(state.range(0)), 'p');
  vor_box* server_box = vorx_ThreadBox_create();
  vor_box* client_box = vorx_ThreadBox_create();
  vor_uvs* s = vor_uvs_make();
  vor_uvc* c = vor_uvc_make();
  uint16_t port = 0;
  // Makes up to 50 attempts with fresh ports; if all of them fail, port stays 0.
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    const uint16_t p = free_udp_port();
    if (vor_uvs_attach(server_box, s, p, on_accept, nullptr, nullptr, nullptr)) port = p;
  }
  std::atomic<bool> connected{false};
  vor_uvc_attach(client_box, c, "127.0.0.1", port, on_connected, &connected, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
  wait_bounded([&] { return connected.load(); });
  // When the one-second wait ended without a connection, the run is reported as an error rather
  // than as a measurement.
  if (!connected) state.SkipWithError("the link did not connect");
  int64_t delivered = 0;
  for (auto _ : state) {
    const int64_t before = g_arrived.load();
    for (int i = 0; i < kBurst; ++i) vor_uvc_write(c, payload.data(), int32_t(payload.size()));
    wait_bounded([&] { return g_arrived.load() - before >= kBurst; });
    // Adds what actually arrived, which falls short of kBurst after a timeout. The counter is
    // turned into a rate over wall-clock time because of UseRealTime.
    delivered += g_arrived.load() - before;
  }
  state.counters["delivered/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
  vor_uvc_free(c);
  vor_uvs_free(s);
  vorx_ThreadBox_destroy(client_box);
  vorx_ThreadBox_destroy(server_box);
}
// Real time is used because the sending and receiving happen on the boxes' threads, not on the
// benchmark thread.
BENCHMARK(BM_LinkClientToServer)->Arg(64)->Arg(10238)->UseRealTime();

void BM_PlainSendtoRecvfrom(benchmark::State& state) {
  const std::string payload(size_t(state.range(0)) + 2, 'p');
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 1 << 20;
  // A 1 MiB receive buffer holds a full burst of the larger size: 64 datagrams of 10240 bytes are
  // 655360 bytes.
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // getsockname fills in the port the kernel chose, so a becomes the destination address for
  // sendto.
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  std::string buf(65536, '\0');
  int64_t delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    pollfd p{rx, POLLIN, 0};
    // Reads at most kBurst datagrams and waits up to 1000 ms for each one. A poll timeout ends the
    // iteration early, and datagrams dropped by the kernel simply go uncounted.
    for (int got = 0; got < kBurst && poll(&p, 1, 1000) == 1; ++got) {
      if (recvfrom(rx, buf.data(), buf.size(), 0, nullptr, nullptr) > 0) ++delivered;
    }
  }
  state.counters["delivered/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
  close(tx);
  close(rx);
}
BENCHMARK(BM_PlainSendtoRecvfrom)->Arg(64)->Arg(10238)->UseRealTime();

}  // namespace

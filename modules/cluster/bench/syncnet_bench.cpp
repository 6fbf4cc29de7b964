// The master's event senders: syncnet_SessionIDNew from 4 threads to 1 and 50 logged-in slave
// sockets, each read by its own thread. Prints events sent per second, the 99th percentile from
// the call to a slave's receipt, and how long syncnet_SynConfig (which only takes the role lock
// and compares the settings) waits meanwhile: the role lock as the senders leave it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "syncnet_test_env.h"

namespace {

constexpr int kSenders = 4;
constexpr int kEventsPerSender = 2000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double p99(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, v.size() * 99 / 100)]) / 1000.0;
}

// Reads packets until it has seen `want` session events; keeps each one's delay.
void read_events(Peer* peer, int want, std::vector<int64_t>* delays) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int seen = 0;
  while (seen < want && std::chrono::steady_clock::now() < deadline) {
    const std::string p = peer->next_packet(std::chrono::seconds(5));
    if (p.empty()) continue;
    const size_t at = p.find("value=\"");
    if (at == std::string::npos) continue;
    delays->push_back(now_ns() - std::stoll(p.substr(at + 7)));
    ++seen;
  }
}

void BM_SessionEventsToSlaves(benchmark::State& state) {
  const int slaves = static_cast<int>(state.range(0));
  env();
  set_none();
  const uint16_t port = vor::test::free_port();
  set_master(std::to_string(port), "pw");
  vor::test::wait_until([] { return vor::syncnet::handle()->listener.load() > 0; });
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < slaves; ++i) {
    peers.push_back(std::make_unique<Peer>(port));
    peers.back()->login("pw", "s" + std::to_string(i));
  }
  std::vector<int64_t> delays;
  std::vector<int64_t> waits;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<int64_t>> per_reader(static_cast<size_t>(slaves));
    std::vector<std::thread> readers;
    for (int i = 0; i < slaves; ++i) readers.emplace_back(read_events, peers[i].get(), kSenders * kEventsPerSender, &per_reader[i]);
    std::atomic<bool> sending{true};
    std::thread probe([&] {
      while (sending) {
        const int64_t t0 = now_ns();
        syncnet_SynConfig();
        waits.push_back(now_ns() - t0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const int64_t start = now_ns();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([] {
        for (int i = 0; i < kEventsPerSender; ++i) {
          syncnet_SessionIDNew("bench.test", "sid", std::to_string(now_ns()).c_str(), "/", 60);
        }
      });
    }
    for (std::thread& t : senders) t.join();
    seconds = static_cast<double>(now_ns() - start) / 1e9;
    sending = false;
    probe.join();
    for (std::thread& t : readers) t.join();
    for (auto& v : per_reader) delays.insert(delays.end(), v.begin(), v.end());
  }
  state.counters["events_per_s"] = kSenders * kEventsPerSender / seconds;
  state.counters["received"] = static_cast<double>(delays.size());
  state.counters["p99_delivery_us"] = p99(delays);
  state.counters["p99_synconfig_wait_us"] = p99(waits);
  peers.clear();
  set_none();
}
BENCHMARK(BM_SessionEventsToSlaves)->Arg(1)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

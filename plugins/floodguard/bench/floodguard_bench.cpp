// The request hook's cost: one request on a kept-alive connection per iteration against ten
// high-limit rules (the client sends the cookie back), from 1, 4 and 8 threads, each thread with
// its own client address and connection. The guard's one lock is what the threads share.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "floodguard.h"
#include "floodguard_fake_env.h"

namespace {

using namespace vor::floodguard;
using namespace vor::floodguard::test;

constexpr char kName[] = "quorin-benc-hmrk";
constexpr char kValue[] = "BENCHBENCHBENCHBENCHBENCHBENCH12";

struct Shared {
  FakeEnv env;
  std::unique_ptr<Guard> guard;
  Shared() {
    std::string ini = "[floodguard]\nmax-connections-per-ip=1000\n";
    for (int r = 0; r < 10; ++r) ini += rule_ini(r, "^www" + std::to_string(r) + "?\\.example\\.com/", 1000, 60, 100000000, 60);
    guard = std::make_unique<Guard>(env, settings_from(ini, env), kName, kValue);
    env.guard = guard.get();
  }
};

Shared& shared() {
  static Shared* one = new Shared;  // lives for the process, as the plug-in's does
  return *one;
}

void request_hook(benchmark::State& state) {
  Guard& guard = *shared().guard;
  const int64_t sid = 1000 + state.thread_index();
  const std::string ip = "10.0.0." + std::to_string(1 + state.thread_index());
  guard.sock_init(sid, ip.c_str());
  Head head = get("www.example.com", "/static/app.js?v=1",
                  std::string("User-Agent: bench\r\nCookie: theme=dark; ") + kName + "=" + kValue + "\r\n");
  guard.request(sid, head.get());  // the host's first request makes its tables
  for (auto _ : state) benchmark::DoNotOptimize(guard.request(sid, head.get()));
  guard.sock_exit(sid);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(request_hook)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

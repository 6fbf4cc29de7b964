// HdrTweak's request hook per head at 10 and 1,000 rules, one of them applying.
#include <benchmark/benchmark.h>

#include "hdrtweak.h"
#include "plugin_test_kit.h"

namespace {

using vor::plugins::test::Head;
using vor::plugins::test::make_head;

// Builds count rules where only the last names a.test, so every run walks all the rules before one
// applies.
void BM_RequestRules(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string text = "[Request]\n";
  for (int i = 0; i < count; ++i) {
    const std::string host = i == count - 1 ? "a.test" : "h" + std::to_string(i) + ".test";
    text += "Match-Host-" + std::to_string(i) + "=" + host + "\nSet-Header-" + std::to_string(i) + "=X-Tweak: on\n";
  }
  vor::plugins::test::IniFile ini(text);
  vor::plugins::test::RecordingOutput out;
  vor::hdrtweak::HdrTweak plugin(ini.path(), "3.7.9", out);
  for (auto _ : state) {
    // Making the head is kept out of the timing, and each run needs a fresh head because the hook
    // edits the head in place, adding X-Tweak.
    state.PauseTiming();
    Head head = make_head("GET /x HTTP/1.1\r\nHost: a.test\r\nUser-Agent: bench\r\nAccept: */*\r\n");
    state.ResumeTiming();
    plugin.request(head.get());
    // Keeps the edited head from being treated as unused.
    benchmark::DoNotOptimize(head.get());
  }
}
BENCHMARK(BM_RequestRules)->Arg(10)->Arg(1000);

}  // namespace

// Bounded waits of the tests: a condition is polled until it holds or a generous limit has
// passed, so a loaded machine (ctest runs many cases side by side) slows a test down instead of
// failing it, and a fast machine does not wait at all.
#pragma once
#include <chrono>
#include <thread>

namespace vor::test {

// How long a test waits for something another thread or process is expected to do. Generous: a
// sanitizer build on a machine loaded many times over its cores starts a daemon or a python peer
// in 20 s and more. A test that checks that something does NOT happen states its own short limit.
constexpr std::chrono::milliseconds kPatience{60000};
// The same in poll(2)'s milliseconds, and in the whole seconds of curl's --max-time, timeout(1)
// and the peer scripts' socket time-outs.
constexpr int kPatienceMs = static_cast<int>(kPatience.count());
constexpr long kPatienceSeconds = std::chrono::duration_cast<std::chrono::seconds>(kPatience).count();

// True as soon as ready() holds; false when it still does not after limit.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vor::test

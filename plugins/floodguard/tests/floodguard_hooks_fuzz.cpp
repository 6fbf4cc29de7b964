// Arbitrary X-Forwarded-For, X-Real-IP, Cookie, Host and target through the hooks: the input's
// lines, five to a request, on two connections from one address. After each close that address's
// counts are 0; after the timers run out and two sweeps nothing is left.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "floodguard.h"
#include "floodguard_fake_env.h"
#include "vor_fuzz_check.h"

using vor::test::require;
namespace fg = vor::floodguard;

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size() && lines.size() < 200) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    std::erase(line, '\r');
    std::erase(line, '\0');
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(size ? reinterpret_cast<const char*>(data) : "", size);
  fg::test::FakeEnv env;
  const std::string ini = "[floodguard]\nresponse-503-status=1\n" + fg::test::rule_ini(0, "/", 2, 2, 6, 1) +
                          fg::test::rule_ini(1, "^a", 1, 1, 3, 1, "a/x");
  fg::Guard guard(env, fg::test::settings_from(ini, env), "quorin-fuzz-fuzz", "FUZZFUZZFUZZFUZZFUZZFUZZFUZZFUZZ");
  env.guard = &guard;
  const std::vector<std::string> lines = lines_of(text);
  int64_t sid = 1;
  guard.sock_init(sid, "127.0.0.2");
  guard.sock_init(sid + 1, "127.0.0.2");
  for (size_t i = 0; i + 5 <= lines.size(); i += 5) {
    const std::string head = "GET " + lines[i + 4] + " HTTP/1.1\r\nX-Forwarded-For: " + lines[i] +
                             "\r\nX-Real-IP: " + lines[i + 1] + "\r\nCookie: " + lines[i + 2] + "\r\nHost: " +
                             lines[i + 3] + "\r\n";
    fg::test::Head request = fg::test::make_head(head);
    const int64_t on = sid + static_cast<int64_t>((i / 5) % 2);
    guard.request(on, request.get());
    fg::test::Head response = fg::test::make_head("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
    guard.response(on, request.get(), response.get());
    env.advance(300);
    if ((i / 5) % 7 == 6) {  // now and then a connection ends and a new one starts
      guard.sock_exit(sid);
      guard.sock_exit(sid + 1);
      require(guard.census().inflight == 0 && guard.census().counted_conns == 0);
      sid += 2;
      guard.sock_init(sid, "127.0.0.2");
      guard.sock_init(sid + 1, "127.0.0.2");
    }
  }
  guard.sock_exit(sid);
  guard.sock_exit(sid + 1);
  require(guard.census().inflight == 0 && guard.census().counted_conns == 0 && guard.census().connections == 0);
  for (int i = 0; i < 20 && env.timers() > 0; ++i) env.advance(1000);
  guard.sweep();
  guard.sweep();
  require(guard.census().filters == 0 && guard.census().host_tables == 0 && env.timers() == 0);
  env.guard = nullptr;
  return 0;
}

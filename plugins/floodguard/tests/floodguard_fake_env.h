// A fake world for the flood guard: a millisecond clock the test moves, timers fired by that
// clock, and a record of every close, page, console and log line. Thread-safe; the guard is
// never called with the fake's own lock held.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cu_sock.h"
#include "floodguard.h"
#include "http_parser.h"
#include "vor_tempdir.h"

namespace vor::floodguard::test {

// Records everything the guard asks of its environment and runs timers on a fake millisecond
// clock. The guard is called back only from advance, and only after the lock is released, so the
// guard may start or stop timers from inside timer_fired.
class FakeEnv : public Env {
 public:
  // The guard that advance reports due timers to. While it is null, timers still come due and are
  // removed, but nothing is told.
  Guard* guard = nullptr;

  int64_t now() override {
    std::lock_guard<std::mutex> held(mu_);
    // Whole seconds only. The fake clock starts at the epoch and each 1000 ms of advance adds one
    // second, so 1999 ms after the start this still returns 1700000001.
    return epoch_ + now_ms_ / 1000;
  }
  void force_close(int64_t sid) override { add(force_closed_, sid); }
  void faster_close(int64_t sid) override { add(faster_closed_, sid); }
  void redirect(int64_t sid, const char* url) override {
    std::lock_guard<std::mutex> held(mu_);
    redirects_.emplace_back(sid, url);
  }
  void unavailable(int64_t sid) override { add(unavailable_, sid); }
  bool location(const char* ip, char* area, int32_t area_len) override {
    std::lock_guard<std::mutex> held(mu_);
    auto found = locations_.find(ip);
    if (found == locations_.end()) return false;
    // Copies the stored area, truncating it to area_len - 1 bytes plus the terminator. An unknown
    // address returns false and leaves the buffer untouched.
    std::snprintf(area, static_cast<size_t>(area_len), "%s", found->second.c_str());
    return true;
  }
  int32_t start_timer(uint32_t ms, bool loop, uint64_t token) override {
    std::lock_guard<std::mutex> held(mu_);
    // A refused timer gets -1 and nothing is stored, which lets a test make the guard's timer
    // start fail.
    if (refuse_timers_) return -1;
    // Ids start at 1 and only increase, so a stopped id is never handed out again and a late
    // stop_timer on it erases nothing.
    const int32_t id = next_timer_++;
    // The first firing is one period after the current fake time, and a looping timer keeps that
    // period.
    timers_[id] = Timer{now_ms_ + ms, ms, loop, token};
    return id;
  }
  void stop_timer(int32_t id) override {
    std::lock_guard<std::mutex> held(mu_);
    // Stopping an unknown, already fired or never started id is a no-op.
    timers_.erase(id);
  }
  void console(const std::string& line) override { add(console_, line); }
  void edge_error(const std::string& line) override { add(edge_errors_, line); }
  void log_notice(const std::string& line) override { add(notices_, line); }
  void log_error(const std::string& line) override { add(log_errors_, line); }

  // Moves the clock by ms, firing every timer that comes due on the way, in time order.
  void advance(int64_t ms) {
    std::unique_lock<std::mutex> held(mu_);
    const int64_t target = now_ms_ + ms;
    // Caps the firings handled in one call, so a looping timer whose period never moves it past
    // target cannot spin forever.
    for (int guard_loop = 0; guard_loop < 1000000; ++guard_loop) {
      // Picks the earliest due timer. When two are due at the same time, the map order makes the
      // lower id fire first.
      auto next = std::min_element(timers_.begin(), timers_.end(),
                                   [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      if (next == timers_.end() || next->second.due > target) break;
      const int32_t id = next->first;
      const uint64_t token = next->second.token;
      // The clock moves to each firing's due time, so now() seen inside timer_fired is the firing
      // time and not the end of the step. The max keeps the clock from ever going back.
      now_ms_ = std::max(now_ms_, next->second.due);
      // A looping timer is rescheduled before the callback runs. A one-shot timer is erased first,
      // so a stop_timer on it from the callback finds nothing.
      if (next->second.loop) {
        next->second.due += next->second.period;
      } else {
        timers_.erase(next);
      }
      // The lock is dropped around the callback because the guard calls back into start_timer,
      // stop_timer and the log methods, which take mu_. Timers started during the callback that
      // fall at or before target fire in this same call.
      held.unlock();
      if (guard) guard->timer_fired(token, id);
      held.lock();
    }
    // After the last due timer the clock lands exactly on target, even when no timer fired.
    now_ms_ = target;
  }

  void set_epoch(int64_t seconds) {
    std::lock_guard<std::mutex> held(mu_);
    epoch_ = seconds;
  }
  // The value is stored as given. The guard receives it byte for byte through location, so tests
  // hand it GBK text.
  void set_location(const std::string& ip, const std::string& gbk) {
    std::lock_guard<std::mutex> held(mu_);
    locations_[ip] = gbk;
  }
  void refuse_timers(bool refuse) {
    std::lock_guard<std::mutex> held(mu_);
    refuse_timers_ = refuse;
  }
  // The number of live timers. Tests poll this until it reaches 0 to know every window and block
  // has ended.
  size_t timers() {
    std::lock_guard<std::mutex> held(mu_);
    return timers_.size();
  }
  size_t faster_closes(int64_t sid) { return count(faster_closed_, sid); }
  size_t force_closes(int64_t sid) { return count(force_closed_, sid); }
  size_t pages_503(int64_t sid) { return count(unavailable_, sid); }
  std::vector<std::pair<int64_t, std::string>> redirects() {
    std::lock_guard<std::mutex> held(mu_);
    return redirects_;
  }
  std::vector<std::string> console_lines() { return copy(console_); }
  std::vector<std::string> edge_error_lines() { return copy(edge_errors_); }
  std::vector<std::string> notice_lines() { return copy(notices_); }
  std::vector<std::string> log_error_lines() { return copy(log_errors_); }

 private:
  // due is an absolute time in fake milliseconds; period is the interval that a looping timer adds
  // after each firing.
  struct Timer {
    int64_t due;
    int64_t period;
    bool loop;
    uint64_t token;
  };
  template <class T>
  void add(std::vector<T>& list, T value) {
    std::lock_guard<std::mutex> held(mu_);
    list.push_back(std::move(value));
  }
  // A sid recorded twice is counted twice, so a test can check that a close or page happened
  // exactly once.
  size_t count(const std::vector<int64_t>& list, int64_t sid) {
    std::lock_guard<std::mutex> held(mu_);
    return static_cast<size_t>(std::count(list.begin(), list.end(), sid));
  }
  // Returns a copy taken under the lock, so callers can compare it while other threads keep
  // appending.
  std::vector<std::string> copy(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> held(mu_);
    return list;
  }

  std::mutex mu_;
  int64_t epoch_ = 1700000000;
  int64_t now_ms_ = 0;
  int32_t next_timer_ = 1;
  bool refuse_timers_ = false;
  std::map<int32_t, Timer> timers_;
  std::map<std::string, std::string> locations_;
  std::vector<int64_t> force_closed_, faster_closed_, unavailable_;
  std::vector<std::pair<int64_t, std::string>> redirects_;
  std::vector<std::string> console_, edge_errors_, notices_, log_errors_;
};

// A parsed request head from its lines (the blank line is added).
struct ParserFree {
  // Used as the deleter of Head, so every parser made by make_head is freed when its Head goes out
  // of scope.
  void operator()(http_parser* p) const { http_parser_free(p); }
};
using Head = std::unique_ptr<http_parser, ParserFree>;

inline Head make_head(const std::string& text) {
  Head head(http_parser_make());
  // The request or status lines end in their own CRLF; this extra CRLF is the blank line that ends
  // the head.
  const std::string whole = text + "\r\n";
  http_parser_parse(head.get(), whole.data(), static_cast<int32_t>(whole.size()));
  // The index is built after parsing, before the guard looks up headers such as Host or Cookie.
  http_parser_buildIndex(head.get());
  return head;
}

// "GET target HTTP/1.1" with a Host and the extra header lines given.
inline Head get(const std::string& host, const std::string& target = "/", const std::string& extra = "") {
  // For example, get("a.test", "/p") parses "GET /p HTTP/1.1", then "Host: a.test", then the blank
  // line. Each extra line must end in its own CRLF.
  return make_head("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra);
}

// Settings from an ini text written to a temporary file.
inline Settings settings_from(const std::string& text, Env& env) {
  // The directory goes away when this function returns, which is after load_settings has read the
  // file, so the returned Settings must not depend on the file still being there.
  vor::test::TempDir dir;
  const std::string path = dir.file("floodguard.ini");
  vor::test::write_file(path, text);
  return load_settings(path.c_str(), env);
}

// One rule's ini lines.
inline std::string rule_ini(int index, const std::string& url, int concurrent, int timeout, int requests,
                            int blocking, const std::string& redirect = "") {
  const std::string n = std::to_string(index);
  // For example, rule_ini(0, "/", 2, 2, 6, 1) gives five lines, url, concurrent-requests,
  // filter-timeout, filter-requests and blocking-timeout, all with suffix -0.
  std::string text = "floodguard-url-" + n + "=" + url + "\n" + "floodguard-concurrent-requests-" + n + "=" +
                     std::to_string(concurrent) + "\n" + "floodguard-filter-timeout-" + n + "=" +
                     std::to_string(timeout) + "\n" + "floodguard-filter-requests-" + n + "=" +
                     std::to_string(requests) + "\n" + "floodguard-blocking-timeout-" + n + "=" +
                     std::to_string(blocking) + "\n";
  // The redirect line is written only for a non-empty redirect; an empty one leaves the rule
  // without a redirect key.
  if (!redirect.empty()) text += "floodguard-redirect-url-" + n + "=" + redirect + "\n";
  return text;
}

inline uint32_t ip_of(const char* text) {
  uint32_t ip = 0;
  cu_sock_IPTo32bits(&ip, text);
  return ip;
}

}  // namespace vor::floodguard::test

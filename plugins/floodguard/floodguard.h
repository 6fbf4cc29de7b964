// floodguard: the flood-defence plug-in's logic. It limits the connections per client address,
// counts per rule, host and client address the requests in flight and the requests of a time
// window, hands clients a cookie and blocks an address that floods a host. The logic is one
// object behind a small seam (Env): the edge-server calls, the location look-up, the clock, the
// timers and the logs, so that tests drive it in-process with a fake clock and fake calls.
#pragma once
#include "vor_cxx_only.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cu_sem.h"
#include "gbk_to_utf8.h"
#include "http_parser.h"
#include "policydb.h"
#include "vor_kit.h"

namespace vor::floodguard {

// Past this many hosts in a rule, new hosts share one overflow pair of tables.
constexpr size_t kMaxHostsPerRule = 4096;
// Interval of the sweep that frees idle host tables.
constexpr uint32_t kSweepMs = 60000;
// The forwarded addresses and the socket's share four slots.
constexpr int kSlots = 4;
// Cookie lifetime, seconds.
constexpr uint32_t kCookieAge = 7200;
// The longest window or blocking period, seconds: the timers take 32-bit milliseconds.
constexpr int64_t kMaxTimeoutSeconds = UINT32_MAX / 1000;

// A rule's period in the timers' milliseconds (computed in 64 bits; loading refuses periods
// above kMaxTimeoutSeconds).
inline uint32_t timeout_ms(int32_t seconds) {
  const int64_t ms = int64_t{seconds} * 1000;
  return ms <= 0 ? 0 : ms >= int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// What the logic needs from the world.
class Env {
 public:
  virtual ~Env() = default;
  virtual int64_t now() = 0;  // seconds since 1970
  virtual void force_close(int64_t sid) = 0;
  virtual void faster_close(int64_t sid) = 0;
  virtual void redirect(int64_t sid, const char* url) = 0;
  virtual void unavailable(int64_t sid) = 0;  // the 503 page
  // The location look-up: its GBK text into area; false when nothing is known.
  virtual bool location(const char* ip, char* area, int32_t area_len) = 0;
  // A timer on the plug-in's box calling Guard::timer_fired(token, id); -1 when it cannot start.
  virtual int32_t start_timer(uint32_t ms, bool loop, uint64_t token) = 0;
  virtual void stop_timer(int32_t id) = 0;
  virtual void console(const std::string& line) = 0;     // standard output
  virtual void edge_error(const std::string& line) = 0;  // the edge server's log, as an error
  virtual void log_notice(const std::string& line) = 0;  // the plug-in's daily log
  virtual void log_error(const std::string& line) = 0;
};

using RuleObject = vor::Owned<xcache_rules, xcache_rules_free>;

// One valid rule: immutable once loaded.
struct Rule {
  RuleObject url;
  int32_t concurrent = 0;
  int32_t filter_timeout = 0;
  int32_t filter_requests = 0;
  int32_t blocking_timeout = 0;
  std::string redirect;  // empty: none
};

struct Settings {
  bool found = false;  // the settings file was read
  bool response_503 = false;
  bool log_on = true;
  int32_t max_connections = 128;
  std::vector<Rule> rules;
  std::vector<RuleObject> allow;
};

// Reads the settings file at path; missing file and bad keys are reported through env.
Settings load_settings(const char* path, Env& env);

// Milliseconds from the local time t to the next local midnight, 1,000 when that is 0.
uint32_t midnight_delay_ms(const std::tm& local);
// "../logs/plugins/floodlog-YYYY-MM-DD.log" of the local date.
std::string log_path(const std::tm& local);

// The request key: Host and the target's path (scheme and host part removed), or the Host alone
// for CONNECT; at most 4,095 characters.
std::string request_key(std::string_view method, std::string_view host, std::string_view target);
// The addresses of an X-Forwarded-For or X-Real-IP value in order, allowed ones left out.
std::vector<uint32_t> forwarded_addresses(std::string_view value, const std::vector<RuleObject>& allow);

struct HostTables;

// The rate filter of one rule, host and client address while a window or a block lasts.
struct Filter {
  uint64_t token = 0;  // the key of its timers
  uint32_t ip = 0;
  uint32_t count = 0;
  uint32_t cookie_count = 0;
  int32_t timer = -1;
  bool blocked = false;
  size_t rule = 0;
  HostTables* host = nullptr;
};

// In-flight counts and rate filters of one rule and host.
struct HostTables {
  std::unordered_map<uint32_t, uint32_t> inflight;
  std::unordered_map<uint32_t, std::unique_ptr<Filter>> filters;
  bool seen = true;  // a request came since the last sweep
  bool empty() const { return inflight.empty() && filters.empty(); }
};

class Guard {
 public:
  Guard(Env& env, Settings settings, std::string cookie_name, std::string cookie_value);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The hooks; false from request() means the request was taken over (answered or closed).
  void sock_init(int64_t sid, const char* ip);
  bool request(int64_t sid, http_parser* request);
  void response(int64_t sid, http_parser* request, http_parser* response);
  void sock_exit(int64_t sid);
  // A window or block timer fired; id is the timer's own.
  void timer_fired(uint64_t token, int32_t id);
  // Frees host tables that are empty and saw no request since the last sweep.
  void sweep();

  const Settings& settings() const { return settings_; }
  const std::string& cookie_name() const { return cookie_name_; }
  const std::string& cookie_value() const { return cookie_value_; }
  // The location text (UTF-8) of an address.
  std::string location_of(const char* ip);

  // What tests read.
  struct Census {
    size_t connections = 0;      // connection records
    uint64_t counted_conns = 0;  // sum of the per-address connection counts
    uint64_t inflight = 0;       // sum of all in-flight counts
    size_t filters = 0;          // live filter records
    size_t host_tables = 0;      // host pairs, overflow pairs included
  };
  Census census();
  uint32_t connections_of(uint32_t ip);
  uint32_t inflight_of(size_t rule, const std::string& host, uint32_t ip);
  bool blocked(size_t rule, const std::string& host, uint32_t ip);
  size_t hosts_of(size_t rule);
  bool has_overflow(size_t rule);

 private:
  struct Conn;
  struct RuleTables {
    std::map<std::string, std::shared_ptr<HostTables>> hosts;
    std::shared_ptr<HostTables> overflow;
  };
  struct Verdict;

  bool allowed(const char* ip) const;
  bool cookie_valid(http_parser* request) const;
  std::shared_ptr<HostTables> tables_for(size_t rule, const std::string& host, bool* created);
  bool check_rate(size_t rule, HostTables& host, uint32_t ip, bool cookie);
  void start_block(Filter& filter);
  void drop_filter(Filter& filter);
  static void lower(HostTables& host, uint32_t ip);
  void uncount(Conn& conn);
  void log_blocking(const std::vector<uint32_t>& slots, const std::string& key);

  Env& env_;
  const Settings settings_;
  const std::string cookie_name_;
  const std::string cookie_value_;
  gbk_to_utf8* converter_;
  cu_sem lock_;  // guards everything below
  std::unordered_map<int64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<uint32_t, uint32_t> ip_counts_;
  std::vector<RuleTables> tables_;
  std::unordered_map<uint64_t, Filter*> live_;  // filters by token: a late timer finds nothing
  uint64_t next_token_ = 1;
};

}  // namespace vor::floodguard

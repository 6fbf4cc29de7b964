// prewarm's rules, its pending notes, queue and in-flight set, and the pump.
#include "prewarm.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vor_kit.h"

namespace vor::prewarm {

using plugins::format;

namespace {

const char* skip_blanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

// A number with optional blanks and "-" before it; false when no digit follows.
bool read_number(const char** text, int64_t* value) {
  // at keeps the position of a possible "-", so the sign is read from at while the digits may
  // follow blanks; "- 5" gives digits at "5" and value -5, a form strtoll alone would reject.
  const char* at = skip_blanks(*text);
  const char* digits = at;
  if (*digits == '-') digits = skip_blanks(digits + 1);
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  char* end = nullptr;
  // strtoll never sees the minus sign; end lands just past the last digit and is written back so
  // the caller goes on reading from there.
  const long long number = std::strtoll(digits, &end, 10);
  *value = *at == '-' ? -number : number;
  *text = end;
  return true;
}

}  // namespace

// Each bound is written only when its number is read. For "-5--10": min -5, the middle "-" is
// taken as the separator, max reads -10, and the clamp below raises max to -5.
void parse_length_range(const char* text, int64_t* min_length, int64_t* max_length) {
  if (!text) return;
  int64_t value = 0;
  // With no leading number (for example "x" or ""), neither bound changes, not even max.
  if (!read_number(&text, &value)) return;
  *min_length = value;
  text = skip_blanks(text);
  // The *text test is needed because strchr also matches the set's terminating NUL. Consuming one
  // separator keeps a "-" separator from being read as the sign of max. Blanks alone also work as
  // a separator, since read_number skips them.
  if (*text && std::strchr(",-_", *text)) ++text;
  if (read_number(&text, &value)) *max_length = value;
  // For "500-100" both bounds end as 500.
  if (*max_length < *min_length) *max_length = *min_length;
}

namespace {

// A listening value as the re-requests' target; nullopt when it names no port in 1-65535.
std::optional<Target> target_of(const char* listen) {
  if (!listen) return std::nullopt;
  const vor::ListenValue value = vor::split_listen_value(listen);
  // Out-of-range ports such as 70000, and text with no port such as "abc", give nullopt here, so
  // the caller tries the next config.
  if (!value.port_in_range()) return std::nullopt;
  Target target;
  target.port = static_cast<uint16_t>(value.port);
  if (!value.ip.empty() && value.ip != "0.0.0.0") target.host = value.ip;
  return target;
}

}  // namespace

// The edge config is tried first. A null config or a missing key gives nullptr, which target_of
// rejects, so an edge "70000" falls through to a daemon "8080".
Target proxy_target(cu_config* edge_config, cu_config* daemon_config) {
  for (cu_config* config : {edge_config, daemon_config}) {
    const char* listen = config ? cu_config_GetKey(config, "system", "proxy_port") : nullptr;
    if (std::optional<Target> target = target_of(listen)) return *target;
  }
  return Target{};
}

// On a missing file every field keeps its default (limit 3, no rules), so response() returns at
// once because active_ is empty.
Prewarm::Prewarm(const std::string& path, plugins::Output& out, Env& env) : out_(out), env_(env) {
  plugins::Config cfg = plugins::open_config(path, true);
  if (!cfg) {
    out_.report("[plugin -> prewarm] 'prewarm.ini' config file cann't be found!\r\n");
    return;
  }
  cu_config* c = cfg.get();
  display_ = plugins::display_switch(c, "system");
  limit_ = cu_config_GetKeyInt32(c, "system", "limit-cocurrent", 3);
  // Slots 0 to 255 are scanned with gaps allowed. Empty or missing URLs are skipped silently and
  // bad patterns are reported and skipped, so active_ keeps config order, which first_active
  // relies on.
  for (int i = 0; i <= 255; ++i) {
    const char* text = cu_config_GetKey(c, "active-url", plugins::indexed_key("limit-url-%d", i).c_str());
    if (!text || !*text) continue;
    ActiveRule rule;
    rule.url.reset(xcache_rules_make(text, 1, 1));
    if (!rule.url) {
      out_.report(format("[plugin -> prewarm -> active] '%s' pattern error!\r\n", text));
      continue;
    }
    const char* methods = cu_config_GetKey(c, "active-url", plugins::indexed_key("limit-method-%d", i).c_str());
    if (methods) rule.methods = methods;
    // A missing key passes nullptr, which parse_length_range ignores, leaving the range 0 to
    // 2147483647.
    parse_length_range(cu_config_GetKey(c, "active-url", plugins::indexed_key("limit-content-length-%d", i).c_str()),
                       &rule.min_length, &rule.max_length);
    active_.push_back(std::move(rule));
  }
  refuse_ = plugins::load_refuse_list(c, "refuse-url", "[plugin -> prewarm -> refuse] '%s' pattern error!\r\n", out_);
}

// Pending notes are not counted, so one key can be noted on two sids; the second enqueue is then
// dropped.
bool Prewarm::known_locked(const std::string& key) const {
  return queued_.count(key) != 0 || in_flight_.count(key) != 0;
}

// Both a duplicate key and a full queue (kQueueMax, 101) are dropped without a report.
void Prewarm::enqueue_locked(std::string key) {
  if (known_locked(key) || queue_.size() >= kQueueMax) return;
  queued_.insert(key);
  queue_.push_back(std::move(key));
}

// This is called from take_pending while lock A is held, which keeps the order A then B.
void Prewarm::enqueue(std::string key) {
  std::lock_guard<std::mutex> b(lock_b_);
  enqueue_locked(std::move(key));
}

// This runs before each response on the sid and at its close. A noted key is therefore queued when
// the next response arrives on the same keep-alive connection, or when that connection closes.
void Prewarm::take_pending(int64_t sid) {
  std::lock_guard<std::mutex> a(lock_a_);
  auto found = pending_.find(sid);
  if (found == pending_.end()) return;
  std::string key = std::move(found->second);
  pending_.erase(found);
  enqueue(std::move(key));
}

// Without a Content-Length header the length ranges are skipped, so any length passes. Rules are
// tried in config order, and the first whose URL pattern hits wins.
const ActiveRule* Prewarm::first_active(const char* method, http_parser* response, const char* key) const {
  char length_text[33];
  const bool has_length = plugins::header_value(response, "Content-Length", length_text, sizeof length_text);
  const int64_t length = has_length ? std::strtoll(length_text, nullptr, 10) : 0;
  for (const ActiveRule& rule : active_) {
    // This is a case-insensitive substring search, so a request method "get" passes a list
    // "GET,HEAD".
    if (!rule.methods.empty() && !strcasestr(rule.methods.c_str(), method)) continue;
    if (has_length && (length < rule.min_length || length > rule.max_length)) continue;
    if (xcache_rules_ishit(rule.url.get(), key)) return &rule;
  }
  return nullptr;
}

void Prewarm::response(int64_t sid, http_parser* request, http_parser* response, bool from_cache) {
  // The earlier note on this sid is queued even when this response is rejected below.
  take_pending(sid);
  if (from_cache || active_.empty() || !response) return;
  plugins::RequestKey key;
  if (!plugins::build_request_key(request, &key)) return;
  {
    std::lock_guard<std::mutex> b(lock_b_);
    // Lock B is released before the rule checks. If the key becomes known meanwhile,
    // enqueue_locked checks again, so at most a redundant note results, never a duplicate queue
    // entry.
    if (known_locked(key.key)) return;
  }
  if (plugins::any_hit(refuse_, key.key)) {
    if (display_) out_.console(format("[plugin -> prewarm -> REFUSE-URL] %s\r\n", key.key));
    return;
  }
  if (!first_active(key.method, response, key.key)) return;
  if (display_) out_.console(format("[plugin -> prewarm -> HIT-URL] %s\r\n", key.key));
  std::lock_guard<std::mutex> a(lock_a_);
  pending_[sid] = key.key;
}

void Prewarm::sock_exit(int64_t sid) {
  take_pending(sid);
  pump();
}

bool Prewarm::add_request_url(const char* key) {
  if (!key) return false;
  std::lock_guard<std::mutex> b(lock_b_);
  enqueue_locked(key);
  return known_locked(key);
}

void Prewarm::drop_in_flight(const std::string& key) {
  std::lock_guard<std::mutex> b(lock_b_);
  in_flight_.erase(key);
}

// The key moves from the queue to in_flight_ in one locked step. After that the cache checks and
// connect run without lock B, and no other pump or enqueue can take the key meanwhile. A cached
// key or a failed connect drops the key entirely rather than requeueing it.
void Prewarm::pump() {
  std::string key;
  {
    // Testing and taking in one step: two closing clients cannot both pass the limit, nor take
    // from a queue only one key long.
    std::lock_guard<std::mutex> b(lock_b_);
    // A limit of 0 or below means nothing ever starts.
    if (queue_.empty() || static_cast<int64_t>(in_flight_.size()) >= limit_) return;
    key = std::move(queue_.front());
    queue_.pop_front();
    queued_.erase(key);
    in_flight_.insert(key);
  }
  if (env_.on_disk(key.c_str()) || env_.in_memory(key.c_str())) {
    drop_in_flight(key);
    return;
  }
  const int64_t sid = env_.connect();
  if (sid <= 0) {
    drop_in_flight(key);
    return;
  }
  std::lock_guard<std::mutex> b(lock_b_);
  by_sid_[sid] = std::move(key);
}

std::string Prewarm::request_text(int64_t sid) {
  std::string key;
  {
    std::lock_guard<std::mutex> b(lock_b_);
    auto found = by_sid_.find(sid);
    if (found == by_sid_.end()) return "";
    key = found->second;
  }
  if (display_) out_.console(format("[plugin -> prewarm -> re-request] %s\r\n", key.c_str()));
  return format("GET http://%s HTTP/1.1\r\nUser-Agent: Quorin/Plugins/prewarm\r\nAccept-Encoding: gzip, deflate\r\n"
                "Connection: close\r\n\r\n",
                key.c_str());
}

// Unknown sids, including a second report for the same sid, change nothing.
void Prewarm::finished(int64_t sid) {
  std::lock_guard<std::mutex> b(lock_b_);
  auto found = by_sid_.find(sid);
  if (found == by_sid_.end()) return;
  in_flight_.erase(found->second);
  by_sid_.erase(found);
}

// Locks are taken A then B, the same order take_pending uses.
Prewarm::State Prewarm::state() const {
  std::lock_guard<std::mutex> a(lock_a_);
  std::lock_guard<std::mutex> b(lock_b_);
  return State{pending_, std::vector<std::string>(queue_.begin(), queue_.end()), in_flight_};
}

}  // namespace vor::prewarm

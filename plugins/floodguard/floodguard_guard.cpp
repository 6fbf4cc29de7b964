// The flood-defence accounting: connection counts per address, in-flight counts and rate filters
// per rule, host and address, blocking and its answers, the cookie.
//
// Counting, rate filtering and blocking use the socket's address only: forwarded addresses come
// from the client and may be invented, so they would let one client get another blocked or fill
// the tables; they are kept in the connection's slots for the "[blocking]" lines alone.
// The lock guards the tables and records only: keys are built and matched before it is taken
// (rule objects are immutable), and no edge-server call or look-up runs under it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "cu_date.h"
#include "cu_sock.h"
#include "floodguard.h"
#include "http_setcookie.h"

namespace vor::floodguard {

namespace {

// Tracks connections and requests under one lock and decides which requests to refuse. sock_init
// admits a connection while its socket address is under the per-address limit and records it in
// conns_. request merges forwarded addresses into the connection's slots and builds the request
// key. For each matching rule it counts the request in flight in that host's tables and feeds a
// per-address Filter whose timers come back through timer_fired; the first rule that trips picks
// the answer before a fast close. response hands out the cookie that eases the rate check,
// sock_exit undoes the counts, and sweep drops host tables left idle.
constexpr char kLocal[] = "本机";
constexpr char kLan[] = "局域网";
constexpr char kOther[] = "其它";
constexpr char kOtherGbk[] = "\xC6\xE4\xCB\xFC";  // "其它" as the look-up writes it

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// strncasecmp compares only prefix.size() bytes, and the size test before it keeps that read
// inside text.
bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A header's value, at most size - 1 characters (size up to 16,384); empty when absent. Read
// through one buffer per thread: a fresh 16 KB block per request would cost more than the rest.
std::string header(http_parser* parser, const char* name, int32_t size) {
  thread_local char buffer[16384];
  buffer[0] = '\0';
  if (!http_parser_GetKey(parser, name, buffer, std::min<int32_t>(size, sizeof buffer))) return {};
  return buffer;
}

// 16 bytes hold the longest dotted quad, 15 characters, plus its NUL.
std::string ip_text(uint32_t ip) {
  char text[16];
  cu_sock_32bitsToIP(text, ip);
  return text;
}

}  // namespace

std::string request_key(std::string_view method, std::string_view host, std::string_view target) {
  constexpr size_t kMaxKey = 4095;
  std::string key(host.substr(0, 199));
  if (method != "CONNECT") {
    for (std::string_view scheme : {"http://", "https://"}) {
      if (starts_with_icase(target, scheme)) {
        target.remove_prefix(scheme.size());
        const size_t slash = target.find('/');
        target.remove_prefix(slash == std::string_view::npos ? target.size() : slash);
        break;
      }
    }
    // Caps the whole key at 4095 bytes; key.size() is at most 199 here, so the subtraction cannot
    // wrap.
    key.append(target.substr(0, kMaxKey - key.size()));
  }
  return key;
}

std::vector<uint32_t> forwarded_addresses(std::string_view value, const std::vector<RuleObject>& allow) {
  std::vector<uint32_t> addresses;
  size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && std::strchr("\t ,;", value[at]) && value[at] != '\0') ++at;
    size_t end = at;
    while (end < value.size() && ((value[end] >= '0' && value[end] <= '9') || value[end] == '.')) ++end;
    const size_t length = end - at;
    if (length < 7 || length > 32) break;
    const std::string run(value.substr(at, length));
    at = end;
    bool is_allowed = false;
    for (const RuleObject& pattern : allow) is_allowed = is_allowed || xcache_rules_ishit(pattern.get(), run.c_str());
    // An allowed run is left out without ending the scan.
    if (is_allowed) continue;
    uint32_t ip = 0;
    if (!cu_sock_IPTo32bits(&ip, run.c_str())) break;
    addresses.push_back(ip);
  }
  return addresses;
}

// One counted connection.
struct Guard::Conn {
  uint32_t slots[kSlots] = {};  // slot 0: the socket's address; the rest: forwarded ones
  std::string key;              // the current request's key
  // Set by each request; response reads it to skip handing out the cookie again.
  bool cookie_valid = false;
  // Per rule: the host tables where this connection's last request was counted in flight.
  std::vector<std::shared_ptr<HostTables>> counted;
};

Guard::Guard(Env& env, Settings settings, std::string cookie_name, std::string cookie_value)
    : env_(env),
      settings_(std::move(settings)),
      cookie_name_(std::move(cookie_name)),
      cookie_value_(std::move(cookie_value)),
      converter_(gbk_to_utf8_make()),
      tables_(settings_.rules.size()) {
  cu_sem_init(&lock_);
}

// Stops the timer of every live filter, so none keeps firing with one of this Guard's tokens.
Guard::~Guard() {
  for (auto& [token, filter] : live_) {
    if (filter->timer >= 0) env_.stop_timer(filter->timer);
  }
  cu_sem_destroy(&lock_);
}

bool Guard::allowed(const char* ip) const {
  for (const RuleObject& pattern : settings_.allow) {
    if (xcache_rules_ishit(pattern.get(), ip)) return true;
  }
  return false;
}

bool Guard::cookie_valid(http_parser* request) const {
  const std::string cookies = header(request, "Cookie", 16384);
  if (cookies.empty()) return false;
  // Room for a 32-character value and its NUL, the length of the value init generates.
  char value[33];
  return http_setcookie_GetKey(cookies.c_str(), cookie_name_.c_str(), value, sizeof value) &&
         cookie_value_ == value;
}

std::string Guard::location_of(const char* ip) {
  char area[256] = {};
  const std::string_view text(ip);
  // When the look-up fails, the address prefix alone picks kLocal, kLan (192.168. or 172.) or
  // kOther.
  if (!env_.location(ip, area, sizeof area)) {
    if (starts_with(text, "127.")) return kLocal;
    if (starts_with(text, "192.168.") || starts_with(text, "172.")) return kLan;
    return kOther;
  }
  // An answer equal to kOtherGbk is refined for loopback and 192.168. addresses only; other
  // answers pass through.
  if (std::strcmp(area, kOtherGbk) == 0) {
    if (starts_with(text, "127.")) return kLocal;
    if (starts_with(text, "192.168.")) return kLan;
  }
  // Without a converter the look-up's bytes are returned as they are; otherwise they are converted
  // into a buffer three times the area's size.
  if (!converter_) return area;
  char utf8[768];
  gbk_to_utf8_static(converter_, area, -1, utf8, sizeof utf8, 0);
  return utf8;
}

void Guard::sock_init(int64_t sid, const char* ip) {
  // Allowed addresses, and those that fail to parse or read as 0, get no Conn, so request and
  // response ignore their sockets.
  if (!ip || allowed(ip)) return;
  uint32_t address = 0;
  if (!cu_sock_IPTo32bits(&address, ip) || address == 0) return;
  {
    vor::SemLock held(&lock_);
    auto count = ip_counts_.find(address);
    // A counted address is admitted while one more connection stays within max_connections; an
    // uncounted one only when the limit is above 0. E.g. with limit 3 and 2 open, 3 <= 3 admits;
    // the next sees 4 and is closed.
    const bool admitted = count != ip_counts_.end() ? static_cast<int64_t>(count->second) + 1 <= settings_.max_connections
                                                    : settings_.max_connections > 0;
    if (admitted) {
      auto conn = std::make_unique<Conn>();
      conn->slots[0] = address;
      conn->counted.resize(settings_.rules.size());
      // A repeated sid keeps its old Conn and does not raise the count, so sock_exit lowers it
      // only once.
      if (conns_.emplace(sid, std::move(conn)).second) ++ip_counts_[address];
      return;
    }
  }
  // The close and the location look-up run after the lock has been released.
  env_.force_close(sid);
  const std::string where = location_of(ip);
  if (settings_.log_on) {
    char line[512];
    std::snprintf(line, sizeof line, "[connections > %d] %s -> %s\r\n", settings_.max_connections, ip, where.c_str());
    env_.log_notice(line);
  }
}

// Finds or makes the host's tables for a rule. Once kMaxHostsPerRule hosts are held, every new
// host shares the rule's single overflow tables. created is true only when fresh tables were made.
std::shared_ptr<HostTables> Guard::tables_for(size_t rule, const std::string& host, bool* created) {
  RuleTables& tables = tables_[rule];
  *created = false;
  auto found = tables.hosts.find(host);
  if (found != tables.hosts.end()) return found->second;
  std::shared_ptr<HostTables>* slot = nullptr;
  if (tables.hosts.size() < kMaxHostsPerRule) {
    slot = &tables.hosts[host];
  } else {
    slot = &tables.overflow;
  }
  if (!*slot) {
    *slot = std::make_shared<HostTables>();
    *created = true;
  }
  return *slot;
}

// The entry is erased at 1 instead of kept at zero, so an address has an entry only while it has
// requests in flight.
void Guard::lower(HostTables& host, uint32_t ip) {
  auto count = host.inflight.find(ip);
  if (count == host.inflight.end()) return;
  if (count->second <= 1) {
    host.inflight.erase(count);
  } else {
    --count->second;
  }
}

// Stops the timer and unregisters the token so later firings are ignored. It then erases the
// owning unique_ptr, so filter must not be touched afterwards.
void Guard::drop_filter(Filter& filter) {
  if (filter.timer >= 0) env_.stop_timer(filter.timer);
  live_.erase(filter.token);
  filter.host->filters.erase(filter.ip);  // frees filter
}

// Replaces the filter's once timer with a loop timer of blocking_timeout. The counts restart so
// timer_fired measures only the rate seen while blocked.
void Guard::start_block(Filter& filter) {
  const Rule& rule = settings_.rules[filter.rule];
  filter.blocked = true;
  if (filter.timer >= 0) env_.stop_timer(filter.timer);
  filter.count = 0;
  filter.cookie_count = 0;
  filter.timer = env_.start_timer(timeout_ms(rule.blocking_timeout), true, filter.token);
  // Without its tick the address would stay blocked for good: let it go instead.
  if (filter.timer < 0) drop_filter(filter);
}

// Counts one request for the address in this host's tables and returns true when it is to be
// blocked. The first request makes the Filter with a once timer of filter_timeout; when that timer
// cannot start, no filter is kept and true is returned.
bool Guard::check_rate(size_t rule_index, HostTables& host, uint32_t ip, bool cookie) {
  const Rule& rule = settings_.rules[rule_index];
  Filter* filter = nullptr;
  auto found = host.filters.find(ip);
  if (found != host.filters.end()) {
    filter = found->second.get();
  } else {
    auto made = std::make_unique<Filter>();
    made->token = next_token_++;
    made->ip = ip;
    made->rule = rule_index;
    made->host = &host;
    made->timer = env_.start_timer(timeout_ms(rule.filter_timeout), false, made->token);
    if (made->timer < 0) return true;
    filter = made.get();
    live_[filter->token] = filter;
    host.filters.emplace(ip, std::move(made));
  }
  ++filter->count;
  if (cookie) ++filter->cookie_count;
  if (filter->blocked) return true;
  // Within filter_requests, the first 3 requests pass, and later ones pass only if a request in
  // the window carried the cookie. E.g. with limit 10 and no cookie, the 4th request prints its
  // counts and starts the block; with a cookie, the 11th starts it.
  if (filter->count <= static_cast<uint32_t>(rule.filter_requests)) {
    if (filter->count < 4 || filter->cookie_count > 0) return false;
    char line[96];
    std::snprintf(line, sizeof line, "count = %u\r\ncookie_valid_count = %u\r\n", filter->count, filter->cookie_count);
    env_.console(line);
  }
  start_block(*filter);
  return true;
}

// Serves both timers of a filter. The once timer ends an unblocked window by dropping the filter;
// the loop timer of a blocked one checks the rate.
void Guard::timer_fired(uint64_t token, int32_t id) {
  vor::SemLock held(&lock_);
  auto found = live_.find(token);
  if (found == live_.end() || found->second->timer != id) {
    // A timer of a record that is gone (or replaced): a loop timer must not fire again.
    env_.stop_timer(id);
    return;
  }
  Filter& filter = *found->second;
  if (!filter.blocked) {
    filter.timer = -1;  // a once timer is gone after it fires
    drop_filter(filter);
    return;
  }
  const Rule& rule = settings_.rules[filter.rule];
  // Compares the rate seen while blocked with the rule's allowed rate, both per unit of timeout.
  // E.g. 20 requests over filter_timeout 10 allows 2; blocking_timeout 60 with 180 requests gives
  // 3, so the block holds with counts reset, while 60 requests give 1 and the filter is dropped.
  const float seen = static_cast<float>(filter.count) / static_cast<float>(rule.blocking_timeout);
  const float allowed_rate = static_cast<float>(rule.filter_requests) / static_cast<float>(rule.filter_timeout);
  if (seen > allowed_rate) {
    filter.count = 0;
    filter.cookie_count = 0;
  } else {
    drop_filter(filter);
  }
}

// The result of the accounting under the lock.
struct Guard::Verdict {
  int blocker = -1;  // the first rule that blocked
  std::vector<uint32_t> slots;
};

// Returns false when a rule blocks the request, after answering and closing the socket. Requests
// without a method or Host, and sockets without a Conn, get true.
bool Guard::request(int64_t sid, http_parser* request) {
  // Everything read from the request is read before the lock.
  std::string forwarded = header(request, "X-Forwarded-For", 257);
  if (forwarded.empty()) forwarded = header(request, "X-Real-IP", 257);
  const std::vector<uint32_t> addresses = forwarded_addresses(forwarded, settings_.allow);
  char method[32] = {};
  const std::string host = header(request, "Host", 200);
  if (!http_parser_GetMothod(request, method) || !*method || host.empty()) return true;
  char target[4097];
  target[0] = '\0';
  http_parser_GetRequest(request, target, sizeof target);
  const std::string key = request_key(method, host, target);
  const bool cookie = cookie_valid(request);
  // Rules are matched against the key before the lock is taken.
  std::vector<char> matches(settings_.rules.size());
  for (size_t r = 0; r < matches.size(); ++r) matches[r] = xcache_rules_ishit(settings_.rules[r].url.get(), key.c_str());

  Verdict verdict;
  {
    vor::SemLock held(&lock_);
    auto found = conns_.find(sid);
    if (found == conns_.end()) return true;
    Conn& conn = *found->second;
    // Each new forwarded address takes the first empty slot; once every slot is taken, further
    // ones are ignored. Slot 0 is never free, since sock_init stores a nonzero address there.
    for (uint32_t ip : addresses) {
      bool present = false;
      int free_slot = -1;
      for (int s = 0; s < kSlots; ++s) {
        present = present || conn.slots[s] == ip;
        if (conn.slots[s] == 0 && free_slot < 0) free_slot = s;
      }
      if (!present && free_slot >= 0) conn.slots[free_slot] = ip;
    }
    conn.key = key;
    conn.cookie_valid = cookie;
    const uint32_t ip = conn.slots[0];
    for (size_t r = 0; r < matches.size(); ++r) {
      // The finished request leaves in flight where it was counted, whatever host comes now.
      if (conn.counted[r]) {
        lower(*conn.counted[r], ip);
        conn.counted[r].reset();
      }
      if (!matches[r]) continue;
      bool created = false;
      std::shared_ptr<HostTables> tables = tables_for(r, host, &created);
      tables->seen = true;
      if (created) continue;  // a host's first request only makes its tables
      // In-flight counts are per socket address. The tables are remembered so the next request or
      // sock_exit lowers the same count.
      const uint32_t now_inflight = ++tables->inflight[ip];
      conn.counted[r] = tables;
      const bool too_many = now_inflight > static_cast<uint32_t>(settings_.rules[r].concurrent);
      // Every matching rule is still counted after one blocks; blocker keeps the first.
      if (too_many && verdict.blocker < 0) verdict.blocker = static_cast<int>(r);
      if (check_rate(r, *tables, ip, cookie) && verdict.blocker < 0) verdict.blocker = static_cast<int>(r);
    }
    if (verdict.blocker < 0) return true;
    // Forwarded addresses come first in the log line, the socket address last.
    for (int s = 1; s < kSlots; ++s) {
      if (conn.slots[s]) verdict.slots.push_back(conn.slots[s]);
    }
    verdict.slots.push_back(ip);
  }

  const Rule& rule = settings_.rules[static_cast<size_t>(verdict.blocker)];
  if (!rule.redirect.empty()) {
    // A request whose key already equals the redirect target is let through, so the redirect
    // cannot send a client to itself again.
    if (strcasecmp(rule.redirect.c_str(), key.c_str()) == 0) return true;
    env_.redirect(sid, rule.redirect.c_str());
  } else if (settings_.response_503) {
    env_.unavailable(sid);
  }
  if (settings_.log_on) log_blocking(verdict.slots, key);
  env_.faster_close(sid);
  return false;
}

void Guard::log_blocking(const std::vector<uint32_t>& slots, const std::string& key) {
  std::string line = "[blocking]";
  for (uint32_t ip : slots) {
    const std::string text = ip_text(ip);
    line += " " + text + " -> " + location_of(text.c_str()) + " ->";
  }
  line += " " + key + "\r\n";
  env_.log_notice(line);
}

// Adds the cookie to responses of connections whose last request lacked a valid one: one header
// with no domain, then one per dot suffix of Host. E.g. Host "a.b.com" adds domain=.b.com and
// domain=.com.
void Guard::response(int64_t sid, http_parser* request, http_parser* response) {
  if (!response) return;
  {
    vor::SemLock held(&lock_);
    auto found = conns_.find(sid);
    if (found == conns_.end() || found->second->cookie_valid) return;
  }
  char expires[64] = {};
  cu_GetGMTString2(env_.now() + kCookieAge, expires, sizeof expires);
  const std::string cookie = cookie_name_ + "=" + cookie_value_ + "; expires=" + expires;
  const std::string age = "; max-age=" + std::to_string(kCookieAge) + "; path=/";
  http_parser_InsertKey(response, "Set-Cookie", (cookie + age).c_str());
  const std::string host = request ? header(request, "Host", 256) : std::string();
  for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    http_parser_InsertKey(response, "Set-Cookie", (cookie + "; domain=" + host.substr(dot) + age).c_str());
  }
}

// Lowers each in-flight count this connection still holds, under the socket address it was counted
// with.
void Guard::uncount(Conn& conn) {
  for (std::shared_ptr<HostTables>& tables : conn.counted) {
    if (tables) lower(*tables, conn.slots[0]);
    tables.reset();
  }
}

void Guard::sock_exit(int64_t sid) {
  vor::SemLock held(&lock_);
  auto found = conns_.find(sid);
  if (found == conns_.end()) return;
  Conn& conn = *found->second;
  auto count = ip_counts_.find(conn.slots[0]);
  // The entry goes with the address's last connection, so ip_counts_ holds only addresses with
  // open connections.
  if (count != ip_counts_.end() && --count->second == 0) ip_counts_.erase(count);
  uncount(conn);
  conns_.erase(found);
}

// Tables outlive one sweep: a sweep clears seen, and the next removes them if they are then empty
// and unused. A Conn's counted pointer keeps removed tables alive until it lowers them.
void Guard::sweep() {
  vor::SemLock held(&lock_);
  auto idle = [](const std::shared_ptr<HostTables>& tables) { return tables->empty() && !tables->seen; };
  for (RuleTables& rule : tables_) {
    for (auto it = rule.hosts.begin(); it != rule.hosts.end();) {
      if (idle(it->second)) {
        it = rule.hosts.erase(it);
      } else {
        it->second->seen = false;
        ++it;
      }
    }
    if (rule.overflow && idle(rule.overflow)) {
      rule.overflow.reset();
    } else if (rule.overflow) {
      rule.overflow->seen = false;
    }
  }
}

// Totals taken under the lock: counted_conns sums ip_counts_, and inflight sums every named and
// overflow table.
Guard::Census Guard::census() {
  vor::SemLock held(&lock_);
  Census census;
  census.connections = conns_.size();
  for (auto& [ip, count] : ip_counts_) census.counted_conns += count;
  census.filters = live_.size();
  for (RuleTables& rule : tables_) {
    std::vector<HostTables*> all;
    for (auto& [name, tables] : rule.hosts) all.push_back(tables.get());
    if (rule.overflow) all.push_back(rule.overflow.get());
    census.host_tables += all.size();
    for (HostTables* tables : all) {
      for (auto& [ip, count] : tables->inflight) census.inflight += count;
    }
  }
  return census;
}

uint32_t Guard::connections_of(uint32_t ip) {
  vor::SemLock held(&lock_);
  auto found = ip_counts_.find(ip);
  return found == ip_counts_.end() ? 0 : found->second;
}

// Looks only at named hosts, never at the overflow tables; blocked does the same.
uint32_t Guard::inflight_of(size_t rule, const std::string& host, uint32_t ip) {
  vor::SemLock held(&lock_);
  auto tables = tables_[rule].hosts.find(host);
  if (tables == tables_[rule].hosts.end()) return 0;
  auto count = tables->second->inflight.find(ip);
  return count == tables->second->inflight.end() ? 0 : count->second;
}

bool Guard::blocked(size_t rule, const std::string& host, uint32_t ip) {
  vor::SemLock held(&lock_);
  auto tables = tables_[rule].hosts.find(host);
  if (tables == tables_[rule].hosts.end()) return false;
  auto filter = tables->second->filters.find(ip);
  return filter != tables->second->filters.end() && filter->second->blocked;
}

size_t Guard::hosts_of(size_t rule) {
  vor::SemLock held(&lock_);
  return tables_[rule].hosts.size();
}

bool Guard::has_overflow(size_t rule) {
  vor::SemLock held(&lock_);
  return tables_[rule].overflow != nullptr;
}

}  // namespace vor::floodguard

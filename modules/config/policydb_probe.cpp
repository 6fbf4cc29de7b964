// Live probes: the registries of request and disk-cache probes keyed by admin connection, and the
// lines each reported event becomes. Lines are built under the probe lock; the writers run after
// it is released, on copies of writer, user data and connection id, so a writer may take any lock.
#include "policydb_probe.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <atomic>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cu_lib.h"
#include "cu_sem.h"
#include "cu_sock.h"
#include "cu_util.h"
#include "gbk_to_utf8.h"
#include "policydb_urlrule.h"

namespace policydb::probe {
namespace {

// Line::put keeps the text at most kLineSize - 2 bytes, so with "\r\n" a line never passes this
// size.
constexpr int32_t kLineSize = 16383;     // one line with its "\r\n"
// Caps on single values: Host and URL are read into buffers of these sizes, and the URL cap also
// covers the Host bytes placed before the path.
constexpr size_t kMaxHost = 200, kMaxUrl = 4096, kMaxAgent = 200, kMaxReferer = 1024;
constexpr size_t kAgentRoom = 6144;      // a Referer is shown only on a line shorter than this
// Buffer sizes: the dotted peer address, the note asked of the IP-location table, the UTF-8
// location, and the cache path column.
constexpr size_t kMaxAddress = 20, kMaxNote = 50, kMaxLocation = 100, kMaxPath = 4096;
// Shown when the peer is unknown or is not an IPv4 text; its value is then UINT32_MAX.
constexpr char kUnknownAddress[] = "255.255.255.255";
// Written after every column; finish() strips it from the end, matching on all four of its bytes.
constexpr char kSep[] = " -> ";
// GBK texts of the built-in locations.
constexpr char kOther[] = "\xC6\xE4\xCB\xFC";
// Returned by location_gbk for addresses starting "127.".
constexpr char kThisMachine[] = "\xB1\xBE\xBB\xFA";
// Returned for "192.168." addresses, and for "172." ones the table has no range for.
constexpr char kLocalNetwork[] = "\xBE\xD6\xD3\xF2\xCD\xF8";

// The default Client::peer; the port is asked for and dropped.
bool peer_of_socket(int64_t sid, char* buf, int32_t n) {
  uint16_t port = 0;
  return cu_sock_GetPeer(sid, buf, n, &port);
}
// False when the sid has no client record.
bool tls_of_client(int64_t sid) {
  const client_rec* rec = edgeserv_GetClient_BySid(sid);
  return rec && rec->tls_on;
}

// Frees a record the admin API built: its rule's texts and compiled objects, then the record.
template <typename Record>
void free_record(Record* record) {
  // The rule's wildcard and regex objects are wrapped so url::release frees both; then the text
  // and the record itself go through free(), so both must come from malloc.
  url::Compiled compiled{record->rule.wildcard, record->rule.regex};
  url::release(&compiled);
  free(record->rule.text);
  free(record);
}

// Maps keyed by admin connection id; a record added here is owned by the registry until
// delete_from frees it. The counts follow the map sizes.
struct Registry {
  cu_sem* lock = nullptr;
  std::unordered_map<int64_t, RealtimeProbe*> requests;
  std::unordered_map<int64_t, rtdiskcache_subscriber*> disks;
  // Read without the lock: an idle event costs one load.
  std::atomic<int32_t> request_count{0};
  std::atomic<int32_t> disk_count{0};
  gbk_to_utf8* converter = nullptr;
};
Registry& registry() {
  static Registry* r = new Registry;  // lives for the process
  return *r;
}

// Needs registry().lock made by load(); the message paths reach this only after a nonzero count,
// which add_to only gives once the lock exists.
class ProbeLock {
 public:
  ProbeLock() { cu_sem_lock(registry().lock); }
  ~ProbeLock() { cu_sem_unlock(registry().lock); }
  ProbeLock(const ProbeLock&) = delete;
  ProbeLock& operator=(const ProbeLock&) = delete;
};

// A line for one writer, sent after the lock is released.
struct Pending {
  // Copies of the record's fields, so the writer never touches a record that a delete may free
  // once the lock is released.
  policydb_probe_writer_fn writer;
  int64_t user_data;
  int64_t connection_id;
  std::string line;
};

void send_all(const std::vector<Pending>& pending) {
  for (const Pending& p : pending) {
    // The line goes out without a terminating NUL; its size is the length.
    p.writer(p.user_data, p.connection_id, p.line.data(), static_cast<uint32_t>(p.line.size()));
  }
}

// A line of at most kLineSize bytes: each column is cut to the room left, "\r\n" always fits.
class Line {
 public:
  void put(std::string_view text) {
    // put never lets the text pass kLineSize - 2, so this cannot underflow; at 16380 bytes room is
    // 1, and a separator adds only its first byte.
    const size_t room = kLineSize - 2 - text_.size();
    text_.append(text.substr(0, room));
  }
  void column(std::string_view text) {
    put(text);
    put(kSep);
  }
  void quoted_column(std::string_view prefix, std::string_view text) {
    put("\"");
    put(prefix);
    put(text);
    put("\"");
    put(kSep);
  }
  size_t size() const { return text_.size(); }
  // Drops a trailing separator and ends the line.
  std::string finish() {
    if (text_.size() >= 4 && text_.compare(text_.size() - 4, 4, kSep) == 0) text_.resize(text_.size() - 4);
    text_ += "\r\n";
    // Moves the text out; a Line is finished once.
    return std::move(text_);
  }

 private:
  std::string text_;
};

std::string header(http_parser* request, const char* name, size_t max) {
  // One byte more than max is offered; the value is cut at its first NUL, and a missing header
  // gives an empty string.
  std::string buf(max + 1, '\0');
  if (!http_parser_GetKey(request, name, buf.data(), static_cast<int32_t>(buf.size()))) return {};
  buf.resize(strnlen(buf.data(), max));
  return buf;
}

// The values one event shares among its probes, each computed at first need.
class Event {
 public:
  // The request is borrowed, not owned; every value below is computed at first use and cached, so
  // each probe of one event sees the same ones.
  Event(int64_t sid, http_parser* request) : sid_(sid), request_(request) {}

  // Method and URL of the request; false when it has no method or no Host.
  bool request_line() {
    // Later calls answer the first result without asking the parser again.
    if (url_done_) return url_ok_;
    url_done_ = true;
    if (!request_) return false;
    char method[8] = "";
    if (!http_parser_GetMothod(request_, method)) return false;
    method_ = method;
    char host_buf[kMaxHost + 1] = "";
    // Without Host, url_ok_ stays false and every later call answers false.
    if (!http_parser_GetKey(request_, "Host", host_buf, sizeof host_buf)) return false;
    const std::string host(host_buf, strnlen(host_buf, kMaxHost));
    // A CONNECT target is host:port, so the URL is the Host value alone.
    if (connect()) {
      url_ = host;
    } else {
      std::string target(kMaxUrl, '\0');
      // A failed read leaves an empty path, so the URL is the host alone.
      if (!http_parser_GetRequest(request_, target.data(), static_cast<int32_t>(target.size()))) target.clear();
      target.resize(strnlen(target.data(), target.size()));
      std::string_view rest = target;
      // An absolute URI names the host itself: its scheme and as many bytes as the Host value go,
      // never more than it has.
      if (rest.size() >= 7 && strncasecmp(rest.data(), "http://", 7) == 0) {
        rest.remove_prefix(std::min(rest.size(), 7 + host.size()));
      }
      url_ = host;
      // Appends only what keeps url_ within kMaxUrl bytes.
      url_.append(rest.substr(0, kMaxUrl - std::min(kMaxUrl, url_.size())));
    }
    url_ok_ = true;
    return true;
  }
  // For disk events that name their URL; marks request_line as done so the request is not parsed
  // for it.
  void set_url(const char* url, const char* method) {
    url_done_ = url_ok_ = true;
    url_ = url;
    method_ = method;
  }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  // Before request_line or set_url the method is empty, so this answers false.
  bool connect() const { return method_ == "CONNECT"; }

  const std::string& address() {
    if (!address_done_) {
      address_done_ = true;
      char buf[kMaxAddress + 1] = "";
      in_addr a{};
      // Only a text that parses as IPv4 is kept; value_ is in host order, the order probe ranges
      // use.
      if (client().peer(sid_, buf, sizeof buf) && inet_pton(AF_INET, buf, &a) == 1) {
        address_ = buf;
        value_ = ntohl(a.s_addr);
      } else {
        address_ = kUnknownAddress;
        value_ = UINT32_MAX;
        // Drives location_gbk to the fallback location without a table look-up.
        known_ = false;
      }
    }
    return address_;
  }
  uint32_t address_value() {
    address();
    return value_;
  }
  const std::string& time_text() {
    if (!time_done_) {
      time_done_ = true;
      const int64_t now = edgeserv_mytime();
      struct tm tm {};
      // Two-digit fields after a four-digit year; if the conversion fails the text stays empty and
      // the column is blank.
      if (cu_localtime(&now, &tm)) {
        char text[64];
        snprintf(text, sizeof text, "%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        time_ = text;
      }
    }
    return time_;
  }
  const std::string& location() {
    if (!location_done_) {
      location_done_ = true;
      const std::string gbk = location_gbk();
      char utf8[kMaxLocation + 1] = "";
      // A missing converter or a failed conversion shows the GBK text unchanged.
      if (registry().converter &&
          gbk_to_utf8_static(registry().converter, gbk.c_str(), -1, utf8, sizeof utf8, 0)) {
        location_ = utf8;
      } else {
        location_ = gbk;
      }
    }
    return location_;
  }
  const std::string& agent() {
    if (!agent_done_) {
      agent_done_ = true;
      // "NULL" when there is no request or no User-Agent header.
      agent_ = request_ && http_parser_IsKey(request_, "User-Agent") ? header(request_, "User-Agent", kMaxAgent)
                                                                      : "NULL";
    }
    return agent_;
  }
  bool tls() {
    if (!tls_done_) {
      tls_done_ = true;
      tls_ = client().tls(sid_);
    }
    return tls_;
  }
  http_parser* request() const { return request_; }

  // "https://" or "http://" and the URL; CONNECT's URL alone.
  std::string shown_url() { return connect() ? url_ : (tls() ? "https://" : "http://") + url_; }

 private:
  std::string location_gbk() {
    const std::string& a = address();
    if (!known_) return kOther;
    char note[kMaxNote + 1] = "";
    const bool found = policydb_iplook_GetLocation(a.c_str(), nullptr, 0, note, kMaxNote) != 0;
    const bool local = a.rfind("127.", 0) == 0;
    const bool lan = a.rfind("192.168.", 0) == 0;
    if (found && strcmp(note, kOther) != 0) return note;
    if (local) return kThisMachine;
    if (lan || (!found && a.rfind("172.", 0) == 0)) return kLocalNetwork;
    return kOther;
  }

  // Each *_done_ flag guards the cached value after it.
  int64_t sid_;
  http_parser* request_;
  bool url_done_ = false, url_ok_ = false;
  std::string method_, url_;
  bool address_done_ = false, known_ = true;
  std::string address_;
  uint32_t value_ = 0;
  bool time_done_ = false;
  std::string time_;
  bool location_done_ = false;
  std::string location_;
  bool agent_done_ = false;
  std::string agent_;
  bool tls_done_ = false, tls_ = false;
};

bool in_range(const RealtimeProbe& p, Event& e) {
  // Bounds of 0 and 0 accept any address; otherwise both bounds are inclusive and in host order.
  // An unknown address (UINT32_MAX) falls only in a range reaching that value.
  if (p.client_low == 0 && p.client_high == 0) return true;
  const uint32_t a = e.address_value();
  return p.client_low <= a && a <= p.client_high;
}

// Address, method and URL are always shown; the other columns follow the probe's flags in this
// fixed order.
std::string request_line(const RealtimeProbe& p, Event& e, uint8_t hit, uint8_t invalid, uint8_t member_hit) {
  Line line;
  if (p.show_time) line.column(e.time_text());
  line.column(e.address());
  if (p.show_location) line.quoted_column("", e.location());
  line.column(e.method());
  line.column(e.shown_url());
  if (p.show_invalid) line.column(invalid ? "1" : "0");
  if (p.show_hit) line.column(hit ? "1(HIT)" : "0(MISS)");
  if (p.show_agent) {
    // The Referer is added only while the line is shorter than kAgentRoom; the User-Agent always
    // follows.
    if (line.size() < kAgentRoom && http_parser_IsKey(e.request(), "Referer")) {
      line.quoted_column("Referer: ", header(e.request(), "Referer", kMaxReferer));
    }
    line.quoted_column("User-Agent: ", e.agent());
  }
  if (p.show_member_hit) line.column(member_hit ? "1(HIT)" : "0(MISS)");
  return line.finish();
}

std::string disk_line(const rtdiskcache_subscriber& p, Event& e, const char* path, int32_t operation) {
  Line line;
  if (p.show_time) line.column(e.time_text());
  line.column(e.address());
  if (p.show_location) line.quoted_column("", e.location());
  line.column(e.method());
  line.column(e.shown_url());
  // The path is cut to kMaxPath bytes; the operation word ends the line with no separator.
  line.quoted_column("", std::string_view(path ? path : "").substr(0, kMaxPath));
  line.put(operation_word(operation));
  return line.finish();
}

// add_to refuses a record whose rule has no text.
bool has_rule(const xcache_rules& rule) { return rule.text != nullptr; }

template <typename Record>
uint8_t add_to(std::unordered_map<int64_t, Record*>& map, std::atomic<int32_t>& count, int64_t id, Record* record) {
  // Refused before load() made the lock, or for a null record, an empty rule or a missing writer.
  // A duplicate id also answers 0, and the record then stays the caller's.
  if (!registry().lock || !record || !has_rule(record->rule) || !record->writer) return 0;
  ProbeLock lock;
  if (!map.emplace(id, record).second) return 0;
  count.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

template <typename Record>
uint8_t get_from(std::unordered_map<int64_t, Record*>& map, int64_t id, Record* out) {
  if (!registry().lock || !out) return 0;
  ProbeLock lock;
  const auto it = map.find(id);
  if (it == map.end()) return 0;
  *out = *it->second;
  return 1;
}

template <typename Record>
void delete_from(std::unordered_map<int64_t, Record*>& map, std::atomic<int32_t>& count, int64_t id) {
  // An unknown id does nothing; the record is freed after the lock is released.
  if (!registry().lock) return;
  Record* record = nullptr;
  {
    ProbeLock lock;
    const auto it = map.find(id);
    if (it == map.end()) return;
    record = it->second;
    map.erase(it);
    count.fetch_sub(1, std::memory_order_relaxed);
  }
  free_record(record);
}

}  // namespace

Client& client() {
  // Tests replace these function pointers to fake peers and TLS.
  static Client c{peer_of_socket, tls_of_client};
  return c;
}

const char* operation_word(int32_t code) {
  // Codes 0-2 are reading and 10-12 writing; any other code gives "r/w/c".
  switch (code) {
    case 0: return "reading";
    case 1: return "reading/closed";
    case 2: return "reading/cancelled";
    case 10: return "writing";
    case 11: return "writing/closed";
    case 12: return "writing/cancelled";
    default: return "r/w/c";
  }
}

// Called again on reload, it keeps the lock and converter already made.
void load() {
  Registry& r = registry();
  if (!r.lock) r.lock = cu_sem_malloc();
  if (!r.converter) r.converter = gbk_to_utf8_make();
}

void reset() {
  Registry& r = registry();
  if (!r.lock) return;
  std::vector<int64_t> ids;
  {
    ProbeLock lock;
    // Ids are gathered under the lock and deleted after it, since each delete takes the lock
    // itself.
    for (const auto& [id, record] : r.requests) ids.push_back(id);
  }
  for (int64_t id : ids) policydb_rtp__delete(id);
  ids.clear();
  {
    ProbeLock lock;
    for (const auto& [id, record] : r.disks) ids.push_back(id);
  }
  for (int64_t id : ids) policydb_rtdiskcache__delete(id);
}

}  // namespace policydb::probe

using namespace policydb::probe;

uint8_t policydb_rtp__add(int64_t connection_id, RealtimeProbe* probe) {
  return add_to(registry().requests, registry().request_count, connection_id, probe);
}

uint8_t policydb_rtp__get(int64_t connection_id, RealtimeProbe* out) {
  return get_from(registry().requests, connection_id, out);
}

void policydb_rtp__delete(int64_t connection_id) {
  delete_from(registry().requests, registry().request_count, connection_id);
}

void policydb_rtp__message(int64_t sid, uint8_t hit, uint8_t invalid, uint8_t member_hit, http_parser* request) {
  // With no probes the request is never parsed.
  if (registry().request_count.load(std::memory_order_relaxed) == 0) return;
  Event event(sid, request);
  std::vector<Pending> pending;
  {
    ProbeLock lock;
    for (const auto& [id, probe] : registry().requests) {
      // The request line is parsed at the first probe only; if it fails, no probe gets a line.
      if (!event.request_line()) break;
      // A probe needs its address range and its URL rule to match.
      if (!in_range(*probe, event) || !xcache_rules_ishit(&probe->rule, event.url().c_str())) continue;
      pending.push_back({probe->writer, probe->user_data, probe->connection_id,
                         request_line(*probe, event, hit, invalid, member_hit)});
    }
  }
  send_all(pending);
}

uint8_t policydb_rtdiskcache__add(int64_t connection_id, rtdiskcache_subscriber* probe) {
  return add_to(registry().disks, registry().disk_count, connection_id, probe);
}

uint8_t policydb_rtdiskcache__get(int64_t connection_id, rtdiskcache_subscriber* out) {
  return get_from(registry().disks, connection_id, out);
}

void policydb_rtdiskcache__delete(int64_t connection_id) {
  delete_from(registry().disks, registry().disk_count, connection_id);
}

void policydb_rtdiskcache__message(int64_t sid, http_parser* request, const char* url, const char* path,
                                   int32_t operation) {
  if (registry().disk_count.load(std::memory_order_relaxed) == 0) return;
  Event event(sid, request);
  // A given URL skips parsing; the method comes from the request when it has one, else "GET".
  if (url) {
    char method[8] = "";
    event.set_url(url, request && http_parser_GetMothod(request, method) ? method : "GET");
  } else if (!event.request_line()) {
    return;
  }
  std::vector<Pending> pending;
  {
    ProbeLock lock;
    for (const auto& [id, probe] : registry().disks) {
      if (!xcache_rules_ishit(&probe->rule, event.url().c_str())) continue;
      pending.push_back({probe->writer, probe->user_data, probe->connection_id,
                         disk_line(*probe, event, path, operation)});
    }
  }
  send_all(pending);
}

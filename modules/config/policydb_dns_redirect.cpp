// DNS redirect records (table nameres_redirect): a domain answered with an address chosen by the
// administrator. Changes hold the database lock, then the redirect lock; look-ups and the list
// take the redirect lock alone.
#include <cstring>
#include <list>
#include <new>
#include <optional>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "cu_lib.h"
#include "cu_sem.h"
#include "cu_sock.h"
#include "policydb.h"
#include "policydb_dns.h"
#include "policydb_dns_internal.h"
#include "policydb_internal.h"
#include "vor_kit.h"

namespace policydb::dns {

namespace {

// Column ip is not null, so an empty address is stored as an empty text, never NULL.
constexpr char kCreateTable[] =
    "create table if not exists nameres_redirect(wid integer primary key autoincrement, domain text not null, ip "
    "text not null, ttl int default '60' not null, enable int default '1' not null, note text)";
constexpr char kCreateIndex[] =
    "create unique index if not exists nameres_redirect_domain_index on nameres_redirect(domain)";
// Counted in bytes by strlen; also the length a loaded domain is cut to.
constexpr size_t kDomainLimit = 256;
constexpr uint32_t kDefaultTtl = 60;

struct Record {
  // Changes, look-ups and the index all use this key, so "Example.COM" and "example.com" are one
  // record.
  std::string domain;      // lower case, the key
  // Rows stored before may differ from the key in case or length, so update and delete name this
  // text to match the row.
  std::string row_domain;  // as the row holds it: what statements name
  uint32_t ip = 0;
  uint32_t ttl = kDefaultTtl;
  bool enable = true;
  // Counted by hit only for an enabled record and only when the TTL is asked for.
  uint32_t thc = 0;
  std::string note;
};

struct Store {
  std::atomic<cu_sem*> lock{nullptr};
  std::list<Record> list;  // load order, new records appended
  // Holds list iterators, which std::list keeps valid across other inserts and erases.
  std::unordered_map<std::string, std::list<Record>::iterator> index;

  // The pointer stays good only while the redirect lock is held and the record is not erased.
  Record* find(const std::string& domain) {
    const auto it = index.find(domain);
    return it == index.end() ? nullptr : &*it->second;
  }
  // A record whose key already exists replaces the old one in place, keeping its list position; at
  // load this lets a later row with the same lowered domain win.
  void put(Record r) {
    const auto it = index.find(r.domain);
    if (it != index.end()) {
      *it->second = std::move(r);
      return;
    }
    list.push_back(std::move(r));
    index[list.back().domain] = std::prev(list.end());
  }
  void erase(const std::string& domain) {
    const auto it = index.find(domain);
    if (it == index.end()) return;
    list.erase(it->second);
    index.erase(it);
  }
  // Index first, so no entry is left naming an erased list element.
  void clear() {
    index.clear();
    list.clear();
  }
};

Store& store() {
  // Never deleted, so the store outlives static destruction.
  static Store* s = new Store;
  return *s;
}

class RedirectLock : public vor::SemLock {
 public:
  RedirectLock() : vor::SemLock(store().lock.load(std::memory_order_acquire)) {}
};

// Each char goes through unsigned char because tolower is undefined for negative values other than
// EOF.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool valid_domain(const char* domain) {
  if (!domain) return false;
  const size_t n = strlen(domain);
  return n >= 1 && n <= kDomainLimit;
}

// Empty (NULL) or an address as the resolver reads it; its value in *value (0 when empty). The
// loader reads stored rows this way, so that rows kept before stay loaded.
bool parse_ip(const char* ip, uint32_t* value) {
  *value = 0;
  return !ip || !*ip || cu_sock_IPTo32bits(value, ip);
}

// A new address: empty (NULL) or a dotted quad alone, since the text itself is stored.
bool parse_new_ip(const char* ip, uint32_t* value) {
  *value = 0;
  return !ip || !*ip || cu_sock_DottedIPTo32bits(value, ip);
}

// Zero gives 60, e.g. 0 -> 60, 30 -> 30.
uint32_t ttl_or_default(int32_t ttl) { return ttl == 0 ? kDefaultTtl : static_cast<uint32_t>(ttl); }

// Inputs are checked before any lock; then the database lock, then the redirect lock, the order
// every change keeps.
bool append(const char* domain_text, const char* ip_text, int32_t ttl, bool enable, const char* note) {
  uint32_t ip = 0;
  if (!db() || !valid_domain(domain_text) || !parse_new_ip(ip_text, &ip)) return false;
  Record r;
  r.domain = lowered(domain_text);
  r.row_domain = r.domain;
  r.ip = ip;
  r.ttl = ttl_or_default(ttl);
  r.enable = enable;
  r.note = note ? note : "";
  DbLock db_lock;
  if (!db_lock.held()) return false;
  RedirectLock lock;
  // A duplicate is judged by the lowered key, so appending "A.com" fails while "a.com" exists.
  if (store().find(r.domain)) return false;
  // The address text is stored as given (empty for NULL) while memory keeps its value, 0 when
  // empty; memory gains the record only after the insert succeeded.
  Result done = exec_format("insert into nameres_redirect(domain, ip, ttl, enable, note) values('%s', '%s', %u, %u, '%s')",
                            escape(r.domain.c_str()).c_str(), escape(ip_text ? ip_text : "").c_str(), r.ttl,
                            enable ? 1u : 0u, escape(r.note.c_str()).c_str());
  if (!done) {
    report_error("[zazudaza -> config] insert 'nameres_redirect' table error(domain=%s)!\r\n", r.domain.c_str());
    return false;
  }
  store().put(std::move(r));
  return true;
}

bool modify(const char* domain_text, const char* ip_text, int32_t ttl, bool enable, const char* note) {
  uint32_t ip = 0;
  if (!db() || !valid_domain(domain_text) || !parse_new_ip(ip_text, &ip)) return false;
  const std::string domain = lowered(domain_text);
  const std::string note_text = note ? note : "";
  DbLock db_lock;
  if (!db_lock.held()) return false;
  RedirectLock lock;
  Record* r = store().find(domain);
  if (!r) return false;
  // The statement names row_domain, not the lowered key, so a loaded row whose case differs is
  // still matched.
  Result done = exec_format("update nameres_redirect set ip='%s', ttl=%u, enable=%u, note='%s' where domain='%s'",
                            escape(ip_text ? ip_text : "").c_str(), ttl_or_default(ttl), enable ? 1u : 0u,
                            escape(note_text.c_str()).c_str(), escape(r->row_domain.c_str()).c_str());
  if (!done) {
    report_error("[zazudaza -> config] update 'nameres_redirect' table error(domain=%s)!\r\n", domain.c_str());
    return false;
  }
  // Memory changes only after the row changed; the hit count is kept.
  r->ttl = ttl_or_default(ttl);
  r->ip = ip;
  r->enable = enable;
  r->note = note_text;
  return true;
}

bool remove_record(const char* domain_text) {
  if (!db() || !valid_domain(domain_text)) return false;
  const std::string domain = lowered(domain_text);
  DbLock db_lock;
  if (!db_lock.held()) return false;
  RedirectLock lock;
  Record* r = store().find(domain);
  if (!r) return false;
  Result done = exec_format("delete from nameres_redirect where domain='%s'", escape(r->row_domain.c_str()).c_str());
  if (!done) {
    report_error("[zazudaza -> config] delete 'nameres_redirect' table error(domain=%s)!\r\n", domain.c_str());
    return false;
  }
  // Erased from memory only once the row is gone, so a failed delete leaves both as they were.
  store().erase(domain);
  return true;
}

bool hit(const char* domain, uint32_t* ip, uint32_t* ttl, uint8_t* enable, char* note, int32_t len) {
  if (!domain) return false;
  RedirectLock lock;
  // The domain is not lowered here: "Example.com" misses a record keyed "example.com".
  Record* r = store().find(domain);
  if (!r) return false;
  if (ip) *ip = r->ip;
  if (ttl) {
    *ttl = r->ttl;
    if (r->enable) ++r->thc;
  }
  if (enable) *enable = r->enable ? 1 : 0;
  // The copy takes min(note length, len) bytes and writes a NUL after them, so the buffer needs
  // len + 1 bytes; a negative len skips the note.
  if (note && len >= 0) {
    const size_t n = std::min(r->note.size(), static_cast<size_t>(len));
    memcpy(note, r->note.data(), n);
    note[n] = '\0';
  }
  return true;
}

std::string json_text(const std::string& text, int32_t limit) {
  // Sized 2 * limit + 1, then shrunk to the length json_FormatString reports.
  std::string out(2 * static_cast<size_t>(limit) + 1, '\0');
  out.resize(static_cast<size_t>(json_FormatString(out.data(), text.c_str(), limit)));
  return out;
}

std::string dotted(uint32_t ip) {
  // 0, the value of an empty address, lists as an empty text.
  if (ip == 0) return "";
  char text[16];
  cu_sock_32bitsToIP(text, ip);
  return text;
}

void put(cu_jitter* out, const std::string& text) {
  cu_jitter_SetData(out, text.data(), static_cast<int32_t>(text.size()));
}

// Each entry is assembled around line: name and IP before it, the note after; --left leaves the
// comma off the last entry, and an empty store gives an empty array and a count of 0.
void list(cu_jitter* out) {
  RedirectLock lock;
  std::string text = "  \"UserRedirectLists\":\r\n   [\r\n";
  size_t left = store().list.size();
  for (const Record& r : store().list) {
    char line[160];
    snprintf(line, sizeof line, "\",\"TTL\":\"%u\",\"Enable\":\"%u\",\"THC\":\"%u\",\"Note\":\"", r.ttl,
             r.enable ? 1u : 0u, r.thc);
    text += "    {\"Name\":\"" + json_text(r.domain, 256) + "\",\"IP\":\"" + dotted(r.ip) + line +
            json_text(r.note, 512) + (--left ? "\"},\r\n" : "\"}\r\n");
  }
  text += "   ],\r\n  \"NumOfUserRedirectLists\":\"" + std::to_string(store().list.size()) + "\"\r\n";
  put(out, text);
}

std::optional<Record> record_of(const char* domain, const char* ip, const char* ttl, const char* enable,
                                const char* note) {
  if (!domain || !*domain) return std::nullopt;
  Record r;
  // Kept exactly as the row holds it, while the key is lowered and cut to 256 bytes.
  r.row_domain = domain;
  r.domain = lowered(std::string(domain).substr(0, kDomainLimit));
  // The result is ignored: a row loads whatever its address text, its value staying as parse_ip
  // left it.
  parse_ip(ip, &r.ip);
  const int64_t t = ttl ? cu_strtoll(ttl, nullptr, 10) : 0;
  // A missing or non-positive TTL, e.g. "0" or "-5", loads as 60.
  r.ttl = t > 0 && t <= UINT32_MAX ? static_cast<uint32_t>(t) : kDefaultTtl;
  // A NULL enable cell counts as on.
  r.enable = !enable || cu_strtoll(enable, nullptr, 10) != 0;
  r.note = note ? note : "";
  return r;
}

}  // namespace

void load_redirects() {
  Store& s = store();
  // The lock is made once, before the database check, so RedirectLock has a semaphore even when no
  // database is open.
  if (!s.lock.load()) s.lock.store(cu_sem_malloc(), std::memory_order_release);
  if (!db()) return;
  DbLock db_lock;
  exec(kCreateTable);
  exec(kCreateIndex);
  // Rows come in insertion order, at most 100000; rows with any unreadable cell or an empty domain
  // are skipped.
  Result r = exec("select domain, ip, ttl, enable, note from nameres_redirect order by wid limit 100000");
  if (!r) {
    report_error("%s", "[zazudaza -> config] read 'nameres_redirect' table error!\r\n");
    return;
  }
  RedirectLock lock;
  for (int32_t row = 0; row < rows(r.get()); ++row) {
    const char* cells[5] = {};
    bool readable = true;
    for (int32_t c = 0; c < 5 && readable; ++c) readable = cell(r.get(), c, row, &cells[c]);
    if (!readable) continue;
    std::optional<Record> record = record_of(cells[0], cells[1], cells[2], cells[3], cells[4]);
    if (record) s.put(std::move(*record));
  }
}

// Only memory is cleared; rows and the lock stay.
void reset_redirects() {
  RedirectLock lock;
  store().clear();
}

}  // namespace policydb::dns

using namespace policydb::dns;

uint8_t policydb_dns_redirect_append(const char* domain, const char* ip, int32_t ttl, uint8_t enable,
                                     const char* note) {
  // Only std::bad_alloc is caught, turned into 0.
  try {
    return append(domain, ip, ttl, enable != 0, note) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint8_t policydb_dns_redirect_modify(const char* domain, const char* ip, int32_t ttl, uint8_t enable,
                                     const char* note) {
  try {
    return modify(domain, ip, ttl, enable != 0, note) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint8_t policydb_dns_redirect_delete(const char* domain) {
  try {
    return remove_record(domain) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint8_t policydb_dns_redirect_hit(const char* domain, uint32_t* ip, uint32_t* ttl, uint8_t* enable, char* note,
                                  int32_t len) {
  try {
    return hit(domain, ip, ttl, enable, note, len) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void policydb_dns_redirect_GetXList(cu_jitter* out) {
  // A NULL out is ignored; after a bad_alloc out is left untouched, since its data is set only at
  // the end of list.
  if (!out) return;
  try {
    list(out);
  } catch (const std::bad_alloc&) {
  }
}

// DNS settings: one nameres_system row per key, held in relaxed atomics so that the resolver and
// the admin threads read them without a lock. One table describes every number and flag, one
// the texts; the redirect-class flags live in a map under the settings lock.
//
// Texts are published through atomic pointers to copies that live for the process (one copy per
// distinct text), so a text read while a setter runs is always one whole value.
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "cu_lib.h"
#include "cu_sem.h"
#include "cu_sock.h"
#include "nameres.h"
#include "policydb_dns.h"
#include "policydb_dns_internal.h"
#include "policydb_internal.h"
#include "vor_kit.h"

namespace policydb::dns {

namespace {

// Creates the key/value table on first load; the unique index on name keeps one row per key, so
// write_row's update touches at most one row.
constexpr char kCreateTable[] =
    "create table if not exists nameres_system(name varchar(128) not null, value text, subvalue text)";
constexpr char kCreateIndex[] = "create unique index if not exists nameres_system_name_index on nameres_system(name)";
// Class keys are stored as this prefix plus the class name, e.g. "EnableRedirectClass-ads" for the
// class "ads".
constexpr char kClassPrefix[] = "EnableRedirectClass-";
// Texts longer than this are cut to their first 64 characters, both when set and when loaded.
constexpr size_t kTextLimit = 64;

enum class Num : uint8_t {
  EnableDNSCacheService,
  MaxNumOfDNSCache,
  MinTTLOfDNSCache,
  DNSType,
  MaxRetryingTimes,
  DNSRedirectBalanceType,
  EnableDNSRedirect,
  kCount
};

// One row of kNums: the key it is stored under, the value before any load, the setter's accepted
// range, and how a loaded value is read.
struct NumDef {
  const char* key;
  uint32_t initial;
  uint32_t low;   // accepted by the setter
  uint32_t high;
  bool flag;      // loads as value != 0; the setter takes 0 or 1 alone
  uint32_t load_cap;  // a loaded value above it becomes 0 (0: none)
};

// In the order of Num.
constexpr NumDef kNums[] = {
    {"EnableDNSCacheService", 0, 0, 1, true, 0},
    {"MaxNumOfDNSCache", 50000, 1, 1000000, false, 0},
    {"MinTTLOfDNSCache", 300, 0, 21600, false, 0},
    {"DNSType", 0, 0, 2, false, 2},
    {"MaxRetryingTimes", 8, 1, 128, false, 0},
    {"DNSRedirectBalanceType", 1, 0, 3, false, 0},
    {"EnableDNSRedirect", 1, 0, 1, true, 0},
};
// Each Num member needs a kNums row at the same position, since lookups index kNums by the enum
// value.
static_assert(sizeof kNums / sizeof kNums[0] == static_cast<size_t>(Num::kCount));

// The first eight members must stay Up1..Up8 in order: push_to_nameres maps index i to upstream
// server i+1.
enum class Text : uint8_t { Up1, Up2, Up3, Up4, Up5, Up6, Up7, Up8, DefaultRedirectIP, kCount };

struct TextDef {
  const char* key;
  const char* initial;
};

constexpr TextDef kTexts[] = {
    {"UpstreamDNS1", "1.1.1.1"}, {"UpstreamDNS2", "9.9.9.9"}, {"UpstreamDNS3", ""},
    {"UpstreamDNS4", ""},        {"UpstreamDNS5", ""},        {"UpstreamDNS6", ""},
    {"UpstreamDNS7", ""},        {"UpstreamDNS8", ""},        {"DefaultRedirectIP", ""},
};
static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<size_t>(Text::kCount));

// One copy of each distinct text, never freed: readers may hold any text ever published.
const char* interned(const std::string& text) {
  // Both are heap objects that are never destroyed, so interning still works while static objects
  // are torn down at exit.
  static std::mutex* mutex = new std::mutex;
  static std::set<std::string>* texts = new std::set<std::string>;
  std::lock_guard<std::mutex> lock(*mutex);
  // A duplicate text returns the node already in the set; set nodes never move, so every pointer
  // handed out stays valid.
  return texts->insert(text).first->c_str();
}

struct Settings {
  Settings() { reset(); }
  void reset() {
    for (size_t i = 0; i < nums.size(); ++i) nums[i].store(kNums[i].initial, std::memory_order_relaxed);
    // Release order pairs with the acquire in text(), so a reader sees the whole copied text
    // behind the pointer.
    for (size_t i = 0; i < texts.size(); ++i) texts[i].store(interned(kTexts[i].initial), std::memory_order_release);
  }
  std::array<std::atomic<uint32_t>, static_cast<size_t>(Num::kCount)> nums;
  std::array<std::atomic<const char*>, static_cast<size_t>(Text::kCount)> texts;
  std::atomic<cu_sem*> class_lock{nullptr};
  // Only disabled classes, or classes loaded from rows, need an entry; a lookup that misses
  // answers enabled.
  std::map<std::string, bool> classes;  // under class_lock; absent means enabled
};

Settings& settings() {
  // Never destroyed, so resolver threads may read settings at any time up to process exit.
  static Settings* s = new Settings;
  return *s;
}

std::atomic<uint32_t>& num_slot(Num n) { return settings().nums[static_cast<size_t>(n)]; }
std::atomic<const char*>& text_slot(Text t) { return settings().texts[static_cast<size_t>(t)]; }
uint32_t num(Num n) { return num_slot(n).load(std::memory_order_relaxed); }
const char* text(Text t) { return text_slot(t).load(std::memory_order_acquire); }

class ClassLock : public vor::SemLock {
 public:
  // Built from the semaphore that load_settings publishes; the acquire load pairs with that
  // release store.
  ClassLock() : vor::SemLock(settings().class_lock.load(std::memory_order_acquire)) {}
};

// Update, else insert; the caller holds the database lock. value_sql is already escaped.
void write_row(const std::string& key_sql, const std::string& value_sql, const std::string& key_shown) {
  // An update that reports a positive row count means the key already had a row; otherwise a new
  // row is inserted.
  Result updated = exec_format("update nameres_system set value='%s' where name='%s'", value_sql.c_str(),
                               key_sql.c_str());
  if (updated && rows(updated.get()) > 0) return;
  Result inserted = exec_format("insert into nameres_system(name, value) values('%s', '%s')", key_sql.c_str(),
                                value_sql.c_str());
  if (!inserted) {
    // A failed insert is only reported: the caller still updates memory, so the stored value and
    // the held value can differ until the next load.
    report_error("[zazudaza -> config] update 'nameres_system' table for '%s' error!\r\n", key_shown.c_str());
  }
}

bool set_num(Num n, uint32_t value) {
  if (!db()) return false;
  const NumDef& d = kNums[static_cast<size_t>(n)];
  // A retry count of 0 is taken as 1, so setting 0 behaves like setting 1.
  if (n == Num::MaxRetryingTimes && value == 0) value = 1;
  // An unchanged value answers true before the range check and writes nothing.
  if (value == num(n)) return true;
  // For example, MaxNumOfDNSCache 0 or 1000001 is refused, and so is a flag of 2.
  if (value < d.low || value > d.high) return false;
  DbLock lock;
  // Keys are constant table texts, so they are passed without escaping.
  write_row(d.key, std::to_string(value), d.key);
  // Memory changes only after the row is written, while the database lock is still held.
  num_slot(n).store(value, std::memory_order_relaxed);
  return true;
}

// Empty, or a dotted quad alone: the text is stored and handed to the resolver as it is.
bool acceptable_address(const char* ip) {
  uint32_t value = 0;
  // An empty text is accepted, and clears that server or redirect address.
  return !*ip || cu_sock_DottedIPTo32bits(&value, ip);
}

bool set_text(Text t, const char* ip) {
  if (!db()) return false;
  const std::string value = std::string(ip ? ip : "").substr(0, kTextLimit);
  // The comparison uses the cut text, so a 70-character value whose first 64 characters match the
  // current text answers true.
  if (value == text(t)) return true;
  if (!acceptable_address(ip ? ip : "")) return false;
  const char* key = kTexts[static_cast<size_t>(t)].key;
  DbLock lock;
  write_row(key, escape(value.c_str()), key);
  text_slot(t).store(interned(value), std::memory_order_release);
  return true;
}

bool set_class(const char* name, bool on) {
  if (!db() || !name) return false;
  {
    // The class lock is released before the database lock is taken, so the two are never held
    // together.
    ClassLock lock;
    auto& classes = settings().classes;
    const auto it = classes.find(name);
    if (it != classes.end()) {
      if (it->second == on) return true;
      it->second = on;
    } else {
      // Enabling a class that has no entry needs no row, because a missing entry already reads as
      // enabled.
      if (on) return true;
      classes.emplace(name, false);
    }
  }
  const std::string key = std::string(kClassPrefix) + name;
  DbLock lock;
  write_row(escape(key.c_str()), on ? "1" : "0", key);
  return true;
}

// Absolute values in 64 bits: -2147483648 loads as 2147483648, cut to the held 32 bits.
uint32_t absolute(const char* value) {
  const int64_t n = cu_strtoll(value, nullptr, 10);
  // Negation is done in unsigned 64 bits and the cast keeps the low 32, so "-5" gives 5 and
  // 5000000000 gives 705032704.
  return static_cast<uint32_t>(n < 0 ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n));
}

void load_row(const char* name, const char* value) {
  for (size_t i = 0; i < static_cast<size_t>(Num::kCount); ++i) {
    const NumDef& d = kNums[i];
    if (std::strcmp(name, d.key) != 0) continue;
    // Flags load as 0 or 1, e.g. "2" gives 1; other numbers are read as their absolute value.
    uint32_t v = d.flag ? cu_strtoll(value, nullptr, 10) != 0 : absolute(value);
    // Keeps only the low byte, matching the uint8_t getter: 257 loads as 1.
    if (static_cast<Num>(i) == Num::DNSRedirectBalanceType) v &= 0xFF;
    // A DNSType above 2, e.g. 3, loads as 0.
    if (d.load_cap && v > d.load_cap) v = 0;
    settings().nums[i].store(v, std::memory_order_relaxed);
    return;
  }
  for (size_t i = 0; i < static_cast<size_t>(Text::kCount); ++i) {
    if (std::strcmp(name, kTexts[i].key) != 0) continue;
    settings().texts[i].store(interned(std::string(value).substr(0, kTextLimit)), std::memory_order_release);
    return;
  }
  const size_t prefix = sizeof kClassPrefix - 1;
  // Requires at least one character after the prefix, so a bare "EnableRedirectClass-" row is
  // ignored.
  if (std::strncmp(name, kClassPrefix, prefix) == 0 && name[prefix]) {
    ClassLock lock;
    // A later row for the same class overwrites an earlier one.
    settings().classes[name + prefix] = cu_strtoll(value, nullptr, 10) != 0;
  }
}

// The resolver takes the stored values; the DNS type goes last, since setting it applies the
// servers given before it.
void push_to_nameres() {
  nameres_set_MaxNumOfDNSCache(num(Num::MaxNumOfDNSCache));
  nameres_set_MinTTLOfDNSCache(num(Num::MinTTLOfDNSCache));
  nameres_set_MaxRetryingTimes(num(Num::MaxRetryingTimes));
  bool (*const upstreams[])(const char*) = {nameres_set_CustomUpstreamDNS1, nameres_set_CustomUpstreamDNS2,
                                            nameres_set_CustomUpstreamDNS3, nameres_set_CustomUpstreamDNS4,
                                            nameres_set_CustomUpstreamDNS5, nameres_set_CustomUpstreamDNS6,
                                            nameres_set_CustomUpstreamDNS7, nameres_set_CustomUpstreamDNS8};
  for (size_t i = 0; i < 8; ++i) upstreams[i](text(static_cast<Text>(i)));
  nameres_set_DefaultRedirectIP(text(Text::DefaultRedirectIP));
  nameres_set_DNSType(num(Num::DNSType));
  // The bind step runs only when the cache service flag holds exactly 1.
  if (num(Num::EnableDNSCacheService) == 1) nameres_BindSetUp();
}

}  // namespace

void load_settings() {
  Settings& s = settings();
  // The class semaphore is made only once; later loads reuse it.
  if (!s.class_lock.load()) s.class_lock.store(cu_sem_malloc(), std::memory_order_release);
  // With no database, nothing is read or pushed and the held values stay as they are.
  if (!db()) return;
  {
    DbLock lock;
    exec(kCreateTable);
    exec(kCreateIndex);
    // The first two upstream defaults are stored again before reading, so a table without those
    // rows gets them back; rows read afterwards override them.
    text_slot(Text::Up1).store(interned(kTexts[0].initial), std::memory_order_release);
    text_slot(Text::Up2).store(interned(kTexts[1].initial), std::memory_order_release);
    // At most 1000 rows are read; later rows are not seen.
    Result r = exec("select name, value, subvalue from nameres_system limit 1000");
    if (!r) {
      report_error("%s", "[zazudaza -> config] read 'nameres_system' table error!\r\n");
    } else {
      for (int32_t row = 0; row < rows(r.get()); ++row) {
        const char* name = nullptr;
        const char* value = nullptr;
        const char* subvalue = nullptr;
        // A row with any unreadable cell is skipped, as is one whose name or value is NULL.
        if (!cell(r.get(), 0, row, &name) || !cell(r.get(), 1, row, &value) || !cell(r.get(), 2, row, &subvalue)) {
          continue;
        }
        if (name && value) load_row(name, value);
      }
    }
  }
  // Runs after the database lock is released, even when the select failed, so the resolver then
  // receives the values already held.
  push_to_nameres();
}

void reset_settings() {
  // Numbers and texts go back to the table defaults; class entries are cleared under their own
  // lock.
  settings().reset();
  ClassLock lock;
  settings().classes.clear();
}

}  // namespace policydb::dns

using namespace policydb::dns;

// Flags are reported as 0 or 1 whatever value is held.
uint8_t policydb_dns_system_get_EnableDNSCacheService(void) { return num(Num::EnableDNSCacheService) ? 1 : 0; }
uint32_t policydb_dns_system_get_MaxNumOfDNSCache(void) { return num(Num::MaxNumOfDNSCache); }
uint32_t policydb_dns_system_get_MinTTLOfDNSCache(void) { return num(Num::MinTTLOfDNSCache); }
uint32_t policydb_dns_system_get_DNSType(void) { return num(Num::DNSType); }
uint32_t policydb_dns_system_get_MaxRetryingTimes(void) { return num(Num::MaxRetryingTimes); }
uint8_t policydb_dns_system_get_DNSRedirectBalanceType(void) {
  return static_cast<uint8_t>(num(Num::DNSRedirectBalanceType));
}
uint8_t policydb_dns_system_get_EnableDNSRedirect(void) { return num(Num::EnableDNSRedirect) ? 1 : 0; }

uint8_t policydb_dns_system_get_EnableRedirectClass(const char* name) {
  // A NULL name, or running out of memory while building the lookup key, reads as enabled.
  if (!name) return 1;
  try {
    ClassLock lock;
    const auto& classes = settings().classes;
    const auto it = classes.find(name);
    return it == classes.end() || it->second ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

// The uint8_t argument is checked against the flag range, so 2..255 answer 0.
uint8_t policydb_dns_system_set_EnableDNSCacheService(uint8_t on) { return set_num(Num::EnableDNSCacheService, on); }
uint8_t policydb_dns_system_set_MaxNumOfDNSCache(uint32_t v) { return set_num(Num::MaxNumOfDNSCache, v); }
uint8_t policydb_dns_system_set_MinTTLOfDNSCache(uint32_t v) { return set_num(Num::MinTTLOfDNSCache, v); }
uint8_t policydb_dns_system_set_DNSType(uint32_t v) { return set_num(Num::DNSType, v); }
uint8_t policydb_dns_system_set_MaxRetryingTimes(uint32_t v) { return set_num(Num::MaxRetryingTimes, v); }
// Only 0 to 3 are accepted out of the uint8_t range.
uint8_t policydb_dns_system_set_DNSRedirectBalanceType(uint8_t v) { return set_num(Num::DNSRedirectBalanceType, v); }
uint8_t policydb_dns_system_set_EnableDNSRedirect(uint8_t on) { return set_num(Num::EnableDNSRedirect, on); }

uint8_t policydb_dns_system_set_EnableRedirectClass(const char* name, uint8_t on) {
  try {
    // Any nonzero on counts as enabling, and running out of memory answers 0.
    return set_class(name, on != 0) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Each expansion defines a getter and a setter for one text; the setter answers 0 if building its
// strings runs out of memory.
#define POLICYDB_DNS_TEXT(getter, id)                                       \
  const char* policydb_dns_system_get_##getter(void) { return text(id); } \
  uint8_t policydb_dns_system_set_##getter(const char* ip) {              \
    try {                                                                 \
      return set_text(id, ip) ? 1 : 0;                                    \
    } catch (const std::bad_alloc&) {                                     \
      return 0;                                                           \
    }                                                                     \
  }
POLICYDB_DNS_TEXT(UpstreamDNS1, Text::Up1)
POLICYDB_DNS_TEXT(UpstreamDNS2, Text::Up2)
POLICYDB_DNS_TEXT(UpstreamDNS3, Text::Up3)
POLICYDB_DNS_TEXT(UpstreamDNS4, Text::Up4)
POLICYDB_DNS_TEXT(UpstreamDNS5, Text::Up5)
POLICYDB_DNS_TEXT(UpstreamDNS6, Text::Up6)
POLICYDB_DNS_TEXT(UpstreamDNS7, Text::Up7)
POLICYDB_DNS_TEXT(UpstreamDNS8, Text::Up8)
POLICYDB_DNS_TEXT(DefaultRedirectIP, Text::DefaultRedirectIP)
#undef POLICYDB_DNS_TEXT

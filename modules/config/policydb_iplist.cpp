// The IP black and white lists: loading with the range checks, the white list's table made and
// seeded when missing, the range questions of the request path and the admin changes.
#include "policydb_iplist.h"

#include "cu_date.h"
#include "cu_lib.h"
#include "cu_sock.h"
#include "policydb.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <optional>

namespace policydb::iplist {

// is_hit calls this once per question and cuts the result to 32 bits before comparing it with
// expiries.
int64_t (*clock)() = edgeserv_mytime;

std::string dotted(uint32_t address) {
  char text[16];
  cu_sock_32bitsToIP(text, address);
  return text;
}

// holding and intersecting search `sorted` by low, so it must be rebuilt from the full set of
// ranges before either is asked.
void RangeIndex::rebuild(const std::vector<Range>& ranges) {
  sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
}

const Range* RangeIndex::holding(uint32_t address) const {
  // upper_bound gives the first range starting after the address, so the one before it is the last
  // range starting at or before it. With [10,20] and [30,40], address 25 lands before [30,40];
  // [10,20] ends at 20, so nothing holds it. Address 35 lands at the end; [30,40] holds it.
  auto after = std::upper_bound(sorted.begin(), sorted.end(), address,
                                [](uint32_t a, const Range& r) { return a < r.low; });
  if (after == sorted.begin()) return nullptr;
  const Range& r = *(after - 1);
  return address <= r.high ? &r : nullptr;
}

// Disjoint ranges sorted by low are sorted by high too: walking back from the last range that
// starts at or before high, the first one ending before low ends the search.
const Range* RangeIndex::intersecting(uint32_t low, uint32_t high, uint32_t except_wid) const {
  // With [10,20] and [30,40], the question [15,32] starts at the end, steps back to [30,40], whose
  // high 40 is not below 15, and returns it. The question [21,29] steps back from [30,40] to
  // [10,20], whose high 20 is below 21, and stops with nothing.
  auto at = std::upper_bound(sorted.begin(), sorted.end(), high, [](uint32_t a, const Range& r) { return a < r.low; });
  while (at != sorted.begin()) {
    --at;
    if (at->high < low) return nullptr;
    if (at->wid != except_wid) return &*at;
  }
  return nullptr;
}

// The last range kept that starts at or before high is the only one that can reach low; earlier
// ones end before it starts. With {10:20} kept, [5,12] meets 20 >= 5 and is refused, while [21,25]
// meets 20 < 21 and is kept.
bool LoadedRanges::add(uint32_t low, uint32_t high) {
  auto after = highs_by_low_.upper_bound(high);
  if (after != highs_by_low_.begin() && std::prev(after)->second >= low) return false;
  highs_by_low_.emplace(low, high);
  return true;
}

// Each shape gets its own static set, so black and white loads never refuse each other's rows.
template <const family::Shape& S>
LoadedRanges& RangeTraits<S>::loading() {
  static LoadedRanges ranges;
  return ranges;
}

template <const family::Shape& S>
bool RangeTraits<S>::from_row(const family::Row& row, Rule& rule) {
  const char* low = row.text(0);
  const char* high = row.text(1);
  const char* wid = row.id_text();
  if (!low || !high) {
    report_error("[zazudaza -> config] '%s'->'low=NULL||high=NULL' error(wid=%s)!\r\n", S.table, wid);
    return false;
  }
  if (!cu_IP_to_32bits(&rule.low, low)) {
    report_error("[zazudaza -> config] '%s'->'low=%s' error(wid=%s)!\r\n", S.table, low, wid);
    return false;
  }
  if (!cu_IP_to_32bits(&rule.high, high)) {
    report_error("[zazudaza -> config] '%s'->'high=%s' error(wid=%s)!\r\n", S.table, high, wid);
    return false;
  }
  if (rule.high < rule.low) {
    report_error("[zazudaza -> config] '%s'->'low>high' error(wid=%s)!\r\n", S.table, wid);
    return false;
  }
  if (!loading().add(rule.low, rule.high)) {
    report_error("[zazudaza -> config] '%s'->'low=%s, high=%s' conflict error(wid=%s)!\r\n", S.table, low, high,
                 wid);
    return false;
  }
  rule.expire = static_cast<uint32_t>(row.number(2));
  return true;
}

template <const family::Shape& S>
void RangeTraits<S>::values(const Rule& rule, family::Values& v) {
  v.text("low", dotted(rule.low).c_str());
  v.text("high", dotted(rule.high).c_str());
  v.number("expire", rule.expire);
}

template <const family::Shape& S>
void RangeTraits<S>::setup_row(const Rule& rule, int32_t index) {
  char date[40];
  cu_GetGMTString2(rule.expire, date, sizeof date);
  // The widths 3, 19, 19 and 25 match the shape's border and heading lines, so each row lines up
  // in the setup log.
  setup_log_write("|%-3.3s|%-19.19s|%-19.19s|%-25.25s|\r\n", std::to_string(index).c_str(), dotted(rule.low).c_str(),
                  dotted(rule.high).c_str(), date);
}

template <const family::Shape& S>
const char* RangeTraits<S>::subject(const Rule& rule) {
  // The returned pointer stays valid only until the next call on the same thread.
  thread_local std::string text;
  text = "low=" + dotted(rule.low) + ",high=" + dotted(rule.high);
  return text.c_str();
}

// The member definitions live in this file, so both shapes are instantiated here for the family
// driver.
template struct RangeTraits<kBlackShape>;
template struct RangeTraits<kWhiteShape>;

BlackList& black() {
  static BlackList list;
  return list;
}
WhiteList& white() {
  static WhiteList list;
  return list;
}

namespace {

template <typename List>
void load_list(List& list) {
  using Traits = RangeTraits<List::shape>;
  // Clearing before lets the new load start with no ranges from an earlier one; clearing after
  // keeps no ranges between loads.
  Traits::loading().clear();
  list.load();
  Traits::loading().clear();
}

// The local time 2030-01-01 00:00:00 in Unix seconds: the expiry of the seeded white ranges.
uint32_t seeded_expire() {
  // mktime reads the fields as local time; tm_isdst of -1 lets the library decide whether daylight
  // saving applies.
  std::tm when{};
  when.tm_year = 2030 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 1;
  when.tm_isdst = -1;
  return static_cast<uint32_t>(std::mktime(&when));
}

struct SeededRange {
  const char* low;
  const char* high;
  const char* note;
};
constexpr SeededRange kSeededWhite[] = {
    {"127.0.0.0", "127.255.255.255", "Local Loopback Address."},
    {"10.0.0.0", "10.255.255.255", "Local Area Network Address."},
    {"169.254.0.0", "169.254.255.255", "Local Area Network Address."},
    {"172.16.0.0", "172.255.255.255", "Local Area Network Address."},
    {"192.168.0.0", "192.168.255.255", "Local Area Network Address."},
    {"224.0.0.0", "224.255.255.255", "Local Area Network Address."},
    {"240.0.0.0", "240.255.255.255", "Local Area Network Address."},
};

// Only a missing table is made and seeded: an existing empty one was emptied on purpose.
void create_white_when_missing() {
  DbLock db_lock;
  // A select that succeeds means the table exists, even with no rows.
  if (exec("select low from wc_white limit 1")) return;
  exec("create table if not exists wc_white(wid integer primary key autoincrement, low varchar(20) not null, "
       "high varchar(20) not null, expire unsigned int(4) not null, note text)");
  exec("create unique index if not exists wc_white_low_and_high_index on wc_white(low, high)");
  const uint32_t expire = seeded_expire();
  // Explicit wids starting at 1 give the seeded rows the wids 1 to 7 in table order.
  uint32_t wid = 1;
  for (const SeededRange& r : kSeededWhite) {
    exec_format("insert into wc_white(wid, low, high, expire, note) values(%u, '%s', '%s', %u, '%s')", wid++, r.low,
                r.high, expire, r.note);
  }
}

template <typename List>
std::optional<Range> held(List& list, uint32_t wid) {
  // The range is returned as a copy, so the caller may change it after the list lock is released.
  return list.locked([wid](const std::vector<Range>& ranges, const RangeIndex&) -> std::optional<Range> {
    for (const Range& r : ranges) {
      if (r.wid == wid) return r;
    }
    return std::nullopt;
  });
}

// Every change holds the database lock, so a range checked free stays free until it is written.
template <typename List>
uint8_t append(List& list, uint32_t low, uint32_t high, uint32_t expire, const char* note, uint32_t* wid) {
  // Without a database, or with the bounds reversed, the change is refused before any lock is
  // taken. The new range goes in with wid 0, and 0 is also passed as except_wid.
  if (!db() || high < low) return 0;
  DbLock db_lock;
  const bool taken = list.locked([&](const std::vector<Range>&, const RangeIndex& index) {
    return index.intersecting(low, high, 0) != nullptr;
  });
  if (taken) return 0;
  return list.append(Range{0, low, high, expire}, note, wid) ? 1 : 0;
}

template <typename List>
uint8_t modify(List& list, uint32_t wid, uint32_t expire, const char* note) {
  if (!db()) return 0;
  DbLock db_lock;
  // Only the expiry and note change; low and high stay as held, so no overlap check is needed.
  std::optional<Range> range = held(list, wid);
  if (!range) return 0;
  range->expire = expire;
  return list.modify(wid, *range, note) ? 1 : 0;
}

template <typename List>
uint8_t modify_ext(List& list, uint32_t wid, uint32_t low, uint32_t high, uint32_t expire, const char* note) {
  if (!db() || high < low) return 0;
  DbLock db_lock;
  // An unknown wid and an overlap with another range both refuse the change. The range's own wid
  // is excluded, so it may move within or over its own old addresses.
  const bool free = list.locked([&](const std::vector<Range>& ranges, const RangeIndex& index) {
    const bool known = std::any_of(ranges.begin(), ranges.end(), [wid](const Range& r) { return r.wid == wid; });
    return known && index.intersecting(low, high, wid) == nullptr;
  });
  if (!free) return 0;
  return list.modify(wid, Range{wid, low, high, expire}, note) ? 1 : 0;
}

template <typename List>
uint8_t is_hit(const List& list, uint32_t address) {
  // With no rules the answer is 0 at once, without reading the clock or the index.
  if (!list.has_rules()) return 0;
  const uint32_t now = static_cast<uint32_t>(clock());
  return list.locked([&](const std::vector<Range>&, const RangeIndex& index) -> uint8_t {
    const Range* r = index.holding(address);
    // The comparison is strict: a range stops counting in the very second its expiry is reached.
    return r && r->expire > now ? 1 : 0;
  });
}

}  // namespace

void load_black() { load_list(black()); }

void load_white() {
  // The table is made only when a database is open; the list loads either way.
  if (db()) create_white_when_missing();
  load_list(white());
}

}  // namespace policydb::iplist

using policydb::iplist::black;
using policydb::iplist::white;

void policydb_black_load(void) { policydb::iplist::load_black(); }
uint8_t policydb_black_append(uint32_t low, uint32_t high, uint32_t expire, const char* note, uint32_t* wid) {
  return policydb::iplist::append(black(), low, high, expire, note, wid);
}
uint8_t policydb_black_modify(uint32_t wid, uint32_t expire, const char* note) {
  return policydb::iplist::modify(black(), wid, expire, note);
}
uint8_t policydb_black_modify_ext(uint32_t wid, uint32_t low, uint32_t high, uint32_t expire, const char* note) {
  return policydb::iplist::modify_ext(black(), wid, low, high, expire, note);
}
uint8_t policydb_black_delete(uint32_t wid) { return black().remove(wid) ? 1 : 0; }
uint8_t policydb_black_IsHit(uint32_t address) { return policydb::iplist::is_hit(black(), address); }

void policydb_white_load(void) { policydb::iplist::load_white(); }
uint8_t policydb_white_append(uint32_t low, uint32_t high, uint32_t expire, const char* note, uint32_t* wid) {
  return policydb::iplist::append(white(), low, high, expire, note, wid);
}
uint8_t policydb_white_modify(uint32_t wid, uint32_t expire, const char* note) {
  return policydb::iplist::modify(white(), wid, expire, note);
}
uint8_t policydb_white_modify_ext(uint32_t wid, uint32_t low, uint32_t high, uint32_t expire, const char* note) {
  return policydb::iplist::modify_ext(white(), wid, low, high, expire, note);
}
uint8_t policydb_white_delete(uint32_t wid) { return white().remove(wid) ? 1 : 0; }
uint8_t policydb_white_IsHit(uint32_t address) { return policydb::iplist::is_hit(white(), address); }

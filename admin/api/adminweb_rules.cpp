// The rule-table families: one descriptor per family (its statements, parameters and checks in
// order, error numbers and rules-store calls) and one driver per command that reads it.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <string>

#include "adminweb_commands.h"
#include "adminweb_internal.h"
#include "cu_date.h"
#include "cu_lib.h"
#include "cu_sock.h"
#include "policydb.h"

namespace vor::adminweb {
namespace {

// The longest params list, fcache's nine; Values' arrays have this many slots.
constexpr size_t kMaxParams = 9;
// kMaxUrl bounds urls and destinations, kMaxNote the note, both in bytes.
constexpr int64_t kMaxUrl = 2048, kMaxNote = 1024;
// The latest expiry a range rule keeps; check_value clamps later dates to it.
constexpr char kLastExpiry[] = "2030-01-01 00:00:00";

// check_value switches on this; each case tests text, and the number, address and date cases also
// write the derived value to num.
enum class Check : uint8_t {
  kUrl,       // prefixes stripped, then its length lo..hi bytes
  kText,      // length lo..hi bytes
  kNumber,    // lo..hi
  kAddress,   // dotted IPv4
  kHigh,      // dotted IPv4 not below the parameter before it
  kDate,      // a local date-time; the earlier of it and kLastExpiry is kept
};

// One request parameter of a family; its index in the family's params is also its index in Values.
struct Param {
  const char* name;
  const char* fallback;  // nullptr: required
  Check check;
  // Inclusive bounds on length for kUrl and kText and on the value for kNumber; left at 0 for
  // addresses and dates.
  int64_t lo, hi;
  // What check_value returns when the value fails: 23 for most parameters, 30 for the cache urls.
  uint32_t error;
  const char* strip = nullptr;       // removed from the start, case ignored
  const char* strip_else = nullptr;  // tried only when strip is absent
  bool pair_on_modify = false;       // modify: counts only when both of a pair are present
};

// Filled by read_params and check_params: text holds the sent value or the fallback, num what
// check_value derives, present whether the parameter was sent, so a fallback leaves it false.
struct Values {
  std::array<std::string, kMaxParams> text;
  std::array<int64_t, kMaxParams> num{};
  std::array<bool, kMaxParams> present{};
  const char* s(size_t i) const { return text[i].c_str(); }
  // Any nonzero number gives 1.
  uint8_t flag(size_t i) const { return num[i] != 0 ? 1 : 0; }
  // Keeps the low 8 bits; every parameter it is used on is range-checked to a small number first.
  uint8_t byte(size_t i) const { return static_cast<uint8_t>(num[i]); }
  uint32_t u(size_t i) const { return static_cast<uint32_t>(num[i]); }
};

// One reply member: its name and the column of the SELECT row it reads. Columns no member names,
// such as num, are selected but not sent.
struct Member {
  const char* name;
  int32_t column;
  bool date = false;  // seconds since 1970 shown as a local date
};

// Everything the drivers need for one family; add and modify read Values by the family's params
// order.
struct RuleFamily {
  const char* type;
  const char* table;           // named in the failed-SELECT line
  const char* list_sql;        // permit: "%u" the protection rule
  const char* query_sql;       // "%u" the id (permit: the id, then the protection rule)
  const char* id_name;         // the id parameter and reply member
  const char* parent_name;     // permit's "ProtectID", else nullptr
  // Each list here has at most 10 members, within the 12 names select_rows has room for.
  std::span<const Member> members;
  std::span<const Param> params;  // in check order
  uint32_t add_error, modify_error;
  bool cache;  // a new rule's number below 0 is refused too
  // parent is 0 for every family but permit, where it is the ProtectID.
  bool (*add)(uint32_t parent, const Values& v, uint32_t* id);
  bool (*modify)(uint32_t parent, uint32_t id, const Values& v);
  bool (*del)(uint32_t parent, uint32_t id);
  // Null for the unordered families, whose command tables have no up or down.
  bool (*up)(uint32_t id);
  bool (*down)(uint32_t id);
  void (*adjust)(Values& v);  // after the checks
};

// --- the families ---

constexpr Param kIcase{"Icase", nullptr, Check::kNumber, 0, 1, 23};
// Shared parameters: Rules 0 to 2, and an optional Note with "" as fallback and up to kMaxNote
// bytes.
constexpr Param kRules{"Rules", nullptr, Check::kNumber, 0, 2, 23};
constexpr Param kNote{"Note", "", Check::kText, 0, kMaxNote, 23};
constexpr Param kCacheUrl{"Url", nullptr, Check::kUrl, 1, kMaxUrl, 30, "http://"};
// Required, 1 up to INT32_MAX.
constexpr Param kExpire{"Expire", nullptr, Check::kNumber, 1, INT32_MAX, 23};
constexpr Param kUnit{"Unit", nullptr, Check::kNumber, 0, 3, 23};
// Optional, falling back to "1", "0" and "1".
constexpr Param kIcookie{"Icookie", "1", Check::kNumber, 0, 1, 23};
constexpr Param kOlimit{"Olimit", "0", Check::kNumber, 0, 2, 23};
constexpr Param kIsDiskCache{"IsDiskCache", "1", Check::kNumber, 0, 1, 23};

constexpr Member kScacheMembers[] = {{"Wid", 0},           {"ActionUrl", 2},         {"Icase", 3}, {"Rules", 4},
                                     {"SessionExpire", 5}, {"SetCookieSessionID", 6}, {"Note", 7}};
// Values indices 0 to 5 in this order feed the lambdas below: url, icase, rules, session expiry,
// cookie name, note.
constexpr Param kScacheParams[] = {{"ActionUrl", nullptr, Check::kUrl, 1, kMaxUrl, 30, "http://"},
                                   kIcase,
                                   kRules,
                                   {"SessionExpire", nullptr, Check::kNumber, 1, INT32_MAX, 23},
                                   {"SetCookieSessionID", nullptr, Check::kText, 1, 64, 23},
                                   kNote};

constexpr Member kFcacheMembers[] = {{"Wid", 0},     {"Url", 2},    {"Icase", 3},  {"Rules", 4},
                                     {"Expire", 5},  {"Unit", 6},   {"Icookie", 7}, {"Olimit", 8},
                                     {"IsDiskCache", 9}, {"Note", 10}};
// Nine parameters in the order policydb_fcache_append_x and modify_x take them.
constexpr Param kFcacheParams[] = {kCacheUrl, kIcase,   kRules,       kExpire, kUnit,
                                   kIcookie,  kOlimit, kIsDiskCache, kNote};

constexpr Member kIcacheMembers[] = {{"Wid", 0},    {"Url", 2},     {"Icase", 3},       {"Rules", 4}, {"Expire", 5},
                                     {"Unit", 6},   {"Icookie", 7}, {"IsDiskCache", 8}, {"Note", 9}};
// No Olimit, so every later index is one lower than fcache's and the icache calls pass 0 in its
// place.
constexpr Param kIcacheParams[] = {kCacheUrl, kIcase, kRules, kExpire, kUnit, kIcookie, kIsDiskCache, kNote};

constexpr Member kRcacheMembers[] = {{"Wid", 0},    {"Url", 2},           {"Icase", 3}, {"Rules", 4},
                                     {"Olimit", 5}, {"CacheLocation", 6}, {"Note", 7}};
// CacheLocation is 0 or 1, falling back to 0.
constexpr Param kRcacheParams[] = {
    kCacheUrl, kIcase, kRules, kOlimit, {"CacheLocation", "0", Check::kNumber, 0, 1, 23}, kNote};

constexpr Member kProtectMembers[] = {
    {"ProtectID", 0}, {"ProtectUrl", 1}, {"LocationUrl", 2}, {"Icase", 3}, {"Note", 4}};
constexpr Param kProtectParams[] = {{"ProtectUrl", nullptr, Check::kUrl, 1, kMaxUrl, 23, "http://", "https://"},
                                    {"LocationUrl", nullptr, Check::kText, 0, kMaxUrl, 23},
                                    kIcase,
                                    kNote};

constexpr Member kPermitMembers[] = {{"PermitID", 0}, {"PermitUrl", 2}, {"Icase", 3}, {"Note", 4}};
// The same prefix pair as protect, with no location.
constexpr Param kPermitParams[] = {{"PermitUrl", nullptr, Check::kUrl, 1, kMaxUrl, 23, "http://", "https://"},
                                   kIcase,
                                   kNote};

constexpr Member kRewriteMembers[] = {{"RewriteID", 0},      {"SourceUrl", 2}, {"DestinationUrl", 3},
                                      {"Icase", 4},          {"Flag", 5},      {"Note", 6}};
// DestinationUrl is not stripped here; strip_destination does it once Flag is checked.
constexpr Param kRewriteParams[] = {{"SourceUrl", nullptr, Check::kUrl, 1, kMaxUrl, 23, "http://"},
                                    {"DestinationUrl", nullptr, Check::kText, 0, kMaxUrl, 23},
                                    kIcase,
                                    {"Flag", nullptr, Check::kNumber, 0, 3, 23},
                                    kNote};

// Expire is stored as seconds and shown as a local date.
constexpr Member kBlackMembers[] = {{"BlackID", 0}, {"Low", 1}, {"High", 2}, {"Expire", 3, true}, {"Note", 4}};
constexpr Member kWhiteMembers[] = {{"WhiteID", 0}, {"Low", 1}, {"High", 2}, {"Expire", 3, true}, {"Note", 4}};
// Low and High may both be left out on modify; Expire stays required.
constexpr Param kRangeParams[] = {{"Low", nullptr, Check::kAddress, 0, 0, 23, nullptr, nullptr, true},
                                  {"High", nullptr, Check::kHigh, 0, 0, 23, nullptr, nullptr, true},
                                  {"Expire", nullptr, Check::kDate, 0, 0, 23},
                                  kNote};

constexpr Member kStatMembers[] = {{"StatID", 0}, {"StatUrl", 2}, {"Icase", 3}, {"Rules", 4}, {"Note", 5}};
constexpr Param kStatParams[] = {{"StatUrl", nullptr, Check::kUrl, 1, kMaxUrl, 23, "http://"}, kIcase, kRules, kNote};

// A 302 rewrite keeps the scheme of its destination.
void strip_destination(Values& v) {
  if (v.num[3] != 1 && strncasecmp(v.s(1), "http://", 7) == 0) v.text[1].erase(0, 7);
}

// With both Low and High sent, the ext call replaces range, expiry and note; otherwise only expiry
// (index 2) and note (index 3) change, for example when just Expire and Note are sent.
template <uint8_t (*Modify)(uint32_t, uint32_t, const char*),
          uint8_t (*ModifyExt)(uint32_t, uint32_t, uint32_t, uint32_t, const char*)>
bool modify_range(uint32_t, uint32_t id, const Values& v) {
  if (v.present[0] && v.present[1]) return ModifyExt(id, v.u(0), v.u(1), v.u(2), v.s(3));
  return Modify(id, v.u(2), v.s(3));
}

template <uint8_t (*Append)(uint32_t, uint32_t, uint32_t, const char*, uint32_t*)>
bool append_range(uint32_t, const Values& v, uint32_t* id) {
  return Append(v.u(0), v.u(1), v.u(2), v.s(3), id);
}

// These adapters turn the store's uint8_t result into bool and drop the unused parent.
template <uint8_t (*Delete)(uint32_t)>
bool delete_row(uint32_t, uint32_t id) {
  return Delete(id);
}
template <uint8_t (*Move)(uint32_t)>
bool move_row(uint32_t id) {
  return Move(id);
}

// cache is true for the four cache families, so their adds also refuse an id that reads negative
// as int32_t.
constexpr RuleFamily kScache{
    "scache", "wc_scache",
    "select wid, num, url, icase, rules, expire, sessionid, note from wc_scache order by num limit 1000",
    "select wid, num, url, icase, rules, expire, sessionid, note from wc_scache where wid=%u order by num limit 1",
    "Wid", nullptr, kScacheMembers, kScacheParams, 30, 31, true,
    [](uint32_t, const Values& v, uint32_t* id) -> bool {
      // num[3] is SessionExpire, checked to 1..INT32_MAX, so it fits int32_t.
      return policydb_scache_append(v.s(0), v.flag(1), v.byte(2), static_cast<int32_t>(v.num[3]), v.s(4), v.s(5), id);
    },
    [](uint32_t, uint32_t id, const Values& v) -> bool {
      return policydb_scache_modify(id, v.s(0), v.flag(1), v.byte(2), static_cast<int32_t>(v.num[3]), v.s(4), v.s(5));
    },
    delete_row<policydb_scache_delete>, move_row<policydb_scache_moveup>, move_row<policydb_scache_movedown>,
    nullptr};

constexpr RuleFamily kFcache{
    "fcache", "wc_fcache",
    "select wid, num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note from wc_fcache order by "
    "num limit 1000",
    "select wid, num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note from wc_fcache where "
    "wid=%u order by num limit 1",
    "Wid", nullptr, kFcacheMembers, kFcacheParams, 30, 31, true,
    [](uint32_t, const Values& v, uint32_t* id) -> bool {
      // Arguments follow kFcacheParams: url, icase, rules, expire, unit, icookie, olimit,
      // isdiskcache, note.
      return policydb_fcache_append_x(v.s(0), v.flag(1), v.byte(2), v.u(3), v.byte(4), v.flag(5), v.u(6), v.u(7),
                                      v.s(8), id);
    },
    [](uint32_t, uint32_t id, const Values& v) -> bool {
      return policydb_fcache_modify_x(id, v.s(0), v.flag(1), v.byte(2), v.u(3), v.byte(4), v.flag(5), v.u(6), v.u(7),
                                      v.s(8));
    },
    delete_row<policydb_fcache_delete>, move_row<policydb_fcache_moveup>, move_row<policydb_fcache_movedown>,
    nullptr};

constexpr RuleFamily kIcache{
    "icache", "wc_icache",
    "select wid, num, url, icase, rules, expire, unit, icookie, isdiskcache, note from wc_icache order by num "
    "limit 1000",
    "select wid, num, url, icase, rules, expire, unit, icookie, isdiskcache, note from wc_icache where wid=%u "
    "order by num limit 1",
    "Wid", nullptr, kIcacheMembers, kIcacheParams, 30, 31, true,
    [](uint32_t, const Values& v, uint32_t* id) -> bool {
      // The 0 fills olimit's place; u(6) is IsDiskCache and s(7) the note.
      return policydb_icache_append_x(v.s(0), v.flag(1), v.byte(2), v.u(3), v.byte(4), v.flag(5), 0, v.u(6), v.s(7),
                                      id);
    },
    [](uint32_t, uint32_t id, const Values& v) -> bool {
      return policydb_icache_modify_x(id, v.s(0), v.flag(1), v.byte(2), v.u(3), v.byte(4), v.flag(5), 0, v.u(6),
                                      v.s(7));
    },
    delete_row<policydb_icache_delete>, move_row<policydb_icache_moveup>, move_row<policydb_icache_movedown>,
    nullptr};

constexpr RuleFamily kRcache{
    "rcache", "wc_rcache",
    "select wid, num, url, icase, rules, olimit, cachelocation, note from wc_rcache order by num limit 1000",
    "select wid, num, url, icase, rules, olimit, cachelocation, note from wc_rcache where wid=%u order by num "
    "limit 1",
    "Wid", nullptr, kRcacheMembers, kRcacheParams, 30, 31, true,
    [](uint32_t, const Values& v, uint32_t* id) -> bool {
      return policydb_rcache_append_x(v.s(0), v.flag(1), v.byte(2), v.u(3), v.u(4), v.s(5), id);
    },
    [](uint32_t, uint32_t id, const Values& v) -> bool {
      return policydb_rcache_modify_x(id, v.s(0), v.flag(1), v.byte(2), v.u(3), v.u(4), v.s(5));
    },
    delete_row<policydb_rcache_delete>, move_row<policydb_rcache_moveup>, move_row<policydb_rcache_movedown>,
    nullptr};

// Protect selects no num column and orders by wid, so every column 0 to 4 maps to a member.
constexpr RuleFamily kProtect{
    "protect", "wc_protect", "select wid, pturl, lcurl, icase, note from wc_protect order by wid limit 1000",
    "select wid, pturl, lcurl, icase, note from wc_protect where wid=%u limit 1", "ProtectID", nullptr,
    kProtectMembers, kProtectParams, 70, 71, false,
    [](uint32_t, const Values& v, uint32_t* id) -> bool {
      return policydb_protect_append(v.s(0), v.s(1), v.flag(2), v.s(3), id);
    },
    [](uint32_t, uint32_t id, const Values& v) -> bool {
      return policydb_protect_modify(id, v.s(0), v.s(1), v.flag(2), v.s(3));
    },
    delete_row<policydb_protect_delete>, nullptr, nullptr, nullptr};

// Only permit has a parent: its list selects one ProtectID's rows and its query binds the id, then
// the ProtectID.
constexpr RuleFamily kPermit{
    "permit", "wc_permit",
    "select permitid, wid, pturl, icase, note from wc_permit where wid=%u order by permitid limit 1000",
    "select permitid, wid, pturl, icase, note from wc_permit where permitid=%u and wid=%u limit 1", "PermitID",
    "ProtectID", kPermitMembers, kPermitParams, 72, 73, false,
    [](uint32_t parent, const Values& v, uint32_t* id) -> bool {
      // A new permit goes under the ProtectID sent with the add.
      return policydb_permit_append(parent, v.s(0), v.flag(1), v.s(2), id);
    },
    [](uint32_t parent, uint32_t id, const Values& v) -> bool {
      // Modify takes the id before the parent; delete below takes the parent first.
      return policydb_permit_modify(id, parent, v.s(0), v.flag(1), v.s(2));
    },
    [](uint32_t parent, uint32_t id) -> bool { return policydb_permit_delete(parent, id); }, nullptr, nullptr,
    nullptr};

constexpr RuleFamily kRewrite{
    "rewrite", "wc_rewrite",
    "select wid, num, src, dst, icase, flag, note from wc_rewrite order by num limit 1000",
    "select wid, num, src, dst, icase, flag, note from wc_rewrite where wid=%u order by num limit 1", "RewriteID",
    nullptr, kRewriteMembers, kRewriteParams, 60, 61, false,
    [](uint32_t, const Values& v, uint32_t* id) -> bool {
      return policydb_rewrite_append(v.s(0), v.s(1), v.flag(2), v.byte(3), v.s(4), id);
    },
    [](uint32_t, uint32_t id, const Values& v) -> bool {
      return policydb_rewrite_modify(id, v.s(0), v.s(1), v.flag(2), v.byte(3), v.s(4));
    },
    delete_row<policydb_rewrite_delete>, move_row<policydb_rewrite_moveup>, move_row<policydb_rewrite_movedown>,
    strip_destination};

constexpr RuleFamily kBlack{
    "black", "wc_black", "select wid, low, high, expire, note from wc_black order by wid limit 1000",
    "select wid, low, high, expire, note from wc_black where wid=%u limit 1", "BlackID", nullptr, kBlackMembers,
    kRangeParams, 40, 41, false,
    append_range<policydb_black_append>, modify_range<policydb_black_modify, policydb_black_modify_ext>,
    delete_row<policydb_black_delete>, nullptr, nullptr, nullptr};

constexpr RuleFamily kWhite{
    "white", "wc_white", "select wid, low, high, expire, note from wc_white order by wid limit 1000",
    "select wid, low, high, expire, note from wc_white where wid=%u limit 1", "WhiteID", nullptr, kWhiteMembers,
    kRangeParams, 40, 41, false,
    append_range<policydb_white_append>, modify_range<policydb_white_modify, policydb_white_modify_ext>,
    delete_row<policydb_white_delete>, nullptr, nullptr, nullptr};

// The stat family's rows live in the tallies table.
constexpr RuleFamily kStat{
    "stat", "tallies", "select wid, num, url, icase, rules, note from tallies order by num limit 1000",
    "select wid, num, url, icase, rules, note from tallies where wid=%u order by num limit 1", "StatID", nullptr,
    kStatMembers, kStatParams, 80, 81, false,
    [](uint32_t, const Values& v, uint32_t* id) -> bool {
      return policydb_stat_append(v.s(0), v.flag(1), v.byte(2), v.s(3), id);
    },
    [](uint32_t, uint32_t id, const Values& v) -> bool {
      return policydb_stat_modify(id, v.s(0), v.flag(1), v.byte(2), v.s(3));
    },
    delete_row<policydb_stat_delete>, move_row<policydb_stat_moveup>, move_row<policydb_stat_movedown>, nullptr};

// --- the checks ---

void strip_prefix(std::string& text, const Param& p) {
  for (const char* prefix : {p.strip, p.strip_else}) {
    if (prefix && strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0) {
      text.erase(0, strlen(prefix));
      return;
    }
  }
}

// 0 when the value passes, else the parameter's error.
uint32_t check_value(const Param& p, size_t i, Values& v) {
  // References, so the checks write the stripped text and the derived number back into v.
  std::string& text = v.text[i];
  int64_t& num = v.num[i];
  // Taken before any strip; kUrl measures again after stripping.
  const auto length = static_cast<int64_t>(text.size());
  switch (p.check) {
    case Check::kUrl:
      strip_prefix(text, p);
      return static_cast<int64_t>(text.size()) >= p.lo && static_cast<int64_t>(text.size()) <= p.hi ? 0 : p.error;
    case Check::kText:
      return length >= p.lo && length <= p.hi ? 0 : p.error;
    case Check::kNumber:
      num = number(text.c_str());
      return num >= p.lo && num <= p.hi ? 0 : p.error;
    case Check::kAddress:
    case Check::kHigh: {
      uint32_t address = 0;
      // An address that does not parse gives the parameter's error.
      if (!cu_sock_IPTo32bits(&address, text.c_str())) return p.error;
      num = address;
      // High must not be below Low's converted value; this relies on Low sitting right before High
      // in kRangeParams.
      return p.check == Check::kHigh && i > 0 && num < v.num[i - 1] ? p.error : 0;
    }
    case Check::kDate: {
      const int64_t when = cu_DateToTime(text.c_str());
      // A time of zero or below is refused.
      if (when <= 0) return p.error;
      // Later dates clamp to kLastExpiry, converted afresh on each call.
      num = std::min(when, cu_DateToTime(kLastExpiry));
      return 0;
    }
  }
  // Reached only for a Check outside the listed values.
  return p.error;
}

// True when a Low or High check is skipped on modify: each is checked only when both were sent.
// With only Low sent, both are skipped and modify_range takes the plain path because present[1] is
// false.
bool modifying_skips(const Param& p, const Values& v, size_t i, bool modify) {
  if (!modify || !p.pair_on_modify) return false;
  // High pairs with the parameter before it, Low with the one after.
  const size_t other = p.check == Check::kHigh ? i - 1 : i + 1;
  return !(v.present[i] && v.present[other]);
}

// Reads every parameter (fallbacks for absent optional ones); false when a required one is missing.
bool read_params(const RuleFamily& f, const Request& r, Values& v, bool modify) {
  for (size_t i = 0; i < f.params.size(); ++i) {
    const Param& p = f.params[i];
    const char* value = param(r, p.name);
    v.present[i] = value != nullptr;
    // A missing required parameter fails, except a range pair on modify.
    if (!value && !p.fallback && !(modify && p.pair_on_modify)) return false;
    v.text[i] = value ? value : (p.fallback ? p.fallback : "");
  }
  return true;
}

// Stops at the first failure and returns its error; adjust runs only when every checked value
// passed.
uint32_t check_params(const RuleFamily& f, Values& v, bool modify) {
  for (size_t i = 0; i < f.params.size(); ++i) {
    if (modifying_skips(f.params[i], v, i, modify)) continue;
    if (const uint32_t error = check_value(f.params[i], i, v)) return error;
  }
  if (f.adjust) f.adjust(v);
  return 0;
}

// --- the drivers ---

struct Ids {
  // Read as 64-bit so negatives can be refused before the cast to uint32_t.
  int64_t id = 0, parent = 0;
};

// The id parameters a command needs are present (read as numbers).
bool read_ids(const RuleFamily& f, const Request& r, bool id, bool parent, Ids& ids) {
  // An id that is not needed reads as "", so only a needed, absent parameter gives null.
  const char* id_text = id ? param(r, f.id_name) : "";
  // Only permit has parent_name; other families never read a parent.
  const char* parent_text = parent && f.parent_name ? param(r, f.parent_name) : "";
  if (!id_text || !parent_text) return false;
  ids.id = id ? number(id_text) : 0;
  ids.parent = parent && f.parent_name ? number(parent_text) : 0;
  return true;
}

// Permit's reply carries ProtectID, then PermitID; other families only the id. Both go out as
// int32_t.
void reply_ids(const RuleFamily& f, const Request& r, const Ids& ids) {
  Body body(r.params, true);
  if (f.parent_name) body.number(f.parent_name, static_cast<int32_t>(ids.parent));
  body.number(f.id_name, static_cast<int32_t>(ids.id));
  reply_text(r.sid, body.finish());
}

// db lives for the whole function, across the query, the body and the reply.
void select_rows(const RuleFamily& f, const Request& r, const Ids& ids, bool one) {
  DbLock db;
  // Four shapes: a permit row binds id then parent, other single rows bind the id, the permit list
  // binds the parent, and other lists take no argument.
  SqlResult rows(one ? (f.parent_name ? vor_sqlite_ExecExt(state().db, f.query_sql, static_cast<uint32_t>(ids.id),
                                                           static_cast<uint32_t>(ids.parent))
                                      : vor_sqlite_ExecExt(state().db, f.query_sql, static_cast<uint32_t>(ids.id)))
                     : (f.parent_name ? vor_sqlite_ExecExt(state().db, f.list_sql, static_cast<uint32_t>(ids.parent))
                                      : vor_sqlite_exec(state().db, f.list_sql)));
  // A failure is logged with the table's name and answered with 10.
  if (!rows) {
    const std::string line = std::string("[vuved -> zazudaza] select '") + f.table + "' table error!\r\n";
    report_db_error(line.c_str());
    return reply_error(r.sid, r.params, 10);
  }
  Body body(r.params, true);
  if (f.parent_name) body.number(f.parent_name, static_cast<int32_t>(ids.parent));
  // Room for 12 names, above the longest family's 10.
  std::array<const char*, 12> names{};
  for (size_t c = 0; c < f.members.size(); ++c) names[c] = f.members[c].name;
  // One buffer reused for every date cell.
  std::string date;
  body.list(vor_sqlite_result_GetNumRows(rows.get()), names.data(), static_cast<int32_t>(f.members.size()),
            [&](int32_t row, int32_t c) -> const char* {
              const Member& m = f.members[static_cast<size_t>(c)];
              const char* cell = nullptr;
              // The cell may stay null; non-date cells are returned unchanged.
              vor_sqlite_result_GetValue(rows.get(), m.column, row, &cell);
              if (!m.date) return cell;
              // A null date cell reads as 0.
              date = local_date(cu_strtoll(cell ? cell : "0", nullptr, 10));
              return date.c_str();
            });
  const std::string text = body.finish();
  // The result is freed before the reply; the body text was already copied out.
  rows.reset();
  reply_text(r.sid, text);
}

// Needs no id; permit also needs ProtectID. Missing parameters give 23 before the session check, a
// negative parent gives 23 after it.
template <const RuleFamily& F>
void run_list(const Request& r) {
  Ids ids;
  if (!param(r, "SessionID") || !read_ids(F, r, false, true, ids)) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  if (ids.parent < 0) return reply_error(r.sid, r.params, 23);
  select_rows(F, r, ids, false);
}

template <const RuleFamily& F>
void run_query(const Request& r) {
  Ids ids;
  if (!param(r, "SessionID") || !read_ids(F, r, true, true, ids)) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  if (ids.id < 0 || ids.parent < 0) return reply_error(r.sid, r.params, 23);
  select_rows(F, r, ids, true);
}

// del, up and down: the id, a rules-store call answering true or false.
template <const RuleFamily& F, bool (*Call)(const RuleFamily&, const Ids&)>
void run_change(const Request& r) {
  Ids ids;
  if (!param(r, "SessionID") || !read_ids(F, r, true, true, ids)) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  if (ids.id < 0 || ids.parent < 0) return reply_error(r.sid, r.params, 23);
  // A refused store call gives 10 whatever the family.
  if (!Call(F, ids)) return reply_error(r.sid, r.params, 10);
  reply_ids(F, r, ids);
}

bool call_delete(const RuleFamily& f, const Ids& ids) {
  return f.del(static_cast<uint32_t>(ids.parent), static_cast<uint32_t>(ids.id));
}
// up and down take only the id; a parent is ignored.
bool call_up(const RuleFamily& f, const Ids& ids) { return f.up(static_cast<uint32_t>(ids.id)); }
bool call_down(const RuleFamily& f, const Ids& ids) { return f.down(static_cast<uint32_t>(ids.id)); }

// add reads no id, modify does. Missing parameters give 23 before the session check; value
// failures come after it with the parameter's error.
template <const RuleFamily& F, bool kModify>
void run_write(const Request& r) {
  Ids ids;
  Values v;
  if (!param(r, "SessionID") || !read_ids(F, r, kModify, true, ids) || !read_params(F, r, v, kModify)) {
    return reply_error(r.sid, r.params, 23);
  }
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  if (ids.id < 0 || ids.parent < 0) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_params(F, v, kModify)) return reply_error(r.sid, r.params, error);
  // Cast only after the negative check, so no negative parent reaches the store as a huge
  // uint32_t.
  const auto parent = static_cast<uint32_t>(ids.parent);
  if (kModify) {
    if (!F.modify(parent, static_cast<uint32_t>(ids.id), v)) return reply_error(r.sid, r.params, F.modify_error);
  } else {
    uint32_t id = 0;
    // For cache families an id with the top bit set reads negative as int32_t and is refused:
    // 2147483648 becomes -2147483648.
    if (!F.add(parent, v, &id) || (F.cache && static_cast<int32_t>(id) < 0)) {
      return reply_error(r.sid, r.params, F.add_error);
    }
    // The new id is sent back in the reply.
    ids.id = static_cast<int32_t>(id);
  }
  reply_ids(F, r, ids);
}

// The seven standard commands, then any extras appended; the array is sized 7 plus their count.
template <const RuleFamily& F, typename... Extra>
constexpr auto ordered_commands(Extra... extra) {
  return std::array<Command, 7 + sizeof...(Extra)>{
      Command{"list", run_list<F>, 0},        Command{"query", run_query<F>, 0},
      Command{"up", run_change<F, call_up>, 0}, Command{"down", run_change<F, call_down>, 0},
      Command{"add", run_write<F, false>, 0}, Command{"modify", run_write<F, true>, 0},
      Command{"del", run_change<F, call_delete>, 0}, extra...};
}

// For families without up and down: protect, permit, black and white.
template <const RuleFamily& F>
constexpr std::array<Command, 5> kUnorderedCommands{
    Command{"list", run_list<F>, 0}, Command{"query", run_query<F>, 0}, Command{"add", run_write<F, false>, 0},
    Command{"modify", run_write<F, true>, 0}, Command{"del", run_change<F, call_delete>, 0}};

// Each cache family appends its purge commands; rewrite and stat have none.
constexpr auto kScacheCommands = ordered_commands<kScache>(Command{"cleancache", purge_scache, 0});
constexpr auto kFcacheCommands = ordered_commands<kFcache>(Command{"cleancache", purge_clean_fcache, 0},
                                                           Command{"freshcache", purge_fresh_fcache, 0});
constexpr auto kIcacheCommands = ordered_commands<kIcache>(Command{"cleancache", purge_clean_icache, 0},
                                                           Command{"freshcache", purge_fresh_icache, 0});
constexpr auto kRcacheCommands = ordered_commands<kRcache>(Command{"freshcache", purge_fresh_rcache, 0});
constexpr auto kRewriteCommands = ordered_commands<kRewrite>();
constexpr auto kStatCommands = ordered_commands<kStat>();

}  // namespace

std::span<const Command> scache_commands() { return kScacheCommands; }
std::span<const Command> fcache_commands() { return kFcacheCommands; }
std::span<const Command> icache_commands() { return kIcacheCommands; }
std::span<const Command> rcache_commands() { return kRcacheCommands; }
std::span<const Command> protect_commands() { return kUnorderedCommands<kProtect>; }
std::span<const Command> permit_commands() { return kUnorderedCommands<kPermit>; }
std::span<const Command> rewrite_commands() { return kRewriteCommands; }
std::span<const Command> black_commands() { return kUnorderedCommands<kBlack>; }
std::span<const Command> white_commands() { return kUnorderedCommands<kWhite>; }
std::span<const Command> stat_commands() { return kStatCommands; }

}  // namespace vor::adminweb

// The system settings commands: the wc_system rows with the memory figures, and the changes of
// up to thirty settings applied in one fixed order.
#include <string>

#include "adminweb_console.h"
#include "adminweb_internal.h"
#include "cu_util.h"
#include "policydb.h"

namespace vor::adminweb {
namespace {

// The upper bound for MaxUsableMemSize, so any non-negative value passes that key's range check.
constexpr int64_t kNoMaximum = INT64_MAX;

// A setter of the rules store taking its own argument type.
template <typename T, uint8_t (*Set)(T)>
uint8_t apply(int64_t value) {
  // Narrows the checked int64 to the setter's own type; system_modify tests the range first, so
  // for example MaxConnections is at most 1000000 and fits a uint32_t unchanged, and a
  // non-negative MaxUsableMemSize converts to uint64_t unchanged.
  return Set(static_cast<T>(value));
}

// One modifiable setting: lo and hi bound the parsed value inclusively, and set stores it in the
// rules store, returning zero when the store refuses it.
struct SystemKey {
  const char* name;
  int64_t lo, hi;
  bool flag;  // handed on as value != 0
  uint8_t (*set)(int64_t);
};

// Applied in this order; a refused key stops the walk and the keys before it stay.
constexpr SystemKey kKeys[] = {
    {"MaxUsableMemSize", 0, kNoMaximum, false, apply<uint64_t, policydb_system_set_MaxUsableMemSize>},
    {"MaxConnections", 0, 1000000, false, apply<uint32_t, policydb_system_set_MaxConnections>},
    {"IsUsedMemCache", 0, 1, true, apply<uint8_t, policydb_system_set_IsUsedMemCache>},
    {"MaxClientSendBuffer", 0, 32, false, apply<uint32_t, policydb_system_set_MaxClientSendBuffer>},
    {"MaxClientRecvBuffer", 0, 32, false, apply<uint32_t, policydb_system_set_MaxClientRecvBuffer>},
    {"MaxCacheBlockSize", 0, 1024, false, apply<uint32_t, policydb_system_set_MaxCacheBlockSize>},
    {"IsUsedXForwardedFor", 0, 1, true, apply<uint8_t, policydb_system_set_IsUsedXForwardedFor>},
    {"IsHitCacheForRefresh", 0, 1, true, apply<uint8_t, policydb_system_set_IsHitCacheForRefresh>},
    {"IsRunning", 0, 1, true, apply<uint8_t, policydb_system_set_IsRunning>},
    {"ClientRequestTimeOut", 0, 3600, false, apply<uint32_t, policydb_system_set_ClientRequestTimeOut>},
    {"IsUsedPageViewStat", 0, 1, true, apply<uint8_t, policydb_system_set_IsUsedPageViewStat>},
    {"PVRCreatingOption", 0, 1, false, apply<uint32_t, policydb_system_set_PVRCreatingOption>},
    {"PVRCreatingThisTime", 0, 23, false, apply<uint32_t, policydb_system_set_PVRCreatingThisTime>},
    {"PVRCreatingPeriodTime", 0, 240, false, apply<uint32_t, policydb_system_set_PVRCreatingPeriodTime>},
    {"MaxUpstreamConnections", 0, 1000000, false, apply<uint32_t, policydb_system_set_MaxUpstreamConnections>},
    {"MaxSessionCacheSize", 0, 200, false, apply<uint32_t, policydb_system_set_MaxSessionCacheSize>},
    {"UnenableZazudazaBySpider", 0, 1, true, apply<uint8_t, policydb_system_set_UnenableZazudazaBySpider>},
    {"UnenableStatBySpider", 0, 1, true, apply<uint8_t, policydb_system_set_UnenableStatBySpider>},
    {"UnenableAccessLog", 0, 1, true, apply<uint8_t, policydb_system_set_UnenableAccessLog>},
    {"IsDiskCache", 0, 1, true, apply<uint8_t, policydb_system_set_IsDiskCache>},
    {"MinSizeForActivePageByDiskCache", 0, 10240000, false,
     apply<uint32_t, policydb_system_set_MinSizeForActivePageByDiskCache>},
    {"DiskCacheDirectoryDepth", 0, 6, false, apply<uint32_t, policydb_system_set_DiskCacheDirectoryDepth>},
    {"MinSizeForRSCPByDiskCache", 1, 102400, false, apply<uint32_t, policydb_system_set_MinSizeForRSCPByDiskCache>},
    {"MaxOpenedFilesByDiskCache", 1, 60000, false, apply<uint32_t, policydb_system_set_MaxOpenedFilesByDiskCache>},
    {"RatioOfDCIMSAndMUMS", 0, 100, false, apply<uint32_t, policydb_system_set_RatioOfDCIMSAndMUMS>},
    {"EnableDiskCacheForChunkedPage", 0, 1, true, apply<uint8_t, policydb_system_set_EnableDiskCacheForChunkedPage>},
    {"MinDiskCacheContentSize", 0, 1073741824, false, apply<uint32_t, policydb_system_set_MinDiskCacheContentSize>},
    {"UseExpiredCacheWhenUpstreamIsFail", 0, 1, true,
     apply<uint8_t, policydb_system_set_UseExpiredCacheWhenUpstreamIsFail>},
    {"EnableWhiteList", 0, 1, true, apply<uint8_t, policydb_system_set_EnableWhiteList>},
    {"AddXCacheToHeader", 0, 1, true, apply<uint8_t, policydb_system_set_AddXCacheToHeader>},
};

// Shifting right by 10 divides by 1024 and drops the remainder, so 3000 bytes is reported as "2".
std::string kb(uint64_t bytes) { return std::to_string(bytes >> 10); }

// Needs read access, and answers the wc_system rows as text members followed by the memory
// figures.
void system_list(const Request& r) {
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  DbLock db;
  // DbLock is held from before this query until the function returns, so the rows are read under
  // the lock.
  SqlResult rows(vor_sqlite_exec(state().db, "select name, value, subvalue from wc_system limit 1000"));
  if (!rows) {
    report_db_error("[vuved -> zazudaza] select 'wc_system' table error!\r\n");
    return reply_error(r.sid, r.params, 10);
  }
  Body body(r.params, true);
  const int32_t count = vor_sqlite_result_GetNumRows(rows.get());
  for (int32_t row = 0; row < count; ++row) {
    const char* name = nullptr;
    const char* value = nullptr;
    // A row whose name or value cannot be read, or is null, ends the loop. Later rows are left
    // out, but the reply still succeeds with the rows before it.
    if (!vor_sqlite_result_GetValue(rows.get(), 0, row, &name) || !name) break;
    if (!vor_sqlite_result_GetValue(rows.get(), 1, row, &value) || !value) break;
    body.text(name, value);
  }
  // Zeroed first, so a figure the calls below leave unwritten is reported as 0.
  uint64_t total = 0, available = 0, peak = 0, current = 0;
  cu_GetPhyMemSize(&total, &available);
  cu_GetProcMemSize(&peak, &current);
  body.text("ReadOnly_TotalPhyMemSizeKB", kb(total).c_str())
      .text("ReadOnly_FreePhyMemSizeKB", kb(available).c_str())
      .text("ReadOnly_QuoPeakUsedMemSizeKB", kb(peak).c_str())
      .text("ReadOnly_QuoUsedMemSizeKB", kb(current).c_str())
      .number("IsRunning", policydb_system_get_IsRunning() ? 1 : 0);
  reply_text(r.sid, body.finish());
}

// Needs change access, and walks kKeys in table order, so the order of the request's parameters
// has no effect.
void system_modify(const Request& r) {
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  for (const SystemKey& key : kKeys) {
    const char* text = param(r, key.name);
    // An absent key is left as it is.
    if (!text) continue;
    const int64_t value = number(text);
    // For example, IsUsedMemCache=1 with MaxClientSendBuffer=40: IsUsedMemCache is applied first,
    // then 40 > 32 answers error 23.
    if (value < key.lo || value > key.hi) return reply_error(r.sid, r.params, 23);
    // Because the range check comes first, a flag key only reaches here with 0 or 1. A refusal
    // from the store answers error 10, and the keys before it stay applied.
    if (!key.set(key.flag ? (value != 0 ? 1 : 0) : value)) return reply_error(r.sid, r.params, 10);
  }
  // Also reached when the request names none of the keys, which answers true with nothing changed.
  reply_true(r.sid, r.params);
}

constexpr Command kSystem[] = {{"list", system_list, 0}, {"modify", system_modify, 0}};

}  // namespace

// The table has static storage, so the span stays valid for the program's life.
std::span<const Command> system_commands() { return kSystem; }

}  // namespace vor::adminweb

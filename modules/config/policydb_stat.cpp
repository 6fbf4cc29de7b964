// Statistics rules on the family driver, the counting of one request and the statistics period.
#include "policydb_stat.h"

#include "cu_util.h"
#include "policydb.h"
#include "policydb_iplook.h"
#include "tallies.h"
#include "vor_bigbox.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace policydb::stat {

namespace {

// The index is the pattern kind, 0 to 2, as accepted by policydb_stat_append; any other kind
// prints "?".
const char* kind_word(uint8_t kind) {
  // "通配", "正则", "精确" in GBK.
  static const char* const kWords[] = {"\xCD\xA8\xC5\xE4", "\xD5\xFD\xD4\xF2", "\xBE\xAB\xC8\xB7"};
  return kind < 3 ? kWords[kind] : "?";
}

// Null while the edge module's context or its daemon is unset; callers then get neither a box nor
// an address.
vor_bigbox* edge_bigbox() {
  edgeserv_ctx* ctx = module().ctx.load(std::memory_order_acquire);
  return ctx && ctx->daemon ? ctx->daemon->bigbox : nullptr;
}

vor_box* default_master_box() {
  vor_bigbox* bb = edge_bigbox();
  return bb ? vor_bigbox_GetMasterBox(bb) : nullptr;
}

// Fails when there is no bigbox or the session's address cannot be read, and policydb_stat_IsHit
// then counts nothing.
bool default_client_address(int64_t sid, char* out, int32_t size) {
  vor_bigbox* bb = edge_bigbox();
  return bb && vor_bigbox_GetSockIP(bb, sid, out, size, nullptr);
}

// The period: one report timer at a time, whoever restarts it (init, the timer, the admin thread).
struct Period {
  // Guards box and timer; a timer of -1 means no timer is pending.
  std::mutex lock;
  vor_box* box = nullptr;  // where the pending timer lives
  int32_t timer = -1;
};
Period& period() {
  static Period p;
  return p;
}

// The period lock is released before reporting because policydb_stat_RestartStat takes the same
// lock to arm the next timer.
void report_fired(void*, void*, int32_t id, int32_t) {
  {
    Period& p = period();
    std::lock_guard hold(p.lock);
    // A timer replaced while it was firing is no longer the period's: only the current one reports.
    if (id != p.timer) return;
    p.timer = -1;
  }
  tallies__TextReport();
  policydb_stat_RestartStat();
}

// The kind is passed to make as given; a failure is reported in the wording of an add or a modify.
std::optional<url::Pattern> pattern_for(bool modify, const char* text, uint8_t icase, uint8_t kind) {
  url::Pattern p;
  if (p.make(text, icase, kind)) return p;
  if (modify) {
    report_error("[zazudaza -> config] modify 'tallies' error(url=%s)!\r\n", text);
  } else {
    report_error("[zazudaza -> config] 'tallies'->'url=%s' add pattern(or regex) error!\r\n", text);
  }
  return std::nullopt;
}

}  // namespace

// Brings the tallies registrations in line with the rules by counting each text. A text registered
// 3 times but wanted once gets 2 DelUrl calls, and a new text wanted twice gets 2 AddUrl calls, so
// rules that share a text keep one registration each.
void Registrations::rebuild(const std::vector<Rule>& rules) {
  std::map<std::string, int> wanted;
  for (const Rule& rule : rules) ++wanted[rule.pattern.text()];
  for (const auto& [text, count] : registered) {
    auto it = wanted.find(text);
    for (int n = it == wanted.end() ? 0 : it->second; n < count; ++n) tallies__DelUrl(text.c_str());
  }
  for (const auto& [text, count] : wanted) {
    auto it = registered.find(text);
    for (int n = it == registered.end() ? 0 : it->second; n < count; ++n) tallies__AddUrl(text.c_str());
  }
  registered = std::move(wanted);
}

bool Traits::from_row(const family::Row& row, Rule& rule) {
  // Column 0 is the kind, 1 the URL text and 2 icase, where any nonzero icase becomes 1.
  if (rule.pattern.make(row.text(1), row.number(2) != 0 ? 1 : 0, static_cast<uint8_t>(row.number(0)))) return true;
  report_error("[zazudaza -> config] 'tallies'->'url=%s' pattern(or regex) error(wid=%s)!\r\n", row.text(1),
               row.id_text());
  return false;
}

void Traits::values(const Rule& rule, family::Values& v) {
  v.text("url", rule.pattern.text().c_str());
  v.number("icase", rule.pattern.icase());
  v.number("rules", rule.pattern.kind());
}

// The listing is numbered by the rule's num, and the index argument is ignored.
void Traits::setup_row(const Rule& rule, int32_t) {
  setup_log_write("|%-2.2s|%-55.55s|%-5.5s|\r\n", std::to_string(rule.num).c_str(), rule.pattern.text().c_str(),
                  kind_word(rule.pattern.kind()));
}

Family& rules() {
  static Family f;
  return f;
}
void load() { rules().load(); }
void reset() { rules().reset(); }

Hooks& hooks() {
  static Hooks h{edgeserv_mytime, default_master_box, default_client_address};
  return h;
}

// With option 1 a report is made every period_hours hours, and a period under one hour gives a day
// instead. Otherwise the delay runs to the next this_hour o'clock: at 14:30:00 with this_hour 3,
// hours is 3 - 14 + 24 = 13 and seconds is (780 - 30) * 60 = 45000. The current hour itself waits
// close to a day.
uint32_t report_delay_ms(int64_t now, uint32_t option, uint32_t this_hour, uint32_t period_hours) {
  if (option == 1) {
    const uint32_t ms = period_hours * 3600000u;
    return ms < 3600000u ? 86400000u : ms;
  }
  struct tm tm {};
  // A failed conversion counts as midnight.
  if (!cu_localtime(&now, &tm)) tm = {};
  const int64_t target = static_cast<int64_t>(this_hour);
  const int64_t hours = tm.tm_hour < target ? target - tm.tm_hour : target - tm.tm_hour + 24;
  const int64_t seconds = (hours * 60 - tm.tm_min) * 60 - tm.tm_sec;
  // The delay is at least one second.
  return seconds > 0 ? static_cast<uint32_t>(seconds * 1000) : 1000u;
}

}  // namespace policydb::stat

using namespace policydb;

// rules is the pattern kind and must be between 0 and 2.
uint8_t policydb_stat_append(const char* url, uint8_t icase, uint8_t rules, const char* note, uint32_t* wid) {
  if (!db() || !url || rules > 2) return 0;
  auto pattern = stat::pattern_for(false, url, icase ? 1 : 0, rules);
  if (!pattern) return 0;
  stat::Rule rule;
  rule.pattern = std::move(*pattern);
  return stat::rules().append(std::move(rule), note, wid) ? 1 : 0;
}

uint8_t policydb_stat_modify(uint32_t wid, const char* url, uint8_t icase, uint8_t rules, const char* note) {
  if (!db() || !url || rules > 2) return 0;
  auto pattern = stat::pattern_for(true, url, icase ? 1 : 0, rules);
  if (!pattern) return 0;
  stat::Rule rule;
  rule.pattern = std::move(*pattern);
  return stat::rules().modify(wid, std::move(rule), note) ? 1 : 0;
}

uint8_t policydb_stat_delete(uint32_t wid) { return stat::rules().remove(wid) ? 1 : 0; }
uint8_t policydb_stat_moveup(uint32_t wid) { return db() && stat::rules().move(wid, true) ? 1 : 0; }
uint8_t policydb_stat_movedown(uint32_t wid) { return db() && stat::rules().move(wid, false) ? 1 : 0; }

// Copies at most length characters and then a NUL, so buffer needs length + 1 bytes.
char* policydb_stat_GetUrl(uint32_t wid, char* buffer, int32_t length) {
  if (!db() || !buffer || length < 0) return nullptr;
  const bool found = stat::rules().first([&](const stat::Rule& rule) {
    if (rule.wid != wid) return false;
    const std::string& text = rule.pattern.text();
    const size_t n = std::min(text.size(), static_cast<size_t>(length));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return true;
  });
  return found ? buffer : nullptr;
}

// Each call counts the client's address, and also counts the URL once per matching rule under that
// rule's text. An address with no known district is counted under iplook::kOther.
uint8_t policydb_stat_IsHit(int64_t sid, const char* url, uint8_t hit) {
  char address[21] = {};
  if (!stat::hooks().client_address(sid, address, sizeof address)) return 0;
  char location[iplook::kDistrictBytes + 1];
  if (!policydb_iplook_IsHit(address, location)) std::strcpy(location, iplook::kOther);
  if (url && stat::rules().has_rules()) {
    stat::rules().locked([&](const std::vector<stat::Rule>& rules, const stat::Registrations&) {
      for (const stat::Rule& rule : rules) {
        if (rule.pattern.matches(url)) tallies__SynUrl(rule.pattern.text().c_str(), location, hit != 0);
      }
      return 0;
    });
  }
  tallies__SynStat(address, location, hit != 0);
  return 1;
}

// Under the period lock, clears the tallies, cancels any pending timer and arms one new report
// timer on the current master box. With page-view statistics off or no master box, no timer is
// armed, but 1 is still returned.
uint8_t policydb_stat_RestartStat(void) {
  stat::Period& p = stat::period();
  std::lock_guard hold(p.lock);
  tallies__Restart();
  policydb_proxy_stat_reset();
  if (p.timer > 0 && p.box) vor_box_DeleteTimer(p.box, p.timer);
  p.timer = -1;
  p.box = stat::hooks().master_box();
  if (!policydb_system_get_IsUsedPageViewStat() || !p.box) return 1;
  const uint32_t delay = stat::report_delay_ms(stat::hooks().clock(), policydb_system_get_PVRCreatingOption(),
                                               policydb_system_get_PVRCreatingThisTime(),
                                               policydb_system_get_PVRCreatingPeriodTime());
  // The id is kept so that report_fired can tell this timer from one that was replaced.
  p.timer = vor_box_NewOnceTimer(p.box, delay, stat::report_fired, nullptr);
  return 1;
}

// The probe history: the request probes an administrator used, most recent first, one per URL,
// saved to ../logs/rth.log one minute after the first change since the last save.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "adminweb_console.h"
#include "adminweb_internal.h"
#include "cu_config.h"
#include "vor_bigbox.h"
#include "vor_box.h"

namespace vor::adminweb {
namespace {

// Relative to the working directory; rth_save writes it and rth_load reads it.
constexpr char kFile[] = "../logs/rth.log";
constexpr char kGroup[] = "RealTimeHistory";
// Used when max_realtime_history is absent, not a number above 0, or the settings are missing.
constexpr int32_t kDefaultLimit = 20;
constexpr uint32_t kSaveDelayMs = 60000;
constexpr size_t kMaxUrl = 2048, kMaxTitle = 128;

// The display flags in their order in the list reply and the file.
constexpr const char* kFlagNames[] = {"DateTime", "UserAgent", "HitCache", "Location", "InvalidRequest",
                                      "HitMemberCache"};
constexpr size_t kFlags = std::size(kFlagNames);

struct Entry {
  std::string url;  // without a leading "http://"
  std::string title;
  // 0 to 2, as rth_add and rth_load enforce.
  uint32_t rules = 0;
  bool icase = true;
  // Indexed like kFlagNames.
  bool flags[kFlags] = {};
};

// Guarded by the admin server's lock.
struct History {
  // The front is the most recent entry; no two entries share a url.
  std::deque<Entry> entries;
  int32_t limit = kDefaultLimit;
  int32_t save_mark = 0;  // id of the pending save timer, 0 when none
};
History& history() {
  // Built on first use; every access to it is made under ServerLock.
  static History h;
  return h;
}

// Saves write in the order they copied, one at a time, without the server lock.
std::mutex& save_order() {
  static std::mutex m;
  return m;
}

class ServerLock {
 public:
  ServerLock() { cu_sem_lock(&state().ctx->lock); }
  ~ServerLock() { cu_sem_unlock(&state().ctx->lock); }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
};

// The timer's arguments are ignored; firing runs a full save.
void on_save_timer(void*, void*, int32_t, int32_t) { rth_save(); }

// A one-shot timer on the master box of the daemon's bigbox; 0 when the context, daemon, bigbox or
// master box is missing, and then no save is scheduled.
int32_t arm_on_master_box(uint32_t ms) {
  panelhttp_ctx* ctx = state().ctx;
  vor_bigbox* bigbox = ctx && ctx->daemon ? ctx->daemon->bigbox : nullptr;
  vor_box* box = bigbox ? vor_bigbox_GetMasterBox(bigbox) : nullptr;
  return box ? vor_box_NewOnceTimer(box, ms, on_save_timer, nullptr) : 0;
}

// "50" gives 50; absent, "0" or "-5" gives 20.
int32_t configured_limit() {
  cu_config* settings = state().ctx ? state().ctx->settings : nullptr;
  const char* v = settings ? cu_config_GetKey(settings, "zazudaza", "max_realtime_history") : nullptr;
  const int32_t limit = v ? number(v) : 0;
  return limit > 0 ? limit : kDefaultLimit;
}

// key_of("Title", 3) is "Title_3".
std::string key_of(const char* name, size_t i) { return std::string(name) + "_" + std::to_string(i); }

const char* ini_value(cu_config* ini, const char* name, size_t i) {
  const char* v = cu_config_GetKey(ini, kGroup, key_of(name, i).c_str());
  // An empty value counts as absent.
  return v && *v ? v : nullptr;
}

std::string without_http(const char* url) { return strncasecmp(url, "http://", 7) == 0 ? url + 7 : url; }

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Under the server lock.
void arm_save_locked() {
  History& h = history();
  // One pending timer at a time: later changes within the minute are saved by it.
  if (h.save_mark > 0) return;
  const int32_t id = rth_arm_save(kSaveDelayMs);
  // A failed arm leaves save_mark 0, so the next change tries again.
  h.save_mark = id > 0 ? id : 0;
}

void remove_url_locked(const std::string& url) {
  std::deque<Entry>& e = history().entries;
  // Exact, case-sensitive match; every entry with that url is removed.
  e.erase(std::remove_if(e.begin(), e.end(), [&](const Entry& x) { return x.url == url; }), e.end());
}

void rth_add(const Request& r) {
  const char* url_text = param(r, "RequestUrl");
  if (!url_text || !param(r, "SessionID")) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  const char* title = param(r, "Title");
  const char* rules = param(r, "Rules");
  const char* icase = param(r, "Icase");
  Entry e;
  e.url = without_http(url_text);
  e.title = title ? title : "";
  // Absent Rules or Icase read as "0".
  const int32_t rules_n = number(rules ? rules : "0"), icase_n = number(icase ? icase : "0");
  // The file keeps one key per line: a line break would lose the entry after a restart.
  if (e.url.empty() || e.url.size() > kMaxUrl || e.title.size() > kMaxTitle || icase_n < 0 || icase_n > 1 ||
      rules_n < 0 || rules_n > 2 || has_line_break(e.url) || has_line_break(e.title)) {
    return reply_error(r.sid, r.params, 23);
  }
  e.rules = static_cast<uint32_t>(rules_n);
  e.icase = icase_n != 0;
  {
    ServerLock lock;
    for (size_t f = 0; f < kFlags; ++f) {
      const char* v = param(r, kFlagNames[f]);
      e.flags[f] = v && number(v) != 0;
    }
    History& h = history();
    // Removing the same url first keeps one entry per url and moves a re-added one to the front.
    remove_url_locked(e.url);
    while (static_cast<int32_t>(h.entries.size()) >= h.limit) h.entries.erase(h.entries.begin() + (h.limit - 1));
    h.entries.push_front(std::move(e));
    // Every accepted add schedules a save.
    arm_save_locked();
  }
  reply_true(r.sid, r.params);
}

void rth_del(const Request& r) {
  const char* url_text = param(r, "RequestUrl");
  if (!url_text || !param(r, "SessionID")) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  const std::string url = without_http(url_text);
  // Only the url is validated; deleting an absent url still succeeds and schedules a save.
  if (url.empty() || url.size() > kMaxUrl) return reply_error(r.sid, r.params, 23);
  {
    ServerLock lock;
    remove_url_locked(url);
    arm_save_locked();
  }
  reply_true(r.sid, r.params);
}

void rth_list(const Request& r) {
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  // The four entry fields, then the flags in kFlagNames order, which the column - 4 index below
  // relies on.
  static constexpr const char* kNames[] = {"RequestUrl", "Title",    "Rules",    "Icase",          "DateTime",
                                           "UserAgent",  "HitCache", "Location", "InvalidRequest", "HitMemberCache"};
  std::string body_text;
  {
    ServerLock lock;
    const std::deque<Entry>& entries = history().entries;
    Body body(r.params, true);
    // Declared outside the callback so the returned pointer does not point into a destroyed
    // temporary.
    std::string rules;
    body.list(static_cast<int32_t>(entries.size()), kNames, static_cast<int32_t>(std::size(kNames)),
              [&](int32_t row, int32_t column) -> const char* {
                const Entry& e = entries[static_cast<size_t>(row)];
                switch (column) {
                  case 0: return e.url.c_str();
                  case 1: return e.title.c_str();
                  case 2: return rules = std::to_string(e.rules), rules.c_str();
                  case 3: return e.icase ? "1" : "0";
                  default: return e.flags[column - 4] ? "1" : "0";
                }
              });
    // Built under the lock since the callback reads entries; the reply is sent after release.
    body_text = body.finish();
  }
  reply_text(r.sid, body_text);
}

// A new key goes first in its group: the keys are set last to first so that the file reads
// in list order.
void write_entries(const std::vector<Entry>& entries) {
  cu_config* ini = cu_config_make1("");
  if (!ini) return;
  cu_config_SetGroup(ini, kGroup);
  // Entries go last to first and each entry's keys in reverse, so the file reads RequestUrl_0,
  // Title_0, Rules_0, Icase_0, DateTime_0 … HitMemberCache_0, then RequestUrl_1 and so on.
  for (size_t i = entries.size(); i-- > 0;) {
    const Entry& e = entries[i];
    for (size_t f = kFlags; f-- > 0;) {
      cu_config_SetKey(ini, kGroup, key_of(kFlagNames[f], i).c_str(), e.flags[f] ? "1" : "0");
    }
    cu_config_SetKey(ini, kGroup, key_of("Icase", i).c_str(), e.icase ? "1" : "0");
    // A rules value above 2 is written as "0".
    cu_config_SetKey(ini, kGroup, key_of("Rules", i).c_str(), e.rules <= 2 ? std::to_string(e.rules).c_str() : "0");
    cu_config_SetKey(ini, kGroup, key_of("Title", i).c_str(), e.title.c_str());
    cu_config_SetKey(ini, kGroup, key_of("RequestUrl", i).c_str(), e.url.c_str());
  }
  // Runs without the server lock, on the caller's copy.
  cu_config_SaveToFile(ini, kFile);
  cu_config_free(ini);
}

constexpr Command kRth[] = {{"list", rth_list, 0}, {"add", rth_add, 0}, {"del", rth_del, 0}};

}  // namespace

// arm_save_locked schedules through this pointer, so another arming function can be assigned.
int32_t (*rth_arm_save)(uint32_t ms) = arm_on_master_box;

void rth_save() {
  // Held across both the copy and the write, so two saves never write at once and an earlier copy
  // never overwrites a later one.
  std::lock_guard<std::mutex> order(save_order());
  std::vector<Entry> copy;
  {
    ServerLock lock;
    copy.assign(history().entries.begin(), history().entries.end());
    // Cleared in the same locked step as the copy: any change after it arms a new timer, so that
    // change is saved too.
    history().save_mark = 0;
  }
  write_entries(copy);
}

// Indices 0 to limit - 1 are read and missing ones skipped, so a file with entries 0 and 2 loads
// two; entries at or past the limit are not read.
void rth_load() {
  const int32_t limit = configured_limit();
  std::deque<Entry> loaded;
  if (cu_config* ini = cu_config_make(kFile)) {
    for (int32_t i = 0; i < limit; ++i) {
      const size_t n = static_cast<size_t>(i);
      const char* url = ini_value(ini, "RequestUrl", n);
      if (!url) continue;
      Entry e;
      e.url = url;
      if (const char* title = ini_value(ini, "Title", n)) e.title = title;
      const int32_t rules = number(ini_value(ini, "Rules", n));
      // An out-of-range value loads as 0.
      e.rules = rules >= 0 && rules <= 2 ? static_cast<uint32_t>(rules) : 0;
      const char* icase = ini_value(ini, "Icase", n);
      // An absent Icase loads as true, matching Entry's default.
      e.icase = !icase || number(icase) != 0;
      for (size_t f = 0; f < kFlags; ++f) e.flags[f] = number(ini_value(ini, kFlagNames[f], n)) != 0;
      loaded.push_back(std::move(e));
    }
    cu_config_free(ini);
  }
  // The list is replaced whole under the lock; a pending save timer is left as it is.
  ServerLock lock;
  history().limit = limit;
  history().entries = std::move(loaded);
}

std::span<const Command> rth_commands() { return kRth; }

}  // namespace vor::adminweb

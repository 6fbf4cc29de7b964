// Statistics rules: URL patterns whose requests the statistics component counts apart from the
// whole site, kept in num order as an ordered family, and the statistics period with its report
// timer on the master box.
#pragma once
#include "policydb_family.h"
#include "policydb_urlrule.h"
#include "vor_box.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace policydb::stat {

struct Rule {
  uint32_t wid = 0;
  uint32_t num = 0;
  url::Pattern pattern;
};

// The rules' url texts as registered with the statistics component, kept equal to the rules by
// each rebuild (under the family lock; the component never calls back).
struct Registrations {
  std::map<std::string, int> registered;
  void rebuild(const std::vector<Rule>& rules);
};

inline constexpr family::Column kColumns[] = {
    {"rules", true, true, 0, 2},
    {"url", false, true, 0, 0},
    {"icase", true, true, INT32_MIN, INT32_MAX},
};
inline constexpr const char* kKey[] = {"url"};

inline constexpr family::Shape kShape = {
    "tallies", "stat", "wid", true, 1000, kColumns, 3, kKey, 1, nullptr, 0,
    "[zazudaza -> config] read 'tallies' table error!\r\n",
    "[zazudaza -> config] select 'tallies' table error(max(wid))!\r\n",
    "[zazudaza -> config] insert 'tallies' table error(url=%s)!\r\n",
    "[zazudaza -> config] update 'tallies' table error(wid=%u)!\r\n",
    "[zazudaza -> config] delete 'tallies' table error(wid=%u)!\r\n",
    "Config -> StatisticUrlList:\r\n",
    "+--+-------------------------------------------------------+-----+\r\n",
    "|NO|StatisticUrl                                           |Rules|\r\n"};

struct Traits {
  using Rule = stat::Rule;
  using Index = Registrations;
  static constexpr const family::Shape& shape = kShape;
  static bool from_row(const family::Row& row, Rule& rule);
  static void values(const Rule& rule, family::Values& v);
  static void setup_row(const Rule& rule, int32_t index);
  static const char* subject(const Rule& rule) { return rule.pattern.text().c_str(); }
};

using Family = family::Family<Traits>;
Family& rules();
void load();
void reset();

// Milliseconds from now (Unix seconds) to the next report: option 1 every period_hours hours
// (one day below one hour), otherwise the next local this_hour:00:00.
uint32_t report_delay_ms(int64_t now, uint32_t option, uint32_t this_hour, uint32_t period_hours);

// Where the period reads the time and arms its timer, and where counting finds a client's
// address; tests put their own in.
struct Hooks {
  int64_t (*clock)();
  vor_box* (*master_box)();
  bool (*client_address)(int64_t sid, char* out, int32_t size);
};
Hooks& hooks();

}  // namespace policydb::stat

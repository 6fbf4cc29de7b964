// Region blocking and the free-text white list: loading and seeding their tables, the changes,
// the listings and the request path's two questions.
#include "policydb_region.h"

#include "addrline.h"
#include "cu_sock.h"
#include "policydb.h"
#include "policydb_internal.h"
#include "policydb_family.h"
#include "policydb_iplook.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace policydb::region {

namespace {

// Each seed pairs a region name, which the table's unique index keys on, with its GBK district
// name. black_table_statements makes one insert with block 0 from each seed, and seeds() hands
// them out in this same order.
const Seed kSeeds[] = {
    {"Abroad", "\xC6\xE4\xCB\xFC"},  // 其它
    {"Hongkong", "\xCF\xE3\xB8\xDB"},  // 香港
    {"Macao", "\xB0\xC4\xC3\xC5"},  // 澳门
    {"Taiwan", "\xCC\xA8\xCD\xE5"},  // 台湾
    {"Beijing", "\xB1\xB1\xBE\xA9"},  // 北京
    {"Tianjin", "\xCC\xEC\xBD\xF2"},  // 天津
    {"Shanghai", "\xC9\xCF\xBA\xA3"},  // 上海
    {"Chongqing", "\xD6\xD8\xC7\xEC"},  // 重庆
    {"Neimenggu", "\xC4\xDA\xC3\xC9\xB9\xC5"},  // 内蒙古
    {"Xinjiang", "\xD0\xC2\xBD\xAE"},  // 新疆
    {"Xizang", "\xCE\xF7\xB2\xD8"},  // 西藏
    {"Ningxia", "\xC4\xFE\xCF\xC4"},  // 宁夏
    {"Guangxi", "\xB9\xE3\xCE\xF7"},  // 广西
    {"Heilongjiang", "\xBA\xDA\xC1\xFA\xBD\xAD"},  // 黑龙江
    {"Jilin", "\xBC\xAA\xC1\xD6"},  // 吉林
    {"Liaoning", "\xC1\xC9\xC4\xFE"},  // 辽宁
    {"Hebei", "\xBA\xD3\xB1\xB1"},  // 河北
    {"Shanxi1", "\xC9\xBD\xCE\xF7"},  // 山西
    {"Qinghai", "\xC7\xE0\xBA\xA3"},  // 青海
    {"Shandong", "\xC9\xBD\xB6\xAB"},  // 山东
    {"Henan", "\xBA\xD3\xC4\xCF"},  // 河南
    {"Jiangsu", "\xBD\xAD\xCB\xD5"},  // 江苏
    {"Anhui", "\xB0\xB2\xBB\xD5"},  // 安徽
    {"Zhejiang", "\xD5\xE3\xBD\xAD"},  // 浙江
    {"Fujian", "\xB8\xA3\xBD\xA8"},  // 福建
    {"Jiangxi", "\xBD\xAD\xCE\xF7"},  // 江西
    {"Hunan", "\xBA\xFE\xC4\xCF"},  // 湖南
    {"Hubei", "\xBA\xFE\xB1\xB1"},  // 湖北
    {"Guangdong", "\xB9\xE3\xB6\xAB"},  // 广东
    {"Hainan", "\xBA\xA3\xC4\xCF"},  // 海南
    {"Gansu", "\xB8\xCA\xCB\xE0"},  // 甘肃
    {"Shanxi2", "\xC9\xC2\xCE\xF7"},  // 陕西
    {"Sichuan", "\xCB\xC4\xB4\xA8"},  // 四川
    {"Guizhou", "\xB9\xF3\xD6\xDD"},  // 贵州
    {"Yunnan", "\xD4\xC6\xC4\xCF"},  // 云南
};

// One loaded row. Name and GBK name are written before the row is published and never again;
// only the flag changes, so the blocking test reads rows without a lock.
struct Entry {
  // Holds at most kNameBytes characters and the NUL that copy_name always writes, so a longer cell
  // is cut to 32 bytes; gbk below follows the same rule.
  char name[kNameBytes + 1] = {};
  char gbk[kNameBytes + 1] = {};
  // region_blocks reads this flag without the lock; move_entry and load_black only write it while
  // holding Regions::lock.
  std::atomic<bool> blocked{false};
};

// rows is the storage, and blocked and open hold pointers into it, with each loaded row in exactly
// one of the two. Rows are only appended up to row_count and never moved, so the pointers stay
// valid. The capacity of 2 * kArrayCap lets both arrays fill to kArrayCap.
struct Regions {
  std::mutex lock;  // the two arrays
  std::array<Entry, 2 * kArrayCap> rows;
  // load_black stores this with release once its rows are written, and region_blocks reads it with
  // acquire, so the scan only covers rows whose names are complete.
  std::atomic<int> row_count{0};
  // Mirrors blocked.size(), so the request path can skip its scan without locking when nothing is
  // blocked.
  std::atomic<int> blocked_count{0};
  std::vector<Entry*> blocked;  // in order of blocking
  std::vector<Entry*> open;
};
// A function-local static, built on first use and shared by every caller.
Regions& regions() {
  static Regions r;
  return r;
}

// text is the white-list text as last loaded or accepted, and ranges is its parse. count mirrors
// ranges.size() so that white_holds can answer an empty list without the lock.
struct WhiteList {
  std::mutex lock;  // text and ranges
  std::string text;
  std::vector<Range> ranges;
  std::atomic<size_t> count{0};
};
WhiteList& white() {
  static WhiteList w;
  return w;
}

// strncpy writes no terminator when text has kNameBytes or more characters, so the last byte is
// set by hand; out must hold kNameBytes + 1 bytes.
void copy_name(char* out, const char* text) {
  std::strncpy(out, text, kNameBytes);
  out[kNameBytes] = '\0';
}

// Makes the table when its probe fails, then runs the seed statements.
void ensure_table(const char* probe, const std::vector<std::string>& make) {
  // A probe that gives a result means the table exists, so nothing else runs. Otherwise every
  // statement runs in order, and their results are not checked.
  if (exec(probe)) return;
  for (const std::string& sql : make) exec(sql.c_str());
}

// The statements are the create, then a unique index on region, then one insert per seed with
// block 0. Only the GBK text goes through escape; the region names go in as written.
std::vector<std::string> black_table_statements() {
  std::vector<std::string> sql = {
      "create table wc_black2(region varchar(32) not null, region_gbk varchar(32) not null, block int default '0' "
      "not null);",
      "create unique index if not exists wc_black2_region_index on wc_black2(region);"};
  for (const Seed& s : kSeeds) {
    sql.push_back(std::string("insert into wc_black2(region, region_gbk, block) values('") + s.region + "', '" +
                  escape(s.gbk) + "', 0);");
  }
  return sql;
}

const char* flag_text(bool on) { return on ? "1" : "0"; }

// Moves the named entry from one array to the end of the other; nothing when it is not in
// the source or the target is full.
void move_entry(std::vector<Entry*>& from, std::vector<Entry*>& to, const char* name, bool block) {
  // Only the first kNameBytes characters are compared, which matches how copy_name stored the
  // name.
  auto it = std::find_if(from.begin(), from.end(),
                         [&](const Entry* e) { return std::strncmp(e->name, name, kNameBytes) == 0; });
  // Returning before the erase keeps the entry in exactly one array when the target is full.
  if (it == from.end() || to.size() >= static_cast<size_t>(kArrayCap)) return;
  Entry* e = *it;
  from.erase(it);
  to.push_back(e);
  e->blocked.store(block, std::memory_order_relaxed);
  // blocked_count is recounted from the blocked array after a move in either direction.
  regions().blocked_count.store(static_cast<int>(regions().blocked.size()), std::memory_order_relaxed);
}

std::vector<std::string> names_of(const std::vector<Entry*>& entries) {
  std::vector<std::string> out;
  for (const Entry* e : entries) out.emplace_back(e->name);
  return out;
}

// The caller holds w.lock. The text is cut at kWhiteTextLimit characters before it is parsed, and
// count is updated to match the new ranges.
void parse_into(WhiteList& w, const char* text) {
  w.text.assign(text, strnlen(text, kWhiteTextLimit));
  w.ranges = parse_white_text(w.text);
  w.count.store(w.ranges.size(), std::memory_order_relaxed);
}

// Because the ranges are sorted by low and disjoint, upper_bound finds the first range that starts
// above address, and the range before it is the only candidate. Example: with [10,20] and [30,40],
// address 25 stops at [30,40], and the previous range ends at 20 < 25, so the answer is false;
// address 15 gives true.
bool white_holds(uint32_t address) {
  WhiteList& w = white();
  // An empty list answers false without taking the lock.
  if (w.count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard hold(w.lock);
  auto it = std::upper_bound(w.ranges.begin(), w.ranges.end(), address,
                             [](uint32_t a, const Range& r) { return a < r.low; });
  return it != w.ranges.begin() && std::prev(it)->high >= address;
}

// Looks up the address's district with iplook and compares it byte for byte with the GBK name of
// each blocked row. Only rows published through row_count are scanned, and the lock is not taken.
bool region_blocks(uint32_t address) {
  Regions& r = regions();
  // When nothing is blocked or the address table is empty, no lookup is made.
  if (r.blocked_count.load(std::memory_order_relaxed) == 0 || iplook::empty()) return false;
  const iplook::Entry* place = iplook::find(address);
  if (!place) return false;
  const int n = r.row_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const Entry& e = r.rows[static_cast<size_t>(i)];
    if (e.blocked.load(std::memory_order_relaxed) && std::strcmp(e.gbk, place->district) == 0) return true;
  }
  return false;
}

// A text that cu_sock_IPTo32bits rejects becomes address 0.
uint32_t address_of(const char* text) {
  uint32_t value = 0;
  if (!cu_sock_IPTo32bits(&value, text)) value = 0;
  return value;
}

}  // namespace

// Copied from kSeeds once, on the first call.
const std::vector<Seed>& seeds() {
  static const std::vector<Seed> all(std::begin(kSeeds), std::end(kSeeds));
  return all;
}

std::vector<Range> parse_white_text(const std::string& text) {
  std::vector<Range> lines;
  vor::addrline::parse_text(text, [&](const vor::addrline::Range& r) { lines.push_back({r.low, r.high}); });
  std::sort(lines.begin(), lines.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
  // Overlapping or touching lines become one range: every listed address stays listed, whatever
  // the order of the lines.
  std::vector<Range> merged;
  for (const Range& r : lines) {
    // Without the UINT32_MAX test, high + 1 would wrap to 0 and stop the merge; a range reaching
    // UINT32_MAX absorbs every later one. Example: [1,5] then [6,9] become [1,9] because 6 <= 5 +
    // 1, while [1,5] then [8,9] stay apart.
    if (!merged.empty() && (merged.back().high == UINT32_MAX || r.low <= merged.back().high + 1)) {
      merged.back().high = std::max(merged.back().high, r.high);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// n starts at row_count, so rows are appended after any already loaded; a fresh load expects
// reset_black to have run first.
void load_black() {
  if (!db()) return;
  // DbLock is taken before the regions lock, in the same order as policydb_black2_modify.
  DbLock db_lock;
  ensure_table("select region from wc_black2 limit 1", black_table_statements());
  // The query limit is far above the 2 * kArrayCap rows the arrays can take; each row that does
  // not fit is reported on its own.
  Result res = exec("select region, region_gbk, block from wc_black2 limit 10000");
  if (!res) {
    report_error("%s", "[zazudaza -> config] read 'wc_black2' table error!\r\n");
    return;
  }
  setup_log_write("%s", "\r\nConfig -> Black2List:\r\n"
                        "+---+------------------------+------------------------+-----+\r\n"
                        "|NO |region                  |region_gbk              |block|\r\n"
                        "+---+------------------------+------------------------+-----+\r\n");
  Regions& r = regions();
  std::lock_guard hold(r.lock);
  int n = r.row_count.load();
  for (int32_t i = 0; i < rows(res.get()); ++i) {
    const char* cells[3] = {};
    // A row whose cells cannot be read is skipped without a report; NULL cells are reported below.
    if (!cell(res.get(), 0, i, &cells[0]) || !cell(res.get(), 1, i, &cells[1]) || !cell(res.get(), 2, i, &cells[2])) {
      continue;
    }
    if (!cells[0] || !cells[1] || !cells[2]) {
      report_error("[zazudaza -> config] 'wc_black2'->'region_gbk=NULL||region=NULL' error(region=%s)!\r\n",
                   cells[0] ? cells[0] : "NULL");
      continue;
    }
    // Any nonzero number from family::number_of counts as blocked.
    const bool block = family::number_of(cells[2]) != 0;
    std::vector<Entry*>& target = block ? r.blocked : r.open;
    // Each array is capped at kArrayCap and the rows at 2 * kArrayCap; a row that does not fit is
    // reported and left out.
    if (target.size() >= static_cast<size_t>(kArrayCap) || n >= 2 * kArrayCap) {
      report_error("[zazudaza -> config] 'wc_black2'->array space not enough(region=%s)!\r\n", cells[0]);
      continue;
    }
    Entry& e = r.rows[static_cast<size_t>(n)];
    copy_name(e.name, cells[0]);
    copy_name(e.gbk, cells[1]);
    e.blocked.store(block, std::memory_order_relaxed);
    target.push_back(&e);
    ++n;
    // n has already been incremented, so listing numbers start at 1; the format cuts the number to
    // three characters.
    setup_log_write("|%-3.3s|%-24.24s|%-24.24s|%-5.5s|\r\n", std::to_string(n).c_str(), e.name, e.gbk, cells[2]);
    setup_log_write("%s", "+---+------------------------+------------------------+-----+\r\n");
  }
  // The counts are stored only after every row is in place, with row_count last and released, so
  // region_blocks never sees a row with half-written names.
  r.blocked_count.store(static_cast<int>(r.blocked.size()), std::memory_order_relaxed);
  r.row_count.store(n, std::memory_order_release);
}

// The rows themselves are not cleared. A zero row_count makes region_blocks ignore them, and the
// next load writes over them from index 0.
void reset_black() {
  Regions& r = regions();
  std::lock_guard hold(r.lock);
  r.blocked.clear();
  r.open.clear();
  r.blocked_count.store(0);
  r.row_count.store(0);
}

// Only one row of wc_white2 is read; a new table is seeded with one line of text.
void load_white() {
  if (!db()) return;
  DbLock db_lock;
  ensure_table("select white_txt from wc_white2 limit 1",
               {"create table wc_white2(white_txt text default \"\" not null);",
                "insert into wc_white2(white_txt) values('#White Lists IP Below\r\n');"});
  Result res = exec("select white_txt from wc_white2 limit 1");
  if (!res) {
    report_error("%s", "[zazudaza -> config] read 'wc_white2' table error!\r\n");
    return;
  }
  const char* text = nullptr;
  // A result with no readable cell leaves the list as it was and reports nothing.
  if (!cell(res.get(), 0, 0, &text)) return;
  if (!text) {
    report_error("%s", "[zazudaza -> config] 'wc_white2'->'white_txt=NULL' error!\r\n");
    return;
  }
  WhiteList& w = white();
  std::lock_guard hold(w.lock);
  parse_into(w, text);
}

void reset_white() {
  WhiteList& w = white();
  std::lock_guard hold(w.lock);
  w.text.clear();
  w.ranges.clear();
  w.count.store(0);
}

// Returns copies taken under the lock, so callers can keep them after the lock is released.
std::vector<std::string> blocked_names() {
  std::lock_guard hold(regions().lock);
  return names_of(regions().blocked);
}
std::vector<std::string> open_names() {
  std::lock_guard hold(regions().lock);
  return names_of(regions().open);
}
std::vector<Range> white_ranges() {
  std::lock_guard hold(white().lock);
  return white().ranges;
}

}  // namespace policydb::region

using namespace policydb;

// The name TransparentProxy is not a table row: it sets the system flag and returns 1. Any other
// name updates the table first and then moves the entry in memory; an update that gives no rows
// returns 0 and leaves memory alone.
uint8_t policydb_black2_modify(const char* name, uint8_t block) {
  if (!name) return 0;
  const bool on = block != 0;
  if (std::strcmp(name, "TransparentProxy") == 0) {
    policydb_system_set_BlockTransparentProxyAccess(on ? 1 : 0);
    return 1;
  }
  if (!db()) return 0;
  DbLock db_lock;
  region::Regions& r = region::regions();
  std::lock_guard hold(r.lock);
  // The name is escaped only for the SQL text; move_entry searches with it unescaped.
  Result res = exec_format("update wc_black2 set block=%u where region='%s'", on ? 1u : 0u, escape(name).c_str());
  if (!res) {
    report_error("[zazudaza -> config] update 'wc_black2' table error(region=%s)!\r\n", name);
    return 0;
  }
  if (rows(res.get()) == 0) return 0;
  if (on) {
    region::move_entry(r.open, r.blocked, name, true);
  } else {
    region::move_entry(r.blocked, r.open, name, false);
  }
  return 1;
}

// TransparentProxy comes first, then the blocked entries with "1", then the open ones with "0".
// Total counts both arrays plus one for TransparentProxy: 2 blocked and 33 open give 36.
uint8_t policydb_black2_getlist(wtb* buffer) {
  region::Regions& r = region::regions();
  std::lock_guard hold(r.lock);
  wtb_InsertString(buffer, "  ");
  json_StringValue(buffer, "TransparentProxy", region::flag_text(policydb_system_get_BlockTransparentProxyAccess() != 0));
  for (const region::Entry* e : r.blocked) {
    wtb_InsertString(buffer, ",\r\n  ");
    json_StringValue(buffer, e->name, "1");
  }
  // This separator closes the last blocked entry, or TransparentProxy when none is blocked, and
  // each open entry then writes its own trailing comma before Total.
  wtb_InsertString(buffer, ",\r\n");
  for (const region::Entry* e : r.open) {
    wtb_InsertString(buffer, "  ");
    json_StringValue(buffer, e->name, "0");
    wtb_InsertString(buffer, ",\r\n");
  }
  wtb_InsertString(buffer, "  ");
  json_Int32Value(buffer, "Total", static_cast<int32_t>(r.blocked.size() + r.open.size() + 1));
  wtb_InsertString(buffer, "\r\n");
  return 1;
}

// A null text answers 0; any other text is first turned into an address.
uint8_t policydb_black2_CanBlock(const char* ip) {
  if (!ip) return 0;
  return region::region_blocks(region::address_of(ip)) ? 1 : 0;
}

uint8_t policydb_black2_CanBlock_2(uint32_t address) { return region::region_blocks(address) ? 1 : 0; }

// Text longer than kWhiteTextLimit is refused, and unchanged text returns 1 without touching the
// database. The comparison holds only the list lock, which is then released so DbLock can be taken
// before it.
uint8_t policydb_white2_modify(const char* text) {
  if (!db() || !text) return 0;
  if (std::strlen(text) > region::kWhiteTextLimit) {
    report_error("[zazudaza -> config] white2 text content length too big (>%u)!\r\n",
                 static_cast<unsigned>(region::kWhiteTextLimit));
    return 0;
  }
  region::WhiteList& w = region::white();
  {
    std::lock_guard hold(w.lock);
    if (w.text == text) return 1;
  }
  DbLock db_lock;
  std::lock_guard hold(w.lock);
  Result res = exec_format("update wc_white2 set white_txt='%s';", escape(text).c_str());
  if (!res) {
    report_error("%s", "[zazudaza -> config] update 'wc_white2' table error!\r\n");
    return 0;
  }
  if (rows(res.get()) == 0) return 0;
  // The in-memory list is parsed again only after the table accepted the text, so memory follows
  // what is stored.
  region::parse_into(w, text);
  return 1;
}

// Returns the raw stored text, not the parsed ranges.
uint8_t policydb_white2_getlist(wtb* buffer) {
  region::WhiteList& w = region::white();
  std::lock_guard hold(w.lock);
  wtb_InsertString(buffer, "  ");
  json_StringValue(buffer, "White2ListContent", w.text.c_str());
  return 1;
}

uint8_t policydb_white2_IsHit(const char* ip) {
  if (!ip) return 0;
  return region::white_holds(region::address_of(ip)) ? 1 : 0;
}

uint8_t policydb_white2_IsHit_2(uint32_t address) { return region::white_holds(address) ? 1 : 0; }

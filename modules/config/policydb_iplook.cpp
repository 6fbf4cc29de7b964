// The IP-location table: loading in pages from its own file, the lock-free look-up and its exports.
#include "policydb_iplook.h"

#include "cu_config.h"
#include "cu_rtree.h"
#include "cu_sock.h"
#include "cu_xmem.h"
#include "policydb.h"
#include "policydb_internal.h"
#include "vor_kit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace policydb::iplook {

namespace {

constexpr uint64_t kPageSize = 1048576;
constexpr uint64_t kMaxPages = 256;
constexpr int32_t kPageRows = 1000;
constexpr int64_t kHighestAddress = 0xFFFFFFFFLL;

// The pool and tree are built whole during load and published once; readers only load the tree.
struct Table {
  cu_xmem* pool = nullptr;
  std::atomic<cu_rtree*> tree{nullptr};
  std::atomic<uint32_t> count{0};
};
Table& table() {
  static Table t;
  return t;
}

void* pool_alloc(void* pool, uint64_t size) { return cu_xmem_malloc(static_cast<cu_xmem*>(pool), size); }
void pool_release(void* pool, void* block) { cu_xmem_free(static_cast<cu_xmem*>(pool), block); }

std::string file_name() {
  edgeserv_ctx* ctx = module().ctx.load(std::memory_order_acquire);
  cu_config* daemon_config = ctx && ctx->daemon ? ctx->daemon->config : nullptr;
  const char* v = cu_config_GetKey(daemon_config, "system", "iplook_dbfile");
  std::string name = v ? v : "iplook.db";
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// A whole decimal number of 64 bits; nothing for NULL, no digits or anything after them.
std::optional<int64_t> whole_number(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The start of the page after one whose last num is text: the number's whole part, so a
// fractional or textual num still gives a start (which may not grow; the caller stops then).
int64_t page_start_after(const char* text) {
  if (!text) return INT64_MIN;
  return static_cast<int64_t>(std::strtoll(text, nullptr, 10));
}

class Loader {
 public:
  Loader(cu_xmem* pool, cu_rtree* tree) : pool_(pool), tree_(tree) {}

  // One row: num, low, high, district, note.
  void add_row(const char* cells[5]) {
    const auto low = whole_number(cells[1]);
    const auto high = whole_number(cells[2]);
    if (!cells[1] || !cells[2]) return;
    // Addresses live in 32 bits: a row outside them names no address.
    if (!low || !high || *low < 0 || *high < 0 || *low > kHighestAddress || *high > kHighestAddress) return;
    if (*high < *low) {
      report_error("[zazudaza -> config] 'wc_iplook'->'low=%s > high=%s' error(num=%s)!\r\n", cells[1], cells[2],
                   cells[0] ? cells[0] : "NULL");
      return;
    }
    void* memory = cu_xmem_malloc(pool_, sizeof(Entry));
    if (!memory) return;
    auto* entry = new (memory) Entry;
    entry->num = static_cast<uint32_t>(page_start_after(cells[0]));
    entry->low = static_cast<uint32_t>(*low);
    entry->high = static_cast<uint32_t>(*high);
    const char* district = cells[3] ? cells[3] : kOther;
    std::strncpy(entry->district, district, kDistrictBytes);
    entry->district[kDistrictBytes] = '\0';
    entry->note = cu_xmem_strdup(pool_, cells[4] ? cells[4] : kOther);
    // An overlapping range stays out: the first in num order holds its addresses.
    if (!entry->note || !cu_rtree_insert(tree_, *low, *high, entry)) {
      if (entry->note) cu_xmem_free(pool_, const_cast<char*>(entry->note));
      cu_xmem_free(pool_, entry);
      return;
    }
    ++count_;
  }

  // Reads every page; false when a statement failed.
  bool read_pages(vor_sqlite* handle) {
    int64_t start = 0;
    for (;;) {
      const std::string sql = "select num, low, high, district, note from iplook where num > " +
                              std::to_string(start) + " order by num limit " + std::to_string(kPageRows);
      Result r(vor_sqlite_exec(handle, sql.c_str()));
      if (!r) return false;
      const int32_t n = rows(r.get());
      if (n <= 0) return true;
      for (int32_t i = 0; i < n; ++i) {
        const char* cells[5] = {};
        bool readable = true;
        for (int32_t c = 0; c < 5 && readable; ++c) readable = cell(r.get(), c, i, &cells[c]);
        if (readable) add_row(cells);
      }
      const char* last = nullptr;
      if (!cell(r.get(), 0, n - 1, &last)) return true;
      // A num that does not grow the start (not a whole number, or past 64 bits) would read
      // the same page again for ever.
      const int64_t next = page_start_after(last);
      if (next <= start) return true;
      start = next;
    }
  }

  uint32_t count() const { return count_; }

 private:
  cu_xmem* pool_;
  cu_rtree* tree_;
  uint32_t count_ = 0;
};

[[noreturn]] void pool_failed() {
  vor::console_line("%s", "zazudaza -> config -> cu_xmem_init(iplook) -> return NULL -> exit!\r\n");
  std::exit(-1);
}

void copy_cut(char* out, int32_t len, const char* text) {
  if (!out || len < 0) return;
  const size_t n = strnlen(text, static_cast<size_t>(len));
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

void load() {
  Table& t = table();
  if (t.tree.load()) return;
  cu_xmem* pool = cu_xmem_init(kPageSize, kMaxPages);
  if (!pool) pool_failed();
  cu_rtree* tree = cu_rtree_mallocxx(pool_alloc, pool_release, pool);
  if (!tree) pool_failed();
  t.pool = pool;
  // Whatever happens below, the tree is published (empty when the file cannot be read).
  t.tree.store(tree, std::memory_order_release);

  vor_sqlite* handle = vor_sqlite_make();
  if (!handle) {
    report_error("%s", "[zazudaza -> config] create iplook handle error!\r\n");
    return;
  }
  const std::string name = file_name();
  const std::string path = "../config/" + name;
  if (access(path.c_str(), F_OK) != 0) {
    report_error("[zazudaza -> config] iplook dbfile(%s) isn't exist!\r\n", name.c_str());
    vor_sqlite_free(handle);
    return;
  }
  if (!vor_sqlite_connect(handle, path.c_str())) {
    report_error_lines("[zazudaza -> config] cann't open iplook dbfile(" + name + ")!\r\n",
                       "[zazudaza -> config] cann't open iplook file dbfile(" + name + ")!\r\n");
    vor_sqlite_free(handle);
    return;
  }
  setup_log_write("%s", "\r\nConfig -> IPLookList:\r\n");
  // The loading text shows whatever display_console says; the backspaces erase it once read.
  vor::console_line("%s", "Loading IPLookList ...");
  Loader loader(pool, tree);
  if (!loader.read_pages(handle)) {
    report_error_lines("[zazudaza -> config] read 'iplook' table error!\r\n",
                       "[zazudaza -> config] read 'iplook' table error!\n");
  }
  vor::console_line("%s", std::string(22, '\b').c_str());
  setup_log_write("%s", "+--------+\r\n|Account |\r\n+--------+\r\n");
  setup_log_write("|%-8.u|\r\n", loader.count());
  setup_log_write("%s", "+--------+\r\n");
  vor_sqlite_free(handle);
  // Init runs before any request thread: the filled tree is seen by every later reader.
  t.count.store(loader.count(), std::memory_order_relaxed);
  edgeserv_SetLocationOfIP(policydb_iplook_GetLocation);
}

void reset() {
  Table& t = table();
  cu_rtree* tree = t.tree.exchange(nullptr);
  if (tree) cu_rtree_free(tree);
  if (t.pool) cu_xmem_exit(t.pool);
  t.pool = nullptr;
  t.count.store(0);
}

const Entry* find(uint32_t address) {
  cu_rtree* tree = table().tree.load(std::memory_order_acquire);
  void* value = nullptr;
  if (!tree || !cu_rtree_find(tree, address, &value)) return nullptr;
  return static_cast<const Entry*>(value);
}

bool empty() { return table().count.load(std::memory_order_relaxed) == 0; }

const Entry* find_text(const char* address) {
  uint32_t value = 0;
  if (!address || !cu_sock_IPTo32bits(&value, address)) value = 0;
  return find(value);
}

}  // namespace policydb::iplook

using namespace policydb;

uint8_t policydb_iplook_IsHit(const char* ip, char* district) {
  const iplook::Entry* entry = iplook::find_text(ip);
  if (!entry) return 0;
  entry->hits.fetch_add(1, std::memory_order_relaxed);
  iplook::copy_cut(district, iplook::kDistrictBytes, entry->district);
  return 1;
}

uint8_t policydb_iplook_GetLocation(const char* ip, char* area, int32_t area_len, char* detail, int32_t detail_len) {
  const iplook::Entry* entry = iplook::find_text(ip);
  if (!entry) return 0;
  iplook::copy_cut(area, area_len, entry->district);
  iplook::copy_cut(detail, detail_len, entry->note);
  return 1;
}

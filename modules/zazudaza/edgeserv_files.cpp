// The open-file registry: every cache file that is open or being deleted, keyed by its path,
// so that a file being written is not read, a file being read is not removed under its readers
// (the removal waits for the last reader) and a writer never opens a file in use. Also the
// file-operation pool that file reads take their buffers from.
//
// Keys are paths with '\' made '/', as the file layer opens them, so two spellings of one file
// meet in one entry. The registry lock guards only the table: opens, closes and removals run
// outside it, and it is never taken under a client record's lock (the writers hand files of
// ended tasks over once the record's lock is released).
//
// Kept descriptors: a reader's handle released while its file is neither written nor deleted is
// kept open (bounded, least recently kept dropped first, outside the registry's counts, so it
// refuses no writer and delays no delete) and given to the next reader of that path instead of a
// new open. A writer or a delete of the path drops its kept handles first, under the registry
// lock, so no reader is given a handle of a file being replaced, truncated or removed. A handle no
// reader took for a few seconds is closed by the clock, so an idle node holds no descriptor.
//
// A path's entry stays while it has kept handles, and kept handles' records are reused: the next
// reader of a path whose handle was kept takes it without allocating anything.
#include <stdio.h>
#include <string.h>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cu_file.h"
#include "cu_util.h"
#include <errno.h>
#include <unistd.h>
#include "edgeserv_internal.h"
#include "vor_afile.h"

namespace edge {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

struct RegEntry;

// One kept handle: on its entry's stack (most recently kept on top) and on the list of every kept
// handle, least recently kept first.
struct KeptNode {
  KeptNode* older = nullptr;
  KeptNode* newer = nullptr;
  KeptNode* below = nullptr;
  RegEntry* owner = nullptr;
  cu_xfile* file = nullptr;
  int64_t kept_ms = 0;
};

struct RegEntry {
  int32_t count = 0;  // open handles (a writer's entry holds 1)
  bool deleting = false;
  bool writing = false;
  KeptNode* kept = nullptr;
  int32_t kept_count = 0;
  const std::string* key = nullptr;  // the table's own key of this entry
  // Known to the registry's callers: open, being written or being deleted.
  bool registered() const { return count > 0 || deleting || writing; }
  bool unused() const { return !registered() && kept_count == 0; }
};

struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using Entries = std::unordered_map<std::string, RegEntry, PathHash, std::equal_to<>>;

// Readers' handles kept open for the next reader of their path.
class KeptFiles {
 public:
  using Dropped = std::vector<cu_xfile*>;

  // The entry's most recently kept handle, taken out; NULL when none is kept.
  cu_xfile* take(RegEntry& e) {
    KeptNode* node = e.kept;
    if (!node) return nullptr;
    e.kept = node->below;
    --e.kept_count;
    cu_xfile* file = node->file;
    unlink(node);
    release(node);
    return file;
  }

  // Keeps the handle (at now_ms) on the entry; false when it holds as many as one path may.
  // Handles pushed out to stay within the bound go to dropped, entries left unused to gone.
  bool keep(RegEntry& e, cu_xfile* file, int64_t now_ms, Dropped* dropped, std::vector<RegEntry*>* gone) {
    if (e.kept_count >= kPerPath || capacity() == 0) return false;
    KeptNode* node = acquire();
    if (!node) return false;
    node->owner = &e;
    node->file = file;
    node->kept_ms = now_ms;
    node->below = e.kept;
    e.kept = node;
    ++e.kept_count;
    link_newest(node);
    while (size_ > capacity()) drop_oldest(dropped, gone);
    return true;
  }

  // Every handle kept on the entry goes to dropped.
  void drop(RegEntry& e, Dropped* dropped) {
    while (e.kept) dropped->push_back(take(e));
  }

  // Handles kept before the time given go to dropped, entries left unused to gone.
  void drop_kept_before(int64_t ms, Dropped* dropped, std::vector<RegEntry*>* gone) {
    while (oldest_ && oldest_->kept_ms < ms) drop_oldest(dropped, gone);
  }

  void drop_all(Dropped* dropped, std::vector<RegEntry*>* gone) {
    while (oldest_) drop_oldest(dropped, gone);
  }

  size_t size() const { return size_; }

 private:
  static constexpr int32_t kPerPath = 16;  // readers of one hot file at once

  // A quarter of the descriptor limit, at most 4096: sockets and writers keep the rest.
  static size_t capacity() {
    static const size_t cap = [] {
      rlimit limit{};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return size_t{4096};
      return std::min<size_t>(limit.rlim_cur / 4, 4096);
    }();
    return cap;
  }

  KeptNode* acquire() {
    if (spare_.empty()) return new (std::nothrow) KeptNode;
    KeptNode* node = spare_.back();
    spare_.pop_back();
    return node;
  }
  void release(KeptNode* node) {
    *node = KeptNode{};
    // The spares never outgrow the bound, so the push finds room after the first rounds.
    try {
      spare_.push_back(node);
    } catch (const std::bad_alloc&) {
      delete node;
    }
  }

  void link_newest(KeptNode* node) {
    node->older = newest_;
    node->newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = node;
    newest_ = node;
    ++size_;
  }
  void unlink(KeptNode* node) {
    (node->older ? node->older->newer : oldest_) = node->newer;
    (node->newer ? node->newer->older : newest_) = node->older;
    --size_;
  }

  void drop_oldest(Dropped* dropped, std::vector<RegEntry*>* gone) {
    KeptNode* node = oldest_;
    RegEntry& e = *node->owner;
    KeptNode** at = &e.kept;
    while (*at != node) at = &(*at)->below;
    *at = node->below;
    --e.kept_count;
    dropped->push_back(node->file);
    unlink(node);
    release(node);
    if (e.unused()) gone->push_back(&e);
  }

  KeptNode* oldest_ = nullptr;
  KeptNode* newest_ = nullptr;
  size_t size_ = 0;
  std::vector<KeptNode*> spare_;
};

struct Registry {
  std::mutex lock;
  Entries entries;
  KeptFiles kept;  // guarded by lock
  std::once_flag pool_made;
  cu_xmem* fileop_pool = nullptr;
};

// Lives for the process: file completions may still arrive on worker threads while it exits.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

// A path as the registry keys it, '\' made '/': the path itself when it has none, else a copy
// in scratch.
std::string_view key_of(const char* path, std::string& scratch) {
  const std::string_view text = path ? path : "";
  if (text.find('\\') == std::string_view::npos) return text;
  scratch.assign(text);
  for (char& c : scratch)
    if (c == '\\') c = '/';
  return scratch;
}

// The entry of a key, NULL when there is none. The registry lock is held.
RegEntry* find_entry(std::string_view key) {
  auto it = registry().entries.find(key);
  return it == registry().entries.end() ? nullptr : &it->second;
}

// The entry of a key, made when missing; NULL when it cannot be made. The registry lock is held.
RegEntry* entry_for(std::string_view key) {
  if (RegEntry* e = find_entry(key)) return e;
  try {
    auto [it, made] = registry().entries.try_emplace(std::string(key));
    it->second.key = &it->first;
    return &it->second;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Drops the entry when nothing holds it any more. The registry lock is held.
void forget_if_unused(RegEntry* e) {
  if (e && e->unused()) registry().entries.erase(*e->key);
}

void forget_unused(const std::vector<RegEntry*>& gone) {
  for (RegEntry* e : gone) forget_if_unused(e);
}

// Drops one reference; the last one of a file marked deleting removes it from disk.
void unref(std::string_view key) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    RegEntry* e = find_entry(key);
    if (!e) return;
    if (--e->count > 0) return;
    if (!e->deleting) {
      e->writing = false;  // a writer's only reference is gone
      forget_if_unused(e);
      return;
    }
  }
  const std::string path(key);
  cu_file1_remove(path.c_str());
  std::lock_guard<std::mutex> g(r.lock);
  RegEntry* e = find_entry(key);
  if (e && e->count <= 0) r.entries.erase(*e->key);
}

// Closes handles dropped from the kept ones. Each gives up its shared lock at once, so a writer
// opening the path next is not refused, and is closed behind any read of it still queued.
void close_dropped(const KeptFiles::Dropped& dropped) {
  for (cu_xfile* file : dropped) {
    flock(cu_xfile_GetFd(file), LOCK_UN);
    vor_afile op{};
    op.file = file;
    op.type = VOR_AFILE_CLOSE;
    if (!vor_afile_close(&op)) cu_xfile_close(file);
  }
}

// A kept handle whose file was removed from its folder behind the registry's back.
bool unlinked(cu_xfile* file) {
  struct stat st;
  return fstat(cu_xfile_GetFd(file), &st) != 0 || st.st_nlink == 0;
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Releases a reader's handle by keeping it when its file is still a plain readable entry.
bool keep_reader(std::string_view key, cu_xfile* file) {
  Registry& r = registry();
  KeptFiles::Dropped dropped;
  const int64_t now = steady_ms();
  {
    std::lock_guard<std::mutex> g(r.lock);
    RegEntry* e = find_entry(key);
    if (!e || e->count <= 0 || e->deleting || e->writing) return false;
    std::vector<RegEntry*> gone;
    if (!r.kept.keep(*e, file, now, &dropped, &gone)) return false;
    --e->count;
    forget_unused(gone);
  }
  close_dropped(dropped);
  return true;
}

void close_done(vor_afile* op, void*, void* a1, void*, void*, void*) {
  auto* key = static_cast<std::string*>(a1);
  // A close cancelled by the file layer keeps its reference.
  if (!op->cancelled) unref(*key);
  delete key;
}

void set_error(int32_t* error, int32_t value) {
  if (error) *error = value;
}

using OpenFn = cu_xfile* (*)(const char*, uint8_t);

cu_xfile* open_for_writing(const char* path, int32_t* error, OpenFn open) {
  std::string scratch;
  const std::string_view key = key_of(path, scratch);
  KeptFiles::Dropped dropped;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    RegEntry* e = find_entry(key);
    if (e && e->registered()) {
      set_error(error, 0);
      return nullptr;
    }
    e = e ? e : entry_for(key);
    if (!e) {
      set_error(error, ENOMEM);
      return nullptr;
    }
    e->count = 1;
    e->writing = true;
    registry().kept.drop(*e, &dropped);
  }
  close_dropped(dropped);
  const std::string copy(key);
  cu_xfile* file = open(copy.c_str(), 0);
  if (file) return file;
  set_error(error, cu_xfile_GetLastError());
  unref(key);
  return nullptr;
}

uint64_t physical_memory() {
  uint64_t total = 0;
  cu_GetPhyMemSize(&total, nullptr);
  return total;
}

thread_local std::vector<std::pair<std::string, cu_xfile*>> t_pending;

}  // namespace

uint64_t fileop_page_limit(uint64_t physical_bytes) {
  if (physical_bytes > 59 * kGiB) return 40;
  if (physical_bytes > 29 * kGiB) return 20;
  return 10;
}

cu_xmem* fileop_pool() {
  Registry& r = registry();
  std::call_once(r.pool_made, [&r] {
    r.fileop_pool = cu_xmem_init_ext_ext(cu_sem_malloc(), 16ull << 20, fileop_page_limit(physical_memory()), 8192,
                                         true, nullptr, nullptr, nullptr);
    if (!r.fileop_pool) {
      const char* line = "__fileop__xmem -> ____fileop__xmem_init() -> cu_xmem_init_ext(fileop) -> return NULL -> exit!\r\n";
      console(line);
      if (edgeserv_ctx* ctx = context()) cu_log_error(ctx->log, "%s", line);
      fflush(nullptr);
      _exit(-1);
    }
  });
  return r.fileop_pool;
}

void* fileop_alloc(uint64_t n) { return cu_xmem_malloc(fileop_pool(), n); }
void fileop_free(void* p) {
  if (p) cu_xmem_free(fileop_pool(), p);
}

void defer_file_release(const char* name, cu_xfile* file) {
  if (lock_depth() == 0) {
    edgeserv_fclose(name, file);
    return;
  }
  t_pending.emplace_back(name ? name : "", file);
}

void drop_kept_files() {
  KeptFiles::Dropped dropped;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    std::vector<RegEntry*> gone;
    registry().kept.drop_all(&dropped, &gone);
    forget_unused(gone);
  }
  close_dropped(dropped);
}

void drop_idle_kept_files(int64_t now_ms) {
  if (now_ms < 0) now_ms = steady_ms();
  KeptFiles::Dropped dropped;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    std::vector<RegEntry*> gone;
    registry().kept.drop_kept_before(now_ms - kKeptIdleMs, &dropped, &gone);
    forget_unused(gone);
  }
  close_dropped(dropped);
}

size_t kept_files() {
  std::lock_guard<std::mutex> g(registry().lock);
  return registry().kept.size();
}

void run_deferred_releases() {
  while (!t_pending.empty()) {
    std::vector<std::pair<std::string, cu_xfile*>> now;
    now.swap(t_pending);
    for (auto& [name, file] : now) edgeserv_fclose(name.c_str(), file);
  }
}

}  // namespace edge

using namespace edge;

extern "C" {

cu_xfile* edgeserv_fopen_r(const char* path, int32_t* error) {
  if (!path) {
    set_error(error, EINVAL);
    return nullptr;
  }
  thread_local std::string scratch;
  const std::string_view key = key_of(path, scratch);
  cu_xfile* kept = nullptr;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    RegEntry* e = entry_for(key);
    if (!e) {
      set_error(error, ENOMEM);
      return nullptr;
    }
    if (e->deleting || e->writing) {
      set_error(error, 0);
      return nullptr;
    }
    ++e->count;
    kept = registry().kept.take(*e);
  }
  if (kept && !unlinked(kept)) return kept;
  if (kept) close_dropped({kept});
  // The key is the path itself or the scratch copy: either ends with a NUL.
  cu_xfile* file = cu_xfile_open_r(key.data(), 0);
  if (file) return file;
  set_error(error, cu_xfile_GetLastError());
  unref(key);
  return nullptr;
}

cu_xfile* edgeserv_fopen_w(const char* path, int32_t* error) { return open_for_writing(path, error, cu_xfile_open_w); }
cu_xfile* edgeserv_fopen_wx(const char* path, int32_t* error) {
  return open_for_writing(path, error, cu_xfile_open_wx);
}
cu_xfile* edgeserv_fopen_tx(const char* path, int32_t* error) {
  return open_for_writing(path, error, cu_xfile_open_tx);
}

void edgeserv_fclose(const char* path, cu_xfile* file) {
  thread_local std::string scratch;
  const std::string_view key = key_of(path, scratch);
  if (!file) {
    unref(key);
    return;
  }
  if (keep_reader(key, file)) return;
  vor_afile op{};
  op.file = file;
  op.type = VOR_AFILE_CLOSE;
  op.callback = close_done;
  op.a1 = new std::string(key);
  if (vor_afile_close(&op)) return;
  // No worker to take the close: close here.
  delete static_cast<std::string*>(op.a1);
  cu_xfile_close(file);
  unref(key);
}

void edgeserv_fdelete(const char* path) {
  if (!path) return;
  std::string scratch;
  const std::string_view key = key_of(path, scratch);
  KeptFiles::Dropped dropped;
  bool unregistered = false;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    RegEntry* e = find_entry(key);
    unregistered = !e || !e->registered();
    if (!e) e = entry_for(key);
    if (!e) return;
    e->deleting = true;
    registry().kept.drop(*e, &dropped);
    if (unregistered) e->writing = true;
  }
  close_dropped(dropped);
  if (!unregistered) return;
  const std::string copy(key);
  cu_file1_remove(copy.c_str());
  std::lock_guard<std::mutex> g(registry().lock);
  if (RegEntry* e = find_entry(key)) registry().entries.erase(*e->key);
}

uint8_t edgeserv_fexist(const char* path) {
  std::string scratch;
  const std::string_view key = key_of(path, scratch);
  std::lock_guard<std::mutex> g(registry().lock);
  const RegEntry* e = find_entry(key);
  return e && e->registered() ? 1 : 0;
}

uint8_t edgeserv_fcanread(const char* path) {
  std::string scratch;
  const std::string_view key = key_of(path, scratch);
  std::lock_guard<std::mutex> g(registry().lock);
  const RegEntry* e = find_entry(key);
  return !e || (!e->deleting && !e->writing) ? 1 : 0;
}

int32_t edgeserv_fnnodes(void) {
  std::lock_guard<std::mutex> g(registry().lock);
  int32_t n = 0;
  for (const auto& [key, e] : registry().entries) n += e.registered() ? 1 : 0;
  return n;
}

void edgeserv_flist(cu_jitter* out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(registry().lock);
  std::vector<std::pair<std::string_view, const RegEntry*>> listed;
  for (const auto& [key, e] : registry().entries) {
    if (e.registered()) listed.emplace_back(key, &e);
  }
  std::sort(listed.begin(), listed.end());
  for (const auto& [key, e] : listed) {
    std::string line = "\"" + std::string(key) + "\" -> ";
    if (e->deleting)
      line += "deleting\r\n";
    else if (e->writing)
      line += "writing \r\n";
    else
      line += "reading(" + std::to_string(e->count) + ") \r\n";
    cu_jitter_SetData(out, line.data(), static_cast<int32_t>(line.size()));
  }
}

cu_xmem* edgeserv_GetFOPxmemHandle(void) { return fileop_pool(); }

}  // extern "C"

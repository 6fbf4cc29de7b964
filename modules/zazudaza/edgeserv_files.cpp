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
// kept open (a bounded LRU beside the registry, outside its counts, so it refuses no writer and
// delays no delete) and given to the next reader of that path instead of a new open. A writer or a
// delete of the path drops its kept handles first, under the registry lock, so no reader is given
// a handle of a file being replaced, truncated or removed. A handle no reader took for a few
// seconds is closed by the clock, so an idle node holds no descriptor for its files.
#include <stdio.h>
#include <string.h>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <string>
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

struct RegEntry {
  int32_t count = 0;
  bool deleting = false;
  bool writing = false;
};

// Readers' handles kept open for the next reader of their path, least recently kept first.
class KeptFiles {
 public:
  using Dropped = std::vector<cu_xfile*>;

  // The most recently kept handle of the path, taken out; NULL when none is kept.
  cu_xfile* take(const std::string& key) {
    auto found = by_key_.find(key);
    if (found == by_key_.end()) return nullptr;
    auto at = found->second.back();
    found->second.pop_back();
    if (found->second.empty()) by_key_.erase(found);
    cu_xfile* file = at->file;
    lru_.erase(at);
    return file;
  }

  // Keeps the handle (at now_ms); false when its path holds as many as one path may. Handles pushed
  // out to stay within the bound go to dropped.
  bool keep(const std::string& key, cu_xfile* file, int64_t now_ms, Dropped* dropped) {
    auto& of_key = by_key_[key];
    if (of_key.size() >= kPerPath || capacity() == 0) {
      if (of_key.empty()) by_key_.erase(key);
      return false;
    }
    lru_.push_back({key, file, now_ms});
    of_key.push_back(std::prev(lru_.end()));
    while (lru_.size() > capacity()) drop_oldest(dropped);
    return true;
  }

  // Every handle kept for the path goes to dropped.
  void drop(const std::string& key, Dropped* dropped) {
    auto found = by_key_.find(key);
    if (found == by_key_.end()) return;
    for (auto at : found->second) {
      dropped->push_back(at->file);
      lru_.erase(at);
    }
    by_key_.erase(found);
  }

  // Handles kept before the time given go to dropped.
  void drop_kept_before(int64_t ms, Dropped* dropped) {
    while (!lru_.empty() && lru_.front().kept_ms < ms) drop_oldest(dropped);
  }

  void drop_all(Dropped* dropped) {
    for (const Kept& k : lru_) dropped->push_back(k.file);
    lru_.clear();
    by_key_.clear();
  }

  size_t size() const { return lru_.size(); }

 private:
  static constexpr size_t kPerPath = 16;  // readers of one hot file at once
  struct Kept {
    std::string key;
    cu_xfile* file;
    int64_t kept_ms;
  };

  // A quarter of the descriptor limit, at most 4096: sockets and writers keep the rest.
  static size_t capacity() {
    static const size_t cap = [] {
      rlimit limit{};
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return size_t{4096};
      return std::min<size_t>(limit.rlim_cur / 4, 4096);
    }();
    return cap;
  }

  void drop_oldest(Dropped* dropped) {
    const Kept& oldest = lru_.front();
    auto found = by_key_.find(oldest.key);
    auto& of_key = found->second;
    of_key.erase(std::find(of_key.begin(), of_key.end(), lru_.begin()));
    if (of_key.empty()) by_key_.erase(found);
    dropped->push_back(oldest.file);
    lru_.pop_front();
  }

  std::list<Kept> lru_;
  std::unordered_map<std::string, std::vector<std::list<Kept>::iterator>> by_key_;
};

struct Registry {
  std::mutex lock;
  std::map<std::string, RegEntry> entries;
  KeptFiles kept;  // guarded by lock
  std::once_flag pool_made;
  cu_xmem* fileop_pool = nullptr;
};

// Lives for the process: file completions may still arrive on worker threads while it exits.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

std::string key_of(const char* path) {
  std::string key = path ? path : "";
  for (char& c : key)
    if (c == '\\') c = '/';
  return key;
}

// Drops one reference; the last one of a file marked deleting removes it from disk.
void unref(const std::string& key) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) return;
    if (--it->second.count > 0) return;
    if (!it->second.deleting) {
      r.entries.erase(it);
      return;
    }
  }
  cu_file1_remove(key.c_str());
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.entries.find(key);
  if (it != r.entries.end() && it->second.count <= 0) r.entries.erase(it);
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
bool keep_reader(const std::string& key, cu_xfile* file) {
  Registry& r = registry();
  KeptFiles::Dropped dropped;
  const int64_t now = steady_ms();
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.entries.find(key);
    if (it == r.entries.end() || it->second.deleting || it->second.writing) return false;
    if (!r.kept.keep(key, file, now, &dropped)) return false;
    if (--it->second.count <= 0) r.entries.erase(it);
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
  const std::string key = key_of(path);
  KeptFiles::Dropped dropped;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    auto [it, inserted] = registry().entries.try_emplace(key);
    if (!inserted) {
      set_error(error, 0);
      return nullptr;
    }
    it->second.count = 1;
    it->second.writing = true;
    registry().kept.drop(key, &dropped);
  }
  close_dropped(dropped);
  cu_xfile* file = open(key.c_str(), 0);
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
    registry().kept.drop_all(&dropped);
  }
  close_dropped(dropped);
}

void drop_idle_kept_files(int64_t now_ms) {
  if (now_ms < 0) now_ms = steady_ms();
  KeptFiles::Dropped dropped;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    registry().kept.drop_kept_before(now_ms - kKeptIdleMs, &dropped);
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
  const std::string key = key_of(path);
  cu_xfile* kept = nullptr;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    RegEntry& e = registry().entries[key];
    if (e.deleting || e.writing) {
      set_error(error, 0);
      return nullptr;
    }
    ++e.count;
    kept = registry().kept.take(key);
  }
  if (kept && !unlinked(kept)) return kept;
  if (kept) close_dropped({kept});
  cu_xfile* file = cu_xfile_open_r(key.c_str(), 0);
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
  const std::string key = key_of(path);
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
  const std::string key = key_of(path);
  KeptFiles::Dropped dropped;
  bool inserted = false;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    auto [it, made] = registry().entries.try_emplace(key);
    it->second.deleting = true;
    registry().kept.drop(key, &dropped);
    inserted = made;
    if (made) it->second.writing = true;
  }
  close_dropped(dropped);
  if (!inserted) return;
  cu_file1_remove(key.c_str());
  std::lock_guard<std::mutex> g(registry().lock);
  registry().entries.erase(key);
}

uint8_t edgeserv_fexist(const char* path) {
  const std::string key = key_of(path);
  std::lock_guard<std::mutex> g(registry().lock);
  return registry().entries.count(key) ? 1 : 0;
}

uint8_t edgeserv_fcanread(const char* path) {
  const std::string key = key_of(path);
  std::lock_guard<std::mutex> g(registry().lock);
  auto it = registry().entries.find(key);
  return it == registry().entries.end() || (!it->second.deleting && !it->second.writing) ? 1 : 0;
}

int32_t edgeserv_fnnodes(void) {
  std::lock_guard<std::mutex> g(registry().lock);
  return static_cast<int32_t>(registry().entries.size());
}

void edgeserv_flist(cu_jitter* out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(registry().lock);
  for (const auto& [key, e] : registry().entries) {
    std::string line = "\"" + key + "\" -> ";
    if (e.deleting)
      line += "deleting\r\n";
    else if (e.writing)
      line += "writing \r\n";
    else
      line += "reading(" + std::to_string(e.count) + ") \r\n";
    cu_jitter_SetData(out, line.data(), static_cast<int32_t>(line.size()));
  }
}

cu_xmem* edgeserv_GetFOPxmemHandle(void) { return fileop_pool(); }

}  // extern "C"

// One lock guards the tree, its items and the total; every read takes it. Items are keyed by
// path in a sorted map, so ties of the eviction go to the first path in order.
#include "syncnet_filecache.h"

#include "cu_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vor_io.h"

namespace vor::syncnet::filecache {

void (*after_stat_for_tests)(const char* path) = nullptr;

namespace {

constexpr uint32_t kHeldBytes = 1048576;       // bytes of a file kept in memory
constexpr uint64_t kTotalLimit = 10485760;     // the cache's bound
constexpr int kEvictionsPerRead = 1000;
constexpr uint64_t kLargestFile = UINT32_MAX;  // positions are 32-bit

// What tells a changed file: the modification time to the nanosecond and the size (a rewrite in
// the same second with whole-second times would go unseen).
struct Version {
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t size = 0;
  bool operator==(const Version&) const = default;
};

Version version_of(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
          static_cast<uint64_t>(st.st_size)};
}

struct Item {
  Version version;
  uint32_t length = 0;
  std::string content;  // the first min(length, 1 MiB) bytes
  uint32_t access = 0;  // reads that reached the end of the file
};

struct Cache {
  std::mutex lock;
  std::map<std::string, Item> items;
  std::atomic<uint64_t> total{0};
};

Cache& cache() {
  static Cache* c = new Cache;  // never freed: file tasks may run while the process ends
  return *c;
}

class File {
 public:
  explicit File(const char* path) : file_(cu_file1_open_r(path)) {}
  ~File() {
    if (file_) cu_file1_close(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return file_ ? cu_file1_GetFd(file_) : -1; }

 private:
  cu_file1* file_;
};

// Reads exactly n bytes at offset; false when fewer came (the file shrank) or on an error.
bool read_exactly(int fd, char* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = io::pread_some(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::optional<Item> load(const char* path) {
  File file(path);
  struct stat st {};
  if (file.fd() <= 0 || fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kLargestFile) return std::nullopt;
  if (after_stat_for_tests) after_stat_for_tests(path);
  Item item;
  item.version = version_of(st);
  item.length = static_cast<uint32_t>(st.st_size);
  item.content.resize(std::min(item.length, kHeldBytes));
  if (!read_exactly(file.fd(), item.content.data(), item.content.size(), 0)) return std::nullopt;
  return item;
}

void drop(Cache& c, std::map<std::string, Item>::iterator it) {
  c.total -= it->second.content.size();
  c.items.erase(it);
}

// Drops the least-read files while the cache holds more than its bound.
void evict(Cache& c) {
  for (int i = 0; i < kEvictionsPerRead && c.total > kTotalLimit && !c.items.empty(); ++i) {
    auto least = c.items.begin();
    for (auto it = c.items.begin(); it != c.items.end(); ++it) {
      if (it->second.access < least->second.access) least = it;
    }
    drop(c, least);
  }
}

// The item of the file as it is now on disk: loaded when new or changed, none when it cannot be.
Item* get(Cache& c, const char* path) {
  auto it = c.items.find(path);
  if (it != c.items.end()) {
    struct stat st {};
    if (stat(path, &st) == 0 && version_of(st) == it->second.version) return &it->second;
    drop(c, it);
  }
  std::optional<Item> item = load(path);
  if (!item) return nullptr;
  c.total += item->content.size();
  return &c.items.insert_or_assign(path, std::move(*item)).first->second;
}

}  // namespace

bool read(const char* path, uint32_t from, uint32_t to, void* buffer, uint32_t* read_out) {
  if (!path || !buffer || !read_out) return false;
  Cache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  evict(c);
  Item* item = get(c, path);
  if (!item) return false;
  uint32_t count = 0;
  const uint32_t end = std::min(to, item->length);
  if (from < item->length && end >= from) {
    if (end == item->length) ++item->access;
    count = end - from;
    if (end > kHeldBytes) {
      // Beyond the first megabyte nothing is cached: read the range from disk.
      File file(path);
      if (file.fd() <= 0 || !read_exactly(file.fd(), static_cast<char*>(buffer), count, from)) return false;
    } else {
      std::memcpy(buffer, item->content.data() + from, count);
    }
  }
  *read_out = count;
  return true;
}

uint64_t total_bytes() { return cache().total.load(std::memory_order_relaxed); }

void reset_for_tests() {
  Cache& c = cache();
  std::lock_guard<std::mutex> guard(c.lock);
  c.items.clear();
  c.total = 0;
}

}  // namespace vor::syncnet::filecache

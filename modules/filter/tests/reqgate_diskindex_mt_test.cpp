// The disk cache's index held in memory against its stores, through the module on a bigbox of
// four slave threads with real cache writers, file workers and index stores: a model-based run of
// stores, hits (on the client's thread, read there, and from another thread, read by a worker),
// purges by URL and by prefix, index and disk cleaning and restarts, where every hit answers the
// bytes last stored for its key or is a miss; and a writer killed with SIGKILL mid-write (this
// program again, running only ChildWriter), after which no hit serves a file the store does not
// list or bytes of no complete version. The edge server's output is this test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cu_md5.h"
#include "reqgate_test_util.h"
#include "reqgate_writer_test_util.h"
#include "vor_child_process.h"

namespace {

using namespace vor::reqgate;
using vor::reqgate::test::Head;
using vor::reqgate::test::make_head;
using vor::reqgate::test::Writers;

// What the edge server was asked to write and close, per client.
struct Output {
  std::mutex mu;
  std::map<int64_t, std::string> bytes;
  std::map<int64_t, int> ends;  // closes and rereads
  void clear(int64_t sid) {
    std::lock_guard<std::mutex> lock(mu);
    bytes[sid].clear();
    ends[sid] = 0;
  }
  bool ended(int64_t sid) {
    std::lock_guard<std::mutex> lock(mu);
    return ends[sid] > 0;
  }
  std::string of(int64_t sid) {
    std::lock_guard<std::mutex> lock(mu);
    return bytes[sid];
  }
};
Output g_out;

void append(int64_t sid, const char* data, size_t len) {
  std::lock_guard<std::mutex> lock(g_out.mu);
  g_out.bytes[sid].append(data, len);
}

// Memory tables that hold nothing: every hit is a disk hit; a promoted copy is dropped.
uint8_t no_check(const char*, uint32_t*, char*) { return 0; }
int32_t no_get(const char*, const char*, char*, uint32_t, uint32_t, uint32_t, void*) { return -1; }
void drop_set(uint32_t, const char*, const char*, cu_xjitter* body, uint32_t, uint8_t) { cu_xjitter_empty(body); }
uint8_t no_refresh(const char*, uint32_t) { return 0; }
uint8_t no_access(const char*, const char*) { return 0; }
void no_clean(const char*) {}

}  // namespace

extern "C" {
uint8_t edgeserv_WriteJitter(int64_t sid, const char* data, int32_t len) {
  if (data && len > 0) append(sid, data, static_cast<size_t>(len));
  return 1;
}
// The file task: the range read from the file, which the queue then releases.
uint8_t edgeserv_WriteFileEx(int64_t sid, const char* name, cu_xfile* file, int64_t from, int64_t to) {
  std::string bytes(static_cast<size_t>(to - from), '\0');
  const ssize_t n = pread(cu_xfile_GetFd(file), bytes.data(), bytes.size(), from);
  edgeserv_fclose(name, file);
  append(sid, bytes.data(), n < 0 ? 0 : static_cast<size_t>(n));
  return 1;
}
uint8_t edgeserv_WriteFileEx_BySSD(int64_t sid, const char* name, cu_xfile* file, int64_t from, int64_t to) {
  return edgeserv_WriteFileEx(sid, name, file, from, to);
}
void edgeserv_close(int64_t sid, uint32_t) {
  std::lock_guard<std::mutex> lock(g_out.mu);
  ++g_out.ends[sid];
}
void edgeserv_RereadRequest(int64_t sid) { edgeserv_close(sid, 0); }
void edgeserv_AnswerDone(int64_t) {}
client_rec* edgeserv_GetClient_BySid(int64_t) { return nullptr; }
const char* edgeserv_XFlag(void) { return "node1"; }
uint32_t policydb_system_get_MaxCacheBlockSize(void) { return 2048; }
uint32_t policydb_system_get_MinDiskCacheContentSize(void) { return 0; }
uint32_t policydb_system_get_DiskCacheDirectoryDepth(void) { return 2; }
uint8_t policydb_system_get_AddXCacheToHeader(void) { return 1; }
uint8_t policydb_system_get_IsDiskCache(void) { return 1; }
uint8_t policydb_system_get_IsUsedPageViewStat(void) { return 0; }
uint8_t policydb_diskno_IsSSD(int32_t) { return 0; }
uint8_t policydb_diskno_SetUnfull(int32_t) { return 1; }
}

namespace {

constexpr uint32_t kLifetime = 600;
constexpr int kDirs = 4;
constexpr int kPerDir = 12;

std::string key_of(int n) { return "h.test/dir" + std::to_string(n % kDirs) + "/obj" + std::to_string(n); }

// Bytes no other key or version has: a mixed or shifted answer never matches.
std::string body_of(int key, uint64_t version, size_t size) {
  std::string body(size, '\0');
  uint64_t x = (static_cast<uint64_t>(key) << 32) ^ (version * 0x9E3779B97F4A7C15ull) ^ size;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return body;
}

struct Answer {
  bool served = false;
  std::string status, head, body;
};

class DiskIndex : public Writers {
 protected:
  void SetUp() override {
    Writers::SetUp();
    set_console_trace(false);
    for (int t = 0; t < 3; ++t) {
      saved_tables_[t] = memory_tables()[t];
      memory_tables()[t] = MemoryTable{no_check, no_get, drop_set, no_refresh, no_access, no_clean};
    }
    saved_clean_ = clean_calls();
  }
  void TearDown() override {
    for (int t = 0; t < 3; ++t) memory_tables()[t] = saved_tables_[t];
    clean_calls() = saved_clean_;
    Writers::TearDown();
  }

  // Stores the body under the key through a cache writer on slave box `box`, and waits until its
  // record is in (or the write failed); begin's answer.
  bool store(int key, const std::string& body, int box, uint32_t disk_no = 0) {
    const std::string path = path_of(kPublic, disk_no, key_of(key));
    const bool begun = write_on(box, {kPublic, true, kLifetime, disk_no, key_of(key), path}, request_text(key),
                                response_text(body.size()), body);
    quiesce();
    return begun;
  }

  static std::string response_text(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nCache-Control: max-age=600\r\n";
  }

  static std::string request_text(int key) {
    const std::string k = key_of(key);
    return "GET " + k.substr(k.find('/')) + " HTTP/1.1\r\nHost: h.test\r\n";
  }

  // A hit of the key by the client on slave box `box`: asked on that box's thread (bytes at hand
  // are read there) or from this thread (a worker reads them); waits for the answer's end.
  Answer hit(int key, int box, bool on_its_thread) {
    const int64_t sid = sid_on(box);
    g_out.clear(sid);
    Head request = make_head(request_text(key));
    const std::string cache_key = key_of(key);
    const auto ask = [&] {
      uint8_t expired = 0, revalidate = 0, rewritten = 0;
      return reqgate_HitCache_v4(sid, request.get(), cache_key.c_str(), kPublic, 1, &expired, &revalidate,
                                 &rewritten, 1) != 0;
    };
    Answer a;
    a.served = on_its_thread ? on_box(box, ask) : ask();
    if (!a.served) return a;
    EXPECT_TRUE(vor::test::wait_until([&] { return g_out.ended(sid); }));
    EXPECT_TRUE(vor::test::wait_until([] { return seams::pending_disk_reads() == 0; }));
    const std::string out = g_out.of(sid);
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return a;  // closed unanswered
    a.status = out.substr(0, out.find("\r\n"));
    a.head = out.substr(0, end + 4);
    a.body = out.substr(end + 4);
    return a;
  }

  // The module's exit and init, its trace lines kept off the console.
  void restart() {
    stop();
    start();
    set_console_trace(false);
  }

  MemoryTable saved_tables_[3]{};
  CleanCalls saved_clean_{};
};

int32_t g_draw_seed = 1;
int32_t seeded_draw() {
  static std::mt19937 rng(static_cast<unsigned>(g_draw_seed));
  return static_cast<int32_t>(rng() & 0x7FFFFFFF);
}
void no_pause(uint32_t) {}

// Random stores (new keys and new versions of old ones, of sizes that take every path: whole and
// promoted, one write, file task), hits from both threads, purges of one URL and of a folder,
// index and disk cleaning passes and restarts of the module. A hit that answers must carry the
// bytes last stored for its key; a key purged since its last store must miss.
TEST_F(DiskIndex, EveryHitAnswersTheBytesLastStoredOrMisses) {
  const unsigned seed = 60113;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  clean_calls() = CleanCalls{seeded_draw, no_pause};
  struct Model {
    std::string body;
    bool gone = false;  // purged (by URL or its folder) since it was stored
  };
  std::map<int, Model> model;
  const size_t kSizes[] = {300, 2048, 2049, 16384, 65536, 65537, 100000};
  int served = 0, missed = 0;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const int key = static_cast<int>(rng() % (kDirs * kPerDir));
    const int op = static_cast<int>(rng() % 100);
    if (op < 40) {
      const std::string body = body_of(key, static_cast<uint64_t>(step), kSizes[rng() % std::size(kSizes)]);
      if (store(key, body, static_cast<int>(rng() % 4), rng() % 2)) model[key] = Model{body, false};
    } else if (op < 90) {
      const Answer a = hit(key, static_cast<int>(rng() % 4), rng() % 3 != 0);
      const auto it = model.find(key);
      if (!a.served) {
        ++missed;
        continue;
      }
      ++served;
      ASSERT_NE(it, model.end()) << key_of(key) << " answered but never stored";
      ASSERT_FALSE(it->second.gone) << key_of(key) << " answered after its purge";
      ASSERT_EQ(a.status, "HTTP/1.1 200 OK") << key_of(key);
      ASSERT_EQ(a.body.size(), it->second.body.size()) << key_of(key);
      ASSERT_TRUE(a.body == it->second.body) << key_of(key) << ": other bytes than the last stored";
    } else if (op < 94) {
      reqgate_CleanDiskCache(key_of(key).c_str());
      if (model.count(key)) model[key].gone = true;
    } else if (op < 95) {
      const int dir = key % kDirs;
      const std::string prefix = "h.test/dir" + std::to_string(dir) + "/*";
      reqgate_CleanDiskCache(prefix.c_str());
      ASSERT_TRUE(vor::test::wait_until([] { return index_scans_running() == 0; }));
      for (auto& [k, m] : model) {
        if (k % kDirs == dir) m.gone = true;  // expired: the next hit revalidates
      }
    } else if (op < 96) {
      iclean_pass(IndexStore::kPublic);
      quiesce();
    } else if (op < 97) {
      dclean_pass(rng() % 2);
      quiesce();
    } else {
      restart();
    }
  }
  EXPECT_GT(served, 120);
  EXPECT_GT(missed, 10);
}

// ---- a writer killed mid-write -------------------------------------------------------------------

constexpr char kRootEnv[] = "REQGATE_DISKINDEX_CRASH_ROOT";
constexpr int kCrashKeys = 24;
// Sizes repeat so that a rewrite may leave a file of its old size behind.
constexpr size_t kCrashSizes[] = {1000, 30000, 30000, 70000, 200000};

class DiskIndexCrash : public DiskIndex {
 protected:
  // The module moved to another runtime tree (a child's, or the one this process killed).
  void move_to(const std::string& root) {
    stop();
    ASSERT_EQ(chdir((root + "/bin").c_str()), 0);
    vor::reqgate::test::g_disk_root = root + "/disks";
    start();
    set_console_trace(false);
  }
};

// The child: writes versions of the keys on all four slave threads without waiting for them,
// printing each write before it begins ("write KEY VERSION SIZE"), until killed. Printed after,
// a write could end and be indexed before its line left the child: a kill in between would leave
// a file of a version the parent never heard of. A write that cannot begin (its key is still
// being written) is printed too, and never leaves a file.
TEST_F(DiskIndexCrash, ChildWriter) {
  const char* root = std::getenv(kRootEnv);
  if (!root) GTEST_SKIP() << "runs as the child of NoHitServesAFileTheStoreDoesNotListAfterSigkill";
  move_to(root);
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (uint64_t version = 1; version < 1000000; ++version) {
    const int key = static_cast<int>(rng() % kCrashKeys);
    const size_t size = kCrashSizes[rng() % std::size(kCrashSizes)];
    const std::string path = path_of(kPublic, 0, key_of(key));
    std::printf("write %d %llu %zu\n", key, static_cast<unsigned long long>(version), size);
    std::fflush(stdout);
    write_on(static_cast<int>(version % 4), {kPublic, true, kLifetime, 0, key_of(key), path}, request_text(key),
             response_text(size), body_of(key, version, size), 16384);
  }
}

// The names the store file lists, as the sqlite3 tool reads them.
std::set<std::string> listed(const std::string& root) {
  const std::string out = vor::test::shell_output("sqlite3 -batch '" + root +
                                                  "/config/dcindex/public.idx2' 'select k from kv;' 2>&1");
  std::set<std::string> names;
  size_t from = 0;
  for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    names.insert(out.substr(from, nl - from));
  }
  return names;
}

// True once the store lists the file of a key: a write has ended and been indexed.
bool lists_a_key(const std::string& root) {
  const std::set<std::string> names = listed(root);
  for (int key = 0; key < kCrashKeys; ++key) {
    if (names.count(file_name(key_of(key)))) return true;
  }
  return false;
}

TEST_F(DiskIndexCrash, NoHitServesAFileTheStoreDoesNotListAfterSigkill) {
  vor::test::TempDir tree;
  const std::string root = tree.path();
  for (const char* folder : {"bin", "config", "logs", "disks", "tmp"}) {
    std::filesystem::create_directories(root + "/" + folder);
  }
  std::mt19937 rng(61);
  std::map<int, std::set<uint64_t>> written;  // key -> versions the child printed before writing
  std::map<uint64_t, size_t> sizes;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The child's own temporary tree, made before it moves to root, lies within root: the kill
    // gives it no time to remove it, and it goes with root.
    vor::test::ChildProcess child({"/proc/self/exe", "--gtest_filter=DiskIndexCrash.ChildWriter"},
                                  {std::string(kRootEnv) + "=" + root, "TMPDIR=" + root + "/tmp"});
    ASSERT_TRUE(child.running());
    const uint64_t kill_after = 100 + rng() % 400;
    uint64_t seen = 0;
    bool killed = false;
    std::chrono::steady_clock::time_point give_up{};
    std::string line;
    // The writes printed before the kill, and those the child printed before it died. The kill
    // also waits for one write indexed (a loaded machine may have ended none yet); the child
    // goes on writing meanwhile, so the kill still lands mid-write.
    while (child.read_line(&line)) {
      int key = 0;
      unsigned long long version = 0, size = 0;
      if (std::sscanf(line.c_str(), "write %d %llu %llu", &key, &version, &size) != 3) continue;
      const uint64_t id = version + 1000000ull * static_cast<unsigned>(round);
      written[key].insert(id);
      sizes[id] = size;
      if (killed || ++seen < kill_after) continue;
      if (seen == kill_after) give_up = std::chrono::steady_clock::now() + vor::test::kPatience;
      if (!lists_a_key(root) && std::chrono::steady_clock::now() < give_up) continue;
      ASSERT_TRUE(child.kill_hard());
      killed = true;
    }
    ASSERT_TRUE(killed) << "the writer ended before it was killed";

    move_to(root);
    const std::set<std::string> names = listed(root);
    int served = 0;
    for (int key = 0; key < kCrashKeys; ++key) {
      SCOPED_TRACE(key_of(key));
      const Answer a = hit(key, key % 4, true);
      if (!a.served || a.status.empty()) continue;
      ++served;
      EXPECT_TRUE(names.count(file_name(key_of(key)))) << "served, yet the store does not list it";
      bool whole = false;
      for (uint64_t v : written[key]) {
        whole = whole || (a.body.size() == sizes[v] && a.body == body_of(key, v % 1000000, sizes[v]));
      }
      EXPECT_TRUE(whole) << "the answer is no complete version of the key";
    }
    EXPECT_GT(served, 0);
    move_to(root_);
  }
}

}  // namespace

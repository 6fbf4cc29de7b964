// The store behind vor_kv2_* and vor_kv_*: a SQLite file in WAL mode holding
// kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID and a meta table.
//
// Threads: puts and deletes go through the writing connection under write_mu_, gets and the walks
// through the reading connection under read_mu_, checkpoints through a third under maint_mu_.
// Commits never checkpoint: a log past kCheckpointBytes is handed to one background thread of the
// process. A checkpoint copies the log without any request lock, then takes write_mu_ (never
// read_mu_) to copy the last commits and restart the log: puts may wait on its fsync, gets never.
//
// A store opened with a memory index holds its records in memory as well (kv_memory_index.h):
// gets and the values of walks come from there without a SQLite call. The index takes three
// quarters of the cache size given at open and each SQLite connection's page cache an eighth.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kv_memory_index.h"

namespace vor::voraux {

// Calls in progress against a store that may be closed under them. Entering and leaving take
// no lock: only a close waits, and the call that leaves last after it wakes it under the lock.
class CallGate {
 public:
  bool enter();
  void leave();
  // Refuses new calls and waits for those in progress; false when already closed.
  bool close();

 private:
  static constexpr int64_t kClosed = int64_t{1} << 40;
  std::atomic<int64_t> state_{0};  // calls in progress, plus kClosed once closed
  std::mutex mu_;
  std::condition_variable idle_;
  bool drained_ = false;  // under mu_: the last call in progress at the close has left
};

class KvStore : public std::enable_shared_from_this<KvStore> {
 public:
  static constexpr int64_t kCheckpointBytes = 4 << 20;
  static constexpr int32_t kRefillKeys = 256;

  struct Options {
    bool read_only = false;
    int32_t cache_mib = 2;
    bool memory_index = false;
  };

  static std::shared_ptr<KvStore> open(const std::string& path, const Options& options);
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  bool put(const void* key, int32_t key_len, const void* value, int32_t value_len);
  bool get(const void* key, int32_t key_len, void* value, int32_t* value_len);
  bool del(const void* key, int32_t key_len);

  bool rewind();
  bool next(void* key, int32_t key_len, void* value, int32_t* value_len);
  void cancel();

  static constexpr uint64_t kAbsent = ~uint64_t{0};
  uint64_t count();
  uint64_t nbuckets();
  uint64_t size();

  bool flush();        // copies the log as far as it can without waiting
  bool checkpoint();   // copies the whole log, then empties it
  bool defrag();
  bool clear();
  void shut();         // halfclose: the object stays usable and answers as closed
  void background_checkpoint();
  // The memory index's bytes, records held and bound; zeros without one.
  struct MemoryFigures {
    uint64_t bytes = 0, records = 0, budget = 0;
    bool whole = false;
  };
  MemoryFigures memory_figures();

 private:
  struct Cursor {
    std::string last;
    bool started = false;
    bool exhausted = false;
    std::vector<std::string> keys;  // fetched, not yet returned
    size_t next_key = 0;
  };
  class Call;

  KvStore(std::string path, bool read_only) : path_(std::move(path)), read_only_(read_only) {}
  bool open_files(const Options& options);
  bool open_writing_connection(bool create, const Options& options);
  bool open_reading_connection(const Options& options);
  bool open_maintenance_connection();
  void load_memory_index();
  bool prepare_statements();
  bool refill(Cursor& cursor);
  bool read_value(const void* key, int32_t key_len, void* value, int32_t* value_len);
  // A value from the memory index when it can answer, else from the file.
  bool find_value(const void* key, int32_t key_len, void* value, int32_t* value_len);
  bool run_checkpoint(int mode);
  void close_connections();
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);

  const std::string path_;
  const bool read_only_;
  CallGate gate_;
  std::atomic<uint64_t> count_{0};
  uint64_t nbuckets_ = 0;
  int64_t page_size_ = 4096;
  std::atomic<bool> checkpoint_queued_{false};
  std::unique_ptr<MemoryIndex> memory_;  // changed under write_mu_

  std::mutex write_mu_;
  sqlite3* writer_ = nullptr;
  sqlite3_stmt* exists_stmt_ = nullptr;
  sqlite3_stmt* put_stmt_ = nullptr;
  sqlite3_stmt* del_stmt_ = nullptr;

  std::mutex read_mu_;
  sqlite3* reader_ = nullptr;
  sqlite3_stmt* get_stmt_ = nullptr;
  sqlite3_stmt* first_keys_stmt_ = nullptr;
  sqlite3_stmt* next_keys_stmt_ = nullptr;

  std::mutex maint_mu_;
  sqlite3* maint_ = nullptr;

  std::mutex cursors_mu_;
  std::map<uint32_t, Cursor> cursors_;  // by thread id
};

}  // namespace vor::voraux

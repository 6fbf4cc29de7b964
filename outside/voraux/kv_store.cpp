/*
 * Stores key-value blobs in one SQLite file through three connections: a writer for puts, deletes,
 * clear and defrag under write_mu_, a reader for gets and key walks under read_mu_, and a
 * maintenance connection for checkpoints under maint_mu_. An optional MemoryIndex, loaded at open
 * and changed beside each write, answers gets before the reader is asked. Every public call passes
 * a CallGate, and shut() closes that gate and waits for calls in flight before marking the file
 * clean, checkpointing and closing the connections. Commits that leave a long log queue the store
 * on one process-wide thread, which checkpoints it off the request path.
 */
#include "kv_store.h"

#include "cu_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace vor::voraux {

namespace {

// Compared with the meta 'format' row on every open; kCreateSchema writes the same text into new
// files, so the two must match.
constexpr char kFormat[] = "vor_kv2 1";
constexpr int kBusyTimeoutMs = 5000;
constexpr int32_t kCheckpointThreadStack = 256 * 1024;
constexpr int32_t kVacuumPagesPerStep = 256;
// Bounds the number of steps defrag() takes, at kVacuumPagesPerStep pages each.
constexpr int32_t kMaxVacuumSteps = 1 << 20;

// auto_vacuum must be chosen before the first table exists.
constexpr char kCreateSchema[] =
    "PRAGMA auto_vacuum=INCREMENTAL;"
    "PRAGMA journal_mode=WAL;"
    "BEGIN;"
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;"
    "INSERT INTO meta VALUES('format', 'vor_kv2 1');"
    "COMMIT;";

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The first column of the first row as text; false when the query fails or gives no row.
bool query_text(sqlite3* db, const char* sql, std::string* out) {
  sqlite3_stmt* stmt = nullptr;
  bool ok = false;
  // Only the first row is read; the statement is finalized on every path, and sqlite3_finalize on
  // a null statement does nothing.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    *out = text ? text : "";
    ok = true;
  }
  sqlite3_finalize(stmt);
  return ok;
}

bool query_int(sqlite3* db, const char* sql, int64_t* out) {
  std::string text;
  if (!query_text(db, sql, &text)) return false;
  *out = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

int64_t file_size(const std::string& path) {
  struct stat st {};
  // A missing file counts 0, so size() of a store with no log is the main file alone.
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A cache_mib of zero or less means 2 MiB.
int64_t cache_mib_of(const KvStore::Options& options) { return options.cache_mib > 0 ? options.cache_mib : 2; }

// The page cache of one connection in KiB (a negative cache_size counts KiB, not pages): the
// whole cache size, or an eighth of it (at least 256 KiB) beside a memory index.
std::string cache_pragma(const KvStore::Options& options) {
  const int64_t kib = cache_mib_of(options) * 1024;
  return "PRAGMA cache_size=-" + std::to_string(options.memory_index ? std::max<int64_t>(kib / 8, 256) : kib);
}

// Three quarters of the cache size go to the memory index.
uint64_t memory_budget(const KvStore::Options& options) {
  // Example: 2 MiB is 2,097,152 bytes, and three quarters of that is 1,572,864 bytes.
  return static_cast<uint64_t>(cache_mib_of(options)) * (uint64_t{1} << 20) / 4 * 3;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Resets a cached statement when the call that used it ends, on every path.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // A statement left stepped would keep its read open on the connection; the bindings point at the
  // caller's buffers (SQLITE_STATIC), so they are cleared before the call returns.
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* operator->() const { return stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

void bind_blob(sqlite3_stmt* stmt, int index, const void* data, int32_t len) {
  // sqlite3_bind_blob with a null pointer binds NULL, which the NOT NULL v column rejects; an
  // empty value is bound as a zero-length blob instead.
  if (len == 0) {
    sqlite3_bind_zeroblob(stmt, index, 0);
  } else {
    sqlite3_bind_blob(stmt, index, data, len, SQLITE_STATIC);
  }
}

void copy_out(sqlite3_stmt* stmt, int column, void* out, int32_t* len) {
  // Copies at most *len bytes and sets *len to what was copied; a caller cannot learn the stored
  // length when its room was too small.
  const int32_t have = sqlite3_column_bytes(stmt, column);
  const int32_t n = std::min(have, *len);
  if (n > 0) std::memcpy(out, sqlite3_column_blob(stmt, column), static_cast<size_t>(n));
  *len = n;
}

// One thread of the process checkpoints every store whose log grew past kCheckpointBytes, so
// that no request thread ever waits for that copy and its fsync.
class Checkpointer {
 public:
  static Checkpointer& instance() {
    static auto* the_checkpointer = new Checkpointer;  // lives as long as its detached thread
    return *the_checkpointer;
  }

  // A weak_ptr lets a store be destroyed while it is still queued; serve() then skips it.
  void request(std::weak_ptr<KvStore> store) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(store));
    // The thread starts at the first request; if cu_CreateThread fails, started_ stays false and
    // the next request tries again, while the queued entry waits.
    if (!started_) {
      uint32_t id = 0;
      started_ = cu_CreateThread(&id, kCheckpointThreadStack, &Checkpointer::run, this);
    }
    wake_.notify_one();
  }

 private:
  static void run(void* arg) { static_cast<Checkpointer*>(arg)->serve(); }

  [[noreturn]] void serve() {
    for (;;) {
      std::weak_ptr<KvStore> next;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The checkpoint runs outside mu_, so commits can queue other stores while it works.
        wake_.wait(lock, [this] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto store = next.lock()) store->background_checkpoint();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::weak_ptr<KvStore>> queue_;
  bool started_ = false;
};

}  // namespace

bool CallGate::enter() {
  // state_ counts calls in flight beside the kClosed bit; a call that finds the bit already set
  // undoes its count through leave().
  if ((state_.fetch_add(1) & kClosed) == 0) return true;
  leave();
  return false;
}

void CallGate::leave() {
  // Only the decrement that leaves exactly kClosed, that is closed with no call left, wakes the
  // closer.
  if (state_.fetch_sub(1) - 1 != kClosed) return;
  // The closer returns only once it holds mu_ after this: nothing here is touched after that.
  std::lock_guard<std::mutex> lock(mu_);
  drained_ = true;
  idle_.notify_all();
}

bool CallGate::close() {
  // Example: with two calls in, state becomes kClosed + 2; the first leave makes it kClosed + 1
  // and the second makes it kClosed, which sets drained_.
  const int64_t before = state_.fetch_or(kClosed);
  if (before & kClosed) return false;
  // No call was in flight, so there is nothing to wait for.
  if (before == 0) return true;
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return drained_; });
  return true;
}

// One call on an open store: false when the store is closed.
class KvStore::Call {
 public:
  // Enters at construction and leaves at destruction only if the enter succeeded, so every early
  // return of a store method is balanced.
  explicit Call(CallGate& gate) : gate_(gate), entered_(gate.enter()) {}
  ~Call() {
    if (entered_) gate_.leave();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  CallGate& gate_;
  bool entered_;
};

std::shared_ptr<KvStore> KvStore::open(const std::string& path, const Options& options) {
  if (path.empty()) return nullptr;
  // Held in a shared_ptr because on_commit hands weak_from_this() to the checkpointer.
  std::shared_ptr<KvStore> store(new KvStore(path, options.read_only));
  if (!store->open_files(options)) {
    // Closing the gate here makes the destructor's shut() return at once, so a failed open never
    // writes the clean mark or checkpoints.
    store->close_connections();
    store->gate_.close();
    return nullptr;
  }
  return store;
}

KvStore::~KvStore() { shut(); }

bool KvStore::open_files(const Options& options) {
  const bool exists = file_exists(path_);
  if (read_only_) {
    if (!exists) return false;
  } else if (!exists) {
    // A log and its index left beside a deleted store belong to the old file, not the new one.
    unlink((path_ + "-wal").c_str());
    unlink((path_ + "-shm").c_str());
  }
  const int64_t cache_mib = options.cache_mib > 0 ? options.cache_mib : 2;
  // Example: cache_mib 2 gives 8192, raised to the floor of 65536; cache_mib 32 gives 131072.
  nbuckets_ = std::max<uint64_t>(static_cast<uint64_t>(cache_mib) * 4096, 65536);
  if (read_only_) return open_reading_connection(options) && prepare_statements();
  // The writer opens first because it may create the schema that the other connections and the
  // statements rely on.
  if (!open_writing_connection(!exists, options) || !open_reading_connection(options) ||
      !open_maintenance_connection() || !prepare_statements()) {
    return false;
  }
  if (options.memory_index) {
    memory_ = std::make_unique<MemoryIndex>(memory_budget(options));
    load_memory_index();
  }
  return true;
}

// Every record while they fit; the first that does not leaves the index partial.
void KvStore::load_memory_index() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(reader_, "SELECT k, v FROM kv", -1, &stmt, nullptr) != SQLITE_OK) {
    memory_->set_partial();
    return;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!memory_->hold(sqlite3_column_blob(stmt, 0), sqlite3_column_bytes(stmt, 0), sqlite3_column_blob(stmt, 1),
                       sqlite3_column_bytes(stmt, 1))) {
      // hold() has already marked the index partial, so the remaining rows are left to the file.
      break;
    }
  }
  // A step error also ends the loop early, so the index cannot claim to be whole.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) memory_->set_partial();
  sqlite3_finalize(stmt);
}

bool KvStore::open_writing_connection(bool create, const Options& options) {
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &writer_, flags, nullptr) != SQLITE_OK) return false;
  sqlite3_busy_timeout(writer_, kBusyTimeoutMs);
  if (create && !exec(writer_, kCreateSchema)) return false;
  std::string text;
  if (!query_text(writer_, "SELECT value FROM meta WHERE name='format'", &text) || text != kFormat) return false;
  // A store not closed by halfclose or close is checked before use.
  if (!query_text(writer_, "SELECT value FROM meta WHERE name='clean'", &text)) text = create ? "1" : "0";
  if (text != "1" && (!query_text(writer_, "PRAGMA quick_check", &text) || text != "ok")) return false;

  const std::string cache = cache_pragma(options);
  int64_t n = 0;
  if (!exec(writer_, "PRAGMA journal_mode=WAL") || !exec(writer_, "PRAGMA synchronous=NORMAL") ||
      !exec(writer_, "PRAGMA journal_size_limit=4194304") || !exec(writer_, cache.c_str()) ||
      !exec(writer_, "INSERT OR REPLACE INTO meta VALUES('clean', '0')") ||
      !query_int(writer_, "PRAGMA page_size", &page_size_) || !query_int(writer_, "SELECT count(*) FROM kv", &n)) {
    return false;
  }
  count_ = static_cast<uint64_t>(n);
  // Commits never checkpoint on the request path; on_commit hands a long log to the checkpointer.
  sqlite3_wal_autocheckpoint(writer_, 0);
  sqlite3_wal_hook(writer_, &KvStore::on_commit, this);
  return true;
}

bool KvStore::open_reading_connection(const Options& options) {
  const int flags = (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &reader_, flags, nullptr) != SQLITE_OK) return false;
  sqlite3_busy_timeout(reader_, kBusyTimeoutMs);
  sqlite3_wal_autocheckpoint(reader_, 0);
  const std::string cache = cache_pragma(options);
  if (!exec(reader_, cache.c_str())) return false;
  // The writer did the format check and the count for a writable store; a read-only store has only
  // this connection to do them.
  if (!read_only_) return true;
  std::string text;
  int64_t n = 0;
  if (!query_text(reader_, "SELECT value FROM meta WHERE name='format'", &text) || text != kFormat ||
      !query_int(reader_, "SELECT count(*) FROM kv", &n)) {
    return false;
  }
  count_ = static_cast<uint64_t>(n);
  return true;
}

bool KvStore::open_maintenance_connection() {
  if (sqlite3_open_v2(path_.c_str(), &maint_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_busy_timeout(maint_, kBusyTimeoutMs);
  sqlite3_wal_autocheckpoint(maint_, 0);
  return exec(maint_, "PRAGMA synchronous=NORMAL");
}

bool KvStore::prepare_statements() {
  struct Statement {
    sqlite3* db;
    sqlite3_stmt** stmt;
    const char* sql;
  };
  const Statement statements[] = {
      {writer_, &exists_stmt_, "SELECT 1 FROM kv WHERE k=?1"},
      {writer_, &put_stmt_, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)"},
      {writer_, &del_stmt_, "DELETE FROM kv WHERE k=?1"},
      {reader_, &get_stmt_, "SELECT v FROM kv WHERE k=?1"},
      {reader_, &first_keys_stmt_, "SELECT k FROM kv ORDER BY k LIMIT 256"},
      {reader_, &next_keys_stmt_, "SELECT k FROM kv WHERE k > ?1 ORDER BY k LIMIT 256"},
  };
  static_assert(kRefillKeys == 256, "the LIMIT of the walk statements");
  for (const auto& s : statements) {
    if (!s.db) continue;  // a read-only store has no writing connection
    // SQLITE_PREPARE_PERSISTENT marks statements kept for the store's whole life; the exists, put
    // and delete statements run on the writer under write_mu_, and get and the walks on the reader
    // under read_mu_.
    if (sqlite3_prepare_v3(s.db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr) != SQLITE_OK) return false;
  }
  return true;
}

void KvStore::close_connections() {
  for (sqlite3_stmt** stmt : {&exists_stmt_, &put_stmt_, &get_stmt_, &del_stmt_, &first_keys_stmt_, &next_keys_stmt_}) {
    // Statements are finalized before their connections close, so each close can complete at once.
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
  }
  // The last connection to close copies what is left of the log and deletes it.
  for (sqlite3** db : {&writer_, &reader_, &maint_}) {
    sqlite3_close_v2(*db);
    *db = nullptr;
  }
}

int KvStore::on_commit(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
  auto* store = static_cast<KvStore*>(self);
  // Example: with 4096-byte pages, a log of 1024 pages counts 4 MiB. The exchange lets only one
  // request per store stand in the queue until background_checkpoint clears the flag.
  if (int64_t{pages} * store->page_size_ >= kCheckpointBytes && !store->checkpoint_queued_.exchange(true)) {
    Checkpointer::instance().request(store->weak_from_this());
  }
  return SQLITE_OK;
}

bool KvStore::put(const void* key, int32_t key_len, const void* value, int32_t value_len) {
  if (!key || key_len <= 0 || value_len < 0 || (!value && value_len > 0)) return false;
  Call call(gate_);
  if (!call || read_only_) return false;
  std::lock_guard<std::mutex> lock(write_mu_);
  // INSERT OR REPLACE does not tell whether the key was new, so this lookup decides whether count_
  // grows.
  bool existed = false;
  {
    StatementUse exists(exists_stmt_);
    bind_blob(exists.get(), 1, key, key_len);
    const int rc = sqlite3_step(exists.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
    existed = rc == SQLITE_ROW;
  }
  StatementUse put(put_stmt_);
  bind_blob(put.get(), 1, key, key_len);
  bind_blob(put.get(), 2, value, value_len);
  if (sqlite3_step(put.get()) != SQLITE_DONE) return false;
  if (!existed) count_.fetch_add(1);
  // The index changes under write_mu_ like the file; if hold() fails the put still succeeds, since
  // the file has the record and the index is merely partial.
  if (memory_) memory_->hold(key, key_len, value, value_len);
  return true;
}

bool KvStore::read_value(const void* key, int32_t key_len, void* value, int32_t* value_len) {
  StatementUse get(get_stmt_);
  bind_blob(get.get(), 1, key, key_len);
  // Callers hold read_mu_, which guards get_stmt_ and the reader connection.
  if (sqlite3_step(get.get()) != SQLITE_ROW) return false;
  copy_out(get.get(), 0, value, value_len);
  return true;
}

bool KvStore::find_value(const void* key, int32_t key_len, void* value, int32_t* value_len) {
  if (memory_) {
    const MemoryIndex::Answer answer = memory_->get(key, key_len, value, value_len);
    // kAsk falls through to the file; kFound and kAbsent are answered from memory without taking
    // read_mu_.
    if (answer != MemoryIndex::Answer::kAsk) return answer == MemoryIndex::Answer::kFound;
  }
  std::lock_guard<std::mutex> lock(read_mu_);
  return read_value(key, key_len, value, value_len);
}

bool KvStore::get(const void* key, int32_t key_len, void* value, int32_t* value_len) {
  if (!key || key_len <= 0 || !value_len || *value_len < 0 || (!value && *value_len > 0)) return false;
  Call call(gate_);
  if (!call) return false;
  return find_value(key, key_len, value, value_len);
}

bool KvStore::del(const void* key, int32_t key_len) {
  if (!key || key_len <= 0) return false;
  Call call(gate_);
  if (!call || read_only_) return false;
  std::lock_guard<std::mutex> lock(write_mu_);
  StatementUse del(del_stmt_);
  bind_blob(del.get(), 1, key, key_len);
  if (sqlite3_step(del.get()) != SQLITE_DONE) return false;
  // Dropping a key the index does not hold does nothing, so this runs before knowing whether a row
  // was deleted.
  if (memory_) memory_->drop(key, key_len);
  // No row deleted means the key was absent: the call answers false and count_ stays as it was.
  if (sqlite3_changes(writer_) == 0) return false;
  count_.fetch_sub(1);
  return true;
}

bool KvStore::rewind() {
  Call call(gate_);
  if (!call) return false;
  std::lock_guard<std::mutex> lock(cursors_mu_);
  // Each thread has its own walk, keyed by its thread id; a fresh Cursor starts again from the
  // first key.
  cursors_[cu_GetThisThreadId()] = Cursor{};
  return true;
}

bool KvStore::refill(Cursor& cursor) {
  std::lock_guard<std::mutex> lock(read_mu_);
  // Pages through the keys by the last key returned (k > last) rather than by offset, so deletes
  // between refills do not skip keys.
  StatementUse keys(cursor.started ? next_keys_stmt_ : first_keys_stmt_);
  if (cursor.started) bind_blob(keys.get(), 1, cursor.last.data(), static_cast<int32_t>(cursor.last.size()));
  cursor.keys.clear();
  cursor.next_key = 0;
  int rc;
  while ((rc = sqlite3_step(keys.get())) == SQLITE_ROW) {
    const auto* k = static_cast<const char*>(sqlite3_column_blob(keys.get(), 0));
    cursor.keys.emplace_back(k ? k : "", static_cast<size_t>(sqlite3_column_bytes(keys.get(), 0)));
  }
  cursor.started = true;
  // A short page ends the walk. Example: with 600 keys, refills give 256, 256 and then 88, and
  // that third one sets exhausted.
  cursor.exhausted = cursor.keys.size() < static_cast<size_t>(kRefillKeys);
  return rc == SQLITE_DONE;
}

bool KvStore::next(void* key, int32_t key_len, void* value, int32_t* value_len) {
  if (!key || key_len < 0 || !value_len || *value_len < 0 || (!value && *value_len > 0)) return false;
  Call call(gate_);
  if (!call) return false;
  Cursor* cursor = nullptr;
  {
    // Only the owning thread touches its cursor; the map lock guards the map alone.
    std::lock_guard<std::mutex> lock(cursors_mu_);
    auto it = cursors_.find(cu_GetThisThreadId());
    if (it == cursors_.end()) return false;
    cursor = &it->second;
  }
  const int32_t room = *value_len;
  for (;;) {
    if (cursor->next_key >= cursor->keys.size()) {
      // With exactly 512 keys, the third refill returns no keys, which ends the walk here.
      if (cursor->exhausted || !refill(*cursor) || cursor->keys.empty()) return false;
    }
    cursor->last = std::move(cursor->keys[cursor->next_key++]);
    *value_len = room;
    if (find_value(cursor->last.data(), static_cast<int32_t>(cursor->last.size()), value, value_len)) {
      break;  // else deleted since the refill
    }
  }
  // The key is cut to key_len bytes, and its full length is not reported.
  std::memcpy(key, cursor->last.data(), std::min(cursor->last.size(), static_cast<size_t>(key_len)));
  return true;
}

void KvStore::cancel() {
  std::lock_guard<std::mutex> lock(cursors_mu_);
  // After this, next() on this thread answers false until rewind().
  cursors_.erase(cu_GetThisThreadId());
}

uint64_t KvStore::count() {
  Call call(gate_);
  return call ? count_.load() : kAbsent;
}

uint64_t KvStore::nbuckets() {
  Call call(gate_);
  return call ? nbuckets_ : kAbsent;
}

uint64_t KvStore::size() {
  Call call(gate_);
  // Counts the main file and its log together; a missing log adds 0.
  return call ? static_cast<uint64_t>(file_size(path_) + file_size(path_ + "-wal")) : kAbsent;
}

bool KvStore::run_checkpoint(int mode) {
  // maint_mu_ keeps checkpoints from shut(), flush(), checkpoint() and the background thread from
  // running at the same time on maint_.
  std::lock_guard<std::mutex> lock(maint_mu_);
  // The bulk of the log is copied while puts go on; a log that puts keep growing never ends
  // copied that way, so the rest is copied with puts held off (gets go on) and the log restarts.
  const bool copied = sqlite3_wal_checkpoint_v2(maint_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
  if (mode == SQLITE_CHECKPOINT_PASSIVE) return copied;
  std::lock_guard<std::mutex> no_puts(write_mu_);
  return sqlite3_wal_checkpoint_v2(maint_, nullptr, mode, nullptr, nullptr) == SQLITE_OK;
}

bool KvStore::flush() {
  Call call(gate_);
  // PASSIVE copies what it can without holding off puts.
  return call && !read_only_ && run_checkpoint(SQLITE_CHECKPOINT_PASSIVE);
}

bool KvStore::checkpoint() {
  Call call(gate_);
  return call && !read_only_ && run_checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
}

void KvStore::background_checkpoint() {
  Call call(gate_);
  // Cleared before the checkpoint, so a commit during it can queue another.
  checkpoint_queued_ = false;  // commits from now on may ask again
  if (call) run_checkpoint(SQLITE_CHECKPOINT_RESTART);
}

bool KvStore::defrag() {
  Call call(gate_);
  if (!call || read_only_) return false;
  int64_t previous = -1;
  // One step at a time, so gets and puts get the connection between steps.
  for (int32_t step = 0; step < kMaxVacuumSteps; ++step) {
    std::lock_guard<std::mutex> lock(write_mu_);
    int64_t free_pages = 0;
    if (!query_int(writer_, "PRAGMA freelist_count", &free_pages)) return false;
    // The count stops changing when incremental_vacuum frees nothing, as in a file created without
    // auto_vacuum=INCREMENTAL.
    if (free_pages == 0 || free_pages == previous) return true;  // done, or not a vacuumable file
    previous = free_pages;
    const std::string sql = "PRAGMA incremental_vacuum(" + std::to_string(kVacuumPagesPerStep) + ")";
    if (!exec(writer_, sql.c_str())) return false;
  }
  return true;
}

bool KvStore::clear() {
  Call call(gate_);
  if (!call || read_only_) return false;
  std::lock_guard<std::mutex> lock(write_mu_);
  if (!exec(writer_, "DELETE FROM kv")) return false;
  count_ = 0;
  if (memory_) {
    memory_->drop_all();
    // After DELETE FROM kv the empty index matches the empty table, so it can be trusted as whole
    // again.
    memory_->set_whole();
  }
  return true;
}

void KvStore::shut() {
  // The first close waits for every call in flight; a second shut(), or the destructor after a
  // failed open, returns here.
  if (!gate_.close()) return;
  if (!read_only_) {
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      // Written before the final checkpoint, so the next open can skip quick_check.
      exec(writer_, "INSERT OR REPLACE INTO meta VALUES('clean', '1')");
    }
    run_checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  }
  // cancel() does not pass the gate, so cursors_mu_ is taken as well to keep it off the map while
  // the map is cleared.
  std::scoped_lock lock(write_mu_, read_mu_, maint_mu_, cursors_mu_);
  close_connections();
  cursors_.clear();
  if (memory_) memory_->drop_all();  // a closed store answers nothing: its memory goes back
}

KvStore::MemoryFigures KvStore::memory_figures() {
  Call call(gate_);
  // Empty figures when the store is closed or was opened without a memory index.
  if (!call || !memory_) return {};
  return {memory_->bytes(), memory_->records(), memory_->budget(), memory_->whole()};
}

}  // namespace vor::voraux

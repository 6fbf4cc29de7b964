// Filter records: one per proxied response, found by client sid and by response sid under the
// filter lock (which guards the two hashes only), with the memory copy of the body taken from
// the shared body pool.
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "cu_sem.h"
#include "cu_util.h"
#include "cu_xmem.h"
#include "reqgate_internal.h"
#include "seams.h"

namespace vor::reqgate {

namespace {

// The body pool is built from these: pages of 4 MiB each, at most 17 of them (68 MiB in all),
// handed out with a granularity of 32 bytes. The block size and block count below are what every
// record's body queue is initialised with.
constexpr uint64_t kBodyPage = 4ull << 20;
constexpr uint64_t kBodyPages = 17;
constexpr uint64_t kBodyBlock = 2048;
constexpr uint64_t kBodyBlocks = 1024;

// Records are inserted into both hashes under this lock and leave both together, so a record found
// by one sid is also reachable by the other. The one case that leaves a record in place after a
// lookup is take_record's kIncomplete answer.
struct Tables {
  std::mutex lock;  // the filter lock
  std::unordered_map<int64_t, FilterRecord*> by_client;
  std::unordered_map<int64_t, FilterRecord*> by_response;
  // Every slave thread copies bodies from this one pool: it takes its own lock.
  cu_xmem* body_pool = cu_xmem_init_ext_ext(cu_sem_malloc(), kBodyPage, kBodyPages, 32, false, nullptr, nullptr,
                                            nullptr);
};

// Made on first use and never deleted, so code that runs while static objects are being destroyed
// still finds the hashes and the pool.
Tables& tables() {
  static Tables* instance = new Tables();
  return *instance;
}

// Removes the client's record from both hashes when the test allows; the record is then ours.
FilterRecord* take_record(int64_t client_sid, bool only_when_complete, Lookup& found) {
  std::lock_guard<std::mutex> hold(tables().lock);
  const auto it = tables().by_client.find(client_sid);
  if (it == tables().by_client.end()) {
    found = Lookup::kNone;
    return nullptr;
  }
  FilterRecord* record = it->second;
  // An unfinished record is returned but stays in both hashes and still belongs to them: the
  // caller may read it but must not free it.
  if (only_when_complete && !integrity_complete(record->integrity)) {
    found = Lookup::kIncomplete;
    return record;
  }
  tables().by_client.erase(it);
  tables().by_response.erase(record->response_sid);
  found = Lookup::kFinished;
  return record;
}

// The body counts as whole when either the Content-Length check or the chunked-encoding check
// accepts it for the record's cache key.
bool memory_copy_sound(FilterRecord& record) {
  const char* key = record.decision.cache_key.c_str();
  return check_content(record.response, &record.body, key) || check_chunked(record.response, &record.body, key);
}

}  // namespace

// Frees the body queue and both parsed heads that make_record created.
FilterRecord::~FilterRecord() {
  cu_xjitter_destroy(&body);
  http_parser_free(request);
  http_parser_free(response);
}

// Builds a record that is not yet in the hashes and gives it to the caller. A failed clone or
// parser allocation returns null, and the unique_ptr frees whatever was made. A null cache key
// becomes an empty one, and owner_thread is the creating thread.
FilterRecord* make_record(int64_t client_sid, http_parser* request, int64_t response_sid, const char* cache_key) {
  auto record = std::make_unique<FilterRecord>();
  record->client_sid = client_sid;
  record->response_sid = response_sid;
  record->request = http_parser_clone(request);
  record->response = http_parser_make();
  if (!record->request || !record->response) return nullptr;
  cu_xjitter_init(&record->body, tables().body_pool, kBodyBlock, kBodyBlocks);
  record->owner_thread = static_cast<uint64_t>(cu_GetThisThreadId());
  record->decision.cache_key = cache_key ? cache_key : "";
  return record.release();
}

// Gives any other body queue the same pool and the same block shape as a record's body.
void init_body_queue(cu_xjitter* body) { cu_xjitter_init(body, tables().body_pool, kBodyBlock, kBodyBlocks); }

// Refuses when either sid is already registered, so both sids stay unique; the newly made record
// is then freed by the unique_ptr.
FilterRecord* new_record(int64_t client_sid, http_parser* request, int64_t response_sid, const char* cache_key) {
  std::unique_ptr<FilterRecord> record(make_record(client_sid, request, response_sid, cache_key));
  if (!record) return nullptr;
  std::lock_guard<std::mutex> hold(tables().lock);
  if (tables().by_client.count(client_sid) || tables().by_response.count(response_sid)) return nullptr;
  tables().by_client[client_sid] = record.get();
  tables().by_response[response_sid] = record.get();
  return record.release();
}

// A record already under the same client sid is taken out of both hashes and deleted. The new one
// goes in only when its response sid is free, and on false the caller still owns it. Example:
// client 7 with response 10 is registered and another record holds response 11; registering client
// 7 with response 11 drops and deletes the old record, inserts nothing and returns false.
bool register_record(FilterRecord* record) {
  FilterRecord* replaced = nullptr;
  {
    std::lock_guard<std::mutex> hold(tables().lock);
    const auto old = tables().by_client.find(record->client_sid);
    if (old != tables().by_client.end()) {
      replaced = old->second;
      tables().by_client.erase(old);
      tables().by_response.erase(replaced->response_sid);
    }
    if (!tables().by_response.count(record->response_sid)) {
      tables().by_client[record->client_sid] = record;
      tables().by_response[record->response_sid] = record;
      record = nullptr;
    }
  }
  // The replaced record is aborted and deleted after the filter lock is released, so writer_abort
  // and the destructor never run under it.
  if (replaced) {
    // Freed unfinished: its cache file is abandoned, never committed half-written.
    if (replaced->writing) writer_abort(replaced->cache_file_path.c_str());
    delete replaced;
  }
  return record == nullptr;
}

// Removes the record from both hashes; the caller owns it from here on.
FilterRecord* take_by_response(int64_t response_sid) {
  std::lock_guard<std::mutex> hold(tables().lock);
  const auto it = tables().by_response.find(response_sid);
  if (it == tables().by_response.end()) return nullptr;
  FilterRecord* record = it->second;
  tables().by_response.erase(it);
  tables().by_client.erase(record->client_sid);
  return record;
}

// fn runs under the filter lock, in the hash's own order. It must not call anything here that
// takes that lock, because std::mutex is not recursive and the call would deadlock.
void for_each_record(void (*fn)(FilterRecord& record, void* arg), void* arg) {
  std::lock_guard<std::mutex> hold(tables().lock);
  for (auto& [sid, record] : tables().by_response) fn(*record, arg);
}

// decision.cache_kind is the copy the owning thread reads. shared_kind is the copy other threads
// may read, stored with relaxed order, so it gives no ordering with the record's other fields.
void set_cache_kind(FilterRecord& record, uint8_t kind) {
  record.decision.cache_kind = kind;
  record.shared_kind.store(kind, std::memory_order_relaxed);
}

// After one short copy the queue is emptied and keep_memory_copy is cleared, so every later append
// returns false at once.
bool append_body(FilterRecord& record, const char* data, uint64_t len) {
  if (!record.decision.keep_memory_copy) return false;
  // The pool may take fewer bytes than the queue promised: a short copy is never kept.
  if (cu_xjitter_SetData(&record.body, data, len) == len) return true;
  cu_xjitter_empty(&record.body);
  record.decision.keep_memory_copy = 0;
  return false;
}

// old_key receives the key for an incomplete record too. A finished record is copied to memory,
// has its cache file ended, gets its purge mark applied and is logged, in that order, and is
// deleted by the unique_ptr on return.
Lookup finish_client_record(int64_t client_sid, bool only_when_complete, std::string* old_key) {
  Lookup found = Lookup::kNone;
  FilterRecord* record = take_record(client_sid, only_when_complete, found);
  if (old_key && record) *old_key = record->decision.cache_key;
  if (found != Lookup::kFinished) return found;
  std::unique_ptr<FilterRecord> owned(record);
  store_memory_copy(*record);
  if (record->writing) end_cache_file(*record);
  apply_purge_mark(*record);
  access_log_miss(*record);
  return found;
}

// The kind test depends on kPublic through kVisitor being consecutive values.
void store_memory_copy(FilterRecord& record) {
  const uint8_t kind = record.decision.cache_kind;
  if (record.decision.keep_memory_copy && kind >= kPublic && kind <= kVisitor &&
      integrity_complete(record.integrity) && memory_copy_sound(record)) {
    store_memory(record);
  }
}

// The pointer stays owned by the hashes. Sids below 1 are never looked up.
FilterRecord* record_by_response(int64_t response_sid) {
  if (response_sid < 1) return nullptr;
  std::lock_guard<std::mutex> hold(tables().lock);
  const auto it = tables().by_response.find(response_sid);
  return it == tables().by_response.end() ? nullptr : it->second;
}

// Reports the body pool's bytes in use; the filter lock is held for the call, although the pool
// has a lock of its own.
uint64_t pools_in_use() {
  std::lock_guard<std::mutex> hold(tables().lock);
  return cu_xmem_used_space_size(tables().body_pool);
}

// Function-static list of User-Agent fragments; is_spider reads it without any lock.
std::vector<std::string>& spider_list() {
  static std::vector<std::string> list;
  return list;
}

// Any listed fragment found anywhere in the User-Agent, as read into a 1,024-byte buffer, marks a
// spider. An empty fragment matches every agent, and a request with no User-Agent header is never
// a spider.
bool is_spider(http_parser* request) {
  char agent[1024];
  if (!http_parser_GetKey(request, "User-Agent", agent, sizeof agent)) return false;
  for (const std::string& s : spider_list()) {
    if (std::strstr(agent, s.c_str())) return true;
  }
  return false;
}

}  // namespace vor::reqgate

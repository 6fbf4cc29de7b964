// Disk hits: a cache file found fresh in the index is opened through the edge server's file
// registry, its stored heads are read and checked against the request, and the answer goes out
// with its body handed to the edge server's file tasks. A small whole body is read at once, sent
// from memory and promoted to the memory cache; a body shared with another key is read from the
// file holding it. Whatever is found inconsistent is deleted with its index record.
//
// Bytes at hand in the page cache are read on the connection's own thread, as the hit is asked
// for: no hand-off to a file worker and back. Such a hit that finds its file bad, or a copy it
// cannot serve, has sent nothing and answers a miss; a small body (or the start of one) whose
// pages are all at hand goes out with its head in one write. Bytes that are not at hand are read
// by the file workers, and the answer follows on the connection's slave box.
//
// Threads: the entry runs on the client's slave thread and every read completes on that slave
// box, so one connection's hit is handled on one thread. The pending-read table is guarded by the
// disk I/O lock, held only around its lookups, inserts and removals; a record is released (its
// files closed) outside the lock. While no read is in flight and no request is marked for the
// upstream, a hit takes no lock of this unit at all. Hit records are reused by the thread that
// releases them.
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cu_daemon.h"
#include "cu_xfile.h"
#include "cu_xmem.h"
#include "edgeserv.h"
#include "policydb.h"
#include "reqgate_internal.h"
#include "seams.h"
#include "upfetch_request.h"
#include "vor_afile.h"
#include "vor_bigbox.h"
#include "vor_io.h"

namespace vor::reqgate {

namespace {

constexpr uint64_t kMaxHeads = 65536;
constexpr uint64_t kMaxCodedBody = 1048576;  // a copy decoded for the client is read whole
constexpr uint32_t kKeepAliveMs = 6000;
constexpr size_t kKeyBuffer = 4197;
// A body (or its start) up to this size whose pages are at hand is read with its heads and
// written with its head in one piece, instead of a head write and a file task.
constexpr uint64_t kOneWriteBody = 65536;
// Room before the bytes read for the head that is written: the stored heads before the body
// usually take the rest.
constexpr uint64_t kHeadRoom = 4096;

using Head = OwnedHead;

// The file that holds a body shared by several keys.
struct SharedBody {
  std::string path;
  cu_xfile* file = nullptr;
  bool ssd = false;
  uint64_t r1 = 0, r2 = 0, cl = 0;
  char record[kIndexRecordSize + 1] = {};
  uint8_t kind = 0;
  ~SharedBody() {
    if (file) edgeserv_fclose(path.c_str(), file);
  }
};

// One client's disk hit.
struct DiskHit {
  int64_t sid = 0;
  bool close = false;
  bool here = false;  // the entry runs on the client's slave thread: bytes at hand are read there
  std::string cache_key, disk_key, path;
  cu_xfile* file = nullptr;  // NULL once handed to the edge server's output queue
  bool ssd = false;
  uint64_t r1 = 0, r2 = 0, cl = 0;
  char record[kIndexRecordSize + 1] = {};
  uint8_t kind = 0;
  uint64_t from = 0, to = 0;
  uint64_t body_read = 0;  // body bytes read with the heads (on the client's thread only)
  std::unique_ptr<SharedBody> shared;
  Head kept;  // the response head while a shared body is read
  void* tag = nullptr;         // the buffer of the read in flight
  cu_xfile* reading = nullptr;  // the file it reads
  int coding = kNone;           // the stored coding the client lacks: served decoded
  uint64_t purge_generation = 0;  // read before the record: see copy_unless_purged

  // Back to a fresh record; the texts keep their room.
  void clear() {
    if (file) edgeserv_fclose(path.c_str(), file);
    file = nullptr;
    shared.reset();
    kept.reset();
    cache_key.clear();
    disk_key.clear();
    path.clear();
    sid = 0;
    close = here = ssd = false;
    r1 = r2 = cl = from = to = body_read = 0;
    kind = 0;
    tag = nullptr;
    reading = nullptr;
    coding = kNone;
    purge_generation = 0;
  }
  ~DiskHit() {
    if (file) edgeserv_fclose(path.c_str(), file);
  }
};

// A released record goes back to its thread's spares: the next hit there reuses it.
struct HitRelease {
  void operator()(DiskHit* hit) const noexcept;
};
using HitPtr = std::unique_ptr<DiskHit, HitRelease>;

struct SpareHits {
  static constexpr size_t kKept = 8;
  std::vector<DiskHit*> hits;
  SpareHits() { hits.reserve(kKept); }
  ~SpareHits() {
    for (DiskHit* hit : hits) delete hit;
  }
};
thread_local SpareHits t_spare_hits;

void HitRelease::operator()(DiskHit* hit) const noexcept {
  hit->clear();
  if (t_spare_hits.hits.size() < SpareHits::kKept) {
    t_spare_hits.hits.push_back(hit);
  } else {
    delete hit;
  }
}

HitPtr new_hit() {
  if (t_spare_hits.hits.empty()) return HitPtr(new DiskHit);
  DiskHit* hit = t_spare_hits.hits.back();
  t_spare_hits.hits.pop_back();
  return HitPtr(hit);
}

// The reads in flight and the requests sent upstream after all; the counts let a hit skip the
// lock while both tables are empty.
struct Pending {
  std::unordered_map<int64_t, HitPtr> by_sid;
  std::unordered_map<int64_t, std::string> no_disk_hit;  // client -> cache key that goes upstream
  std::atomic<size_t> reads{0};
  std::atomic<size_t> marks{0};
  void counted() {
    reads.store(by_sid.size(), std::memory_order_release);
    marks.store(no_disk_hit.size(), std::memory_order_release);
  }
};

Pending& pending() {
  static Pending* instance = new Pending();
  return *instance;
}

// ---- the table ------------------------------------------------------------------------------

bool insert_pending(HitPtr& hit) {
  std::lock_guard<std::mutex> lock(disk_io_lock());
  if (pending().by_sid.count(hit->sid)) return false;
  pending().by_sid.emplace(hit->sid, std::move(hit));
  pending().counted();
  return true;
}

HitPtr remove_pending(int64_t sid) {
  if (pending().reads.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(disk_io_lock());
  auto found = pending().by_sid.find(sid);
  if (found == pending().by_sid.end()) return nullptr;
  HitPtr hit = std::move(found->second);
  pending().by_sid.erase(found);
  pending().counted();
  return hit;
}

// The sid's record, out of the table, when it waits for this very read (tag and file). A late
// completion (record released, sid reused) finds nothing.
HitPtr claim(int64_t sid, void* tag, cu_xfile* file) {
  std::lock_guard<std::mutex> lock(disk_io_lock());
  auto found = pending().by_sid.find(sid);
  if (found == pending().by_sid.end()) return nullptr;
  if (found->second->tag != tag || found->second->reading != file) return nullptr;
  HitPtr taken = std::move(found->second);
  pending().by_sid.erase(found);
  pending().counted();
  return taken;
}

bool read_in_flight(int64_t sid) {
  if (pending().reads.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(disk_io_lock());
  return pending().by_sid.count(sid) != 0;
}

// True when the client's request of this key was found undecodable from disk; any serve clears it.
bool take_no_disk_mark(int64_t sid, const char* cache_key) {
  if (pending().marks.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(disk_io_lock());
  auto found = pending().no_disk_hit.find(sid);
  if (found == pending().no_disk_hit.end()) return false;
  const bool same = found->second == cache_key;
  pending().no_disk_hit.erase(found);
  pending().counted();
  return same;
}

// ---- read buffers ---------------------------------------------------------------------------

// Read buffers come from the file-operation pool behind a header holding their size. Small ones
// (the heads of nearly every hit) go back to a short list of the thread that frees them, which
// its next hits take: a hit then neither takes the pool's lock nor searches its pages.
constexpr uint64_t kBufferHeader = 16;
constexpr uint64_t kSmallRead = 8192 - kBufferHeader;  // one block of the pool
constexpr size_t kSmallReadsKept = 16;

struct SmallReads {
  std::vector<void*> blocks;
  ~SmallReads() {
    for (void* block : blocks) cu_xmem_free(edgeserv_GetFOPxmemHandle(), block);
  }
};
thread_local SmallReads t_small_reads;

void* read_buffer(uint64_t length) {
  if (length > static_cast<uint64_t>(INT32_MAX)) return nullptr;
  const uint64_t capacity = length <= kSmallRead ? kSmallRead : length;
  void* block = nullptr;
  if (capacity == kSmallRead && !t_small_reads.blocks.empty()) {
    block = t_small_reads.blocks.back();
    t_small_reads.blocks.pop_back();
  } else {
    block = cu_xmem_malloc(edgeserv_GetFOPxmemHandle(), capacity + kBufferHeader);
  }
  if (!block) return nullptr;
  std::memcpy(block, &capacity, sizeof capacity);
  return static_cast<char*>(block) + kBufferHeader;
}

void free_buffer(void* buffer) {
  if (!buffer) return;
  void* block = static_cast<char*>(buffer) - kBufferHeader;
  uint64_t capacity = 0;
  std::memcpy(&capacity, block, sizeof capacity);
  if (capacity == kSmallRead && t_small_reads.blocks.size() < kSmallReadsKept) {
    t_small_reads.blocks.push_back(block);
    return;
  }
  cu_xmem_free(edgeserv_GetFOPxmemHandle(), block);
}

// The bytes a hit reads on its own thread: one buffer per thread, grown as needed, with room for
// the head in front of them.
struct HereBuffer {
  std::unique_ptr<char[]> bytes;
  uint64_t capacity = 0;
  // Room for length bytes after kHeadRoom; NULL when it cannot be had.
  char* room_for(uint64_t length) {
    const uint64_t want = kHeadRoom + length;
    if (want > capacity) {
      bytes.reset(new (std::nothrow) char[want]);
      capacity = bytes ? want : 0;
    }
    return bytes ? bytes.get() + kHeadRoom : nullptr;
  }
};
thread_local HereBuffer t_here_buffer;

// The heads parsed for this thread's hits; the response head is copied where it must outlive
// the call (a shared body read by a worker).
struct HitParsers {
  http_parser* request = http_parser_make();
  http_parser* response = http_parser_make();
  ~HitParsers() {
    http_parser_free(request);
    http_parser_free(response);
  }
};
thread_local HitParsers t_parsers;

// ---- records and files ----------------------------------------------------------------------

// A non-negative hexadecimal length of the record; false when absent, negative or unreadable.
bool record_length(const char* record, const char* key, uint64_t* value) {
  char text[kNumberValueSize];
  if (!index_value(record, key, text, sizeof text) || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 16);
  if (errno != 0 || end == text || v < 0) return false;
  *value = static_cast<uint64_t>(v);
  return true;
}

bool read_lengths(const char* record, uint64_t* r1, uint64_t* r2, uint64_t* cl) {
  if (!record_length(record, "r1", r1) || !record_length(record, "r2", r2) || !record_length(record, "cl", cl)) {
    return false;
  }
  // r1 + r2 + cl must be a file size: 64-bit sums never wrap.
  return *r1 <= kMaxHeads && *r2 <= kMaxHeads && *cl <= static_cast<uint64_t>(INT64_MAX) - *r1 - *r2;
}

bool read_disk(const char* record, int32_t* disk) {
  char text[kShortValueSize];
  if (!index_value(record, "dn", text, sizeof text) || !*text) return false;
  *disk = static_cast<int32_t>(std::strtol(text, nullptr, 16));
  return true;
}

void delete_file_and_record(const char* path, cu_xfile* file, uint8_t kind) {
  edgeserv_fdelete(path);
  if (file) edgeserv_fclose(path, file);
  seams::disk_calls().index_del(kind, path);
}

// Opens a file through the registry; NULL when it cannot be read now. Error 0 is busy (being
// written or deleted); vanished tells a file that is gone.
cu_xfile* open_cache_file(const char* path, bool* vanished) {
  int32_t error = 0;
  cu_xfile* file = edgeserv_fopen_r(path, &error);
  *vanished = !file && error != 0 && cu_xfile_IsErrorForNoSuchFile(error);
  return file;
}

// The content record's holder of a shared body, opened; NULL when the record shares no body, the
// chain is broken (the broken links deleted) or the holder is busy (busy set).
std::unique_ptr<SharedBody> shared_body_open(const char* record, bool* busy) {
  char flag[kShortValueSize];
  char md5[kNameValueSize];
  if (!index_value(record, "cr", flag, sizeof flag) || std::strtol(flag, nullptr, 16) == 0) return nullptr;
  if (!index_value(record, "cm", md5, sizeof md5) || !*md5) return nullptr;
  uint64_t r1 = 0, r2 = 0, cl = 0;
  SharedHolder holder;
  if (!read_lengths(record, &r1, &r2, &cl) || !shared_holder(md5, cl, &holder)) return nullptr;
  auto body = std::make_unique<SharedBody>();
  body->kind = holder.kind;
  std::memcpy(body->record, holder.record, sizeof body->record);
  body->r1 = holder.r1;
  body->r2 = holder.r2;
  body->cl = holder.cl;
  body->path = holder.path;
  const std::string name = holder.name;
  auto drop_both = [&] {
    content_del(md5);
    seams::disk_calls().index_del(body->kind, name.c_str());
  };
  bool vanished = false;
  body->file = open_cache_file(body->path.c_str(), &vanished);
  if (vanished) drop_both();
  *busy = !body->file && !vanished;
  if (!body->file) return nullptr;
  if (static_cast<uint64_t>(cu_xfile_GetFileSize(body->file)) != body->r1 + body->r2 + body->cl) {
    delete_file_and_record(body->path.c_str(), body->file, body->kind);
    body->file = nullptr;
    content_del(md5);
    return nullptr;
  }
  body->ssd = policydb_diskno_IsSSD(static_cast<int32_t>(holder.disk)) != 0;
  return body;
}

// ---- answers --------------------------------------------------------------------------------

// What a read's bytes led to. Only kAnswered has sent anything; the others leave it to the
// caller: a hit on its own thread has sent nothing yet and answers a miss, a completion closes
// the connection or reads the request again.
enum class Outcome : uint8_t { kAnswered, kBadFile, kUpstream, kShort };

// A request head for the head hook when the connection has none: GET of the key's path.
Head hook_request(const std::string& key) {
  const size_t slash = key.find('/');
  const std::string host = key.substr(0, std::min<size_t>(slash == std::string::npos ? key.size() : slash, 200));
  const std::string target = slash == std::string::npos ? "/" : key.substr(slash);
  const std::string text = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  Head head(http_parser_make());
  if (head) {
    http_parser_parse(head.get(), text.data(), static_cast<int32_t>(text.size()));
    http_parser_buildIndex(head.get());
  }
  return head;
}

// The stored request must be this request's (or the rewritten key's): its key comes from the
// builder the copy was filed by.
bool same_request(const DiskHit& hit, http_parser* stored) {
  char method[8];
  char key[vor::upfetch::kKeySize];
  char host[vor::upfetch::kHostSize];
  if (!http_parser_GetMothod(stored, method) || !vor::upfetch::cache_key(stored, key, host, method)) return false;
  if (strcasecmp(key, hit.cache_key.c_str()) == 0) return true;
  if (rewrite_entry_count() == 0) return false;
  char buffer[kKeyBuffer] = {};
  uint8_t skip = 0;
  const bool answered = call_rewrite_list(key, nullptr, buffer, &skip, nullptr);
  return strcasecmp(answered && !skip ? buffer : key, hit.disk_key.c_str()) == 0;
}

// The stored heads parsed and checked into this thread's response head; NULL for a bad file.
http_parser* parse_heads(const DiskHit& hit, const char* bytes) {
  http_parser* request = t_parsers.request;
  http_parser* response = t_parsers.response;
  if (!request || !response) return nullptr;
  http_parser_empty(request);
  http_parser_empty(response);
  http_parser_parse(request, bytes, static_cast<int32_t>(hit.r1));
  if (!http_parser_check(request)) return nullptr;
  http_parser_buildIndex(request);
  if (!same_request(hit, request)) return nullptr;
  http_parser_parse(response, bytes + hit.r1, static_cast<int32_t>(hit.r2));
  if (!http_parser_check(response)) return nullptr;
  http_parser_buildIndex(response);
  const Length length = content_length(response);
  if (length.field == LengthField::kInvalid || (length.field == LengthField::kValid && length.value != hit.cl)) {
    return nullptr;
  }
  // A chunked copy keeps its framing: a Content-Length beside it would contradict it.
  if (length.field == LengthField::kAbsent && !is_chunked(response)) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, hit.cl);
    http_parser_InsertKey(response, "Content-Length", text);
  }
  return response;
}

void mark_partial(http_parser* head, const DiskHit& hit) {
  http_parser_ModifyStatus(head, "206 Partial Content");
  char text[96];
  std::snprintf(text, sizeof text, "%" PRIu64, hit.to - hit.from);
  http_parser_ModifyKey(head, "Content-Length", text);
  std::snprintf(text, sizeof text, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, hit.from, hit.to == 0 ? 0 : hit.to - 1,
                hit.cl);
  http_parser_ModifyKey(head, "Content-Range", text);
}

// X-Via, X-Cache, the range, the close and the Cache-Control of an answer from disk.
void finish_head(DiskHit& hit, http_parser* head) {
  http_parser_ModifyKey(head, "X-Via", edgeserv_XFlag());
  if (policydb_system_get_AddXCacheToHeader()) http_parser_ModifyKey(head, "X-Cache", "HIT");
  // A chunked copy cannot be cut under its framing: the whole 200 answers a range.
  if (is_chunked(head)) {
    hit.from = 0;
    hit.to = hit.cl;
  }
  if (hit.from != 0 || hit.to != hit.cl) mark_partial(head, hit);
  if (hit.close) http_parser_ModifyKey(head, "Connection", "close");
  rewrite_cache_control_disk(hit.record, head);
}

http_parser* client_request(int64_t sid) {
  client_rec* client = edgeserv_GetClient_BySid(sid);
  return client ? client->parser : nullptr;
}

// The request the plug-ins' hooks see: the client's head, else one made from the cache key.
http_parser* hooks_request(const DiskHit& hit, Head& made) {
  if (http_parser* request = client_request(hit.sid)) return request;
  made = hook_request(hit.cache_key);
  return made.get();
}

// Writes the head unless the plug-ins' head hook answers false, and logs the answer: its status
// and the body bytes it carries are known only now (a range may have become a whole 200). Body
// bytes given are written with the head in one write when the room before them takes the head.
void write_head(const DiskHit& hit, http_parser* head, uint64_t body_bytes, char* body = nullptr,
                uint64_t room = 0) {
  char status[4];
  if (http_parser_GetStatus(head, status, sizeof status)) {
    access_log_hit(hit.sid, client_request(hit.sid), hit.cache_key.c_str(), status, body_bytes);
    count_page_view(hit.sid, client_request(hit.sid), hit.cache_key.c_str());
  }
  const ResponseHooks hooks = response_hooks();
  Head made;
  const bool head_out = !hooks.head || hooks.head(hit.sid, hooks_request(hit, made), 0, head, 1);
  const auto head_len = static_cast<uint64_t>(http_parser_GetLen(head));
  if (body && head_out && head_len <= room) {
    std::memcpy(body - head_len, http_parser_GetStr(head), head_len);
    edgeserv_WriteJitter(hit.sid, body - head_len, static_cast<int32_t>(head_len + body_bytes));
    return;
  }
  if (head_out) edgeserv_WriteJitter(hit.sid, http_parser_GetStr(head), static_cast<int32_t>(head_len));
  if (body) edgeserv_WriteJitter(hit.sid, body, static_cast<int32_t>(body_bytes));
}

void end_answer(const DiskHit& hit) {
  edgeserv_close(hit.sid, hit.close ? 0 : kKeepAliveMs);
  if (!hit.close) edgeserv_AnswerDone(hit.sid);
}

// Copies a whole body into the memory cache; false when the body queue cannot hold it.
bool promote(const DiskHit& hit, http_parser* head, const char* body, uint64_t len) {
  cu_xjitter queue{};
  init_body_queue(&queue);
  if (cu_xjitter_SetData(&queue, body, len) != len) {
    cu_xjitter_destroy(&queue);
    return false;
  }
  const int64_t expiry = static_cast<int64_t>(index_hex(hit.record, "ep", static_cast<uint64_t>(edgeserv_mytime())));
  char rule[kShortValueSize];
  const uint32_t type = index_value(hit.record, "cc", rule, sizeof rule) && std::strcmp(rule, "1") == 0 ? 1 : 0;
  // A purge since the record was read may have missed this copy: the hit is served, not copied.
  copy_unless_purged(hit.purge_generation, [&] {
    store_memory_from_disk(hit.cache_key.c_str(), http_parser_GetStr(head), &queue, hit.kind, type, expiry);
  });
  cu_xjitter_destroy(&queue);
  return true;
}

// The whole body's copy to the memory cache after the answer; a body it cannot hold ends the
// connection after its output.
void promote_and_end(const DiskHit& hit, http_parser* head, const char* body) {
  if (promote(hit, head, body, hit.cl)) {
    end_answer(hit);
  } else {
    edgeserv_close(hit.sid, 0);
  }
}

// A chunked copy is not for a client that reads no chunked framing: the answer relayed from
// upstream reaches it de-chunked.
bool framing_unreadable(const DiskHit& hit, http_parser* head) {
  http_parser* request = client_request(hit.sid);
  return request && !vor::upfetch::speaks_http11(request) && is_chunked(head);
}

// A coded copy decoded for the client. Lack of room goes upstream; corrupt data is a bad file.
Outcome send_decoded(DiskHit& hit, http_parser* head, const char* body) {
  char* plain = nullptr;
  uint32_t plain_len = 0;
  const DecodeOutcome outcome = decode_copy(head, body, hit.cl, &plain, &plain_len);
  if (outcome == DecodeOutcome::kBad) return Outcome::kBadFile;
  if (outcome == DecodeOutcome::kNoRoom) return Outcome::kUpstream;
  finish_head(hit, head);
  write_head(hit, head, plain_len);
  Head made;
  Chunk chunk{plain, static_cast<int32_t>(plain_len)};
  run_body_hooks(hit.sid, hooks_request(hit, made), 0, head, 1, true, chunk);
  if (chunk.send && chunk.len > 0) edgeserv_WriteJitter(hit.sid, chunk.data, chunk.len);
  release_chunk(chunk, plain);
  codec_free(nullptr, plain);
  end_answer(hit);
  return Outcome::kAnswered;
}

// ---- reads ----------------------------------------------------------------------------------

vor_bigbox* bigbox() {
  edgeserv_ctx* ctx = edge_context();
  return ctx && ctx->daemon ? ctx->daemon->bigbox : nullptr;
}

vor_box* completion_box(int64_t sid) {
  vor_bigbox* bb = bigbox();
  return bb ? vor_bigbox_GetSlaveBox(bb, sid) : nullptr;  // no edge server: the worker runs it
}

// True when the calling thread is the client's slave thread.
bool on_client_thread(int64_t sid) {
  vor_bigbox* bb = bigbox();
  vor_box* here = bb ? vor_bigbox_InvokeSlaveBox(bb) : nullptr;
  return here && here == vor_bigbox_GetSlaveBox(bb, sid);
}

// kHeads: the stored heads (and, read on the client's thread, the start of the body up to the
// range's end); kWhole: heads and body (heads alone with a shared body); kBody: the range of a
// shared body.
enum class Stage : uint8_t { kHeads, kWhole, kBody };
enum class Queued : uint8_t { kYes, kNoBuffer, kNo };

// Each stage answers from the bytes read; room: bytes free before them. A stage leaves the record
// in hit unless it answered (or queued its next read).
Outcome heads_read(HitPtr& hit, char* bytes, uint64_t room);
Outcome whole_read(HitPtr& hit, char* bytes, uint64_t room);
Outcome body_read(HitPtr& hit, char* bytes, uint64_t room);

Outcome finish_stage(Stage stage, HitPtr& hit, char* bytes, uint64_t room) {
  switch (stage) {
    case Stage::kHeads:
      return heads_read(hit, bytes, room);
    case Stage::kWhole:
      return whole_read(hit, bytes, room);
    default:
      return body_read(hit, bytes, room);
  }
}

// The bytes a stage reads.
uint64_t stage_length(Stage stage, const DiskHit& hit) {
  switch (stage) {
    case Stage::kHeads:
      return hit.r1 + hit.r2 + hit.body_read;
    case Stage::kWhole:
      return hit.r1 + hit.r2 + (hit.shared ? 0 : hit.cl);
    default:
      return hit.to - hit.from;
  }
}

void bad_file(HitPtr hit) {
  delete_file_and_record(hit->path.c_str(), hit->file, hit->kind);
  hit->file = nullptr;
}

// Not served from disk after all: the request is read again and goes upstream.
void go_upstream(HitPtr hit) {
  const int64_t sid = hit->sid;
  const std::string cache_key = hit->cache_key;
  hit.reset();
  {
    std::lock_guard<std::mutex> lock(disk_io_lock());
    pending().no_disk_hit[sid] = cache_key;
    pending().counted();
  }
  edgeserv_RereadRequest(sid);
}

int64_t sid_of(void* a1) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(a1)); }

// A worker's read, on the client's slave box. A read cut short, or a file found bad, closes the
// connection after its output; a copy the hit cannot serve reads the request again.
void read_done(vor_afile* op, void*, void* a1, void* tag, void* stage, void*) {
  const int64_t sid = sid_of(a1);
  HitPtr hit = claim(sid, tag, op->file);
  if (!hit) return free_buffer(tag);
  const auto which = static_cast<Stage>(reinterpret_cast<uintptr_t>(stage));
  Outcome outcome = Outcome::kShort;
  if (op->result >= 0 && static_cast<uint64_t>(op->result) == stage_length(which, *hit)) {
    outcome = finish_stage(which, hit, static_cast<char*>(op->buffer), 0);
  }
  free_buffer(tag);
  switch (outcome) {
    case Outcome::kAnswered:
      return;
    case Outcome::kUpstream:
      return go_upstream(std::move(hit));
    case Outcome::kBadFile:
      bad_file(std::move(hit));
      break;
    case Outcome::kShort:
      hit.reset();
      break;
  }
  edgeserv_close(sid, 0);
}

// Reads what the stage needs: on the client's thread when the bytes are in the page cache (the
// stage answers at once, *outcome tells how), else through a file worker (kYes: the read is
// queued, the record waits in the table with its tag and file, its completion may run at once).
// On kNoBuffer and kNo the record is still in hit.
Queued read(HitPtr& hit, cu_xfile* file, uint64_t offset, Stage stage, Outcome* outcome) {
  const uint64_t length = stage_length(stage, *hit);
  *outcome = Outcome::kAnswered;
  if (hit->here) {
    char* bytes = t_here_buffer.room_for(length);
    const ssize_t got = bytes ? vor::io::pread_cached(cu_xfile_GetFd(file), bytes, length, static_cast<off_t>(offset))
                              : -1;
    if (got >= 0 && static_cast<uint64_t>(got) == length) {
      *outcome = finish_stage(stage, hit, bytes, kHeadRoom);
      return Queued::kYes;
    }
  }
  // A worker reads the heads alone: the body goes out through a file task.
  if (stage == Stage::kHeads) hit->body_read = 0;
  const uint64_t worker_length = stage_length(stage, *hit);
  void* buffer = read_buffer(worker_length);
  if (!buffer) return Queued::kNoBuffer;
  const int64_t sid = hit->sid;
  hit->tag = buffer;
  hit->reading = file;
  const bool ssd = stage == Stage::kBody ? hit->shared->ssd : hit->ssd;
  if (!insert_pending(hit)) {  // one hit in flight per connection
    free_buffer(buffer);
    return Queued::kNo;
  }
  vor_afile op{};
  op.file = file;
  op.box = completion_box(sid);
  op.type = VOR_AFILE_READ;
  op.offset = static_cast<int64_t>(offset);
  op.buffer = buffer;
  op.length = static_cast<int32_t>(worker_length);
  op.callback = read_done;
  op.a1 = reinterpret_cast<void*>(static_cast<intptr_t>(sid));
  op.a2 = buffer;
  op.a3 = reinterpret_cast<void*>(static_cast<uintptr_t>(stage));
  if (vor_afile_readx(&op, ssd ? 1 : 0)) return Queued::kYes;
  hit = remove_pending(sid);
  free_buffer(buffer);
  return Queued::kNo;
}

// ---- the stages -----------------------------------------------------------------------------

Outcome heads_read(HitPtr& hit, char* bytes, uint64_t room) {
  http_parser* head = parse_heads(*hit, bytes);
  if (!head) return Outcome::kBadFile;
  if (framing_unreadable(*hit, head)) return Outcome::kUpstream;
  finish_head(*hit, head);
  if (hit->body_read > 0 && hit->from == 0 && hit->to <= hit->body_read) {
    // The body (or its start) came with the heads: one write, no file task.
    write_head(*hit, head, hit->to, bytes + hit->r1 + hit->r2, room + hit->r1 + hit->r2);
    end_answer(*hit);
    hit.reset();
    return Outcome::kAnswered;
  }
  write_head(*hit, head, hit->to - hit->from);
  const SharedBody* shared = hit->shared.get();
  const uint64_t base = shared ? shared->r1 + shared->r2 : hit->r1 + hit->r2;
  const char* path = shared ? shared->path.c_str() : hit->path.c_str();
  cu_xfile* file = shared ? hit->shared->file : hit->file;
  const bool ssd = shared ? shared->ssd : hit->ssd;
  // The output queue owns the file from here and closes it when the range is sent.
  if (shared) {
    hit->shared->file = nullptr;
  } else {
    hit->file = nullptr;
  }
  const int64_t from = static_cast<int64_t>(base + hit->from);
  const int64_t to = static_cast<int64_t>(base + hit->to);
  if (ssd) {
    edgeserv_WriteFileEx_BySSD(hit->sid, path, file, from, to);
  } else {
    edgeserv_WriteFileEx(hit->sid, path, file, from, to);
  }
  end_answer(*hit);
  hit.reset();
  return Outcome::kAnswered;
}

Outcome whole_read(HitPtr& hit, char* bytes, uint64_t room) {
  http_parser* head = parse_heads(*hit, bytes);
  if (!head) return Outcome::kBadFile;
  if (framing_unreadable(*hit, head)) return Outcome::kUpstream;
  char* body = bytes + hit->r1 + hit->r2;
  if (!hit->shared) {
    if (hit->coding != kNone) return send_decoded(*hit, head, body);
    finish_head(*hit, head);
    write_head(*hit, head, hit->cl, body, room + hit->r1 + hit->r2);
    promote_and_end(*hit, head, body);
    hit.reset();
    return Outcome::kAnswered;
  }
  // The body comes from the holder's file; a copy to decode keeps its head unsent until then.
  if (hit->coding == kNone) {
    finish_head(*hit, head);
    write_head(*hit, head, hit->to - hit->from);
  }
  hit->kept.reset(http_parser_clone(head));
  const int64_t sid = hit->sid;
  if (!hit->kept) {
    hit.reset();
    edgeserv_close(sid, 0);
    return Outcome::kAnswered;
  }
  cu_xfile* holder = hit->shared->file;
  const uint64_t offset = hit->shared->r1 + hit->shared->r2 + hit->from;
  Outcome outcome = Outcome::kAnswered;
  if (read(hit, holder, offset, Stage::kBody, &outcome) != Queued::kYes) {
    hit.reset();
    edgeserv_close(sid, 0);
  }
  return outcome;
}

Outcome body_read(HitPtr& hit, char* bytes, uint64_t room) {
  http_parser* head = hit->kept.get();
  if (hit->coding != kNone) return send_decoded(*hit, head, bytes);
  (void)room;
  edgeserv_WriteJitter(hit->sid, bytes, static_cast<int32_t>(hit->cl));  // its head went out before the read
  promote_and_end(*hit, head, bytes);
  hit.reset();
  return Outcome::kAnswered;
}

struct Ask {
  int64_t sid;
  bool close;
  const char* cache_key;
  const char* disk_key;
  const char* path;
  const char* record;
  uint8_t kind;
  uint64_t r1, r2, cl;
  uint64_t from, to;
  int coding;
  bool here;
  uint64_t purge_generation;
};

// Opens the file, checks it and reads what the stage needs. kYes: the answer is out or under
// way; else a miss.
Queued open_and_read(const Ask& q, Stage stage) {
  if (q.r1 + q.r2 < 1 || q.r1 + q.r2 > kMaxHeads) {
    delete_file_and_record(q.path, nullptr, q.kind);
    return Queued::kNo;
  }
  bool vanished = false;
  cu_xfile* file = open_cache_file(q.path, &vanished);
  if (vanished) seams::disk_calls().index_del(q.kind, q.path);
  if (!file) return Queued::kNo;
  bool holder_busy = false;
  std::unique_ptr<SharedBody> shared = shared_body_open(q.record, &holder_busy);
  if (holder_busy) {
    // A holder being written or deleted is no reason to drop this entry: a miss for now.
    edgeserv_fclose(q.path, file);
    return Queued::kNo;
  }
  const uint64_t size = q.r1 + q.r2 + (shared ? 0 : q.cl);
  int32_t disk = 0;
  if (static_cast<uint64_t>(cu_xfile_GetFileSize(file)) != size || !read_disk(q.record, &disk)) {
    delete_file_and_record(q.path, file, q.kind);
    return Queued::kNo;
  }
  HitPtr hit = new_hit();
  hit->sid = q.sid;
  hit->close = q.close;
  hit->here = q.here;
  hit->cache_key = q.cache_key;
  hit->disk_key = q.disk_key;
  hit->path = q.path;
  hit->file = file;
  hit->ssd = policydb_diskno_IsSSD(disk) != 0;
  hit->r1 = q.r1;
  hit->r2 = q.r2;
  hit->cl = q.cl;
  std::memcpy(hit->record, q.record, kIndexRecordSize);
  hit->kind = q.kind;
  hit->from = q.from;
  hit->to = q.to;
  hit->shared = std::move(shared);
  hit->coding = q.coding;
  hit->purge_generation = q.purge_generation;
  // On the client's thread a small body (or the start of one) may come with the heads.
  if (stage == Stage::kHeads && q.here && !hit->shared && q.from == 0 && q.to <= kOneWriteBody) hit->body_read = q.to;
  Outcome outcome = Outcome::kAnswered;
  const Queued queued = read(hit, file, 0, stage, &outcome);
  if (queued != Queued::kYes) return queued;
  // Read here and not answered: nothing was sent, so the hit is a miss.
  if (outcome == Outcome::kBadFile) bad_file(std::move(hit));
  return outcome == Outcome::kAnswered ? Queued::kYes : Queued::kNo;
}

// The coding the stored copy has and the client's request does not take; kNone otherwise.
int coding_lacked(int64_t sid, const char* record) {
  char name[kShortValueSize];
  if (!index_value(record, "ce", name, sizeof name)) return kNone;
  int coding = kNone;
  for (int c = kGzip; c <= kCompress; ++c) {
    if (strcasecmp(name, coding_name(c)) == 0) coding = c;
  }
  if (coding == kNone) return kNone;
  http_parser* request = client_request(sid);
  char accept[100];
  if (request && http_parser_GetKey(request, "Accept-Encoding", accept, sizeof accept) &&
      contains_ignore_case(accept, coding_name(coding))) {
    return kNone;
  }
  return coding;
}

}  // namespace

bool disk_serve(int64_t client_sid, bool close, const char* cache_key, const char* disk_key, const char* path,
                const char* record, uint8_t kind, int64_t from, int64_t to, uint64_t purge_generation) {
  if (!cache_key || !disk_key || !path || !record) return false;
  if (take_no_disk_mark(client_sid, cache_key)) return false;
  if (writer_count() + seams::pending_disk_reads() >= policydb_system_get_MaxOpenedFilesByDiskCache()) return false;
  // One hit in flight per connection: a read still out holds the next one back.
  if (read_in_flight(client_sid)) return false;
  Ask q{client_sid, close, cache_key, disk_key, path, record, kind, 0, 0, 0, 0, 0, kNone, false, purge_generation};
  if (!read_lengths(record, &q.r1, &q.r2, &q.cl)) {
    delete_file_and_record(path, nullptr, kind);
    return false;
  }
  const uint64_t end = to < 0 ? q.cl : static_cast<uint64_t>(to);
  if (from < 0 || end > q.cl || static_cast<uint64_t>(from) > end) return false;
  q.from = static_cast<uint64_t>(from);
  q.to = end;
  q.here = on_client_thread(client_sid);
  q.coding = coding_lacked(client_sid, record);
  if (q.coding != kNone) {
    // Decoded in one piece: the whole coded body is read, the range dropped.
    if (q.cl > kMaxCodedBody) return false;
    q.from = 0;
    q.to = q.cl;
    return open_and_read(q, Stage::kWhole) == Queued::kYes;
  }
  const bool whole = q.from == 0 && q.to == q.cl && q.cl <= policydb_system_get_MaxCacheBlockSize() &&
                     q.r1 + q.r2 + q.cl <= static_cast<uint64_t>(INT32_MAX);
  if (whole) {
    const Queued queued = open_and_read(q, Stage::kWhole);
    if (queued != Queued::kNoBuffer) return queued == Queued::kYes;
  }
  return open_and_read(q, Stage::kHeads) == Queued::kYes;
}

void cancel_disk_read(int64_t client_sid) {
  HitPtr hit = remove_pending(client_sid);
  if (pending().marks.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> lock(disk_io_lock());
    pending().no_disk_hit.erase(client_sid);
    pending().counted();
  }
  hit.reset();
}

namespace seams {

bool disk_read_pending(int64_t client_sid) { return read_in_flight(client_sid); }

size_t pending_disk_reads() { return pending().reads.load(std::memory_order_acquire); }

}  // namespace seams

}  // namespace vor::reqgate

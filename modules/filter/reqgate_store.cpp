// Memory copies: what a complete response leaves in the memory table of its cache kind (its head
// cleaned, a text body gzipped), and a stored copy served decoded to a client that cannot take
// its coding. The first such client's decoding is kept beside the stored copy, so the clients
// after it are served the kept bytes without decoding again.
#include <cstring>
#include <memory>

#include "memstore.h"
#include "policydb.h"
#include "reqgate_internal.h"

namespace vor::reqgate {

namespace {

// A Content-Type holding any of these substrings is text (class 1), and only text bodies are
// gzipped. These are checked before the binary list, so "application/javascript" is class 1 even
// though it also contains "application/".
constexpr const char* kTextTypes[] = {"text/plain",      "text/css",          "text/html",
                                      "text/htm",        "text/xml",          "text/shtml",
                                      "application/xhtml", "application/xml", "application/javascript",
                                      "application/x-javascript"};
// Substrings that mark a type as binary (class 0); they are tried only after no text type matched.
constexpr const char* kBinaryTypes[] = {"image/", "application/", "video/", "audio/", "/zip", "/pdf", "octet-stream"};
constexpr const char* kDroppedHeaders[] = {"Age", "Via", "X-Cache", "X-Cache-Lookup", "X-Powered-By", "Keep-Alive"};
// The gzip bounds are inclusive: a 512-byte body is coded, while a 511-byte or a 1048577-byte body
// is stored as it is.
constexpr uint64_t kEncodeMin = 512;
constexpr uint64_t kEncodeMax = 1048576;
// A stored copy is read into a work buffer at most one byte short of the buffer's size.
constexpr uint32_t kReadMax = kWorkBuffer - 1;

// One entry per memory table: public, member, visitor. memory_table maps kinds onto these slots.
MemoryTable g_tables[3] = {
    {wc_publiccache_CheckDataX, wc_publiccache_GetDataX, wc_publiccache_SetDataX, wc_publiccache_RefreshExpire,
     wc_publiccache_AddAccessCount, wc_publiccache_CleanThisCache, wc_publiccache_GetDecodedX,
     wc_publiccache_SetDecodedX, wc_publiccache_PinX, memstore_ReadPinned, memstore_Unpin},
    {wc_membercache_CheckDataX, wc_membercache_GetDataX, wc_membercache_SetDataX, wc_membercache_RefreshExpire,
     wc_membercache_AddAccessCount, wc_membercache_CleanThisCache, wc_membercache_GetDecodedX,
     wc_membercache_SetDecodedX, wc_membercache_PinX, memstore_ReadPinned, memstore_Unpin},
    {wc_visitorcache_CheckDataX, wc_visitorcache_GetDataX, wc_visitorcache_SetDataX, wc_visitorcache_RefreshExpire,
     wc_visitorcache_AddAccessCount, wc_visitorcache_CleanThisCache, wc_visitorcache_GetDecodedX,
     wc_visitorcache_SetDecodedX, wc_visitorcache_PinX, memstore_ReadPinned, memstore_Unpin},
};

// Work buffers and the coder's output are both released through codec_free, with no context.
struct BufferFree {
  void operator()(char* p) const { codec_free(nullptr, p); }
};
using Buffer = std::unique_ptr<char, BufferFree>;

// 200 and 404 are always storable; 301 and 302 are storable only when mem_cache_30x is set.
bool status_stored(http_parser* response) {
  const int status = status_code(response);
  if (status == 200 || status == 404) return true;
  return settings().mem_cache_30x && (status == 301 || status == 302);
}

// A text body becomes gzip when that works; otherwise it stays as it is. False when the body
// was lost: the pool could not take the coded copy.
bool encode_for_cache(cu_xjitter* body, http_parser* head, uint8_t cls, const char* cache_key) {
  const uint64_t len = cu_xjitter_GetLen(body);
  // True here means "keep the body as it is". For example, a 400-byte text body or any binary body
  // returns at once, unchanged.
  if (cls != 1 || len < kEncodeMin || len > kEncodeMax) return true;  // only text types
  Buffer plain(work_buffer());
  // With no work buffer, the plain body is kept rather than the store being lost.
  if (!plain) return true;
  cu_xjitter_PeekDatax(body, plain.get(), 0, len);
  char* coded = nullptr;
  uint32_t coded_len = 0;
  if (!reqgate_plugin__EncodeContent(nullptr, head, plain.get(), static_cast<uint32_t>(len), &coded, &coded_len)) {
    return true;
  }
  // From here, holder frees the coded bytes on both the success and the failure paths.
  Buffer holder(coded);
  // The plain body is emptied before the coded bytes go in. If the pool takes fewer than coded_len
  // bytes, the body stays empty and the caller stores nothing.
  cu_xjitter_empty(body);
  if (cu_xjitter_SetData(body, coded, coded_len) != coded_len) {
    cu_xjitter_empty(body);
    return false;
  }
  trace("[Encoding -> gzip, deflate, compress] %s\r\n", cache_key);
  return true;
}

// Deletions are capped at 100 lines per header name, so a head with more lines keeps the rest.
void clean_head(http_parser* head, bool strip_cookies) {
  if (strip_cookies) {
    for (int i = 0; i < 100 && http_parser_IsKey(head, "Set-Cookie"); ++i) http_parser_DelKey(head, "Set-Cookie");
  }
  for (const char* name : kDroppedHeaders) {
    for (int i = 0; i < 100 && http_parser_IsKey(head, name); ++i) http_parser_DelKey(head, name);
  }
  // Every stored head says keep-alive; send_whole_hit switches it to close for a client that asked
  // for that.
  http_parser_ModifyKey(head, "Connection", "keep-alive");
}

// Only the lifetime bits under kLifetimeMask count. The sum with the current time is cut to 32
// bits.
uint32_t absolute_expiry(uint32_t lifetime) {
  return static_cast<uint32_t>(edgeserv_mytime() + (lifetime & kLifetimeMask));
}

}  // namespace

MemoryTable* memory_tables() { return g_tables; }

// Intelligent and public kinds share the public table. Any other kind gets null, which the callers
// treat as "do not store or serve".
const MemoryTable* memory_table(uint8_t kind) {
  switch (kind) {
    case kIntelligent:
    case kPublic:
      return &g_tables[0];
    case kMember:
      return &g_tables[1];
    case kVisitor:
      return &g_tables[2];
    default:
      return nullptr;
  }
}

// Every kind other than member and visitor, including unknown ones, is labelled Public.
const char* kind_name(uint8_t kind) { return kind == kMember ? "Member" : kind == kVisitor ? "Visitor" : "Public"; }

// Returns 1 for text, 0 for binary, and 2 when there is no Content-Type or it matches neither
// list.
uint8_t content_class(http_parser* response) {
  char type[255];
  if (!http_parser_GetKey(response, "Content-Type", type, sizeof type)) return 2;
  for (const char* t : kTextTypes) {
    if (contains_ignore_case(type, t)) return 1;
  }
  for (const char* t : kBinaryTypes) {
    if (contains_ignore_case(type, t)) return 0;
  }
  return 2;
}

void store_memory(FilterRecord& record) {
  CacheDecision& d = record.decision;
  // Cleared before the checks, so even a refused record is not stored twice.
  d.keep_memory_copy = 0;  // one store per record
  // Kinds below kPublic have no memory table.
  const MemoryTable* table = d.cache_kind >= kPublic ? memory_table(d.cache_kind) : nullptr;
  const bool spider_refused = record.spider && policydb_system_get_UnenableZazudazaBySpider();
  // A refused response's body is emptied, not kept.
  if (spider_refused || !status_stored(record.response) || !table) {
    cu_xjitter_empty(&record.body);
    return;
  }
  const uint8_t cls = content_class(record.response);
  // False means the body is already emptied, so the head is left uncleaned and nothing is stored.
  if (!encode_for_cache(&record.body, record.response, cls, d.cache_key.c_str())) return;
  clean_head(record.response, d.strip_cookies != 0);
  // Type 1 marks a forced store; store_memory_from_disk traces the same flag as 'F' versus 'I'.
  table->set(d.cache_source == kForced ? 1 : 0, d.cache_key.c_str(), http_parser_GetStr(record.response),
             &record.body, absolute_expiry(d.lifetime), cls);
  // Any source past kForced prints the first letter of "HIF".
  trace("[Add%sMemCache: %c -> %us] %s\r\n", kind_name(d.cache_kind), "HIF"[d.cache_source > kForced ? 0 : d.cache_source],
        d.lifetime & kLifetimeMask, d.cache_key.c_str());
}

void store_memory_from_disk(const char* cache_key, const char* head, cu_xjitter* body, uint8_t kind, uint32_t type,
                            int64_t expiry) {
  const MemoryTable* table = memory_table(kind);
  if (!table || !cache_key || !head) {
    cu_xjitter_empty(body);
    return;
  }
  // The disk head arrives as text, so it is parsed and indexed first, because content_class and
  // the coder need a parser.
  http_parser* parsed = http_parser_make();
  if (!parsed) {
    cu_xjitter_empty(body);
    return;
  }
  http_parser_parse(parsed, head, static_cast<int32_t>(std::strlen(head)));
  http_parser_buildIndex(parsed);
  const uint8_t cls = content_class(parsed);
  // The expiry is already absolute here, unlike the lifetime that store_memory converts.
  if (encode_for_cache(body, parsed, cls, cache_key)) table->set(type, cache_key, http_parser_GetStr(parsed), body, static_cast<uint32_t>(expiry), cls);
  http_parser_free(parsed);
  const int64_t left = expiry - edgeserv_mytime();
  // The trace shows the seconds left; an expiry already past shows as 1.
  trace("[Add%sMemCacheFromDiskCache: %c -> %us] %s\r\n", kind_name(kind), type == 1 ? 'F' : 'I',
        left > 0 ? static_cast<uint32_t>(left) : 1u, cache_key);
}

// True means the client was answered (a decoded hit or a 500). False means nothing was sent and
// the caller must serve another way.
bool serve_decoded(int64_t client_sid, const char* cache_key, http_parser* request, http_parser* stored, uint8_t kind,
                   const char* tag, uint64_t* bytes_sent) {
  const MemoryTable* table = memory_table(kind);
  if (!table) return false;
  Buffer coded(work_buffer());
  if (!coded) {
    trace("[Decoding] __ende_mem_alloc() Return NULL!\r\n");
    edgeserv_return500(client_sid, nullptr, "Internal Server Error - Memory Isn't Enough");
    // Returns true because the 500 already answered the client.
    return true;
  }
  const int32_t n = table->get(cache_key, tag, nullptr, 0, 0, kReadMax, coded.get());
  // A negative count means the table holds no copy for this key and tag.
  if (n < 0) return false;
  char* plain = nullptr;
  uint32_t plain_len = 0;
  // De-chunks and decodes; the head loses its coding, framing and Vary and gets the decoded length.
  if (!reqgate_plugin__DecodeContent(nullptr, stored, coded.get(), static_cast<uint32_t>(n), &plain, &plain_len)) {
    return false;
  }
  Buffer holder(plain);
  // The coded buffer is released before sending, so at most one work buffer is held during the
  // write.
  coded.reset();
  // Tables without set_decoded still serve, but each later client decodes again.
  if (table->set_decoded) table->set_decoded(cache_key, tag, plain, plain_len);
  send_whole_hit(client_sid, request, stored, plain, plain_len, bytes_sent);
  return true;
}

void send_whole_hit(int64_t client_sid, http_parser* request, http_parser* stored, char* body, uint32_t len,
                    uint64_t* bytes_sent) {
  if (wants_close(request)) http_parser_ModifyKey(stored, "Connection", "close");
  if (policydb_system_get_AddXCacheToHeader()) http_parser_ModifyKey(stored, "X-Cache", "HIT");
  const ResponseHooks hooks = response_hooks();
  // The head is written when no head hook exists, or when the hook returns true.
  if (!hooks.head || hooks.head(client_sid, request, 0, stored, 1)) {
    edgeserv_WriteJitter(client_sid, http_parser_GetStr(stored), http_parser_GetLen(stored));
  }
  Chunk chunk{body, static_cast<int32_t>(len)};
  // Body hooks may change the chunk's data and length or clear send; the byte count below follows
  // their result.
  run_body_hooks(client_sid, request, 0, stored, 1, true, chunk);
  if (chunk.send && chunk.len > 0) edgeserv_WriteJitter(client_sid, chunk.data, chunk.len);
  if (bytes_sent) *bytes_sent = chunk.len > 0 ? static_cast<uint64_t>(chunk.len) : 0;
  release_chunk(chunk, body);
}

}  // namespace vor::reqgate

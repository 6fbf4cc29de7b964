// Decoded copies: a coded (gzip) text body decoded once for the clients that cannot take the
// coding, kept beside the stored version it came from. It shares that version's key, tag,
// lifetime and pools, so it counts in the memory budget, and it goes whenever its entry goes
// (purge, replacement, a new version); it is no entry of its own, so counts and listings leave
// it out. It is built outside every shard and read section, then published under the url's shard
// on the version the tag names; readers see it whole or not at all.
#include <cstring>

#include "cu_lib.h"
#include "cu_util.h"
#include "memstore_internal.h"

namespace vor::memstore {

uint64_t body_bytes_of(const memcache_entry* e) {
  const cu_xjitter* decoded = decoded_of(e);
  return cu_xjitter_GetLen(e->body) + (decoded ? cu_xjitter_GetLen(const_cast<cu_xjitter*>(decoded)) : 0);
}

cu_xjitter* Store::decoded_new(const void* body, uint32_t len) {
  auto* q = static_cast<cu_xjitter*>(cu_xmem_malloc(entry_pool_, sizeof(cu_xjitter)));
  if (!q) return nullptr;
  cu_xjitter_init(q, body_pool_, kBodyBlock, kBodyBlocks);
  const auto* bytes = static_cast<const uint8_t*>(body);
  uint64_t taken = cu_xjitter_SetData(q, bytes, len);
  if (taken < len) {
    // A full body pool makes room as a store would; the entry this copy is for may go with it.
    replace(((len - taken) / kBodyBlock + 1) * kBodyBlock);
    taken += cu_xjitter_SetData(q, bytes + taken, len - taken);
  }
  if (taken == len) return q;
  decoded_free(q);
  return nullptr;
}

void Store::decoded_free(cu_xjitter* decoded) {
  if (!decoded) return;
  cu_xjitter_destroy(decoded);
  cu_xmem_free(entry_pool_, decoded);
}

bool Store::set_decoded(Kind kind, const char* url, const char* tag, const void* body, uint32_t len) {
  if (!url || !tag || !body || len == 0) return false;
  cu_xjitter* q = decoded_new(body, len);
  if (!q) return false;
  bool kept = false;
  {
    UrlHold at(*this, kind, url);
    Node* n = at.find();
    memcache_entry* e = n ? n->entry : nullptr;
    if (e && cu_strcmp(tag, e->tag) == 0 && !decoded_of(e)) {
      std::atomic_ref<cu_xjitter*>(e->decoded).store(q, std::memory_order_release);
      kept = true;
    }
  }
  // Not published: no reader has seen it.
  if (!kept) decoded_free(q);
  return kept;
}

int32_t Store::get_decoded(Kind kind, const char* url, const char* tag, uint32_t from, uint32_t to, void* body,
                           uint32_t* total) {
  if (!url || (body && from > to)) return -1;
  UrlRead at(*this, kind, url);
  Node* n = at.find();
  if (!n || (tag && cu_strcmp(tag, n->entry->tag) != 0)) return -1;
  cu_xjitter* q = decoded_of(n->entry);
  if (!q) return -1;
  const uint64_t length = cu_xjitter_GetLen(q);
  if (total) *total = static_cast<uint32_t>(length);
  if (!body) return 0;
  const auto copied = static_cast<int32_t>(cu_xjitter_PeekDatax(q, body, from, to - from));
  // As a read of the stored body: one access for the slice that reaches the end.
  if (from < to && to >= length) count_read(n->entry);
  return copied;
}

}  // namespace vor::memstore

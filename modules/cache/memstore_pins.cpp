// Pins: an answer that reads a stored version in several calls pins it, so a new version stored
// or a purge meanwhile cannot cut its body short. The pin is taken in a read section on the
// version the tag names; the version may then leave its table at any time, and goes back to the
// pools when both have happened: it is off its table and the last pin is let go.
#include "memstore_internal.h"

namespace vor::memstore {

memcache_entry* Store::pin(Kind kind, const char* url, const char* tag) {
  UrlRead at(*this, kind, url);
  Node* n = at.find();
  if (!n || !tag_matches(n->entry, tag)) return nullptr;
  // Inside the section: the entry cannot be marked unlinked before this pin is seen.
  pins_of(n->entry).fetch_add(1, std::memory_order_acq_rel);
  return n->entry;
}

int32_t Store::read_pinned(memcache_entry* e, bool decoded, uint32_t from, uint32_t to, void* body) {
  if (!e || !body || from > to) return -1;
  // A section of its own only so the read counts in the thread's table, as the keyed reads do.
  Epochs::Section section;
  cu_xjitter* q = decoded ? decoded_of(e) : e->body;
  if (!q) return -1;
  const uint64_t length = cu_xjitter_GetLen(q);
  const auto copied = static_cast<int32_t>(cu_xjitter_PeekDatax(q, body, from, to - from));
  if (from < to && to >= length) count_read(e);
  return copied;
}

void Store::unpin(memcache_entry* e) {
  if (e && pins_of(e).fetch_sub(1, std::memory_order_acq_rel) == (kUnlinked | 1)) entry_free(e);
}

}  // namespace vor::memstore

// The three table families: each export hands its call to the process-wide store with its own
// table; before init every call answers as for an absent url.
#include "memstore.h"
#include "memstore_internal.h"

using vor::memstore::instance;
using vor::memstore::Kind;
using vor::memstore::Store;

namespace {

// Runs f on the store, or answers `absent` before init.
template <typename R, typename F>
R on_store(R absent, F&& f) {
  // instance() is read on every call, so an export made before memstore_init and another made
  // after it act differently: the first gets nullptr and never runs f, the second runs f on the
  // store that init made.
  Store* s = instance();
  // The lambda's result is converted to R. The `absent` answer is chosen per export to match a
  // miss: 0 for the flag and count exports, -1 for the readers that answer a length, and nullptr
  // for PinX. For example, wc_publiccache_GetData before init answers -1 without touching head or
  // body.
  return s ? f(*s) : absent;
}

// This is the overload for the exports that answer nothing, such as purges, unpins and listings.
// Before init they do nothing at all. With no `absent` argument, overload resolution picks this
// one, and a call such as on_store<int32_t>(-1, ...) picks the two-argument one.
template <typename F>
void on_store(F&& f) {
  // The if-with-initializer keeps s scoped to the test, so f runs only on a store that exists.
  if (Store* s = instance()) f(*s);
}

// SetData and SetDataX hand their body queue over to the store. Store::set_data_x and set_data
// empty the caller's queue whatever happens, so before init the macro calls this overload to keep
// that rule. The body's type picks the matching release call of its library.
void release_unstored(cu_xjitter* body) { cu_xjitter_destroy(body); }
// This plain-queue overload, used by SetData, lets cu_jitter_free release the queue.
void release_unstored(cu_jitter* body) { cu_jitter_free(body); }

// The pin handle the callers see is the entry's own address, with no allocation or lookup table. A
// NULL entry from Store::pin, when the version is not stored, becomes a NULL pin.
memstore_pin* as_pin(vor::memstore::memcache_entry* e) { return reinterpret_cast<memstore_pin*>(e); }
// This is the inverse cast, so as_entry(as_pin(e)) gives back e unchanged. A pin that did not come
// from PinX is not an entry, and this cast cannot tell the difference.
vor::memstore::memcache_entry* as_entry(memstore_pin* pin) {
  return reinterpret_cast<vor::memstore::memcache_entry*>(pin);
}

}  // namespace

// The byte flag becomes a bool through `!= 0`, so any non-zero value, 1 or 2 alike, reads the
// decoded copy. Zero reads the stored body. Store::read_pinned answers -1 when the decoded copy is
// asked for and the version has none, and on_store answers -1 before init. The two cases give the
// same answer.
int32_t memstore_ReadPinned(memstore_pin* pin, uint8_t decoded, uint32_t from, uint32_t to, void* body) {
  return on_store<int32_t>(-1, [&](Store& s) { return s.read_pinned(as_entry(pin), decoded != 0, from, to, body); });
}

// Before init nothing happens. After init, the last unpin of a version that is no longer on its
// table frees it (see unpinned_once_unlinked and kUnlinked). The pin must not be read or unpinned
// again after this call.
void memstore_Unpin(memstore_pin* pin) {
  on_store([&](Store& s) { s.unpin(as_entry(pin)); });
}

// One row per table: the family's exports differ only in their prefix and their table.
#define MEMSTORE_FAMILY(P, K)                                                                                        \
  uint8_t P##_CheckData(const char* url, uint32_t* expire) {                                                         \
    return on_store<uint8_t>(0, [&](Store& s) { return s.check(K, url, expire, nullptr); });                         \
  }                                                                                                                  \
  uint8_t P##_CheckDataX(const char* url, uint32_t* expire, char* tag) {                                             \
    return on_store<uint8_t>(0, [&](Store& s) { return s.check(K, url, expire, tag); });                             \
  }                                                                                                                  \
  uint32_t P##_GetExpire(const char* url) {                                                                          \
    return on_store<uint32_t>(0, [&](Store& s) { return s.get_expire(K, url); });                                    \
  }                                                                                                                  \
  uint8_t P##_RefreshExpire(const char* url, uint32_t expire) {                                                      \
    return on_store<uint8_t>(0, [&](Store& s) { return s.refresh_expire(K, url, expire); });                         \
  }                                                                                                                  \
  uint8_t P##_AddAccessCount(const char* url, const char* tag) {                                                     \
    return on_store<uint8_t>(0, [&](Store& s) { return s.add_access(K, url, tag); });                                \
  }                                                                                                                  \
  int32_t P##_GetData(const char* url, char* head, uint32_t head_capacity, uint32_t from, uint32_t to, void* body) { \
    return on_store<int32_t>(                                                                                        \
        -1, [&](Store& s) { return s.get_data(K, url, false, nullptr, head, head_capacity, from, to, body); });      \
  }                                                                                                                  \
  int32_t P##_GetDataX(const char* url, const char* tag, char* head, uint32_t head_capacity, uint32_t from,          \
                       uint32_t to, void* body) {                                                                    \
    return on_store<int32_t>(                                                                                        \
        -1, [&](Store& s) { return s.get_data(K, url, true, tag, head, head_capacity, from, to, body); });           \
  }                                                                                                                  \
  int32_t P##_GetDecodedX(const char* url, const char* tag, uint32_t from, uint32_t to, void* body,                   \
                          uint32_t* total) {                                                                         \
    return on_store<int32_t>(-1, [&](Store& s) { return s.get_decoded(K, url, tag, from, to, body, total); });       \
  }                                                                                                                  \
  uint8_t P##_SetDecodedX(const char* url, const char* tag, const void* body, uint32_t len) {                        \
    return on_store<uint8_t>(0, [&](Store& s) { return s.set_decoded(K, url, tag, body, len); });                    \
  }                                                                                                                  \
  memstore_pin* P##_PinX(const char* url, const char* tag) {                                                        \
    return on_store<memstore_pin*>(nullptr, [&](Store& s) { return as_pin(s.pin(K, url, tag)); });                   \
  }                                                                                                                  \
  void P##_SetData(uint32_t type, const char* url, const char* head, cu_jitter* body, uint32_t expire,               \
                   uint8_t content_class) {                                                                          \
    Store* s = instance();                                                                                           \
    if (s)                                                                                                           \
      s->set_data(K, type, url, head, body, expire, content_class);                                                  \
    else if (body)                                                                                                   \
      release_unstored(body);                                                                                        \
  }                                                                                                                  \
  void P##_SetDataX(uint32_t type, const char* url, const char* head, cu_xjitter* body, uint32_t expire,             \
                    uint8_t content_class) {                                                                         \
    Store* s = instance();                                                                                           \
    if (s)                                                                                                           \
      s->set_data_x(K, type, url, head, body, expire, content_class);                                                \
    else if (body)                                                                                                   \
      release_unstored(body);                                                                                        \
  }                                                                                                                  \
  uint64_t P##_GetCacheSize(void) {                                                                                  \
    return on_store<uint64_t>(0, [](Store& s) { return s.table_size(K); });                                          \
  }                                                                                                                  \
  uint32_t P##_GetNumOfCaches(void) {                                                                                \
    return on_store<uint32_t>(0, [](Store& s) { return s.table_count(K); });                                         \
  }                                                                                                                  \
  void P##_RefreshIcache(void) {                                                                                     \
    on_store([](Store& s) { s.refresh_icache(K); });                                                                 \
  }                                                                                                                  \
  void P##_RefreshFcache(void) {                                                                                     \
    on_store([](Store& s) { s.refresh_fcache(K); });                                                                 \
  }                                                                                                                  \
  void P##_RefreshRcache(void) {                                                                                     \
    on_store([](Store& s) { s.refresh_rcache(K); });                                                                 \
  }                                                                                                                  \
  void P##_CleanThisCache(const char* url) {                                                                         \
    on_store([&](Store& s) { s.clean_this(K, url); });                                                               \
  }                                                                                                                  \
  void P##_CleanIcache(void) {                                                                                       \
    on_store([](Store& s) { s.clean_type(K, 0); });                                                                  \
  }                                                                                                                  \
  void P##_CleanFcache(void) {                                                                                       \
    on_store([](Store& s) { s.clean_type(K, 1); });                                                                  \
  }                                                                                                                  \
  uint8_t P##_CleanRulesCache(const char* text, uint8_t icase, uint8_t rules) {                                      \
    return on_store<uint8_t>(0, [&](Store& s) { return s.clean_rules(K, text, icase, rules); });                     \
  }                                                                                                                  \
  void P##_CleanAllCache(void) {                                                                                     \
    on_store([](Store& s) { s.clean_all(K); });                                                                      \
  }                                                                                                                  \
  void P##_GetCacheList(wtb* out) {                                                                                  \
    on_store([&](Store& s) { s.list_text(K, out); });                                                                \
  }                                                                                                                  \
  void P##_GetCacheList2X(cu_jitter* out) {                                                                          \
    on_store([&](Store& s) { s.list_queue(K, out); });                                                               \
  }

// Each row expands to the whole C export family for one table, named by prefix, for example
// wc_publiccache_CheckData. Kind selects the table through tables_[static_cast<int>(kind)], so
// kPublic, kMember and kVisitor are indexes 0, 1 and 2. Within a family the X variants differ only
// in the tag. CheckData passes a NULL tag, and GetData passes check_tag false, so any stored
// version matches. CleanIcache and CleanFcache pass type 0 and 1, the values of the entry's type
// field. Only SetData and SetDataX bypass on_store, because they must release the body themselves
// before init.
MEMSTORE_FAMILY(wc_publiccache, Kind::kPublic)
MEMSTORE_FAMILY(wc_membercache, Kind::kMember)
MEMSTORE_FAMILY(wc_visitorcache, Kind::kVisitor)

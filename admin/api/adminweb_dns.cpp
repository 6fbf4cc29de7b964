// Type "dns": the resolver's settings (kept by the rules store and pushed into nameres), its
// cache, the user redirect records, the redirect classes and the balance pool.
#include <string.h>

#include <string>

#include "adminweb_commands.h"
#include "adminweb_internal.h"
#include "cu_jitter.h"
#include "cu_lib.h"
#include "cu_sock.h"
#include "nameres.h"
#include "policydb.h"
#include "policydb_dns.h"

namespace vor::adminweb {
namespace {

// Names in the cache and redirect commands must be 1 to 256 bytes long, as checked by
// length_within.
constexpr size_t kMaxName = 256;
// Redirect class names may be longer than record names, up to 1024 bytes.
constexpr size_t kMaxClass = 1024;
// Notes on redirect and balance records may be empty and are capped at 512 bytes.
constexpr size_t kMaxNote = 512;
// A TTL above this is not clamped but replaced by kDefaultTtl: "40000" and "-40000" are both
// stored as 300.
constexpr int64_t kMaxTtl = 21600;
constexpr int64_t kDefaultTtl = 300;
// A RequestID longer than this is left out of the framed lists entirely rather than cut short.
constexpr size_t kEchoLimit = 128;

// The session check after the required parameters; 0 when the command may go on.
uint32_t admit(const Request& r, Access access, std::initializer_list<const char*> required) {
  // Required parameters are checked before the session, so a request missing one answers 23 even
  // without a valid session.
  for (const char* name : required) {
    if (!param(r, name)) return 23;
  }
  return check_session(r, access);
}

// Runs the handler's body only when admitted; otherwise answers the error.
#define ADMIT(access, ...)                                                     \
  if (const uint32_t error = admit(r, access, {__VA_ARGS__})) {                 \
    return reply_error(r.sid, r.params, error);                                \
  }

// Used where an absent parameter has a meaningful default, such as TTL "300" or Enable "1".
const char* param_or(const Request& r, const char* name, const char* fallback) {
  const char* v = param(r, name);
  return v ? v : fallback;
}

bool length_within(const char* text, size_t lo, size_t hi) {
  // A null text counts as length 0, so it fails any check whose lower bound is 1.
  const size_t n = text ? strlen(text) : 0;
  return n >= lo && n <= hi;
}

// A dotted quad alone: the text is stored and handed on as it was sent.
bool ipv4(const char* text) {
  // The parsed value is thrown away; only whether the text parses as an address matters.
  uint32_t value = 0;
  return cu_sock_DottedIPTo32bits(&value, text);
}

// One JSON member, name and value escaped.
std::string member(const char* name, const std::string& value) {
  // If the buffer cannot be made, the member comes back empty and is missing from the row it was
  // meant for.
  wtb* w = wtb_make("", 64);
  if (!w) return "";
  json_StringValue(w, name, value.c_str());
  std::string text = wtb_GetTextString(w);
  wtb_free(w);
  return text;
}

int64_t magnitude(const char* text) {
  const int64_t n = cu_strtoll(text, nullptr, 10);
  // Negating INT64_MIN would overflow, so it maps to INT64_MAX, which the TTL check then turns
  // into kDefaultTtl.
  return n < 0 ? (n == INT64_MIN ? INT64_MAX : -n) : n;
}

std::string dotted(uint32_t ip) {
  // An address of 0 is shown as an empty string rather than as a dotted zero address.
  if (ip == 0) return "";
  char text[16];
  cu_sock_32bitsToIP(text, ip);
  return text;
}

// --- settings -----------------------------------------------------------------------------------

void system_list(const Request& r) {
  ADMIT(Access::kRead, "SessionID");
  // The service is reported as 1 only when it is stored as enabled and nameres_BindCheck also
  // passes.
  const bool service = policydb_dns_system_get_EnableDNSCacheService() && nameres_BindCheck();
  Body body(r.params, true);
  body.number("EnableDNSCacheService", service ? 1 : 0);
  body.text("DNSType", std::to_string(policydb_dns_system_get_DNSType()).c_str());
  body.text("MaxNumOfDNSCache", std::to_string(policydb_dns_system_get_MaxNumOfDNSCache()).c_str());
  body.text("MinTTLOfDNSCache", std::to_string(policydb_dns_system_get_MinTTLOfDNSCache()).c_str());
  body.text("MaxRetryingTimes", std::to_string(policydb_dns_system_get_MaxRetryingTimes()).c_str());
  // The eight getters sit in a table so that the loop below emits UpstreamDNS1 to UpstreamDNS8 in
  // order.
  const char* (*const upstreams[])() = {
      policydb_dns_system_get_UpstreamDNS1, policydb_dns_system_get_UpstreamDNS2, policydb_dns_system_get_UpstreamDNS3,
      policydb_dns_system_get_UpstreamDNS4, policydb_dns_system_get_UpstreamDNS5, policydb_dns_system_get_UpstreamDNS6,
      policydb_dns_system_get_UpstreamDNS7, policydb_dns_system_get_UpstreamDNS8};
  for (int i = 0; i < 8; ++i) body.text(("UpstreamDNS" + std::to_string(i + 1)).c_str(), upstreams[i]());
  body.number("DNSRedirectBalanceType", policydb_dns_system_get_DNSRedirectBalanceType());
  body.number("EnableRedirect", policydb_dns_system_get_EnableDNSRedirect() ? 1 : 0);
  body.text("DefaultRedirectIP", policydb_dns_system_get_DefaultRedirectIP());
  reply_text(r.sid, r.request, body.finish().c_str());
}

// One numeric key of system-set: range check (23), the rules store (10), then the resolver.
struct NumberKey {
  const char* name;
  // The inclusive upper bound; the lower bound is always 0.
  int32_t hi;
  uint8_t (*store)(uint32_t);
  // May be null, in which case the value is only stored and not pushed to the resolver.
  void (*push)(uint32_t);
};

// The narrowing casts keep the value, since these keys' bounds are 1 or 3.
uint8_t store_service(uint32_t v) { return policydb_dns_system_set_EnableDNSCacheService(static_cast<uint8_t>(v)); }
uint8_t store_balance(uint32_t v) { return policydb_dns_system_set_DNSRedirectBalanceType(static_cast<uint8_t>(v)); }
uint8_t store_redirect(uint32_t v) { return policydb_dns_system_set_EnableDNSRedirect(static_cast<uint8_t>(v)); }
void push_service(uint32_t v) {
  // After the range check only 0 or 1 arrives here: 1 starts the resolver's binding and 0 shuts it
  // down.
  if (v == 1) {
    nameres_BindSetUp();
  } else {
    nameres_BindShutDown();
  }
}

// A number key: 0 when applied or absent, else the error.
uint32_t apply_number(const char* text, const NumberKey& key) {
  // An absent key is not an error; its stored value is left unchanged.
  if (!text) return 0;
  const int32_t v = number(text);
  // For example, "5" for EnableDNSCacheService, whose bound is 1, answers 23 before anything is
  // stored.
  if (v < 0 || v > key.hi) return 23;
  if (!key.store(static_cast<uint32_t>(v))) return 10;
  // The resolver is changed only after the rules store has accepted the value, so the two stay in
  // step.
  if (key.push) key.push(static_cast<uint32_t>(v));
  return 0;
}

struct TextKey {
  const char* name;
  uint8_t (*store)(const char*);
  bool (*push)(const char*);
};

// A text key the rules store refuses answers 23, not 10, and the result of its push is ignored.
const TextKey kTextKeys[] = {
    {"UpstreamDNS1", policydb_dns_system_set_UpstreamDNS1, nameres_set_CustomUpstreamDNS1},
    {"UpstreamDNS2", policydb_dns_system_set_UpstreamDNS2, nameres_set_CustomUpstreamDNS2},
    {"UpstreamDNS3", policydb_dns_system_set_UpstreamDNS3, nameres_set_CustomUpstreamDNS3},
    {"UpstreamDNS4", policydb_dns_system_set_UpstreamDNS4, nameres_set_CustomUpstreamDNS4},
    {"UpstreamDNS5", policydb_dns_system_set_UpstreamDNS5, nameres_set_CustomUpstreamDNS5},
    {"UpstreamDNS6", policydb_dns_system_set_UpstreamDNS6, nameres_set_CustomUpstreamDNS6},
    {"UpstreamDNS7", policydb_dns_system_set_UpstreamDNS7, nameres_set_CustomUpstreamDNS7},
    {"UpstreamDNS8", policydb_dns_system_set_UpstreamDNS8, nameres_set_CustomUpstreamDNS8},
    {"DefaultRedirectIP", policydb_dns_system_set_DefaultRedirectIP, nameres_set_DefaultRedirectIP},
};

// The keys in their order; the first failure answers and stops, the keys before it stay set.
uint32_t apply_settings(const Request& r) {
  // The numeric keys of the head, then the text keys, the balance type, DNSType and the redirect
  // switch, are applied in that order.
  const NumberKey head[] = {
      {"EnableDNSCacheService", 1, store_service, push_service},
      {"MaxNumOfDNSCache", 1000000, policydb_dns_system_set_MaxNumOfDNSCache,
       [](uint32_t v) { nameres_set_MaxNumOfDNSCache(v); }},
      {"MinTTLOfDNSCache", 21600, policydb_dns_system_set_MinTTLOfDNSCache,
       [](uint32_t v) { nameres_set_MinTTLOfDNSCache(v); }},
      {"MaxRetryingTimes", 128, policydb_dns_system_set_MaxRetryingTimes,
       [](uint32_t v) { nameres_set_MaxRetryingTimes(v); }},
  };
  for (const NumberKey& key : head) {
    if (const uint32_t error = apply_number(param(r, key.name), key)) return error;
  }
  bool upstream_given = false;
  for (const TextKey& key : kTextKeys) {
    const char* v = param(r, key.name);
    if (!v) continue;
    // The 11-byte prefix matches only the UpstreamDNS keys, so DefaultRedirectIP alone does not
    // count as an upstream change.
    if (strncmp(key.name, "UpstreamDNS", 11) == 0) upstream_given = true;
    if (!key.store(v)) return 23;
    key.push(v);
  }
  const NumberKey balance{"DNSRedirectBalanceType", 3, store_balance, nullptr};
  if (const uint32_t error = apply_number(param(r, balance.name), balance)) return error;
  const NumberKey type{"DNSType", 2, policydb_dns_system_set_DNSType, [](uint32_t v) { nameres_set_DNSType(v); }};
  const char* type_text = param(r, type.name);
  if (const uint32_t error = apply_number(type_text, type)) return error;
  const char* redirect = param(r, "EnableRedirect");
  // "EnableRedirect" wins when both are sent; "EnableDNSRedirect" is accepted as an alternative
  // name.
  if (!redirect) redirect = param(r, "EnableDNSRedirect");
  const NumberKey redirect_key{"EnableRedirect", 1, store_redirect, nullptr};
  if (const uint32_t error = apply_number(redirect, redirect_key)) return error;
  // A refresh is asked for only when an upstream was sent and DNSType was not; when DNSType is
  // sent, its own push is the last call to the resolver.
  if (upstream_given && !type_text) nameres_set_DNSRefresh();
  return 0;
}

void system_set(const Request& r) {
  ADMIT(Access::kChange, "SessionID");
  if (const uint32_t error = apply_settings(r)) return reply_error(r.sid, r.params, error);
  reply_true(r.sid, r.params);
}

// --- streamed lists -----------------------------------------------------------------------------

struct Queue {
  // q is null when allocation fails; put then does nothing, and the callers answer 23 instead.
  Queue(int32_t block, int32_t blocks) : q(cu_jitter_mallocx(block, blocks, nullptr)) {}
  ~Queue() { cu_jitter_free(q); }
  void put(const std::string& text) {
    // The size is cast to int32_t for the queue's call.
    if (q) cu_jitter_SetData(q, text.data(), static_cast<int32_t>(text.size()));
  }
  cu_jitter* q;
};

// The frame of the redirect, class and balance lists; the RequestID comes after "Return" there,
// escaped like every other echo.
void framed_list(const Request& r, int32_t block, void (*fill)(cu_jitter*), void (*fill2)(cu_jitter*) = nullptr) {
  ADMIT(Access::kRead, "SessionID");
  // Every list queue is allowed 10000 blocks of the given block size.
  Queue queue(block, 10000);
  if (!queue.q) return reply_error(r.sid, r.params, 23);
  // The frame's opening and closing are written here; fill and fill2 write the members between
  // them.
  queue.put("{\r\n  \"Return\":\"True\",\r\n");
  const char* id = param(r, "RequestID");
  if (id && strlen(id) <= kEchoLimit) queue.put("  " + member("RequestID", id) + ",\r\n");
  fill(queue.q);
  // The redirect list carries the resolver's records first, then the rules store's records.
  if (fill2) fill2(queue.q);
  queue.put("}\r\n");
  reply_jitter(r.sid, queue.q);
}

void cache_list(const Request& r) {
  ADMIT(Access::kRead, "SessionID");
  // The cache list is not framed: nameres writes the whole body, and no RequestID is echoed.
  Queue queue(16384, 10000);
  if (!queue.q) return reply_error(r.sid, r.params, 23);
  nameres_GetXCacheList(queue.q);
  reply_jitter(r.sid, queue.q);
}

void redirect_list(const Request& r) { framed_list(r, 16384, nameres_GetXRedirectList, policydb_dns_redirect_GetXList); }
// The class list comes from the resolver alone, in smaller blocks.
void class_list(const Request& r) { framed_list(r, 4096, nameres_GetXRedirecClassList); }
void balance_list(const Request& r) { framed_list(r, 4096, policydb_dns_balance_GetXList); }

// --- cache --------------------------------------------------------------------------------------

void cache_del(const Request& r) {
  ADMIT(Access::kChange, "Name", "SessionID");
  const char* name = param(r, "Name");
  if (!length_within(name, 1, kMaxName)) return reply_error(r.sid, r.params, 23);
  // Deleting a name that is not cached still answers true, because the result is not checked.
  nameres_DelCache(name);
  reply_true(r.sid, r.params);
}

void cache_clean(const Request& r) {
  ADMIT(Access::kChange, "SessionID");
  nameres_CleanAllCache();
  reply_true(r.sid, r.params);
}

// --- redirect records ---------------------------------------------------------------------------

void redirect_change(const Request& r, bool add) {
  ADMIT(Access::kChange, "Name", "SessionID");
  const char* name = param(r, "Name");
  const char* ip = param_or(r, "IP", "");
  const char* note = param_or(r, "Note", "");
  // IP may be empty; a non-empty IP must be a dotted quad.
  if (!length_within(name, 1, kMaxName) || (*ip && !ipv4(ip)) || strlen(note) > kMaxNote) {
    return reply_error(r.sid, r.params, 23);
  }
  // The sign is dropped, so "-60" is stored as 60; an absent TTL is 300.
  int64_t ttl = magnitude(param_or(r, "TTL", "300"));
  if (ttl > kMaxTtl) ttl = kDefaultTtl;
  // Any non-zero Enable becomes 1; an absent Enable means enabled.
  const uint8_t enable = cu_strtoll(param_or(r, "Enable", "1"), nullptr, 10) != 0;
  const auto call = add ? policydb_dns_redirect_append : policydb_dns_redirect_modify;
  // A refused append answers 110 and a refused modify answers 111.
  if (!call(name, ip, static_cast<int32_t>(ttl), enable, note)) return reply_error(r.sid, r.params, add ? 110 : 111);
  reply_true(r.sid, r.params);
}

void redirect_add(const Request& r) { redirect_change(r, true); }
void redirect_modify(const Request& r) { redirect_change(r, false); }

void redirect_del(const Request& r) {
  ADMIT(Access::kChange, "Name", "SessionID");
  const char* name = param(r, "Name");
  if (!length_within(name, 1, kMaxName)) return reply_error(r.sid, r.params, 23);
  if (!policydb_dns_redirect_delete(name)) return reply_error(r.sid, r.params, 111);
  reply_true(r.sid, r.params);
}

// One record in the query's frame: which list, then the row's members.
std::string query_body(const Request& r, const char* list, const std::string& row) {
  // Builds, for example with list "UserRedirectLists", a body with "NumOfUserRedirectLists":"1"
  // followed by an array holding the one row object.
  wtb* w = wtb_make("", 1024);
  if (!w) return "";
  wtb_InsertString(w, "{\r\n");
  echo_requestid(w, r.params);
  wtb_InsertString(w, "  ");
  json_StringValue(w, "Return", "True");
  wtb_InsertString(w, ",\r\n  ");
  json_StringValue(w, (std::string("NumOf") + list).c_str(), "1");
  wtb_InsertString(w, (",\r\n  \"" + std::string(list) + "\":\r\n   [\r\n     {" + row + "}\r\n   ]\r\n}\r\n").c_str());
  std::string body = wtb_GetTextString(w);
  wtb_free(w);
  return body;
}

void redirect_query(const Request& r) {
  // This lookup requires change access, like the redirect-changing commands.
  ADMIT(Access::kChange, "Name", "SessionID");
  const char* name = param(r, "Name");
  if (!length_within(name, 1, kMaxName)) return reply_error(r.sid, r.params, 23);
  std::string domain(name);
  // The lookup uses the lower-cased name, while the reply echoes the name as it was sent.
  for (char& c : domain) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  uint32_t ip = 0;
  uint32_t ttl = 0;
  uint8_t enable = 0;
  char note[1024] = "";
  // The note buffer's length leaves room for its NUL.
  if (policydb_dns_redirect_hit(domain.c_str(), &ip, &ttl, &enable, note, sizeof note - 1)) {
    const std::string row = member("Domain", name) + ", " + member("IP", dotted(ip)) + ", " +
                            member("TTL", std::to_string(ttl)) + ", " + member("Enable", enable ? "1" : "0") + ", " +
                            member("Note", note);
    return reply_text(r.sid, r.request, query_body(r, "UserRedirectLists", row).c_str());
  }
  char text[1024] = "";
  int32_t system_ttl = 0;
  uint32_t system_ip = 0;
  // A system hit with a TTL of 0 is treated as no match, so it falls through to 111.
  if (nameres_HitRedirect(domain.c_str(), text, &system_ttl, &system_ip) && system_ttl != 0) {
    // The last byte is forced to NUL so that the text is terminated whatever the resolver wrote.
    text[sizeof text - 1] = '\0';
    const std::string row = member("Domain", name) + ", " + member("IP", text);
    return reply_text(r.sid, r.request, query_body(r, "SystemRedirectLists", row).c_str());
  }
  reply_error(r.sid, r.params, 111);
}

void class_modify(const Request& r) {
  ADMIT(Access::kChange, "Name", "SessionID");
  const char* name = param(r, "Name");
  if (!length_within(name, 1, kMaxClass)) return reply_error(r.sid, r.params, 23);
  // Enable defaults to 1; any non-zero value switches the class on.
  const bool on = cu_strtoll(param_or(r, "Enable", "1"), nullptr, 10) != 0;
  if (!nameres_EnableRedirectClass(name, on)) return reply_error(r.sid, r.params, 111);
  reply_true(r.sid, r.params);
}

// --- balance pool -------------------------------------------------------------------------------

void balance_change(const Request& r, bool add) {
  ADMIT(Access::kChange, "IP", "SessionID");
  const char* ip = param(r, "IP");
  const char* note = param_or(r, "Note", "");
  // An empty IP answers 23 just as a malformed one does, and balance records take no default
  // address.
  if (!*ip || !ipv4(ip) || strlen(note) > kMaxNote) return reply_error(r.sid, r.params, 23);
  const uint8_t enable = cu_strtoll(param_or(r, "Enable", "1"), nullptr, 10) != 0;
  // Checking defaults to 1, like Enable.
  const uint8_t checking = cu_strtoll(param_or(r, "Checking", "1"), nullptr, 10) != 0;
  const auto call = add ? policydb_dns_balance_append : policydb_dns_balance_modify;
  if (!call(ip, enable, checking, note)) return reply_error(r.sid, r.params, add ? 110 : 111);
  reply_true(r.sid, r.params);
}

void balance_add(const Request& r) { balance_change(r, true); }
void balance_modify(const Request& r) { balance_change(r, false); }

void balance_delete(const Request& r) {
  ADMIT(Access::kChange, "IP", "SessionID");
  const char* ip = param(r, "IP");
  // Deleting an address that is not in the pool answers 111.
  if (!*ip || !ipv4(ip)) return reply_error(r.sid, r.params, 23);
  if (!policydb_dns_balance_delete(ip)) return reply_error(r.sid, r.params, 111);
  reply_true(r.sid, r.params);
}

#undef ADMIT

// Several command names are aliases for the same handler, for example "cache-del" and
// "cache-delete".
constexpr Command kDnsCommands[] = {
    {"system-list", system_list, 0},
    {"system-set", system_set, 0},
    {"cache-list", cache_list, 0},
    {"cache-del", cache_del, 0},
    {"cache-delete", cache_del, 0},
    {"cache-clean", cache_clean, 0},
    {"cache-cleanall", cache_clean, 0},
    {"redirect-list", redirect_list, 0},
    {"redirect-add", redirect_add, 0},
    {"redirect-query", redirect_query, 0},
    {"redirect-get", redirect_query, 0},
    {"redirect-modify", redirect_modify, 0},
    {"redirect-mod", redirect_modify, 0},
    {"redirect-del", redirect_del, 0},
    {"redirect-delete", redirect_del, 0},
    {"redirectclass-list", class_list, 0},
    {"redirectclass-modify", class_modify, 0},
    {"redirectclass-mod", class_modify, 0},
    {"redirectbalance-list", balance_list, 0},
    {"redirectbalance-add", balance_add, 0},
    {"redirectbalance-modify", balance_modify, 0},
    {"redirectbalance-mod", balance_modify, 0},
    {"redirectbalance-delete", balance_delete, 0},
    {"redirectbalance-del", balance_delete, 0},
};

}  // namespace

// The table is returned as a span, with its row count fixed by the array.
std::span<const Command> dns_commands() { return kDnsCommands; }

}  // namespace vor::adminweb

// The proxy host and upstream commands: parameter checks, host normalisation, the TLS text check
// and the rules store's answers mapped to error numbers.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "adminweb_console.h"
#include "adminweb_internal.h"
#include "cu_lib.h"
#include "cu_sock.h"
#include "policydb.h"
#include "vor_kit.h"

namespace vor::adminweb {

namespace {

constexpr size_t kMaxHost = 200;
constexpr size_t kMaxNote = 1024;
// The six blanks are shared by is_space and the front trim, so both ends are trimmed by the same
// set.
constexpr char kSpace[] = " \t\n\v\f\r";

// The '\0' test is needed because strchr also finds the terminator of kSpace; without it, the end
// of a string would read as a blank.
bool is_space(char c) { return c != '\0' && strchr(kSpace, c) != nullptr; }

// Cuts the port when its first occurrence ends the text.
void cut_default_port(std::string& host, const char* port) {
  // Only the first ':80' is looked at. 'a.test:8080' keeps its port because that match does not
  // end the text, and 'a:80.test:80' stays whole because its first match is inside.
  const size_t at = host.find(port);
  if (at != std::string::npos && at + strlen(port) == host.size()) host.resize(at);
}

}  // namespace

std::optional<std::string> normalise_host(const char* host, int32_t ssl_opt) {
  if (!host) return std::nullopt;
  while (is_space(*host)) ++host;
  if (strncasecmp(host, "http://", 7) == 0) host += 7;
  std::string text(host);
  cu_strtolower2(text.data());
  // Empty and too-long texts are refused before trimming, so a text of blanks alone passes here
  // and is caught only after the trim.
  if (text.empty() || text.size() > kMaxHost) return std::nullopt;
  // Both ends: blanks may also follow the prefix ("http://  a.test").
  while (!text.empty() && is_space(text.back())) text.pop_back();
  // For blanks alone, find_first_not_of gives npos; std::min turns that into the size, so the
  // whole text is erased rather than throwing.
  text.erase(0, std::min(text.find_first_not_of(kSpace), text.size()));
  // The cut uses the TLS option, so the same host with and without its scheme's default port is
  // stored the same way.
  if (ssl_opt == 0 || ssl_opt == 2) cut_default_port(text, ":80");
  if (ssl_opt == 1 || ssl_opt == 2) cut_default_port(text, ":443");
  // Blanks alone, or a bare default port, would be stored as a host nobody can ask for.
  if (text.empty()) return std::nullopt;
  return text;
}

namespace {

// The port of a host text: decimal digits alone, 1 to 65535, read as a listener's port is.
bool port_ok(std::string_view port) {
  // A port text in which the listener parser finds an address part is refused, as is one that is
  // not decimal or is out of range.
  const vor::ListenValue value = vor::split_listen_value(std::string(port).c_str());
  return value.ip.empty() && value.port_decimal && value.port_in_range();
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Labels of letters, digits, '-' and '_' between dots (a last dot allowed), with the proxy's
// wildcards; a name whose last label is a number must be a dotted IPv4 address.
bool name_ok(std::string_view name, HostFamily family) {
  const bool proxy = family == HostFamily::kProxy;
  // Empty labels are refused at the front and in the middle; one at the end, after a trailing dot,
  // is allowed.
  if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    // The cast keeps isalnum defined for bytes above 0x7f, which are then refused like any other
    // character outside the set.
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr("-_.", c) && !(proxy && (c == '*' || c == '?'))) {
      return false;
    }
  }
  // A name with a wildcard skips the address check; only the proxy family can reach this point
  // with '*' or '?'.
  if (name.find_first_of("*?") != std::string_view::npos) return true;
  std::string_view last = name.back() == '.' ? name.substr(0, name.size() - 1) : name;
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  uint32_t address = 0;
  return !all_digits(last) || cu_sock_DottedIPTo32bits(&address, std::string(name).c_str());
}

}  // namespace

bool host_form_ok(const std::string& host, HostFamily family) {
  std::string_view text = host;
  // Only the lower-case prefix is cut; any other spelling stays in the text and then fails the
  // name characters.
  if (text.substr(0, 8) == "https://") text.remove_prefix(8);
  // Addresses are IPv4 only: an IPv6 text ("[::1]:8001", "::1") matches no request's host and
  // would be cut at its first ':' on the way to the upstream.
  if (text.substr(0, 1) == "[" || std::count(text.begin(), text.end(), ':') > 1) return false;
  // The template $0 stands for the request's host, itself a name.
  std::string name(text.substr(0, text.find(':')));
  if (family == HostFamily::kUpstream) {
    // Example: '$0.example.test' is checked as 'h.example.test'. The search resumes at the
    // replaced 'h', which cannot start a new '$0'.
    for (size_t at = name.find("$0"); at != std::string::npos; at = name.find("$0", at)) name.replace(at, 2, "h");
  }
  if (!name_ok(name, family)) return false;
  const size_t colon = text.find(':');
  // Without a colon there is no port to check; otherwise everything after the first colon must
  // pass port_ok.
  return colon == std::string_view::npos || port_ok(text.substr(colon + 1));
}

namespace {

bool filled(const char* text) { return text && *text; }

bool flag_or(const Request& r, const char* name, bool fallback) {
  const char* v = param(r, name);
  // An absent parameter gives the fallback; a present one is true for any non-zero number.
  return v ? number(v) != 0 : fallback;
}

// 0 when the TLS texts build a context (freed at once) or when no TLS is asked for.
uint32_t tls_error(const Request& r, int32_t ssl_opt, HostFamily family) {
  // Only ssl_opt 1 and 2 carry TLS texts, so option 0 skips context building entirely.
  if (ssl_opt != 1 && ssl_opt != 2) return 0;
  const char* crt = param(r, "SSLCrtContent");
  const char* key = param(r, "SSLKeyContent");
  // Proxies must bring a certificate and a key. For upstreams, the texts go to context building as
  // they are, possibly NULL.
  if (family == HostFamily::kProxy && !filled(crt)) return 54;
  if (family == HostFamily::kProxy && !filled(key)) return 55;
  int32_t code = 0;
  // The context is built only to prove that the texts work and is freed at once; the add and
  // modify calls receive the same texts again.
  void* context = policydb_proxy_ssl_CtxNew(crt, key, param(r, "SSLExtraParams"), &code);
  if (context) {
    policydb_proxy_ssl_CtxFree(context);
    return 0;
  }
  // Codes -2 and -3 give the same 54 and 55 as the empty-text checks above, and -4 gives 56; any
  // other failure reports 23.
  switch (code) {
    case -2: return 54;
    case -3: return 55;
    case -4: return 56;
    default: return 23;
  }
}

// The checked parameters shared by add and modify of both families.
struct HostForm {
  // Stays 0, no TLS, when SSLOpt is absent.
  int32_t ssl_opt = 0;
  std::string host;
  // Points into the request's parameters when Note is given; otherwise it is a literal empty text.
  const char* note = "";
};

// "SSLOpt" range and TLS texts: 0 or the error.
uint32_t read_tls(const Request& r, HostFamily family, HostForm& f) {
  if (const char* v = param(r, "SSLOpt")) {
    f.ssl_opt = number(v);
    // The range is checked before the TLS texts, so an out-of-range SSLOpt never reaches context
    // building.
    if (f.ssl_opt < 0 || f.ssl_opt > 2) return 23;
  }
  return tls_error(r, f.ssl_opt, family);
}

// The normalised "Host" in one of the forms a request can match or a connection can reach.
uint32_t read_host(const Request& r, HostFamily family, HostForm& f) {
  // This uses f.ssl_opt, so read_tls must run first. With SSLOpt 1, ':443' is cut; with the option
  // still at 0, only ':80' would be cut.
  std::optional<std::string> host = normalise_host(param(r, "Host"), f.ssl_opt);
  // A normalisation failure and a form failure both report 23.
  if (!host || !host_form_ok(*host, family)) return 23;
  f.host = std::move(*host);
  return 0;
}

uint32_t read_host_and_note(const Request& r, HostFamily family, HostForm& f) {
  if (const uint32_t error = read_host(r, family, f)) return error;
  if (const char* note = param(r, "Note")) f.note = note;
  // A note of exactly 1024 bytes is accepted. The host is checked first, although both failures
  // give 23.
  return strlen(f.note) > kMaxNote ? 23 : 0;
}

// Checks presence only: an empty value counts as given.
bool missing(const Request& r, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!param(r, n)) return true;
  }
  return false;
}

const char* crt(const Request& r) { return param(r, "SSLCrtContent"); }
const char* key(const Request& r) { return param(r, "SSLKeyContent"); }
const char* extra(const Request& r) { return param(r, "SSLExtraParams"); }

// --- listings ---

// Sends a listing the rules store built; none: only the queued close ends the connection.
void send_listing(const Request& r, wtb* text, bool gzip_allowed) {
  // With no listing, nothing is written here.
  if (!text) return;
  // Only the full proxy list passes the request, which gives the reply the chance to use gzip; the
  // other listings reply without it.
  reply_text(r.sid, gzip_allowed ? r.request : nullptr, wtb_GetTextString(text));
  wtb_free(text);
}

// The session check of a listing and its two flags; tls is never true for the keeper.
uint32_t listing_flags(const Request& r, bool tls_default, uint8_t* counters, uint8_t* tls) {
  // A failed session check stops before either flag is written, so the callers' zero defaults
  // stay.
  if (const uint32_t error = check_session(r, Access::kRead)) return error;
  *counters = flag_or(r, "IncludeStat", true) ? 1 : 0;
  *tls = flag_or(r, "IncludeCrt", tls_default) && session_role(param(r, "SessionID")) == 0 ? 1 : 0;
  return 0;
}

void proxy_list(const Request& r) {
  uint8_t counters = 0, tls = 0;
  // The full proxy list defaults IncludeCrt to off, while the single queries default it to on.
  if (const uint32_t error = listing_flags(r, false, &counters, &tls)) return reply_error(r.sid, r.params, error);
  send_listing(r, policydb_proxy_stat_GetProxyListAllByJson_ext(param(r, "RequestID"), counters, tls), true);
}

void proxy_query(const Request& r) {
  if (missing(r, {"SessionID", "ProxyID"})) return reply_error(r.sid, r.params, 23);
  uint8_t counters = 0, tls = 0;
  if (const uint32_t error = listing_flags(r, true, &counters, &tls)) return reply_error(r.sid, r.params, error);
  const int32_t wid = number(param(r, "ProxyID"));
  // Negative ids are refused before the rules store is asked.
  if (wid < 0) return reply_error(r.sid, r.params, 23);
  send_listing(r, policydb_proxy_stat_GetProxyInfoByJson_ext(wid, param(r, "RequestID"), counters, tls), false);
}

void upstream_list(const Request& r) {
  if (missing(r, {"SessionID", "ProxyID"})) return reply_error(r.sid, r.params, 23);
  uint8_t counters = 0, tls = 0;
  if (const uint32_t error = listing_flags(r, false, &counters, &tls)) return reply_error(r.sid, r.params, error);
  const int32_t wid = number(param(r, "ProxyID"));
  if (wid < 0) return reply_error(r.sid, r.params, 23);
  send_listing(r, policydb_proxy_stat_GetUpstreamListAllByJson_ext(wid, param(r, "RequestID"), counters, tls),
               false);
}

void upstream_query(const Request& r) {
  if (missing(r, {"SessionID", "ProxyID", "UpstreamID"})) return reply_error(r.sid, r.params, 23);
  uint8_t counters = 0, tls = 0;
  if (const uint32_t error = listing_flags(r, true, &counters, &tls)) return reply_error(r.sid, r.params, error);
  const int32_t wid = number(param(r, "ProxyID")), upstream = number(param(r, "UpstreamID"));
  // The session is checked before the ids are read, so an expired session reports its error even
  // when the ids are bad.
  if (wid < 0 || upstream < 0) return reply_error(r.sid, r.params, 23);
  send_listing(r,
               policydb_proxy_stat_GetUpstreamInfoByJson_ext(wid, upstream, param(r, "RequestID"), counters, tls),
               false);
}

// --- proxy changes ---

void proxy_add(const Request& r) {
  // The checks run in this order: presence, session with change access, TLS option and texts,
  // host, then balance and note. Each failure replies and stops.
  if (missing(r, {"Host", "Balance", "SessionID"})) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  HostForm f;
  if (const uint32_t error = read_tls(r, HostFamily::kProxy, f)) return reply_error(r.sid, r.params, error);
  if (const uint32_t error = read_host(r, HostFamily::kProxy, f)) return reply_error(r.sid, r.params, error);
  const int32_t balance = number(param(r, "Balance"));
  if (const char* note = param(r, "Note")) f.note = note;
  if (balance < 0 || balance > 2 || strlen(f.note) > kMaxNote) return reply_error(r.sid, r.params, 23);
  // Preset so that, if the store writes no id, the cast below reads it as -1 and the reply is
  // error 10.
  uint32_t wid = UINT32_MAX;
  if (policydb_proxy_append_ext(f.host.c_str(), static_cast<uint8_t>(balance), f.note, f.ssl_opt, crt(r), key(r),
                                extra(r), &wid)) {
    Body body(r.params, true);
    return reply_text(r.sid, body.number("ProxyID", static_cast<int32_t>(wid)).finish());
  }
  // A failed append with a non-negative id replies false with ErrorNo 50 and that id.
  if (static_cast<int32_t>(wid) < 0) return reply_error(r.sid, r.params, 10);
  Body body(r.params, false);
  reply_text(r.sid, body.number("ErrorNo", 50).number("ProxyID", static_cast<int32_t>(wid)).finish());
}

void proxy_modify(const Request& r) {
  if (missing(r, {"ProxyID", "Host", "Balance", "SessionID"})) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  HostForm f;
  if (const uint32_t error = read_tls(r, HostFamily::kProxy, f)) return reply_error(r.sid, r.params, error);
  // Unlike add, the id is checked between TLS and host, and the note goes through
  // read_host_and_note.
  const int32_t wid = number(param(r, "ProxyID"));
  if (wid < 0) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = read_host_and_note(r, HostFamily::kProxy, f)) return reply_error(r.sid, r.params, error);
  const int32_t balance = number(param(r, "Balance"));
  if (balance < 0 || balance > 2) return reply_error(r.sid, r.params, 23);
  if (!policydb_proxy_modify_ext(wid, f.host.c_str(), static_cast<uint8_t>(balance), f.note, f.ssl_opt, crt(r),
                                 key(r), extra(r))) {
    // Any modify failure reports 51, and the Enable step below is not reached.
    return reply_error(r.sid, r.params, 51);
  }
  // The host change stays; an enable that did not reach the database must not read as done.
  if (const char* enable = param(r, "Enable")) {
    // Enable is applied only when it is given and only after the modify succeeded; a non-zero
    // value enables.
    if (!policydb_proxy_enable_2(wid, number(enable) != 0 ? 1 : 0)) return reply_error(r.sid, r.params, 10);
  }
  Body body(r.params, true);
  reply_text(r.sid, body.number("ProxyID", wid).finish());
}

void proxy_del(const Request& r) {
  if (missing(r, {"ProxyID", "SessionID"})) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  const int32_t wid = number(param(r, "ProxyID"));
  if (wid < 0) return reply_error(r.sid, r.params, 23);
  // A failed delete reports 10 whatever the cause.
  if (!policydb_proxy_delete(wid)) return reply_error(r.sid, r.params, 10);
  Body body(r.params, true);
  reply_text(r.sid, body.number("ProxyID", wid).finish());
}

void proxy_clean(const Request& r) {
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  // Needs no parameters beyond a session with change access.
  if (!policydb_proxy_clean()) return reply_error(r.sid, r.params, 10);
  reply_true(r.sid, r.params);
}

void proxy_enable(const Request& r) {
  if (missing(r, {"ProxyID", "SessionID", "Enable"})) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  const int32_t wid = number(param(r, "ProxyID"));
  if (wid < 0) return reply_error(r.sid, r.params, 23);
  // Any non-zero Enable enables; a value reading as 0 disables.
  if (!policydb_proxy_enable_2(wid, number(param(r, "Enable")) != 0 ? 1 : 0)) return reply_error(r.sid, r.params, 10);
  Body body(r.params, true);
  reply_text(r.sid, body.number("ProxyID", wid).finish());
}

// --- upstream changes ---

// add and modify: session, TLS, ids, host and note; 0 or the error.
uint32_t upstream_form(const Request& r, bool with_upstream, int32_t* wid, int32_t* upstream, HostForm& f) {
  // Shared by upstream add and modify: session, TLS, ids, then host and note, with the first error
  // returned.
  if (const uint32_t error = check_session(r, Access::kChange)) return error;
  if (const uint32_t error = read_tls(r, HostFamily::kUpstream, f)) return error;
  *wid = number(param(r, "ProxyID"));
  *upstream = with_upstream ? number(param(r, "UpstreamID")) : 0;
  if (*wid < 0 || *upstream < 0) return 23;
  return read_host_and_note(r, HostFamily::kUpstream, f);
}

void reply_pair(const Request& r, int32_t wid, int32_t upstream) {
  Body body(r.params, true);
  reply_text(r.sid, body.number("ProxyID", wid).number("UpstreamID", upstream).finish());
}

void upstream_add(const Request& r) {
  if (missing(r, {"ProxyID", "Host", "SessionID"})) return reply_error(r.sid, r.params, 23);
  int32_t wid = 0, unused = 0;
  HostForm f;
  if (const uint32_t error = upstream_form(r, false, &wid, &unused, f)) return reply_error(r.sid, r.params, error);
  uint32_t upstream = 0;
  if (!policydb_upstream_append_ext(wid, f.host.c_str(), 1, f.note, f.ssl_opt, crt(r), key(r), extra(r),
                                    &upstream)) {
    // An append failure reports 52; a modify failure below reports 53.
    return reply_error(r.sid, r.params, 52);
  }
  // The upstream id written by the store is returned next to the proxy id.
  reply_pair(r, wid, static_cast<int32_t>(upstream));
}

void upstream_modify(const Request& r) {
  if (missing(r, {"ProxyID", "UpstreamID", "Host", "SessionID"})) return reply_error(r.sid, r.params, 23);
  int32_t wid = 0, upstream = 0;
  HostForm f;
  if (const uint32_t error = upstream_form(r, true, &wid, &upstream, f)) return reply_error(r.sid, r.params, error);
  if (!policydb_upstream_modify_ext(upstream, wid, f.host.c_str(), 1, f.note, f.ssl_opt, crt(r), key(r),
                                    extra(r))) {
    return reply_error(r.sid, r.params, 53);
  }
  reply_pair(r, wid, upstream);
}

void upstream_del(const Request& r) {
  if (missing(r, {"ProxyID", "UpstreamID", "SessionID"})) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  const int32_t wid = number(param(r, "ProxyID")), upstream = number(param(r, "UpstreamID"));
  if (wid < 0 || upstream < 0) return reply_error(r.sid, r.params, 23);
  if (!policydb_upstream_delete(wid, upstream)) return reply_error(r.sid, r.params, 10);
  // The reply echoes the ids that were given, after the store's delete succeeded.
  reply_pair(r, wid, upstream);
}

// Each command name maps to its handler; the third field is 0 in every entry of both tables.
constexpr Command kProxy[] = {{"list", proxy_list, 0},     {"query", proxy_query, 0}, {"add", proxy_add, 0},
                              {"modify", proxy_modify, 0}, {"del", proxy_del, 0},     {"clean", proxy_clean, 0},
                              {"enable", proxy_enable, 0}};
constexpr Command kUpstream[] = {{"list", upstream_list, 0},
                                 {"query", upstream_query, 0},
                                 {"add", upstream_add, 0},
                                 {"modify", upstream_modify, 0},
                                 {"del", upstream_del, 0}};

}  // namespace

// Spans over static tables, valid for the life of the program.
std::span<const Command> proxy_commands() { return kProxy; }
std::span<const Command> upstream_commands() { return kUpstream; }

}  // namespace vor::adminweb

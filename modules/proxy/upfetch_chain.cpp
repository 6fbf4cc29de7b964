// The read slot: every complete request head runs the admission chain (access lists, pause,
// loop, canonical form, rewrite and protection rules, plug-ins, proxy hosts, cache classification
// and hit, the upstream's address and the pipe); the later chunks of a taken request are body
// for its upstream.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <strings.h>

#include "addrline.h"
#include "conduit.h"
#include "policydb.h"
#include "reqgate.h"
#include "upfetch.h"
#include "upfetch_chain.h"
#include "upfetch_internal.h"
#include "upfetch_plugins.h"
#include "upfetch_referer.h"
#include "upfetch_request.h"
#include "vor_bigbox.h"
#include "vor_kit.h"

namespace vor::upfetch {

namespace {

// Delay in milliseconds handed to edgeserv_close or close_after_answer whenever a request is
// refused, cannot be keyed or routed, or its pipe or filter fails.
constexpr uint32_t kRefuseCloseMs = 2000;
// Delay used only by answered_close, for a kept-alive connection whose request a rewrite or
// protection rule answered.
constexpr uint32_t kAnsweredCloseMs = 6000;
// Length of the client address text kept in Request::ip; the array adds one byte for the
// terminator.
constexpr size_t kAddressText = 64;
// Buffer size for a rewrite result, a protection location and the Referer value read from the
// head.
constexpr int32_t kRuleText = 4096;

using PageFn = void (*)(int64_t sid, const char* title, const char* text);

// What the chain knows of the request it judges.
struct Request {
  int64_t sid;
  client_rec* client;
  http_parser* parser;
  // Filled by read_address; it stays empty when there is no bigbox or the lookup fails.
  char ip[kAddressText + 1] = "";
  uint16_t port = 0;
  // Low end of the range addrline::parse_line makes of ip; it stays 0 when ip does not parse, and
  // the access lists then see 0.
  uint32_t address = 0;
  char method[8] = "";
  // Written by read_key and written again after a rewrite and after the plug-ins, so each later
  // step sees the current head.
  char key[kKeySize] = "";
  char host[kHostSize] = "";
  // Set by choose_upstream and lower-cased before classification and DNS.
  char upstream[kHostSize] = "";
};

// Callers pass (0,1,0) for a refusal, (0,0,0) when a rewrite rule answered, and (1,0,member) for a
// cache hit.
void probe(const Request& r, uint8_t hit, uint8_t refused, uint8_t member) {
  seams::rtp_message(r.sid, hit, refused, member, r.parser);
}

// Refused: the page only when the request is complete, then no more of it is read.
void refuse(Request& r, PageFn page, const char* text) {
  // A page is written only for a complete request; either way the ERROR state makes
  // upfetch_on_read close on later reads rather than judge them again.
  if (r.client->state == EDGESERV_STATE_COMPLETE && page) page(r.sid, nullptr, text);
  r.client->state = EDGESERV_STATE_ERROR;
  edgeserv_close(r.sid, kRefuseCloseMs);
}

// Ends a request a rule answered; a kept-alive connection waits for the client's next one.
void answered_close(Request& r) {
  // kTakenAnswered makes forward_body drop any later chunk on this connection.
  r.client->taken = kTakenAnswered;
  if (wants_close(r.parser)) {
    edgeserv_TryFasterSafeClose(r.sid);
  } else {
    close_after_answer(r.sid, kAnsweredCloseMs);
  }
}

// Taken and closed after a page (or none) for a request that cannot go on.
void end_request(Request& r, PageFn page, const char* text) {
  // Unlike refuse, the state is left as it is and close_after_answer also calls
  // edgeserv_AnswerDone.
  r.client->taken = kTakenAnswered;
  if (r.client->state == EDGESERV_STATE_COMPLETE && page) page(r.sid, nullptr, text);
  close_after_answer(r.sid, kRefuseCloseMs);
}

std::string filled(const char* format, const char* value) {
  char text[256];
  // Text longer than 255 characters is cut off; each format holds a single %s.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool read_address(Request& r) {
  vor_bigbox* bb = bigbox();
  // The address comes only from the bigbox here; there is no cu_sock_GetPeer fallback as in
  // client_address.
  if (bb && vor_bigbox_GetSockIP(bb, r.sid, r.ip, static_cast<int32_t>(sizeof r.ip), &r.port)) {
    if (const auto range = addrline::parse_line(r.ip)) r.address = range->low;
  }
  return true;
}

bool has_header(http_parser* parser, const char* name) { return http_parser_IsKey(parser, name); }

// Access lists and the pause; true when the request was refused.
bool access_refused(Request& r) {
  // Checked in order: blacklist, transparent proxy, region, whitelist, pause; the first match
  // refuses, with 403 except for the pause's 503.
  if (policydb_black_IsHit(r.address)) {
    display_line("[Proxy -> HitBlackList] %s\r\n", r.ip);
    refuse(r, edgeserv_return403, filled("Forbidden - By BlackList(%s)", r.ip).c_str());
    return true;
  }
  // A head carrying X-Forwarded-For or X-Real-IP is let through only if it also has X-Quorin, the
  // header upfetch_stamp_x_quorin writes upstream.
  if (policydb_system_get_BlockTransparentProxyAccess() &&
      (has_header(r.parser, "X-Forwarded-For") || has_header(r.parser, "X-Real-IP")) &&
      !has_header(r.parser, "X-Quorin")) {
    refuse(r, edgeserv_return403, filled("Forbidden - By BlackList Of Transparent Proxy (%s)", r.ip).c_str());
    return true;
  }
  if (seams::region_blocks(r.address)) {
    refuse(r, edgeserv_return403, filled("Forbidden - By BlackList Of Region(%s)", r.ip).c_str());
    return true;
  }
  if (policydb_system_get_EnableWhiteList() && !policydb_white_IsHit(r.address)) {
    refuse(r, edgeserv_return403, "Forbidden - By WhiteList");
    return true;
  }
  if (!policydb_system_get_IsRunning()) {
    display_line("[Proxy] pause! server is not running!\r\n");
    probe(r, 0, 1, 0);
    refuse(r, edgeserv_return503, "Service Temporarily Unavailable - Quorin Is Paused");
    return true;
  }
  return false;
}

// The request passed through this node before: its X-Quorin holds our own token.
bool loops(Request& r) {
  char value[1024];
  const char* token = edgeserv_XFlag();
  if (!token || !*token || !http_parser_GetKey(r.parser, "X-Quorin", value, sizeof value)) return false;
  // strcasestr matches the token anywhere in the value, ignoring case, so a token among several
  // comma-separated entries still counts as a loop.
  if (!strcasestr(value, token)) return false;
  display_line("[Proxy] X-Quorin: %s is recreated!\r\n", token);
  probe(r, 0, 1, 0);
  // A looping request gets a 200 page and is closed through refuse, so it never goes upstream
  // again.
  refuse(r, edgeserv_return200, "Welcome To Quorin!");
  return true;
}

bool read_key(Request& r) {
  // False when the method cannot be read or cache_key cannot build the key and host.
  return http_parser_GetMothod(r.parser, r.method) && cache_key(r.parser, r.key, r.host, r.method);
}

// A key that cannot be made ends the request without a page.
void drop_unkeyed(Request& r) {
  probe(r, 0, 1, 0);
  r.client->state = EDGESERV_STATE_ERROR;
  // The request counts as taken, and no page is sent before the close.
  r.client->taken = 1;
  edgeserv_TryFasterSafeClose(r.sid);
}

// kPass: no rule applied; kAnswered: a response is queued; kRewritten: the head was changed and
// must be keyed again.
enum class Rule : uint8_t { kPass, kAnswered, kRewritten };

void replace_host(Request& r, const std::string& new_host) {
  // The Host header is changed only when the new host differs, ignoring case.
  if (strcasecmp(new_host.c_str(), r.host) != 0) http_parser_ModifyKey(r.parser, "Host", new_host.c_str());
}

// A rewrite rule: a redirect, a rewrite in place, or a 400 page for an empty target.
Rule rewrite(Request& r) {
  char result[kRuleText] = "";
  uint8_t redirect = 0;
  if (!policydb_rewrite_IsHit(r.key, result, sizeof result, &redirect)) return Rule::kPass;
  std::string_view target(result);
  int scheme = 2;
  if (starts_ignore_case(target, "http://")) {
    scheme = 0;
    target.remove_prefix(7);
  } else if (starts_ignore_case(target, "https://")) {
    scheme = 1;
    target.remove_prefix(8);
  }
  const std::string text(target);
  display_line("[RewriteHit: RequestUrl -> RewriteUrl] %s -> %s\r\n", r.key, text.c_str());
  if (redirect == 1) {
    if (text == r.key) {
      const bool tls = edgeserv_ClientSSLOn(r.sid) != 0;
      if (tls ? scheme != 0 : scheme != 1) return Rule::kRewritten;
    }
    // An empty target with redirect set falls through to the 400 page.
    if (!text.empty()) {
      edgeserv_return30X(r.sid, result);
      return Rule::kAnswered;
    }
  } else if (!text.empty()) {
    // The host part is the text before the first slash, cut to kHostSize-1; e.g. other.host/a/b
    // gives Host other.host and target /a/b.
    const size_t slash = text.find('/');
    replace_host(r, text.substr(0, std::min<size_t>(slash, kHostSize - 1)));
    if (slash != std::string::npos) {
      http_parser_ModifyRequest(r.parser, text.substr(slash).c_str());
    } else {
      // Without a slash, CONNECT keeps the whole text as its target and any other method gets /.
      http_parser_ModifyRequest(r.parser, std::strcmp(r.method, "CONNECT") == 0 ? text.c_str() : "/");
    }
    return Rule::kRewritten;
  }
  edgeserv_return400(r.sid, nullptr, "Bad Request - By Rewriting Rules");
  return Rule::kAnswered;
}

// A hotlink protection rule on a Referer from another site.
Rule protect(Request& r) {
  char referer[kRuleText];
  // A missing or empty Referer never triggers protection.
  if (!http_parser_GetKey(r.parser, "Referer", referer, sizeof referer) || !*referer) return Rule::kPass;
  if (referer_is_own_host(referer, r.host)) return Rule::kPass;
  char location[kRuleText] = "";
  if (!policydb_protect_IsHit(r.key, referer, location, sizeof location)) return Rule::kPass;
  std::string_view bare(location);
  if (starts_ignore_case(bare, "http://")) bare.remove_prefix(7);
  if (bare == r.key) return Rule::kPass;
  std::string_view shown(referer);
  if (starts_ignore_case(shown, "http://")) shown.remove_prefix(7);
  display_line("[ProtectHit: RequestUrl -> RefererUrl -> LocationUrl] %s -> %s -> %s\r\n", r.key,
               std::string(shown).c_str(), location);
  // An empty location from a matching rule yields a 400 page instead of a redirect.
  if (*location) {
    edgeserv_return30X(r.sid, location);
  } else {
    edgeserv_return400(r.sid, nullptr, "Bad Request - By Protecting Rules");
  }
  return Rule::kAnswered;
}

// Gives each request on a kept-alive connection these starting values; classify_and_hit then
// overwrites several of them through reqgate_NewRequest_v4.
void reset_request_fields(client_rec* client) {
  client->lifetime = 0;
  client->cache_kind = 0;
  client->icookie = 1;
  client->expired = 0;
  client->revalidate = 0;
  client->rewritten = 0;
  client->disk_permission = 1;
  client->disk_refusal = 0;
}

// The upstream of the request: its proxy host's, or the request's own host when rewritten or
// when the node is an open proxy. False when the request ended here.
bool choose_upstream(Request& r, bool rewritten) {
  uint32_t proxy_tls = 0;
  // proxy_hit fills upstream, user_id, host_id and proxy_tls when a proxy host matches.
  if (proxy_hit(r.sid, r.ip, r.address, r.parser, r.key, r.host, r.upstream, &r.client->user_id, &r.client->host_id,
                &proxy_tls)) {
    if (proxy_tls == 1 && !edgeserv_ClientSSLOn(r.sid)) {
      probe(r, 0, 1, 0);
      r.client->taken = kTakenAnswered;
      if (r.client->state == EDGESERV_STATE_COMPLETE) {
        const std::string location = std::string("https://") + r.key;
        edgeserv_return301(r.sid, location.c_str());
      }
      close_after_answer(r.sid, kRefuseCloseMs);
      return false;
    }
    return true;
  }
  // No proxy host matched but a rewrite did: the request's own Host, re-read after the rewrite, is
  // the upstream.
  if (rewritten) {
    std::snprintf(r.upstream, sizeof r.upstream, "%s", r.host);
    return true;
  }
  if (module().settings.open_proxy && http_parser_GetKey(r.parser, "Host", r.upstream, sizeof r.upstream)) return true;
  // An open proxy whose Host header cannot be read also ends here, but without the log line.
  if (!module().settings.open_proxy && module().settings.show_invalid_requests) {
    vor::console_line("[Proxy -> InvalidRequest] from [%s:%d] to [%s]\r\n", r.ip, r.port, r.host);
  }
  probe(r, 0, 1, 0);
  end_request(r, edgeserv_return400, "Bad Request - Invalid Host");
  return false;
}

void lower_case(char* text) {
  for (; *text; ++text) *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

bool classify_and_hit(Request& r) {
  client_rec* c = r.client;
  // Any result other than 1 closes the connection at once without a page.
  if (reqgate_NewRequest_v4(r.sid, r.parser, r.key, &c->cache_kind, &c->icookie, &c->lifetime, &c->disk_permission,
                            &c->disk_refusal) != 1) {
    c->state = EDGESERV_STATE_ERROR;
    edgeserv_ForceClose(r.sid);
    return false;
  }
  if (seams::hit_cache(r.sid, r.parser, r.key, c)) {
    // A hit is answered from the cache; member is 1 only for cache_kind 3.
    probe(r, 1, 0, c->cache_kind == 3 ? 1 : 0);
    c->taken = kTakenAnswered;
    return false;
  }
  return true;
}

void admission_chain(int64_t sid, client_rec* client, const char* body, int32_t body_len) {
  // Aggregate initialisation sets sid, client and parser; every other field takes its default.
  Request r{sid, client, client->parser};
  read_address(r);
  if (access_refused(r) || loops(r)) return;
  if (!upfetch_normalize_request(module().ctx.load(), sid, r.parser)) {
    display_line("[Proxy] normalize http header error!\r\n");
    probe(r, 0, 1, 0);
    refuse(r, edgeserv_return400, "Bad Request - HTTP Request Error");
    return;
  }
  if (!read_key(r)) return drop_unkeyed(r);
  bool rewritten = false;
  if (policydb_rewrite_IsExist()) {
    const Rule rule = rewrite(r);
    if (rule == Rule::kAnswered) {
      probe(r, 0, 0, 0);
      return answered_close(r);
    }
    if (rule == Rule::kRewritten) {
      rewritten = true;
      // The rewritten head is keyed again so protection, the plug-ins and proxy_hit judge the new
      // URL.
      if (!read_key(r)) return drop_unkeyed(r);
    }
  }
  if (policydb_protect_IsExist() && protect(r) == Rule::kAnswered) {
    probe(r, 0, 1, 0);
    return answered_close(r);
  }
  reset_request_fields(client);
  // When a plug-in returns false, the chain stops without any page or close of its own.
  if (!plugins::request_http(sid, r.parser)) return;
  if (!read_key(r)) return drop_unkeyed(r);
  if (!choose_upstream(r, rewritten)) return;
  lower_case(r.upstream);
  if (!classify_and_hit(r)) return;
  char resolved[32] = "";
  // When dns_start takes the request, it goes on later with the body passed here; otherwise the
  // pipe opens now with whatever resolved holds.
  if (dns_start(sid, client, body, body_len, r.upstream, resolved)) {
    display_line("[Proxy -> Dns] start asyn-dns-request (%s)!\r\n", r.upstream);
    return;
  }
  open_upstream(sid, client, r.upstream, r.ip, resolved, r.key, body, body_len);
}

// A later chunk of a taken request: body for its upstream.
void forward_body(int64_t sid, client_rec* client, const char* body, int32_t body_len) {
  // Answered here: the connection's pipe, if any, belongs to an earlier request.
  if (client->taken == kTakenAnswered) return;
  edgeserv_unclose(sid);
  // A chunk the content hook refuses is dropped and the connection stays open.
  if (!request_content_accepted(sid, client->parser, body, body_len)) return;
  const int64_t upstream = conduit_GetAnotherSid(sid);
  // No pipe partner: a complete request gets a 502 before the close.
  if (upstream <= 0) {
    display_line("[Proxy -> Pipe] cann't find response (request = %lld)!\r\n", static_cast<long long>(sid));
    if (client->state == EDGESERV_STATE_COMPLETE) edgeserv_return502(sid, nullptr, "Bad Gateway - Pipe Is Gone");
    client->state = EDGESERV_STATE_ERROR;
    edgeserv_close(sid, kRefuseCloseMs);
    return;
  }
  conduit_WriteToResponse(upstream, body, static_cast<uint32_t>(body_len));
  // Upload bytes are counted only when both host statistics and page-view statistics are on.
  if (module().settings.host_statistics && policydb_system_get_IsUsedPageViewStat()) {
    count_upload(sid, static_cast<uint64_t>(body_len));
  }
}

}  // namespace

void close_after_answer(int64_t sid, uint32_t delay_ms) {
  edgeserv_close(sid, delay_ms);
  edgeserv_AnswerDone(sid);
}

bool request_content_accepted(int64_t sid, http_parser* request, const char* body, int32_t len) {
  // An empty or negative length is accepted without calling the hook; otherwise a nonzero hook
  // result accepts the chunk.
  return len <= 0 || upfetch__request_content_hook(sid, request, body, static_cast<uint32_t>(len)) != 0;
}

void open_upstream(int64_t sid, client_rec* client, const char* upstream, const char* client_ip,
                   const char* upstream_ip, const char* key, const char* body, int32_t body_len) {
  const int64_t upstream_sid = conduit_BuildResponseSid_v2(bigbox(), upstream, sid, client->user_id, client->host_id);
  // A pipe that cannot be built closes the client without a page, after a probe with all flags 0.
  if (upstream_sid <= 0) {
    display_line("[Proxy] build pipe fail (host = %s)!\r\n", upstream);
    seams::rtp_message(sid, 0, 0, 0, client->parser);
    client->state = EDGESERV_STATE_ERROR;
    edgeserv_close(sid, kRefuseCloseMs);
    return;
  }
  // Stamped after the pipe exists and before the head is forwarded; with no resolved address
  // should_stamp cannot parse the upstream and mode 1 stamps.
  upfetch_stamp_x_quorin(module().ctx.load(), client->parser, sid, client_ip, upstream_ip);
  send_upstream(sid, client, upstream_sid, key, body, body_len);
}

void send_upstream(int64_t sid, client_rec* client, int64_t upstream_sid, const char* key, const char* body,
                   int32_t body_len) {
  char method[8];
  char made[kKeySize];
  char host[kHostSize];
  http_parser* parser = client->parser;
  if (!key) {
    // With no key given, it is rebuilt from the head; failing that, nothing is sent and the client
    // is left as it is.
    if (!http_parser_GetMothod(parser, method) || !cache_key(parser, made, host, method)) return;
    key = made;
  }
  if (!reqgate_NewFilter_v4(sid, parser, upstream_sid, key, client->cache_kind, client->icookie, client->lifetime,
                            client->expired, client->revalidate, client->rewritten, client->disk_permission)) {
    // The upstream connection stays unused and goes with the client.
    edgeserv_return502(sid, nullptr, "Bad Gateway - Cann't Connect To Upstream Server");
    client->state = EDGESERV_STATE_ERROR;
    edgeserv_close(sid, kRefuseCloseMs);
    return;
  }
  // From here later reads of this connection go to forward_body as body for upstream_sid.
  client->taken = 1;
  upfetch_forward_head(sid, upstream_sid, parser);
  // A revalidation flag is used once: reset, and the conditional keys removed from the parser
  // after the head was forwarded.
  if (client->revalidate == 1) {
    client->revalidate = 0;
    http_parser_DelKey(parser, "If-Modified-Since");
    http_parser_DelKey(parser, "If-None-Match");
  }
  if (body_len <= 0) {
    // A zero-length write is made even when there is no body.
    conduit_WriteToResponse(upstream_sid, body, 0);
  } else if (request_content_accepted(sid, parser, body, body_len)) {
    conduit_WriteToResponse(upstream_sid, body, static_cast<uint32_t>(body_len));
  }
}

}  // namespace vor::upfetch

using namespace vor::upfetch;

uint8_t upfetch_on_read(edgeserv_ctx*, int64_t sid, const char*, int32_t, const char* body, int32_t body_len) {
  client_rec* client = edgeserv_GetClient_BySid(sid);
  if (!client) {
    display_line("[Proxy] client isn't exist(sid=%lld)!\r\n", static_cast<long long>(sid));
    return 0;
  }
  switch (client->state) {
    // The head is not complete yet, so nothing is judged.
    case EDGESERV_STATE_NEW:
    case EDGESERV_STATE_HEAD:
      return 0;
    case EDGESERV_STATE_BODY:
    case EDGESERV_STATE_COMPLETE:
      // A taken request, including one already answered, goes to forward_body; otherwise the head
      // runs the admission chain.
      if (client->taken) {
        forward_body(sid, client, body, body_len);
      } else {
        admission_chain(sid, client, body, body_len);
      }
      return 0;
    case EDGESERV_STATE_ERROR:
      // Refused already, its page queued: the page goes out, then the close; nothing more is read
      // as a request. A force close here would drop the page.
      edgeserv_close(sid, 0);
      return 0;
    // Any other state is treated as a broken head and closed at once.
    default:
      display_line("[Proxy] client request http header error!\r\n");
      edgeserv_ForceClose(sid);
      return 0;
  }
}

// The streaming probes: an admin connection becomes a live list of matching requests or disk-cache
// operations, as plain text or as an HTML page, until it closes. The rules store formats the
// lines and calls the writers here; a writer drops lines while the client is far behind.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <fstream>
#include <sstream>
#include <string>

#include "adminweb_console.h"
#include "adminweb_internal.h"
#include "cu_date.h"
#include "cu_sock.h"
#include "edgeserv.h"
#include "policydb.h"

namespace vor::adminweb {
namespace {

constexpr char kHeadFile[] = "../modules/vuved/realtime-instantrequest-html-header.htm";
constexpr uint32_t kMaxBehind = 262144;  // bytes waiting for the client above which lines are dropped
constexpr int32_t kSendBuffer = 131072;
constexpr size_t kMaxUrl = 2048;
constexpr size_t kEscapedSize = 8232, kEscapedStop = 8167;

constexpr char kMissing[] = "Request Parameter(RequestUrl, Icase, Rules, SessionID) Is Not Exist!";
constexpr char kTimeout[] = "Quorin Session Timeout, Please Login Again!";
constexpr char kNull[] = "Request Parameter(RequestUrl) Is Null!";
constexpr char kTooBig[] = "Request Parameter(RequestUrl) Is Too Big!";
constexpr char kIcase[] = "Request Parameter(Icase) Error!";
constexpr char kRules[] = "Request Parameter(Rules) Error!";
constexpr char kRuleError[] = "Url RegEx Rules Creating Error!";

// Read once at init; absent: no head text.
std::string* g_head_file = nullptr;

void write_text(int64_t, int64_t sid, const char* line, uint32_t length) {
  if (panelhttp_GetWritableLen(sid) > kMaxBehind) return;
  panelhttp_WriteJitter(sid, line, static_cast<int32_t>(length));
}

void write_html(int64_t, int64_t sid, const char* line, uint32_t length) {
  if (panelhttp_GetWritableLen(sid) > kMaxBehind) return;
  char escaped[kEscapedSize];
  const size_t n = probe_html_escape(line, length, escaped);
  if (n > 0) panelhttp_WriteJitter(sid, escaped, static_cast<int32_t>(n));
}

void write_html_head(int64_t sid) {
  char date[64] = "";
  cu_GetGMTString2(edgeserv_mytime(), date, sizeof date);
  const std::string head = std::string(
                               "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nServer: Quorin/Vuved/3.4.2\r\n"
                               "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
                               "Cache-Control: no-cache, private, no-store, max-age=0\r\nPragma: no-cache\r\n"
                               "X-NoCache: this\r\nDate: ") +
                           date + "\r\n\r\n" + (g_head_file ? *g_head_file : "");
  panelhttp_WriteJitter(sid, head.data(), static_cast<int32_t>(head.size()));
}

// One of the two ways a probe command answers: an error reply, or a message in the page begun.
struct Variant {
  bool html;
  void fail(const Request& r, uint32_t error, const char* message) const {
    if (html) return write_html(0, r.sid, message, static_cast<uint32_t>(strlen(message)));
    reply_error(r.sid, r.params, error);
  }
  policydb_probe_writer_fn writer() const { return html ? write_html : write_text; }
};

Variant variant_of(const Request& r) {
  const char* type = param(r, "ContentType");
  return Variant{type && strcasecmp(type, "html") == 0};
}

const char* flag_text(const Request& r, const char* name, const char* fallback) {
  const char* v = param(r, name);
  return v ? v : fallback;
}
uint8_t flag(const Request& r, const char* name, const char* fallback) {
  return number(flag_text(r, name, fallback)) != 0 ? 1 : 0;
}

// Steps shared by both probes after the head: the four parameters, the session, the URL and
// its rule. The rule (a record of the rules store) or nothing when the command ended.
xcache_rules* checked_rule(const Request& r, const Variant& v, const char* url_text, const char* icase_text,
                           const char* rules_text) {
  if (!url_text || !icase_text || !rules_text || !param(r, "SessionID")) {
    v.fail(r, 23, kMissing);
    return nullptr;
  }
  if (check_session(r, Access::kRead) != 0) {
    v.fail(r, 21, kTimeout);
    return nullptr;
  }
  const char* url = strncasecmp(url_text, "http://", 7) == 0 ? url_text + 7 : url_text;
  const int32_t icase = number(icase_text), rules = number(rules_text);
  const char* message = !*url                   ? kNull
                        : strlen(url) > kMaxUrl ? kTooBig
                        : icase < 0 || icase > 1 ? kIcase
                        : rules < 0 || rules > 2 ? kRules
                                                 : nullptr;
  if (message) {
    v.fail(r, 23, message);
    return nullptr;
  }
  xcache_rules* rule = xcache_rules_make(url, icase != 0 ? 1 : 0, static_cast<uint8_t>(rules));
  if (!rule) v.fail(r, 23, kRuleError);
  return rule;
}

// The head of a stream: the send buffer, and for text the reply head without a length.
void begin_stream(const Request& r, const Variant& v) {
  cu_sock_set_send_buff(r.sid, kSendBuffer);
  if (!v.html) reply_text(r.sid, nullptr, nullptr);
}

// Registers a record whose rule was copied from shell; the shell alone is freed when the rules
// store took the record, the record and its rule when it refused it (no lines then).
template <typename Record>
void register_probe(Record* record, xcache_rules* shell, uint8_t (*add)(int64_t, Record*), int64_t sid) {
  if (add(sid, record)) {
    shell->text = nullptr;
    shell->wildcard = nullptr;
    shell->regex = nullptr;
  } else {
    free(record);
  }
  xcache_rules_free(shell);
}

void client_range(const Request& r, uint32_t* low, uint32_t* high) {
  *low = *high = 0;
  if (const char* v = param(r, "IPLow")) cu_sock_IPTo32bits(low, v);
  if (const char* v = param(r, "IPHigh")) cu_sock_IPTo32bits(high, v);
  if (*low != 0 && *high == 0) *high = *low;
  if (*low > *high) std::swap(*low, *high);
}

}  // namespace

void probe_request(const Request& r) {
  const Variant v = variant_of(r);
  if (v.html) write_html_head(r.sid);
  xcache_rules* rule = checked_rule(r, v, param(r, "RequestUrl"), param(r, "Icase"), param(r, "Rules"));
  if (!rule) return;
  uint32_t low = 0, high = 0;
  client_range(r, &low, &high);
  begin_stream(r, v);
  auto* probe = static_cast<RealtimeProbe*>(calloc(1, sizeof(RealtimeProbe)));
  if (!probe) return xcache_rules_free(rule);
  probe->rule = *rule;
  probe->show_time = flag(r, "DateTime", "0");
  probe->show_agent = flag(r, "UserAgent", "0");
  probe->show_hit = flag(r, "HitCache", "0");
  probe->show_location = flag(r, "Location", "0");
  probe->show_invalid = flag(r, "InvalidRequest", "0");
  probe->show_member_hit = flag(r, "HitMemberCache", "0");
  probe->connection_id = r.sid;
  probe->writer = v.writer();
  probe->user_data = 0;
  probe->client_low = low;
  probe->client_high = high;
  register_probe(probe, rule, policydb_rtp__add, r.sid);
}

void probe_diskcache(const Request& r) {
  const Variant v = variant_of(r);
  const char* url = param(r, "RequestUrl");
  const char* icase = param(r, "Icase");
  const char* rules = param(r, "Rules");
  if (!url || (!v.html && !*url)) {
    url = "*";
    icase = rules = "0";
  }
  if (v.html) write_html_head(r.sid);
  xcache_rules* rule = checked_rule(r, v, url, icase, rules);
  if (!rule) return;
  begin_stream(r, v);
  auto* probe = static_cast<rtdiskcache_subscriber*>(calloc(1, sizeof(rtdiskcache_subscriber)));
  if (!probe) return xcache_rules_free(rule);
  probe->rule = *rule;
  probe->connection_id = r.sid;
  probe->writer = v.writer();
  probe->user_data = 0;
  probe->show_time = flag(r, "DateTime", "1");
  probe->show_location = flag(r, "Location", "1");
  register_probe(probe, rule, policydb_rtdiskcache__add, r.sid);
}

size_t probe_html_escape(const char* in, size_t length, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < length && in[i] && o < kEscapedStop; ++i) {
    const char c = in[i];
    const char* piece = nullptr;
    switch (c) {
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case ' ': piece = "&nbsp;"; break;
      case '&': piece = "&amp;"; break;
      case '\'': piece = "&#39;"; break;
      case '"': piece = "&quot;"; break;
      case '\t': piece = "&nbsp;&nbsp;&nbsp;&nbsp;"; break;
      case '\r':
        if (i + 1 < length && in[i + 1] == '\n') ++i;
        piece = "<br>";
        break;
      case '\n': piece = "<br>"; break;
      default: out[o++] = c; continue;
    }
    const size_t n = strlen(piece);
    memcpy(out + o, piece, n);
    o += n;
  }
  out[o] = '\0';
  return o;
}

void probe_head_load() {
  std::ifstream file(kHeadFile, std::ios::binary);
  if (!file) return;
  std::ostringstream text;
  text << file.rdbuf();
  if (text.str().empty()) return;
  static std::string loaded;
  loaded = text.str();
  g_head_file = &loaded;
}


}  // namespace vor::adminweb

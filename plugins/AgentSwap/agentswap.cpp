// AgentSwap's rules and its request hook.
#include "agentswap.h"

#include <cstring>

namespace vor::agentswap {

using plugins::format;
using plugins::Scheme;

// When the ini and its ".bak" cannot be opened, the report is the only effect: display_ stays
// false and both lists stay empty, so request() passes every request on with 1.
AgentSwap::AgentSwap(const std::string& path, plugins::Output& out, Edge& edge) : out_(out), edge_(edge) {
  plugins::Config cfg = plugins::open_config(path, true);
  if (!cfg) {
    out_.report("[plugin -> AgentSwap] 'AgentSwap.ini' is not found!\r\n");
    return;
  }
  display_ = plugins::display_switch(cfg.get(), "system");
  // The three key formats share one index per rule; the two report lines are written for a
  // user-agent or request-url whose regex fails, and that index is then left out.
  const plugins::SwapNames names{"user-agent-%d", "request-url-%d", "request-rewrite-%d",
                                 "[plugin -> AgentSwap] user-agent-%u=%s cann't create regex!\r\n",
                                 "[plugin -> AgentSwap] request-url-%u=%s cann't create regex!\r\n"};
  rules_ = plugins::load_swap_rules(cfg.get(), names, out_);
  refuse_ = plugins::load_refuse_list(cfg.get(), "refuse", "[plugin -> AgentSwap -> refuse] '%s' pattern error!\r\n",
                                      out_);
}

// The key is built at most once, by whichever of the refuse check or the rule check needs it
// first; every early return of 1 leaves the request to the edge server untouched.
uint8_t AgentSwap::request(int64_t sid, http_parser* request) {
  plugins::RequestKey key;
  bool built = false;
  if (!refuse_.empty()) {
    if (!plugins::build_request_key(request, &key)) return 1;
    built = true;
    // A refused key is left alone, as the Location rewriter leaves a refused response.
    if (plugins::any_hit(refuse_, key.key)) return 1;
  }
  // With refuse entries but no rules, a key that is not refused still passes here.
  if (rules_.empty()) return 1;
  if (!built && !plugins::build_request_key(request, &key)) return 1;
  char agent[200];
  if (!plugins::header_value(request, "User-Agent", agent, sizeof agent)) return 1;
  char result[plugins::kSwapResultSize];
  // result holds the rule's rewritten URL, possibly with a scheme in front; a miss passes the
  // request on.
  if (!plugins::agentswap_rewrite_hit(rules_, agent, key.key, result)) return 1;
  const Scheme scheme = plugins::scheme_of(result);
  const char* rest = result + plugins::scheme_length(scheme);
  // A "%{REFUSE}" template passes the request on rather than answering it.
  if (std::strncmp(result, "%{REFUSE}", 9) == 0) return 1;
  if (display_) out_.console(format("[plugin -> AgentSwap: RequestUrl -> RewriteUrl] %s -> %s\r\n", key.key, rest));
  const bool tls = edge_.tls(sid);
  const bool same_scheme = scheme == Scheme::kNone || scheme == (tls ? Scheme::kHttps : Scheme::kHttp);
  if (same_scheme && std::strcmp(rest, key.key) == 0) return 1;
  if (*rest) {
    // The redirect page puts "http://" before a URL without scheme; a TLS client stays on TLS.
    const bool keep_tls = tls && scheme == Scheme::kNone && result[0] != '/' && result[0] != '.';
    edge_.redirect(sid, keep_tls ? (std::string("https://") + result).c_str() : result);
  } else {
    edge_.bad_request(sid, "Bad Request - By Plugin/AgentSwap.ini");
  }
  // Called after either answer, so a body still arriving does not run the hooks again for this
  // request.
  edge_.end_request(sid);
  return 0;
}

}  // namespace vor::agentswap

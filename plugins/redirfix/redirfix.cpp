// redirfix's rules and its response hook.
#include "redirfix.h"

#include <strings.h>

#include <cstring>

namespace vor::redirfix {

using plugins::format;
using plugins::Scheme;

// Loads redirect rewrite rules from an ini file and, on each upstream response, may replace the
// Location header of a redirect. The constructor fills the status list, the swap rules and the
// refuse list, keeping the defaults when the file cannot be opened. response then checks, in
// order, that there are rules, that the response is not from cache, that a Location exists, that
// the status is listed, that the request key builds and that it is not refused, before asking the
// rules for a rewrite. display_ decides whether rewrites and refusals are echoed to the console.
Redirfix::Redirfix(const std::string& path, plugins::Output& out) : out_(out) {
  plugins::Config cfg = plugins::open_config(path, true);
  if (!cfg) {
    out_.report("[plugin -> redirfix] 'redirfix.ini' is not found!\r\n");
    return;
  }
  display_ = plugins::display_switch(cfg.get(), "system");
  // A missing or empty key keeps the default "301,302".
  const char* statuses = cu_config_GetKey(cfg.get(), "system", "limit-response-status");
  if (statuses && *statuses) statuses_ = statuses;
  const plugins::SwapNames names{"request-url-%d", "response-location-url-%d", "response-location-rewrite-%d",
                                 "[plugin -> redirfix] request-url-%u=%s cann't create regex!\r\n",
                                 "[plugin -> redirfix] response-location-url-%u=%s cann't create regex!\r\n"};
  rules_ = plugins::load_swap_rules(cfg.get(), names, out_);
  refuse_ = plugins::load_refuse_list(cfg.get(), "refuse", "[plugin -> redirfix -> refuse] '%s' pattern error!\r\n",
                                      out_);
}

void Redirfix::response(http_parser* request, http_parser* response, bool from_cache) {
  // With no loaded rules nothing can match, so the header is never parsed.
  if (rules_.empty() || from_cache || !response) return;
  char location[4096];
  if (!plugins::header_value(response, "Location", location, sizeof location)) return;
  char status[4] = {};
  // The status is searched for as a substring of the configured text, so "307" fails against
  // "301,302" and the redirect is left alone.
  if (!http_parser_GetStatus(response, status, sizeof status) || std::strlen(status) < 3 ||
      statuses_.find(status) == std::string::npos) {
    return;
  }
  plugins::RequestKey key;
  if (!plugins::build_request_key(request, &key)) return;
  if (plugins::any_hit(refuse_, key.key)) {
    if (display_) out_.console(format("[plugin -> redirfix: RefuseUrl] %s\r\n", key.key));
    return;
  }
  const Scheme scheme = plugins::scheme_of(location);
  char result[plugins::kSwapResultSize];
  // The Location is passed without its scheme prefix, whose length comes from scheme_of.
  if (!plugins::agentswap_rewrite_hit(rules_, key.key, location + plugins::scheme_length(scheme), result)) return;
  std::string fresh = result;
  if (plugins::scheme_of(result) == Scheme::kNone) fresh = (scheme == Scheme::kHttps ? "https://" : "http://") + fresh;
  if (fresh.size() < 7 || strcasecmp(key.key, fresh.c_str() + 7) != 0) {
    plugins::set_header(response, "Location", fresh.c_str());
  }
  if (display_) {
    out_.console(format("[plugin -> redirfix] 'http://%s' location from '%s' to '%s'\r\n", key.key, location,
                        fresh.c_str()));
  }
}

}  // namespace vor::redirfix

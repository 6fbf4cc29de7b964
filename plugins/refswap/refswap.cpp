// refswap's rules, their walk and the request hook.
#include "refswap.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "upfetch_referer.h"

namespace vor::refswap {

using plugins::format;

namespace {

// Size of the key copy, the rewrite buffer and the Referer buffer.
constexpr int32_t kTextSize = 4096;

// A missing key gives the fallback, and text that is not a number gives 0.
long number(const char* text, long fallback) { return text ? std::strtol(text, nullptr, 10) : fallback; }

}  // namespace

// The key is cut to 4095 characters. Rules that do not match are skipped. A continuing match
// replaces the text and moves on, and a restarting match replaces it and goes back to rule 0 once.
// A stopping match returns its output at once. Example: with rules ^x and a restarting ^a→z,
// "a.test/" becomes "z.test/", the second pass matches nothing, and "z.test/" is returned.
std::optional<std::string> apply_rules(const std::vector<Rule>& rules, const char* key) {
  std::string work(key, strnlen(key, kTextSize - 1));
  bool matched = false;
  bool restarted = false;
  char result[kTextSize];
  for (size_t i = 0; i < rules.size();) {
    const Rule& rule = rules[i];
    if (!rule.pattern.replace(work.c_str(), rule.replacement.c_str(), result, kTextSize)) {
      ++i;
      continue;
    }
    matched = true;
    if (rule.flag == kContinue) {
      work = result;
      ++i;
    } else if (rule.flag == kRestart) {
      // A second restarting match, from any rule, gives up and returns nothing.
      if (restarted) return std::nullopt;
      restarted = true;
      work = result;
      i = 0;
    } else {
      return std::string(result);
    }
  }
  // An empty string means a rule matched with an empty output, which the caller treats differently
  // from nothing.
  if (!matched) return std::nullopt;
  return work;
}

Refswap::Refswap(const std::string& path, plugins::Output& out) : out_(out) {
  plugins::Config cfg = plugins::open_config(path, false);
  if (!cfg) {
    out_.report("[plugin -> refswap] 'refswap.ini' config file cann't be found!\r\n");
    return;
  }
  cu_config* c = cfg.get();
  if (const char* v = cu_config_GetKey(c, "refswap", "display_console")) display_ = plugins::switch_on(v);
  if (const char* v = cu_config_GetKey(c, "refswap", "is-append-referer")) append_ = plugins::switch_on(v);
  if (const char* v = cu_config_GetKey(c, "refswap", "check-referer-host")) check_host_ = plugins::switch_on(v);
  // Indices 0 to 255 are read, and gaps are allowed. icase defaults to 1 and flag to 0, and any
  // flag other than 1 or 2 stops the walk.
  for (int i = 0; i <= 255; ++i) {
    const char* text = cu_config_GetKey(c, "refswap", plugins::indexed_key("request-url-%d", i).c_str());
    if (!text || !*text) continue;
    const char* replacement = cu_config_GetKey(c, "refswap", plugins::indexed_key("referer-url-%d", i).c_str());
    const long icase = number(cu_config_GetKey(c, "refswap", plugins::indexed_key("icase-%d", i).c_str()), 1);
    const long flag = number(cu_config_GetKey(c, "refswap", plugins::indexed_key("flag-%d", i).c_str()), 0);
    Rule rule;
    rule.replacement = replacement ? replacement : "";
    rule.flag = flag == 1 ? kContinue : flag == 2 ? kRestart : kStop;
    // A pattern that fails to build is dropped without a report.
    if (rule.pattern.make(text, icase != 0 ? 1 : 0, policydb::url::kRegex)) rules_.push_back(std::move(rule));
  }
  refuse_ = plugins::load_refuse_list(c, "refuse", "[plugin -> refswap -> refuse] '%s' pattern error!\r\n", out_);
}

void Refswap::request(http_parser* request) {
  if (!request) return;
  const bool has_referer = http_parser_IsKey(request, "Referer");
  // With no Referer and appending off there is nothing to do.
  if (!has_referer && !append_) return;
  plugins::RequestKey key;
  if (!plugins::request_method(request, key.method)) return;
  // A CONNECT request without a Referer is never given one.
  if (!has_referer && strcasecmp(key.method, "CONNECT") == 0) return;
  if (!plugins::build_request_key(request, &key)) return;
  char referer[kTextSize];
  const bool read = plugins::header_value(request, "Referer", referer, sizeof referer);
  // A Referer already pointing at the request's own host is kept as it is.
  if (check_host_ && read && vor::upfetch::referer_is_own_host(referer, key.host)) return;
  if (plugins::any_hit(refuse_, key.key)) {
    if (display_) out_.console(format("[plugin -> refswap -> refuse] %s\r\n", key.key));
    return;
  }
  if (!rules_.empty()) {
    if (std::optional<std::string> result = apply_rules(rules_, key.key)) {
      // An empty rewrite removes the header; the tests show every Referer line goes.
      if (result->empty()) {
        plugins::delete_header(request, "Referer");
        return;
      }
      if (plugins::scheme_of(result->c_str()) == plugins::Scheme::kNone) result->insert(0, "http://");
      if (display_) {
        out_.console(format("[plugin -> refswap -> rewrite] %s -> %s -> %s\r\n", key.key, read ? referer : "(null)",
                            result->c_str()));
      }
      // Tests show this leaves one Referer line, placed after the other headers.
      plugins::set_header(request, "Referer", result->c_str());
      return;
    }
  }
  // Also reached when the rules gave nothing, e.g. after two restarts, so a request without a
  // Referer still gets one.
  if (!has_referer) {
    const std::string value = std::string("http://") + key.host + "/";
    http_parser_InsertKey(request, "Referer", value.c_str());
    if (display_) out_.console(format("[plugin -> refswap -> append] %s -> %s\r\n", key.key, value.c_str()));
  }
}

}  // namespace vor::refswap

// HdrTweak's rules and its two hooks.
#include "hdrtweak.h"

#include <strings.h>

#include <cstring>

#include "cu_lib.h"

namespace vor::hdrtweak {

using plugins::format;

namespace {

// Indexes 0 to 10239 are read; a rule at 10240 or above is never seen.
constexpr int kRuleCount = 10240;
// Each host is cut to 256 characters; a longer host still gives one rule from its first 256.
constexpr size_t kWildcardMax = 256;
constexpr char kHostSeparators[] = " \t,;";

bool contains_ignore_case(const std::string& text, const char* what) {
  return strcasestr(text.c_str(), what) != nullptr;
}

// Example: " \ta.test, b.test;c.test\td.test" gives a.test, b.test, c.test and d.test. A run of
// separators gives no empty host.
std::vector<std::string> split_hosts(const char* text) {
  std::vector<std::string> hosts;
  const std::string list = text;
  for (size_t at = list.find_first_not_of(kHostSeparators); at != std::string::npos;
       at = list.find_first_not_of(kHostSeparators, at)) {
    // find_first_of answers npos after the last host; the min turns that into the text's end.
    const size_t end = std::min(list.find_first_of(kHostSeparators, at), list.size());
    hosts.push_back(list.substr(at, std::min(end - at, kWildcardMax)));
    at = end;
  }
  return hosts;
}

// A key's text, NULL when absent or empty.
const char* key_text(cu_config* cfg, const char* group, const char* format_text, int i) {
  // The key name is the format with i filled in, such as "Match-Host-3".
  const char* text = cu_config_GetKey(cfg, group, plugins::indexed_key(format_text, i).c_str());
  return text && *text ? text : nullptr;
}

}  // namespace

// Examples: "X-A:: :v w" gives name "X-A" and value "v w"; "X A : v" keeps the trailing blank in
// "X A "; "X-A" with no colon gives an empty value; ":v" gives an empty name, which apply treats
// as no action.
Action parse_action(const char* text) {
  Action action;
  if (!text || !*text) return action;
  const char* colon = std::strchr(text, ':');
  if (!colon) {
    action.name = text;
    return action;
  }
  action.name.assign(text, static_cast<size_t>(colon - text));
  // Skips every colon and blank after the first colon, so "::" and ": " both start the value at
  // its first other character.
  const char* value = colon;
  while (*value == ':' || *value == ' ') ++value;
  action.value = value;
  return action;
}

// Either failure writes its line to both console_err and edge_error and returns with both rule
// lists empty, so both hooks do nothing.
HdrTweak::HdrTweak(const std::string& path, const char* version, plugins::Output& out) : out_(out) {
  if (!version || cu_strcmp(version, "3.7.4") < 0) {
    const std::string line = "[plugin -> HdrTweak] quorin version is too low!\r\n";
    out_.console_err(line);
    out_.edge_error(line);
    return;
  }
  plugins::Config cfg = plugins::open_config(path, true);
  if (!cfg) {
    const std::string line = "[plugin -> HdrTweak] 'HdrTweak.ini' config file cann't be found!\r\n";
    out_.console_err(line);
    out_.edge_error(line);
    return;
  }
  load_group(cfg.get(), "Request", &request_rules_);
  load_group(cfg.get(), "Response", &response_rules_);
}

// Each index needs a non-blank host list and at least one action. Its path regex is compiled once
// and shared by the rules made from each of its hosts. Rules are pushed in index order, then host
// order, which is the order apply runs them.
void HdrTweak::load_group(cu_config* cfg, const char* group, std::vector<Rule>* rules) {
  const bool response = std::strcmp(group, "Response") == 0;
  for (int i = 0; i < kRuleCount; ++i) {
    const char* hosts = key_text(cfg, group, "Match-Host-%d", i);
    if (!hosts) continue;
    // A list of only blanks and tabs, such as " \t", is skipped like an absent one.
    hosts += std::strspn(hosts, " \t");
    if (!*hosts) continue;
    const char* set = key_text(cfg, group, "Set-Header-%d", i);
    const char* append = key_text(cfg, group, "Append-Header-%d", i);
    const char* modify = key_text(cfg, group, "Modify-Header-%d", i);
    const char* del = key_text(cfg, group, "Delete-Header-%d", i);
    if (!set && !append && !modify && !del) continue;
    // In Response, any action whose text contains "X-Via" in any letter case drops the whole
    // index. Example: "Modify-Header-0=Server: my-x-via-proxy" drops index 0, and its Set-Header
    // with it.
    if (response) {
      bool via = false;
      for (const char* text : {set, append, modify, del}) via = via || (text && contains_ignore_case(text, "X-Via"));
      if (via) continue;
    }
    std::shared_ptr<vor_regex> path;
    if (const char* path_text = key_text(cfg, group, "Match-Path-%d", i)) {
      path.reset(vor_regex_imake(path_text), vor_regex_free);
      // A path that fails to compile is reported and drops the whole index, for every one of its
      // hosts.
      if (!path) {
        const std::string line =
            format("[plugin -> HdrTweak.ini -> %s] 'Match-Path-%d =%s' fail to compile!\r\n", group, i, path_text);
        out_.console_err(line);
        out_.edge_error(line);
        continue;
      }
    }
    for (const std::string& host : split_hosts(hosts)) {
      Rule rule;
      rule.host.reset(cu_pattern_make(host.c_str()));
      // A host the pattern library cannot make drops only that host; the index's other hosts still
      // load.
      if (!rule.host) continue;
      rule.path = path;
      rule.set = parse_action(set);
      rule.append = parse_action(append);
      rule.modify = parse_action(modify);
      if (del) rule.del = del;
      rules->push_back(std::move(rule));
    }
  }
}

void HdrTweak::request(http_parser* request) { apply(request_rules_, request, request, false); }

void HdrTweak::response(http_parser* request, http_parser* response, bool from_cache) {
  apply(response_rules_, request, response, from_cache);
}

// Rules run in order, and a later rule's Set overrides an earlier one. The request's Host is read
// once. The request target is read only when a rule with a path first matches the host, and it is
// empty if it cannot be read.
void HdrTweak::apply(const std::vector<Rule>& rules, http_parser* request, http_parser* head, bool from_cache) {
  if (rules.empty() || !request || !head) return;
  char host[256];
  plugins::header_value(request, "Host", host, sizeof host);
  char target[1024];
  bool target_read = false;
  for (const Rule& rule : rules) {
    if (!cu_pattern_match_istring(rule.host.get(), host)) continue;
    if (rule.path) {
      if (!target_read) {
        if (!http_parser_GetRequest(request, target, sizeof target)) target[0] = '\0';
        target_read = true;
      }
      if (!vor_regex_imatch(rule.path.get(), target)) continue;
    }
    // Within one rule the order is set, append, modify, delete, so a header named in both set and
    // delete ends up removed.
    if (!rule.set.name.empty()) plugins::set_header(head, rule.set.name.c_str(), rule.set.value.c_str());
    // A head served from the cache was stored with the earlier append already in it.
    if (!rule.append.name.empty()) {
      plugins::append_header(head, rule.append.name.c_str(), rule.append.value.c_str(), from_cache);
    }
    if (!rule.modify.name.empty()) plugins::modify_header(head, rule.modify.name.c_str(), rule.modify.value.c_str());
    if (!rule.del.empty()) plugins::delete_header(head, rule.del.c_str());
  }
}

}  // namespace vor::hdrtweak

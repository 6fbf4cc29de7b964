// HdrTweak: sets, appends, modifies and deletes request and response headers by rules naming
// hosts (wildcards) and optionally a path (regular expression).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cu_pattern.h"
#include "plugin_common.h"

namespace vor::hdrtweak {

// An action's header name and value; empty name: no such action.
struct Action {
  std::string name;
  std::string value;
};

// The name is the text before the first ":", the value the rest after colons and blanks.
Action parse_action(const char* text);

struct PatternFree {
  void operator()(cu_pattern* p) const { cu_pattern_free(p); }
};

struct Rule {
  std::unique_ptr<cu_pattern, PatternFree> host;
  std::shared_ptr<vor_regex> path;  // shared by the rules of one index; NULL: any path
  Action set, append, modify;
  std::string del;
};

class HdrTweak {
 public:
  // Loads nothing when version is below "3.7.4" or the ini (and its ".bak") cannot be opened.
  HdrTweak(const std::string& path, const char* version, plugins::Output& out);
  void request(http_parser* request);
  void response(http_parser* request, http_parser* response, bool from_cache);
  const std::vector<Rule>& request_rules() const { return request_rules_; }
  const std::vector<Rule>& response_rules() const { return response_rules_; }

 private:
  void load_group(cu_config* cfg, const char* group, std::vector<Rule>* rules);
  void apply(const std::vector<Rule>& rules, http_parser* request, http_parser* head, bool from_cache);

  plugins::Output& out_;
  std::vector<Rule> request_rules_;
  std::vector<Rule> response_rules_;
};

}  // namespace vor::hdrtweak

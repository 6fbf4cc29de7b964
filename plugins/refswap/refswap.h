// refswap: sets the Referer of requests going upstream, rewritten from the request key by an
// ordered list of rules, or pointing at the request's own host when the request has none.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plugin_common.h"
#include "policydb_urlrule.h"

namespace vor::refswap {

// What a matching rule does next: 0 ends the walk with its output, 1 goes on with the output as
// the text, 2 starts the walk again once with it.
enum Flag : uint8_t { kStop = 0, kContinue = 1, kRestart = 2 };

struct Rule {
  policydb::url::Pattern pattern;  // kind 1; "%{HTTP_HOST}" names the text's host
  std::string replacement;
  uint8_t flag = kStop;
};

// The rules' rewrite of key; nothing when no rule matched, or when a restarting rule matched
// again after the restart.
std::optional<std::string> apply_rules(const std::vector<Rule>& rules, const char* key);

class Refswap {
 public:
  Refswap(const std::string& path, plugins::Output& out);
  void request(http_parser* request);
  size_t rule_count() const { return rules_.size(); }

 private:
  plugins::Output& out_;
  bool display_ = false;
  bool append_ = true;
  bool check_host_ = true;
  std::vector<Rule> rules_;
  std::vector<plugins::RuleObject> refuse_;
};

}  // namespace vor::refswap

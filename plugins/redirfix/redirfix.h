// redirfix: rewrites the Location of upstream redirects by rules on the request key and the
// Location.
#pragma once
#include <string>
#include <vector>

#include "plugin_common.h"

namespace vor::redirfix {

class Redirfix {
 public:
  Redirfix(const std::string& path, plugins::Output& out);
  void response(http_parser* request, http_parser* response, bool from_cache);
  size_t rule_count() const { return rules_.size(); }
  const std::string& statuses() const { return statuses_; }

 private:
  plugins::Output& out_;
  bool display_ = false;
  std::string statuses_ = "301,302";
  std::vector<plugins::SwapRule> rules_;
  std::vector<plugins::RuleObject> refuse_;
};

}  // namespace vor::redirfix

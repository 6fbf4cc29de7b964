// AgentSwap: redirects requests whose User-Agent and key match a rule to the rule's URL, or
// refuses them with 400 when the URL comes out empty.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "plugin_common.h"

namespace vor::agentswap {

// What the plug-in asks of the edge server.
class Edge {
 public:
  virtual ~Edge() = default;
  virtual bool tls(int64_t sid) = 0;
  virtual void redirect(int64_t sid, const char* location) = 0;
  virtual void bad_request(int64_t sid, const char* text) = 0;
  // The request is answered: a body still arriving must not run the hooks again.
  virtual void end_request(int64_t sid) = 0;
};

class AgentSwap {
 public:
  AgentSwap(const std::string& path, plugins::Output& out, Edge& edge);
  // The request hook's answer: 0 when the request was answered here.
  uint8_t request(int64_t sid, http_parser* request);
  size_t rule_count() const { return rules_.size(); }
  size_t refuse_count() const { return refuse_.size(); }

 private:
  plugins::Output& out_;
  Edge& edge_;
  bool display_ = false;
  std::vector<plugins::SwapRule> rules_;
  std::vector<plugins::RuleObject> refuse_;
};

}  // namespace vor::agentswap

// prewarm: notes the keys of matching responses answered from upstream and, when their client
// connection closes, has the node fetch each again through its own proxy port so that it ends up
// in the cache.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "plugin_common.h"

namespace vor::prewarm {

// The node around the plug-in: the two cache checks and the re-request's connect.
class Env {
 public:
  virtual ~Env() = default;
  virtual bool on_disk(const char* key) = 0;
  virtual bool in_memory(const char* key) = 0;
  // Starts the re-request's connect on the calling slave thread's box: its sid, or 0 or below
  // (no box, no socket). The re-request's end is reported with Prewarm::finished(sid).
  virtual int64_t connect() = 0;
};

struct ActiveRule {
  plugins::RuleObject url;
  std::string methods;  // empty: any method
  int64_t min_length = 0;
  int64_t max_length = 2147483647;
};

// "min SEP max" (SEP one of ",-_" or blanks); what cannot be read keeps its default; a max below
// min becomes min.
void parse_length_range(const char* text, int64_t* min_length, int64_t* max_length);

// Where the re-requests go.
struct Target {
  std::string host = "127.0.0.1";
  uint16_t port = 80;
};
// proxy_port of the edge server's ini, else the daemon's listener, the first that names a port
// in 1-65535 ("PORT" or "ADDRESS:PORT"; a named address other than 0.0.0.0 is used); else port
// 80 on 127.0.0.1.
Target proxy_target(cu_config* edge_config, cu_config* daemon_config);

constexpr size_t kQueueMax = 101;

class Prewarm {
 public:
  Prewarm(const std::string& path, plugins::Output& out, Env& env);

  void response(int64_t sid, http_parser* request, http_parser* response, bool from_cache);
  void sock_exit(int64_t sid);
  // Queues a key given from outside; true when it is queued or in flight afterwards.
  bool add_request_url(const char* key);

  // The re-request on sid connected: the request to send (empty when the sid is not ours).
  std::string request_text(int64_t sid);
  // The re-request on sid failed or closed: its key leaves the in-flight set.
  void finished(int64_t sid);

  // Starts at most one re-request.
  void pump();

  struct State {
    std::map<int64_t, std::string> pending;
    std::vector<std::string> queue;
    std::set<std::string> in_flight;
  };
  State state() const;
  int32_t limit() const { return limit_; }
  size_t active_count() const { return active_.size(); }
  size_t refuse_count() const { return refuse_.size(); }

 private:
  // Under lock B.
  void enqueue_locked(std::string key);
  bool known_locked(const std::string& key) const;
  void enqueue(std::string key);
  void take_pending(int64_t sid);
  void drop_in_flight(const std::string& key);
  const ActiveRule* first_active(const char* method, http_parser* response, const char* key) const;

  plugins::Output& out_;
  Env& env_;
  bool display_ = false;
  int32_t limit_ = 3;
  std::vector<ActiveRule> active_;
  std::vector<plugins::RuleObject> refuse_;

  mutable std::mutex lock_a_;  // pending_
  std::map<int64_t, std::string> pending_;
  mutable std::mutex lock_b_;  // queue_, queued_, in_flight_, by_sid_; taken inside lock A, never around it
  std::deque<std::string> queue_;
  std::unordered_set<std::string> queued_;
  std::set<std::string> in_flight_;
  std::map<int64_t, std::string> by_sid_;  // the in-flight keys whose connect started
};

}  // namespace vor::prewarm

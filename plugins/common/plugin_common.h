// What the rewriting plug-ins share: opening their ini (or its ".bak"), their on/off switches,
// where their lines go, the request key, head edits that act on every line of a name, URL rule
// objects, and the one rule type of the User-Agent and Location rewriters.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cu_config.h"
#include "http_parser.h"
#include "policydb.h"
#include "vor_regex.h"

namespace vor::plugins {

// --- configuration ---------------------------------------------------------------------------

struct ConfigFree {
  void operator()(cu_config* cfg) const { cu_config_free(cfg); }
};
using Config = std::unique_ptr<cu_config, ConfigFree>;

// The ini at path or, when with_bak and it cannot be opened, path + ".bak"; NULL when neither opens.
Config open_config(const std::string& path, bool with_bak);

// "0" or "false" (any case) is off, any other text on.
bool switch_on(const char* text);

// display_console of the group as a boolean; when off, "debug" and then "Debug" are tried.
bool display_switch(cu_config* cfg, const char* group);

// The key's format filled with the index ("request-url-%d" and 3 give "request-url-3").
std::string indexed_key(const char* format, int index);

// --- output ----------------------------------------------------------------------------------

// Where a plug-in's lines go; tests record them.
class Output {
 public:
  virtual ~Output() = default;
  virtual void console(const std::string& line);      // standard output
  virtual void console_err(const std::string& line);  // standard error
  virtual void edge_error(const std::string& line);   // the edge server's log, as an error
  void report(const std::string& line) {
    console(line);
    edge_error(line);
  }
};
Output& node_output();

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// --- the request ---------------------------------------------------------------------------

// The request key (host and path, for CONNECT the host) and the host, as the request handler
// makes them; false when the method is unreadable or the key cannot be made.
struct RequestKey {
  char method[8] = {};
  char key[4096] = {};
  char host[200] = {};
};
bool request_method(http_parser* request, char* method);
bool build_request_key(http_parser* request, RequestKey* out);

// The first value of a header, cut to size - 1 characters; false when absent.
bool header_value(http_parser* head, const char* name, char* buffer, int32_t size);

// --- head edits ------------------------------------------------------------------------------
// The head editor refuses a name that is empty or holds a blank, tab or ':' and a value holding
// CR or LF: such an edit changes nothing and answers false.

// Removes every line of the name.
void delete_header(http_parser* head, const char* name);
// Leaves exactly one line of the name, holding value, at the end of the head.
bool set_header(http_parser* head, const char* name, const char* value);
// set_header, only when the head already has the name.
bool modify_header(http_parser* head, const char* name, const char* value);
// Appends a line; with unless_present, nothing when a line of the name already holds the value.
bool append_header(http_parser* head, const char* name, const char* value, bool unless_present);

// --- URL rule objects ------------------------------------------------------------------------

struct RuleFree {
  void operator()(xcache_rules* rule) const { xcache_rules_free(rule); }
};
using RuleObject = std::unique_ptr<xcache_rules, RuleFree>;
struct RegexFree {
  void operator()(vor_regex* re) const { vor_regex_free(re); }
};
using Regex = std::unique_ptr<vor_regex, RegexFree>;

// Regular expressions of request keys (kind 1, any case) from group's "refuse-url-%d", 0 to 255;
// a text that does not compile is reported with error_format (one "%s").
std::vector<RuleObject> load_refuse_list(cu_config* cfg, const char* group, const char* error_format, Output& out);
bool any_hit(const std::vector<RuleObject>& rules, const char* text);

// --- the User-Agent and Location rewriters' rule -----------------------------------------------

struct SwapRule {
  RuleObject first;      // URL rule matched against the first text
  Regex expression;      // matched against the second text (any case)
  std::string tmpl;      // the new URL, with $N groups of the second text
};

// The expression text with a leading "http://" dropped ("^http://", "^(http://" and
// "^((http://" keep their anchors and brackets), cut to 4,096 characters.
std::string normalize_expression(const std::string& text);

// The names one rewriter reads its rules by, and the lines it reports failures with.
struct SwapNames {
  const char* first_key;        // "user-agent-%d"
  const char* expression_key;   // "request-url-%d"
  const char* template_key;     // "request-rewrite-%d"
  const char* first_error;      // "... user-agent-%u=%s cann't create regex!\r\n"
  const char* expression_error; // "... request-url-%u=%s cann't create regex!\r\n"
};
std::vector<SwapRule> load_swap_rules(cu_config* cfg, const SwapNames& names, Output& out);

constexpr int32_t kSwapResultSize = 4096;
// The first rule whose URL rule matches first and whose expression, matching second, expands
// its template into out (kSwapResultSize bytes); false when none does.
bool agentswap_rewrite_hit(const std::vector<SwapRule>& rules, const char* first, const char* second, char* out);

// The scheme a URL text starts with ("http://" or "https://", any case), and its length.
enum class Scheme { kNone, kHttp, kHttps };
Scheme scheme_of(const char* text);
size_t scheme_length(Scheme scheme);

}  // namespace vor::plugins

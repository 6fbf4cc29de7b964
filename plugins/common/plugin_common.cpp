// The rewriting plug-ins' shared pieces (see plugin_common.h).
#include "plugin_common.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cu_log.h"
#include "edgeserv.h"
#include "upfetch_request.h"
#include "vor_kit.h"

namespace vor::plugins {

Config open_config(const std::string& path, bool with_bak) {
  Config cfg(cu_config_make(path.c_str()));
  if (!cfg && with_bak) cfg.reset(cu_config_make((path + ".bak").c_str()));
  return cfg;
}

bool switch_on(const char* text) { return text && std::strcmp(text, "0") != 0 && strcasecmp(text, "false") != 0; }

bool display_switch(cu_config* cfg, const char* group) {
  if (!cfg) return false;
  for (const char* key : {"display_console", "debug", "Debug"}) {
    if (cu_config_GetKeyBool(cfg, group, key, 0)) return true;
  }
  return false;
}

std::string indexed_key(const char* format_text, int index) {
  char key[96];
  std::snprintf(key, sizeof key, format_text, index);
  return key;
}

void Output::console(const std::string& line) { vor::console_line("%s", line.c_str()); }

void Output::console_err(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void Output::edge_error(const std::string& line) {
  edgeserv_ctx* ctx = edgeserv_GetHandle();
  if (ctx && ctx->log) cu_log_error(ctx->log, "%s", line.c_str());
}

Output& node_output() {
  static Output output;
  return output;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size(), fmt, again);
  va_end(again);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

bool request_method(http_parser* request, char* method) {
  return request && http_parser_GetMothod(request, method) != nullptr;
}

bool build_request_key(http_parser* request, RequestKey* out) {
  if (!request_method(request, out->method)) return false;
  return vor::upfetch::cache_key(request, out->key, out->host, out->method);
}

bool header_value(http_parser* head, const char* name, char* buffer, int32_t size) {
  buffer[0] = '\0';
  return head && http_parser_GetKey(head, name, buffer, size) != nullptr;
}

namespace {

// A head holds far fewer lines than this; the bound only keeps every loop finite.
constexpr int kMaxLines = 65536;

int line_count(http_parser* head, const char* name) {
  char value[8];
  int count = 0;
  while (count < kMaxLines && http_parser_GetNthKey(head, name, count, value, sizeof value)) ++count;
  return count;
}

}  // namespace

void delete_header(http_parser* head, const char* name) {
  if (!head || !name) return;
  for (int i = 0; i < kMaxLines && http_parser_IsKey(head, name); ++i) http_parser_DelKey(head, name);
}

bool set_header(http_parser* head, const char* name, const char* value) {
  if (!head || !name || !value) return false;
  // The editor replaces the first line and puts it last; the earlier copies go after, so a
  // refused edit leaves the head as it was.
  if (!http_parser_ModifyKey(head, name, value)) return false;
  for (int left = line_count(head, name) - 1; left > 0; --left) http_parser_DelNthKey(head, name, 0);
  return true;
}

bool modify_header(http_parser* head, const char* name, const char* value) {
  return head && name && http_parser_IsKey(head, name) && set_header(head, name, value);
}

bool append_header(http_parser* head, const char* name, const char* value, bool unless_present) {
  if (!head || !name || !value) return false;
  if (unless_present) {
    std::string line(std::strlen(value) + 2, '\0');
    for (int k = 0; k < kMaxLines; ++k) {
      if (!http_parser_GetNthKey(head, name, k, line.data(), static_cast<int32_t>(line.size()))) break;
      if (std::strcmp(line.c_str(), value) == 0) return false;
    }
  }
  return http_parser_InsertKey(head, name, value);
}

std::vector<RuleObject> load_refuse_list(cu_config* cfg, const char* group, const char* error_format, Output& out) {
  std::vector<RuleObject> rules;
  if (!cfg) return rules;
  for (int i = 0; i <= 255; ++i) {
    const char* text = cu_config_GetKey(cfg, group, indexed_key("refuse-url-%d", i).c_str());
    if (!text || !*text) continue;
    RuleObject rule(xcache_rules_make(text, 1, 1));
    if (rule) {
      rules.push_back(std::move(rule));
    } else {
      out.report(format(error_format, text));
    }
  }
  return rules;
}

bool any_hit(const std::vector<RuleObject>& rules, const char* text) {
  for (const RuleObject& rule : rules) {
    if (xcache_rules_ishit(rule.get(), text)) return true;
  }
  return false;
}

std::string normalize_expression(const std::string& text) {
  constexpr std::string_view kHttp = "http://";
  std::string out = text.substr(0, 4096);
  for (std::string_view head : {"^((", "^(", "^", ""}) {
    if (out.compare(0, head.size(), head) == 0 && out.compare(head.size(), kHttp.size(), kHttp) == 0) {
      out.erase(head.size(), kHttp.size());
      break;
    }
  }
  return out;
}

std::vector<SwapRule> load_swap_rules(cu_config* cfg, const SwapNames& names, Output& out) {
  std::vector<SwapRule> rules;
  if (!cfg) return rules;
  for (int i = 0; i <= 255; ++i) {
    const char* first = cu_config_GetKey(cfg, "rewrite", indexed_key(names.first_key, i).c_str());
    if (!first || !*first) continue;
    SwapRule rule;
    rule.first.reset(xcache_rules_make(first, 1, 1));
    if (!rule.first) {
      out.report(format(names.first_error, static_cast<unsigned>(i), first));
      continue;
    }
    const char* expression = cu_config_GetKey(cfg, "rewrite", indexed_key(names.expression_key, i).c_str());
    if (!expression) continue;
    const std::string normal = normalize_expression(expression);
    if (normal.empty()) continue;
    rule.expression.reset(vor_regex_imake(normal.c_str()));
    if (!rule.expression) {
      out.report(format(names.expression_error, static_cast<unsigned>(i), expression));
      continue;
    }
    const char* tmpl = cu_config_GetKey(cfg, "rewrite", indexed_key(names.template_key, i).c_str());
    if (!tmpl) continue;
    rule.tmpl = tmpl;
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool agentswap_rewrite_hit(const std::vector<SwapRule>& rules, const char* first, const char* second, char* out) {
  if (!first || !second || !out) return false;
  for (const SwapRule& rule : rules) {
    if (!xcache_rules_ishit(rule.first.get(), first)) continue;
    int32_t start = 0;
    int32_t end = 0;
    if (vor_regex_replace_ext(rule.expression.get(), second, &start, &end, rule.tmpl.c_str(), out, kSwapResultSize)) {
      return true;
    }
  }
  out[0] = '\0';
  return false;
}

Scheme scheme_of(const char* text) {
  if (!text) return Scheme::kNone;
  if (strncasecmp(text, "http://", 7) == 0) return Scheme::kHttp;
  if (strncasecmp(text, "https://", 8) == 0) return Scheme::kHttps;
  return Scheme::kNone;
}

size_t scheme_length(Scheme scheme) {
  return scheme == Scheme::kHttp ? 7 : scheme == Scheme::kHttps ? 8 : 0;
}

}  // namespace vor::plugins

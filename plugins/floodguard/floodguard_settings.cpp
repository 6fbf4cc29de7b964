// Reading floodguard.ini: switches, the connection limit, the rules and the allow list; and the
// daily log's name and its midnight delay.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cu_config.h"
#include "floodguard.h"

namespace vor::floodguard {

namespace {

// Reads the plug-in's settings from the ini file and derives the daily log's name and the delay to
// the next local midnight. load_settings opens the file, reads the two switches, tries rule
// indices 0 to 255, then the allow list and the connection limit. read_rule passes each mandatory
// key through required_key and compiles the url pattern, and each problem is reported to the
// console and the edge server's log. A rule with a missing or invalid key is skipped while the
// others still load.
std::string format_key(const char* pattern, int index) {
  char key[64];
  std::snprintf(key, sizeof key, pattern, index);
  return key;
}

// A decimal number as strtol reads it, clamped to 32 bits (text without digits reads 0).
int32_t read_number(const char* text) {
  errno = 0;
  // Values beyond 32 bits are clamped, not wrapped: 5000000000 reads INT32_MAX.
  long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void report(Env& env, const std::string& line) {
  env.console(line);
  env.edge_error(line);
}

// One required key of rule i: its text, or NULL after reporting it absent or invalid. A
// numeric key must read above 0 and at most max.
const char* required_key(cu_config* cfg, Env& env, const std::string& key, bool numeric, int64_t max = INT32_MAX) {
  const char* value = cu_config_GetKey(cfg, "floodguard", key.c_str());
  if (!value) {
    report(env, "[plugin -> floodguard -> " + key + "] is not exist!\r\n");
    return nullptr;
  }
  // An empty value is invalid for any key; a numeric one must read from 1 to max, so "0" or "abc"
  // fails.
  if (!*value || (numeric && (read_number(value) <= 0 || read_number(value) > max))) {
    report(env, "[plugin -> floodguard -> " + key + "] is invalid!\r\n");
    return nullptr;
  }
  return value;
}

bool read_rule(cu_config* cfg, Env& env, int i, Rule* rule) {
  const char* url = required_key(cfg, env, format_key("floodguard-url-%d", i), false);
  if (!url) return false;
  struct Number {
    const char* name;
    int32_t* field;
    int64_t max;
  };
  const Number numbers[] = {
      {"floodguard-concurrent-requests-%d", &rule->concurrent, INT32_MAX},
      {"floodguard-filter-timeout-%d", &rule->filter_timeout, kMaxTimeoutSeconds},
      {"floodguard-filter-requests-%d", &rule->filter_requests, INT32_MAX},
      {"floodguard-blocking-timeout-%d", &rule->blocking_timeout, kMaxTimeoutSeconds},
  };
  for (const Number& n : numbers) {
    const char* value = required_key(cfg, env, format_key(n.name, i), true, n.max);
    if (!value) return false;
    *n.field = read_number(value);
  }
  // The url is compiled only after all four numbers have passed.
  rule->url.reset(xcache_rules_make(url, 1, 1));
  if (!rule->url) {
    report(env, std::string("[plugin -> floodguard -> url] '") + url + "' regex error!\r\n");
    return false;
  }
  // The redirect key is optional; without it, redirect stays empty.
  const char* redirect = cu_config_GetKey(cfg, "floodguard", format_key("floodguard-redirect-url-%d", i).c_str());
  if (redirect) rule->redirect = redirect;
  return true;
}

void read_allow(cu_config* cfg, Env& env, Settings* settings) {
  // Slots 0 to 1023 are read; gaps are skipped, and a bad pattern is reported and skipped.
  for (int j = 0; j < 1024; ++j) {
    const char* text = cu_config_GetKey(cfg, "allow", format_key("allow-%d", j).c_str());
    if (!text || !*text) continue;
    RuleObject pattern(xcache_rules_make(text, 1, 0));
    if (!pattern) {
      report(env, std::string("[plugin -> floodguard -> allow] '") + text + "' pattern error!\r\n");
      env.log_error(std::string("[config] '") + text + "' pattern error!\r\n");
      continue;
    }
    settings->allow.push_back(std::move(pattern));
  }
}

bool is_word(const char* value, const char* digit, const char* word) {
  return value && (std::strcmp(value, digit) == 0 || strcasecmp(value, word) == 0);
}

}  // namespace

Settings load_settings(const char* path, Env& env) {
  Settings settings;
  vor::Owned<cu_config, cu_config_free> cfg(cu_config_make(path));
  // Without the file the defaults return with found false, which init uses to skip log rotation.
  if (!cfg) {
    const std::string line = "[plugin -> floodguard] 'floodguard.ini' config file cann't be found!\r\n";
    env.console(line);
    env.edge_error(line);
    env.log_error(line);
    return settings;
  }
  settings.found = true;
  settings.response_503 = is_word(cu_config_GetKey(cfg.get(), "floodguard", "response-503-status"), "1", "true");
  // Logging is on unless the key says 0 or false; 503 answers are off unless their key says 1 or
  // true.
  settings.log_on = !is_word(cu_config_GetKey(cfg.get(), "floodguard", "enable-floodguard-log"), "0", "false");
  for (int i = 0; i < 256; ++i) {
    if (!cu_config_IsKeyExist(cfg.get(), "floodguard", format_key("floodguard-url-%d", i).c_str())) continue;
    Rule rule;
    if (read_rule(cfg.get(), env, i, &rule)) settings.rules.push_back(std::move(rule));
  }
  read_allow(cfg.get(), env, &settings);
  // The limit is taken as read, with no range check; when it is absent, the default stays.
  if (const char* limit = cu_config_GetKey(cfg.get(), "floodguard", "max-connections-per-ip")) {
    settings.max_connections = read_number(limit);
  }
  return settings;
}

uint32_t midnight_delay_ms(const std::tm& local) {
  // E.g. 23:59:30 leaves 1 minute: 60000 - 30000 = 30000 ms. At 23:59:60, a leap second, the
  // result is 0, and 1000 is used instead.
  const int64_t minutes_left = 24 * 60 - (local.tm_hour * 60 + local.tm_min);
  const int64_t ms = minutes_left * 60000 - static_cast<int64_t>(local.tm_sec) * 1000;
  return ms > 0 ? static_cast<uint32_t>(ms) : 1000;
}

std::string log_path(const std::tm& local) {
  char path[96];
  // Month and day are padded to two digits, so the file names sort by date.
  std::snprintf(path, sizeof path, "../logs/plugins/floodlog-%d-%2.2d-%2.2d.log", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday);
  return path;
}

}  // namespace vor::floodguard

// The exported URL rule object, a C record around the shared URL pattern matcher; only
// libpolicydb.so exports it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "policydb.h"
#include "policydb_urlrule.h"

using namespace policydb;

xcache_rules* xcache_rules_make(const char* text, uint8_t icase, uint8_t rules) {
  url::Compiled compiled;
  // The object form compiles a start-anchored host placeholder at once. The text copy and the
  // record are made only after compiling succeeds.
  if (!url::compile(text, icase, rules, url::Form::kObject, &compiled)) return nullptr;
  auto* record = new (std::nothrow) xcache_rules{};
  char* copy = record ? strdup(text) : nullptr;
  if (!copy) {
    delete record;
    url::release(&compiled);
    return nullptr;
  }
  *record = {copy, icase, rules, compiled.wildcard, compiled.regex};
  return record;
}

void xcache_rules_free(xcache_rules* rule) {
  if (!rule) return;
  // Rebuilds a Compiled so that release frees both objects as compile made them.
  url::Compiled compiled{rule->wildcard, rule->regex};
  url::release(&compiled);
  free(rule->text);
  delete rule;
}

uint8_t xcache_rules_ishit(xcache_rules* rule, const char* url) {
  if (!rule) return 0;
  // A null rule answers 0, and so does a null URL through matches.
  return url::matches(rule->text, rule->icase, rule->rules, {rule->wildcard, rule->regex}, url) ? 1 : 0;
}

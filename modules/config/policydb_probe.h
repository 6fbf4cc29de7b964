// The live probes' registries and line building; what tests reach inside the rules store.
#pragma once
#include <stdint.h>

#include <string>

#include "policydb.h"

namespace policydb::probe {

// Makes the registries and the lock (once; later loads keep them).
void load();
// Removes every probe (tests reload the module).
void reset();

// What an event needs to know of its client connection; tests replace these.
struct Client {
  // The dotted peer address (at most n - 1 characters); false when unknown.
  bool (*peer)(int64_t sid, char* buf, int32_t n);
  // True when the client reached an HTTPS listener.
  bool (*tls)(int64_t sid);
};
Client& client();

// The disk-cache operation word of a code.
const char* operation_word(int32_t code);

}  // namespace policydb::probe

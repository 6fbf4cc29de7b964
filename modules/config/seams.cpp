// Calls from the rules store's core into its parts that are not in this build yet. Each is a
// no-op (or a refusal) until its part replaces the body with the real call.
#include "policydb_internal.h"

namespace policydb::seams {

void restart_stat() {}

}  // namespace policydb::seams

// The IP-location database is not in this build yet: nothing is known about any address.
extern "C" VOR_API uint8_t policydb_iplook_GetLocation(const char* /*ip*/, char* /*area*/, int32_t /*area_len*/,
                                                       char* /*detail*/, int32_t /*detail_len*/) {
  return 0;
}

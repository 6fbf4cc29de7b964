// Calls from the rules store's core into its parts: the statistics period, which init and the
// page-view settings restart.
#include "policydb.h"
#include "policydb_internal.h"

namespace policydb::seams {

void restart_stat() { policydb_stat_RestartStat(); }

}  // namespace policydb::seams

// The cluster settings (tables wc_cmaster and wc_cslave): one row each, kept in memory for the
// cluster module, which reads them when it applies its role.
#pragma once

namespace policydb::cluster {

void load();
void reset();

}  // namespace policydb::cluster

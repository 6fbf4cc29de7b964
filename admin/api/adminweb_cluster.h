// The calls of the cluster and disk-cache commands into the rules store, the cluster module and
// the request filter; tests replace entries to watch them.
#pragma once
#include <stdint.h>

#include "cu_config.h"

namespace vor::adminweb::cluster {

struct Calls {
  uint8_t (*set_role)(uint8_t role);
  void (*syn_config)();
  uint8_t (*empty_disk_index)();
  cu_config* (*daemon_config)();  // quorind.ini of the running daemon, NULL when unknown
};
Calls& calls();

}  // namespace vor::adminweb::cluster

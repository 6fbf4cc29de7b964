// The tools commands' calls into the caches and the connection lists; tests put in their own.
#pragma once
#include <stdint.h>

#include "cu_jitter.h"

namespace vor::adminweb::tools {

struct Calls {
  uint8_t (*memory_cached[3])(const char* url, uint32_t* expire);  // public, member, visitor
  uint8_t (*disk_cached)(uint8_t cache_kind, const char* url, uint32_t* expiry);
  void (*memory_lists[3])(cu_jitter* out);  // public, member, visitor
  void (*client_socks)(cu_jitter* out);
  void (*upstream_socks)(cu_jitter* out);
  void (*open_files)(cu_jitter* out);
};
Calls& calls();

}  // namespace vor::adminweb::tools

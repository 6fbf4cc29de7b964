// The DNS families inside the rules store: their loaders, and what tests replace or look at.
#pragma once
#include <cstdint>

#include "vor_box.h"

namespace policydb::dns {

// Settings (table nameres_system); after its rows the loader hands the values to nameres.
void load_settings();
void reset_settings();

// Redirect records (table nameres_redirect).
void load_redirects();
void reset_redirects();

// Balance pool (table nameres_balance) and its checks.
void load_balance();
void reset_balance();

// The checks' calls into the box layer, their port and periods; tests put in their own.
struct CheckCalls {
  vor_box* (*thread_box)();
  void (*destroy_box)(vor_box* box);
  int32_t (*once_timer)(vor_box* box, uint32_t ms, cu_box_timer_fn fn, void* ud);
  int32_t (*loop_timer)(vor_box* box, uint32_t ms, cu_box_timer_fn fn, void* ud);
  int64_t (*tcp_client)(vor_box* box, const char* host, uint16_t port, cu_box_sock_fn on_connected, void* ud_connected,
                        cu_box_sock_fn on_failed, void* ud_failed, cu_box_read_fn on_read, void* ud_read,
                        cu_box_sock_fn on_close, void* ud_close);
  uint16_t port;
  uint32_t first_ms;
  uint32_t period_ms;
};
// Changed only while no check runs.
CheckCalls& check_calls();
// True while the balance check box exists.
bool check_box_alive();
// Addresses being checked.
size_t checks_running();
// The next round-robin key (type 2 picks).
void set_round_robin(uint32_t next);

}  // namespace policydb::dns

// Calls from the admin API into parts built elsewhere.
#include "seams.h"

#include "memstore.h"
#include "panelhttp.h"
#include "policydb.h"
#include "reqgate.h"
#include "syncnet.h"

namespace vor::adminweb::seams {

// Hands the session id straight to the rules store's delete for this kind.
void rtp_delete(int64_t sid) { policydb_rtp__delete(sid); }
void rtdiskcache_delete(int64_t sid) { policydb_rtdiskcache__delete(sid); }

// The table is built once, on the first call, and returned by reference, so an entry assigned
// through it changes what every later caller gets.
Calls& calls() {
  // The three inner groups hold the public, member and visitor caches' calls, each listed in the
  // same order of seven operations.
  static Calls c{
      panelhttp_close,
      syncnet_SessionIDEmpty,
      syncnet_ZazudazaEmpty,
      syncnet_ZazudazaDelete,
      reqgate_RefreshRequestingURL,
      reqgate_CleanSessionCaches,
      policydb_system_get_IsDiskCache,
      reqgate_CleanDiskCache,
      {{wc_publiccache_CleanFcache, wc_publiccache_CleanIcache, wc_publiccache_RefreshFcache,
        wc_publiccache_RefreshIcache, wc_publiccache_RefreshRcache, wc_publiccache_CleanAllCache,
        wc_publiccache_CleanRulesCache},
       {wc_membercache_CleanFcache, wc_membercache_CleanIcache, wc_membercache_RefreshFcache,
        wc_membercache_RefreshIcache, wc_membercache_RefreshRcache, wc_membercache_CleanAllCache,
        wc_membercache_CleanRulesCache},
       {wc_visitorcache_CleanFcache, wc_visitorcache_CleanIcache, wc_visitorcache_RefreshFcache,
        wc_visitorcache_RefreshIcache, wc_visitorcache_RefreshRcache, wc_visitorcache_CleanAllCache,
        wc_visitorcache_CleanRulesCache}}};
  return c;
}

}  // namespace vor::adminweb::seams

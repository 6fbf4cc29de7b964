// policydb's DNS part: the settings of the node's resolver and DNS service (table
// nameres_system), the user redirect records (nameres_redirect) and the balance pool with its
// port-80 checks (nameres_balance). Part of the rules store's C interface.
#pragma once
#include "cu_jitter.h"
#include "vor_export.h"
#include <stdbool.h>
#include <stdint.h>

VOR_EXTERN_C_BEGIN

/* --- DNS settings ------------------------------------------------------------------------- */
/* Getters take no lock. Text getters answer a text kept for the life of the process: a later set
   publishes another text and leaves the one handed out as it was. */
VOR_API uint8_t policydb_dns_system_get_EnableDNSCacheService(void);
VOR_API uint32_t policydb_dns_system_get_MaxNumOfDNSCache(void);
VOR_API uint32_t policydb_dns_system_get_MinTTLOfDNSCache(void);
VOR_API uint32_t policydb_dns_system_get_DNSType(void);
VOR_API uint32_t policydb_dns_system_get_MaxRetryingTimes(void);
VOR_API uint8_t policydb_dns_system_get_DNSRedirectBalanceType(void);
VOR_API uint8_t policydb_dns_system_get_EnableDNSRedirect(void);
VOR_API const char* policydb_dns_system_get_UpstreamDNS1(void);
VOR_API const char* policydb_dns_system_get_UpstreamDNS2(void);
VOR_API const char* policydb_dns_system_get_UpstreamDNS3(void);
VOR_API const char* policydb_dns_system_get_UpstreamDNS4(void);
VOR_API const char* policydb_dns_system_get_UpstreamDNS5(void);
VOR_API const char* policydb_dns_system_get_UpstreamDNS6(void);
VOR_API const char* policydb_dns_system_get_UpstreamDNS7(void);
VOR_API const char* policydb_dns_system_get_UpstreamDNS8(void);
VOR_API const char* policydb_dns_system_get_DefaultRedirectIP(void);
/* The class's flag; true for NULL or a class never switched off. */
VOR_API uint8_t policydb_dns_system_get_EnableRedirectClass(const char* name);

/* Setters: false without a database or for a value out of range; true at once for the value held.
   The value holds in memory even when its row could not be written. Texts: empty (NULL) or an
   IPv4 address, at most 64 characters kept. */
VOR_API uint8_t policydb_dns_system_set_EnableDNSCacheService(uint8_t on);
VOR_API uint8_t policydb_dns_system_set_MaxNumOfDNSCache(uint32_t value);
VOR_API uint8_t policydb_dns_system_set_MinTTLOfDNSCache(uint32_t value);
VOR_API uint8_t policydb_dns_system_set_DNSType(uint32_t value);
VOR_API uint8_t policydb_dns_system_set_MaxRetryingTimes(uint32_t value);
VOR_API uint8_t policydb_dns_system_set_UpstreamDNS1(const char* ip);
VOR_API uint8_t policydb_dns_system_set_UpstreamDNS2(const char* ip);
VOR_API uint8_t policydb_dns_system_set_UpstreamDNS3(const char* ip);
VOR_API uint8_t policydb_dns_system_set_UpstreamDNS4(const char* ip);
VOR_API uint8_t policydb_dns_system_set_UpstreamDNS5(const char* ip);
VOR_API uint8_t policydb_dns_system_set_UpstreamDNS6(const char* ip);
VOR_API uint8_t policydb_dns_system_set_UpstreamDNS7(const char* ip);
VOR_API uint8_t policydb_dns_system_set_UpstreamDNS8(const char* ip);
VOR_API uint8_t policydb_dns_system_set_DefaultRedirectIP(const char* ip);
VOR_API uint8_t policydb_dns_system_set_DNSRedirectBalanceType(uint8_t type);
VOR_API uint8_t policydb_dns_system_set_EnableRedirectClass(const char* name, uint8_t on);
VOR_API uint8_t policydb_dns_system_set_EnableDNSRedirect(uint8_t on);

/* --- redirect records ---------------------------------------------------------------------- */
/* Domains of 1 to 256 characters, lower-cased; ip empty (NULL) or an IPv4 text; ttl 0 means 60. */
VOR_API uint8_t policydb_dns_redirect_append(const char* domain, const char* ip, int32_t ttl, uint8_t enable,
                                             const char* note);
VOR_API uint8_t policydb_dns_redirect_modify(const char* domain, const char* ip, int32_t ttl, uint8_t enable,
                                             const char* note);
VOR_API uint8_t policydb_dns_redirect_delete(const char* domain);
/* The record of the domain exactly as given; asking for the TTL of an enabled record counts a hit.
   Every output may be NULL; the note is cut to len characters and a NUL. */
VOR_API uint8_t policydb_dns_redirect_hit(const char* domain, uint32_t* ip, uint32_t* ttl, uint8_t* enable,
                                          char* note, int32_t len);
/* Appends the "UserRedirectLists" members of the redirect list. */
VOR_API void policydb_dns_redirect_GetXList(cu_jitter* out);

/* --- balance pool -------------------------------------------------------------------------- */
VOR_API uint8_t policydb_dns_balance_append(const char* ip, uint8_t enable, uint8_t checking, const char* note);
VOR_API uint8_t policydb_dns_balance_modify(const char* ip, uint8_t enable, uint8_t checking, const char* note);
VOR_API uint8_t policydb_dns_balance_delete(const char* ip);
/* Appends the "Lists" and "NumOfLists" members of the balance list. */
VOR_API void policydb_dns_balance_GetXList(cu_jitter* out);
VOR_API uint32_t policydb_dns_balance_nnodes(void);
/* Picks a usable address for the client by DNSRedirectBalanceType; false when none is usable. */
VOR_API uint8_t policydb_dns_balance_Hit(uint32_t client, const char* client_text, uint32_t* picked);

VOR_EXTERN_C_END

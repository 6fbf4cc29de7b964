// syncnet: cluster synchronisation, the web-cache sub-module "cluster". A node is master, slave
// or neither (the rules store's RoleInQuorinCluster). Slaves keep one link to their master; both
// sides pass session values and cache purges to the others as command packets. Also the
// connection layer of the master's accepted links, which cluster sub-modules write through.
#pragma once
#include "cu_wtb.h"
#include "edgeserv.h"
#include "vor_export.h"
#include "vor_parse.h"
#include <stdbool.h>
#include <stdint.h>

VOR_EXTERN_C_BEGIN

/* The module handle: one per process, made by init, never freed. Its fields are the module's own. */
typedef struct syncnet_ctx syncnet_ctx;
/* One accepted connection of the master; its fields are the module's own. */
typedef struct cluster_conn cluster_conn;

/* A cluster sub-module's descriptor (loaded from [modules] of cluster.ini): its name is the
   command it owns (NULL or empty: none). NULL slots are skipped. */
typedef struct syncnet_submodule_desc {
  uint64_t version; /* above 299 */
  const char* name;
  uint8_t (*init)(syncnet_ctx* ctx);
  void (*exit)(syncnet_ctx* ctx);
  uint8_t (*on_accept)(syncnet_ctx* ctx, int64_t sid, const char* ip, uint16_t port);
  void (*on_close)(syncnet_ctx* ctx, int64_t sid);
  uint8_t (*on_read)(syncnet_ctx* ctx, int64_t sid, vor_proto* packet);
} syncnet_submodule_desc;

/* The web-cache sub-module descriptor: version 371, name "cluster", init and exit. */
VOR_API extern submodule_desc cluster;
/* "3.3.9". */
VOR_API const char* syncnet_VersionString(void);
/* Makes the handle, loads cluster.ini and its sub-modules, applies the role; answers 1 always. */
VOR_API uint8_t syncnet_init(edgeserv_ctx* ctx);
/* Prints the exit line and calls the sub-modules' exits; nothing is stopped. */
VOR_API void syncnet_exit(edgeserv_ctx* ctx);
VOR_API syncnet_ctx* syncnet_GetHandle(void);

/* --- roles, status and events ------------------------------------------------------------ */
/* Applies the role and cluster settings stored in the rules store; the network work runs later
   on the bigbox master thread. Nothing without cluster.ini. */
VOR_API void syncnet_SynConfig(void);
/* 0 no slave; 1 no link socket; 2 connecting; 3 connected, not logged in; 4 logged in. */
VOR_API int32_t syncnet_SlaveStatus(void);
/* Appends the master's JSON members; 0 not master, 1 not listening, 2 listening. */
VOR_API int32_t syncnet_MasterStatus(wtb* out);
/* Event senders: a master tells its logged-in slaves, a slave its master; no role: nothing. */
VOR_API void syncnet_SessionIDNew(const char* domain, const char* key, const char* value, const char* path,
                                  uint32_t expire);
VOR_API void syncnet_SessionIDDelete(const char* domain, const char* key, const char* value);
VOR_API void syncnet_SessionIDEmpty(void);
VOR_API void syncnet_ZazudazaDelete(const char* url, uint8_t icase, uint8_t rules);
/* type "allcache", "fcache" or "icache"; NULL means "allcache". */
VOR_API void syncnet_ZazudazaEmpty(const char* type);

/* --- the connection layer (master side) -------------------------------------------------- */
typedef void (*syncnet_writable_fn)(syncnet_ctx* ctx, int64_t sid, void* arg);
typedef uint8_t (*syncnet_write_hook_fn)(int64_t sid, const char* data, int32_t len);

/* Writes or queues the bytes; true also for no bytes or a hook's refusal; false for an unknown
   sid or a pending force close. Bytes that cannot be queued whole are dropped whole. */
VOR_API uint8_t syncnet_WriteJitter(int64_t sid, const char* data, int32_t len);
/* The packet's text as WriteJitter; true without writing for a packet without a command. */
VOR_API uint8_t syncnet_WriteParser(int64_t sid, vor_proto* packet);
/* Queues bytes [from, to) of the file; true without effect for a NULL path or from >= to. */
VOR_API uint8_t syncnet_WriteFile(int64_t sid, const char* path, uint32_t from, uint32_t to);
/* Closes after the queued output (delay ms after it when above 0). */
VOR_API void syncnet_close(int64_t sid, int32_t delay);
/* Takes a queued close back. */
VOR_API void syncnet_unclose(int64_t sid);
/* Closes 1 ms later whatever is queued. */
VOR_API void syncnet_ForceClose(int64_t sid);
VOR_API void syncnet_ForceCloseAll(void);
VOR_API void syncnet_TryFasterSafeClose(int64_t sid);
/* Writes the packet to every logged-in connection but sid. */
VOR_API void syncnet_BrdParserData(int64_t sid, vor_proto* packet);
VOR_API void syncnet_ExportSock_ForRead(int64_t sid);
VOR_API void syncnet_ImportSock_ForRead(int64_t sid);
VOR_API void syncnet_ExportSock_ForWrite(int64_t sid);
VOR_API void syncnet_ImportSock_ForWrite(int64_t sid);
VOR_API void syncnet_AddWritableNotice(int64_t sid, syncnet_writable_fn fn, void* arg);
VOR_API void syncnet_DelWritableNotice(int64_t sid);
VOR_API void syncnet_AddWriteHook(syncnet_write_hook_fn fn);
VOR_API void syncnet_DelWriteHook(syncnet_write_hook_fn fn);
/* Bytes of the first task when it is a memory task, plus those of a last memory task. */
VOR_API uint32_t syncnet_GetWritableLen(int64_t sid);
VOR_API uint32_t syncnet_GetReadableLen(void);
VOR_API uint64_t syncnet_GetCacheSize(void);
VOR_API uint64_t syncnet_GetTotalSendBytes(void);
VOR_API uint64_t syncnet_GetTotalRecvBytes(void);
VOR_API cluster_conn* syncnet_GetClient_BySid(int64_t sid);
VOR_API int32_t syncnet_GetNumOfConnections(void);

VOR_EXTERN_C_END

// vor_uvs: the server end of the UDP links of vor_udp_vlink_client.h. It accepts up to 10,000
// clients, each known by a client id, keeps them alive and reports a client closed once, when
// it closes or falls silent for an idle period. It lives on a thread-owned box: its callbacks
// run on that box's thread; any thread may call its operations.
#pragma once
#include "vor_box.h"
#include "vor_export.h"
#include <stdbool.h>
#include <stdint.h>

VOR_EXTERN_C_BEGIN

typedef struct vor_uvs vor_uvs;

/* A new client: its id, address text and port (the text valid during the call). */
typedef void (*vor_uvs_accept_fn)(vor_uvs* s, void* ud, int32_t client_id, const char* ip, uint16_t port);
/* A datagram of no expected kind: sender and the whole datagram, valid during the call. */
typedef void (*vor_uvs_other_fn)(vor_uvs* s, void* ud, const char* ip, uint16_t port, const char* data, int32_t len);
/* A client's payload, valid during the call; vor_uvs_GetThisClientId names the client. */
typedef void (*vor_uvs_data_fn)(vor_uvs* s, void* ud, const char* data, int32_t len);
/* A client closed or timed out; vor_uvs_GetThisClientId names the client. */
typedef void (*vor_uvs_closed_fn)(vor_uvs* s, void* ud);

/* A new, unattached server; NULL when memory is short. */
VOR_API vor_uvs* vor_uvs_make(void);
/* Serves on sid (used, not owned); false for sid 0 or below, or when a timer cannot start. */
VOR_API bool vorx_uvs_attach(vor_box* box, vor_uvs* s, int64_t sid, vor_uvs_accept_fn on_accept, void* ud_accept,
                             vor_uvs_other_fn on_other, void* ud_other);
/* Serves on a UDP socket of its own bound to port on every local address. */
VOR_API bool vor_uvs_attach(vor_box* box, vor_uvs* s, uint16_t port, vor_uvs_accept_fn on_accept, void* ud_accept,
                            vor_uvs_other_fn on_other, void* ud_other);
/* Sets a client's callbacks; false for an unknown id. */
VOR_API bool vor_uvs_AcceptClient(vor_uvs* s, int32_t client_id, vor_uvs_data_fn on_data, void* ud_data,
                                  vor_uvs_closed_fn on_closed, void* ud_closed);
/* Sends one data datagram to a client (at most 10,238 bytes of payload, NULL data as zeros):
   the sendto result; 0 for an unknown id, -1 and nothing sent for a negative length. */
VOR_API int32_t vor_uvs_write(vor_uvs* s, int32_t client_id, const void* data, int32_t len);
/* Tells a connected client it is closed and forgets it. */
VOR_API void vor_uvs_DeleteClient(vor_uvs* s, int32_t client_id);
/* The client whose event is being reported; 0 for an invalid handle. */
VOR_API int32_t vor_uvs_GetThisClientId(vor_uvs* s);
/* Stops serving and frees the server and its clients (no close datagrams are sent). */
VOR_API void vor_uvs_free(vor_uvs* s);

VOR_EXTERN_C_END

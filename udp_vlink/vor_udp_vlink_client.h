// vor_uvc: the client end of a connection-like link over UDP datagrams. It connects to a
// vor_uvs server with a random 64-character key, keeps the link alive, and reports it closed
// after an idle period without traffic. It lives on a thread-owned box: its callbacks run on
// that box's thread; any thread may call its operations.
#pragma once
#include "vor_box.h"
#include "vor_export.h"
#include <stdbool.h>
#include <stdint.h>

VOR_EXTERN_C_BEGIN

typedef struct vor_uvc vor_uvc;

/* Connected, failed, closed: (client, user data). */
typedef void (*vor_uvc_event_fn)(vor_uvc* c, void* ud);
/* Data: the payload, valid during the call. */
typedef void (*vor_uvc_data_fn)(vor_uvc* c, void* ud, const char* data, int32_t len);
/* A datagram of no expected kind: sender and the whole datagram, valid during the call. */
typedef void (*vor_uvc_other_fn)(vor_uvc* c, void* ud, const char* ip, uint16_t port, const char* data, int32_t len);

/* A new, unattached client; NULL when memory is short. */
VOR_API vor_uvc* vor_uvc_make(void);
/* Connects to host:port from sid (used, not owned) or, with sid 0, from a socket of its own.
   False when the host does not resolve or a socket, timer or key cannot be made. */
VOR_API bool vorx_uvc_attach(vor_box* box, vor_uvc* c, int64_t sid, const char* host, uint16_t port,
                             vor_uvc_event_fn on_connected, void* ud_connected, vor_uvc_event_fn on_failed,
                             void* ud_failed, vor_uvc_data_fn on_data, void* ud_data, vor_uvc_event_fn on_closed,
                             void* ud_closed, vor_uvc_other_fn on_other, void* ud_other);
/* vorx_uvc_attach with a socket of its own and no other callback. */
VOR_API bool vor_uvc_attach(vor_box* box, vor_uvc* c, const char* host, uint16_t port, vor_uvc_event_fn on_connected,
                            void* ud_connected, vor_uvc_event_fn on_failed, void* ud_failed, vor_uvc_data_fn on_data,
                            void* ud_data, vor_uvc_event_fn on_closed, void* ud_closed);
/* Sends one data datagram (at most 10,238 bytes of payload, NULL data as zeros): the sendto
   result; 0 for an invalid handle, -1 and nothing sent for a negative length. */
VOR_API int32_t vor_uvc_write(vor_uvc* c, const void* data, int32_t len);
/* Closes the link (the server is told when connected); no callback. */
VOR_API void vor_uvc_close(vor_uvc* c);
/* Closes and frees the client. */
VOR_API void vor_uvc_free(vor_uvc* c);

VOR_EXTERN_C_END

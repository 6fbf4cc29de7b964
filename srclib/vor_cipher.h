// vor_cipher: a small symmetric cipher for a byte stream between two peers (plain, offset, or
// XTEA on 8-byte blocks in ECB mode); the receiving side buffers bytes until a block is whole.
#pragma once
#include "vor_export.h"
#include <stdint.h>

VOR_EXTERN_C_BEGIN

typedef struct vor_cipher vor_cipher;

/* Cipher types. */
#define VOR_CIPHER_PLAIN 1
#define VOR_CIPHER_OFFSET 2
#define VOR_CIPHER_TEA 3

/* A new object; the key is cut or zero-padded to 16 bytes (NULL or a negative length: empty).
   NULL when the type is not 1 to 3 or memory is short. */
VOR_API vor_cipher* vor_cipher_malloc(int32_t type, const void* key, int32_t key_len);
/* Drops buffered bytes and sets type and key again; false (object then only fit for free) when
   the type is not 1 to 3 or memory is short. */
VOR_API uint8_t vor_cipher_reset(vor_cipher* c, int32_t type, const void* key, int32_t key_len);
/* Releases the object; NULL ignored. */
VOR_API void vor_cipher_free(vor_cipher* c);
/* Enciphers input into out (at most cap bytes) in one call; *written gets the count. */
VOR_API void vor_encipher(vor_cipher* c, void* out, int32_t cap, int32_t* written,
                          const void* in, int32_t in_len);
/* Appends received bytes: 1, or 0 and nothing kept when they would not fit (or len < 0). */
VOR_API int32_t vor_cipher_input(vor_cipher* c, const void* data, int32_t len);
/* Deciphers held bytes into out; false when nothing can be deciphered. */
VOR_API uint8_t vor_cipher_get(vor_cipher* c, void* out, int32_t cap, int32_t* written);
/* Writes the 16-character key text from the MD5 of both strings' first 64 characters into out
   of size bytes: zero-filled, at most size - 1 characters and a NUL. */
VOR_API void vor_cipher_key(char* out, int32_t size, const char* first, const char* second);

VOR_EXTERN_C_END

// vor_filter: tests a text against a list of keywords, ignoring ASCII letter case, blanks, line
// breaks and punctuation (except '#') on both sides; each keyword carries an extra text and a
// number for the caller.
#pragma once
#include "vor_export.h"
#include <stdint.h>

VOR_EXTERN_C_BEGIN

typedef struct vor_filter vor_filter;

/* A new empty filter; NULL when memory is short. */
VOR_API vor_filter* vor_filter_malloc(void);
/* Frees every keyword and the filter; NULL ignored. */
VOR_API void vor_filter_free(vor_filter* f);
/* Appends a keyword (its first 64 bytes, normalised), the first 100 bytes of extra (empty for
   NULL) and value. A success mark only: NULL for a NULL keyword or short memory. */
VOR_API void* vorx_filter_insert(vor_filter* f, const char* keyword, const char* extra, int32_t value);
/* vorx_filter_insert with value 0. */
VOR_API void* vor_filter_insert(vor_filter* f, const char* keyword, const char* extra);
/* Removes the first keyword equal to this one once both are normalised, ignoring ASCII case. */
VOR_API void vor_filter_delete(vor_filter* f, const char* keyword);
/* True when a keyword occurs in the first 10,240 bytes of text, normalised. */
VOR_API uint8_t vor_filter_IsHit(vor_filter* f, const char* text);
/* As vor_filter_IsHit; on a hit each non-NULL out gets the first inserted matching keyword's
   normalised text, extra text (valid until it is deleted) and value. */
VOR_API uint8_t vorx_filter_IsHit(vor_filter* f, const char* text, const char** keyword,
                                  const char** extra, int32_t* value);

VOR_EXTERN_C_END

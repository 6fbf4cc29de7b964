// cu_cgi: URL-encoded form data (name=value pairs joined by '&') parsed into decoded fields,
// looked up by exact name as text (line breaks normalised to LF) or as a 32-bit number.
#pragma once
#include "vor_export.h"
#include <stdint.h>

VOR_EXTERN_C_BEGIN

typedef struct cu_cgi cu_cgi;

/* Parses len bytes of data (no NUL needed); 0 or a negative length gives no fields. NULL when
   memory is short. */
VOR_API cu_cgi* cu_cgi_malloc(const char* data, int32_t len);
/* Frees every field and the object; NULL ignored. */
VOR_API void cu_cgi_free(cu_cgi* cgi);
/* The first field named name, CR/LF runs normalised, into out (size - 1 bytes and a NUL, cut when
   longer; empty when absent). Without out or with size <= 0 only answers whether it exists. */
VOR_API uint8_t cu_cgi_FormString(cu_cgi* cgi, const char* name, char* out, int32_t size);
/* The first field named name read in base 10 and clamped to 32 bits into *out; the default for
   a missing field (false), an empty value (true) or a value that is not a number (false). */
VOR_API uint8_t cu_cgi_FormInteger(cu_cgi* cgi, const char* name, int32_t* out, int32_t def);

VOR_EXTERN_C_END

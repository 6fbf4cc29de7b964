/*
 * Keeps an ordered list of keywords and tests texts against it after normalising both the same
 * way, dropping blanks, line breaks and punctuation other than '#'. Each Keyword is its own
 * allocation owned by the filter's vector. Insertion normalises the keyword once; each hit test
 * normalises the text into the filter's text buffer and returns the first keyword, in insertion
 * order, that cu_stristr finds there.
 */
#include "vor_filter.h"

#include <cstring>
#include <new>
#include <vector>

#include "cu_lib.h"
#include "cu_malloc.h"

namespace {

constexpr char kUnit[] = "srclib\\vor_filter";
constexpr size_t kKeywordLimit = 64;
constexpr size_t kExtraLimit = 100;
constexpr size_t kTextLimit = 10240;

struct Keyword {
  char keyword[kKeywordLimit + 1];
  char extra[kExtraLimit + 1];
  int32_t value;
};

// Space, CR, LF and every printable ASCII punctuation byte but '#'.
bool dropped(unsigned char b) {
  if (b == ' ' || b == '\r' || b == '\n') return true;
  if (b == '#') return false;
  // Covers every printable ASCII byte that is neither a letter nor a digit; tabs and other control
  // bytes are kept. For example "#a, b!" becomes "#ab".
  return (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
         (b >= 0x7B && b <= 0x7E);
}

// Writes the kept bytes of at most limit bytes of in (up to its NUL) and a NUL; out holds limit + 1.
void normalise(const char* in, size_t limit, char* out) {
  size_t n = 0;
  // limit counts input bytes, not kept ones, so out never needs more than limit + 1 bytes.
  for (size_t i = 0; i < limit && in[i]; ++i) {
    if (!dropped(static_cast<unsigned char>(in[i]))) out[n++] = in[i];
  }
  out[n] = '\0';
}

}  // namespace

struct vor_filter {
  std::vector<Keyword*> keywords;  // insertion order
  char text[kTextLimit + 1];       // the normalised text of the last hit test or delete
};

namespace {

const Keyword* find_hit(vor_filter* f, const char* text) {
  normalise(text, kTextLimit, f->text);
  for (const Keyword* k : f->keywords) {
    if (cu_stristr(f->text, k->keyword)) return k;
  }
  return nullptr;
}

}  // namespace

vor_filter* vor_filter_malloc(void) {
  void* raw = _cu_malloc(sizeof(vor_filter), kUnit, __LINE__);
  if (!raw) return nullptr;
  // Placement new builds the vector inside allocator memory; vor_filter_free must therefore run
  // the destructor before _cu_free.
  auto* f = new (raw) vor_filter();
  f->text[0] = '\0';
  return f;
}

void vor_filter_free(vor_filter* f) {
  if (!f) return;
  for (Keyword* k : f->keywords) _cu_free(k, kUnit, __LINE__);
  f->~vor_filter();
  _cu_free(f, kUnit, __LINE__);
}

void* vorx_filter_insert(vor_filter* f, const char* keyword, const char* extra, int32_t value) {
  if (!f || !keyword) return nullptr;
  auto* k = static_cast<Keyword*>(_cu_malloc(sizeof(Keyword), kUnit, __LINE__));
  if (!k) return nullptr;
  // Zeroing first leaves extra NUL-terminated after a copy of at most 100 bytes.
  memset(k, 0, sizeof *k);
  normalise(keyword, kKeywordLimit, k->keyword);
  if (extra) memcpy(k->extra, extra, strnlen(extra, kExtraLimit));
  k->value = value;
  try {
    // On a throw the new keyword is freed, and the list is left as it was.
    f->keywords.push_back(k);
  } catch (const std::bad_alloc&) {
    _cu_free(k, kUnit, __LINE__);
    return nullptr;
  }
  return k;
}

void* vor_filter_insert(vor_filter* f, const char* keyword, const char* extra) {
  return vorx_filter_insert(f, keyword, extra, 0);
}

void vor_filter_delete(vor_filter* f, const char* keyword) {
  if (!f || !keyword) return;
  // Uses text as scratch space, so it overwrites the normalised text of the last hit test.
  normalise(keyword, kKeywordLimit, f->text);
  for (auto it = f->keywords.begin(); it != f->keywords.end(); ++it) {
    if (cu_stricmp((*it)->keyword, f->text) == 0) {
      _cu_free(*it, kUnit, __LINE__);
      f->keywords.erase(it);
      return;
    }
  }
}

uint8_t vor_filter_IsHit(vor_filter* f, const char* text) {
  return vorx_filter_IsHit(f, text, nullptr, nullptr, nullptr);
}

uint8_t vorx_filter_IsHit(vor_filter* f, const char* text, const char** keyword,
                          const char** extra, int32_t* value) {
  if (!f || !text) return 0;
  const Keyword* hit = find_hit(f, text);
  if (!hit) return 0;
  // These point into the stored Keyword rather than into text, so a later hit test does not change
  // them.
  if (keyword) *keyword = hit->keyword;
  if (extra) *extra = hit->extra;
  if (value) *value = hit->value;
  return 1;
}

/*
 * Enciphers outgoing bytes in one call and deciphers received bytes through a held buffer, by one
 * of three types: a plain copy, a two-bit left rotation of each byte, or XTEA on 8-byte blocks. A
 * vor_cipher keeps the type and a 16-byte key, and set_up gives it a VariantState holding the
 * receive buffer and its own copy of that key. vor_cipher_input appends to the buffer;
 * vor_cipher_get deciphers from its start and shifts the rest down. vor_cipher_reset and
 * vor_cipher_free release that state first.
 */
#include "vor_cipher.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cu_malloc.h"
#include "cu_md5.h"

namespace {

constexpr char kUnit[] = "srclib\\vor_cipher";
constexpr int32_t kKeyLen = 16;
constexpr int32_t kBufferSize = 24576;
// vor_cipher_input never lets held pass this, so the bytes held always fit in the kBufferSize
// buffer.
constexpr int32_t kInputLimit = 20496;
constexpr int32_t kBlock = 8;
constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 32;

// The receiving side's state: bytes not yet deciphered, from the buffer's start.
struct VariantState {
  uint8_t* buffer;
  int32_t held;
  // One byte past the key stays zero: set_up clears all 17 bytes and copies at most 16.
  uint8_t key[kKeyLen + 1];
  int32_t key_len;
};

}  // namespace

struct vor_cipher {
  int32_t type;
  uint8_t key[kKeyLen + 1];
  int32_t key_len;
  VariantState* state;
};

namespace {

bool valid_type(int32_t type) { return type >= VOR_CIPHER_PLAIN && type <= VOR_CIPHER_TEA; }

uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void load_key(const uint8_t key[kKeyLen], uint32_t k[4]) {
  for (int i = 0; i < 4; ++i) k[i] = load_le32(key + 4 * i);
}

void xtea_encipher(const uint32_t k[4], const uint8_t in[kBlock], uint8_t out[kBlock]) {
  uint32_t l = load_le32(in), r = load_le32(in + 4), sum = 0;
  for (int i = 0; i < kCycles; ++i) {
    // Each of the 32 cycles runs two half-rounds; the key word is picked from sum, by its low bits
    // here and by bits 11 and 12 in the second half.
    l += (((r << 4) ^ (r >> 5)) + r) ^ (sum + k[sum & 3]);
    sum += kDelta;
    r += (((l << 4) ^ (l >> 5)) + l) ^ (sum + k[(sum >> 11) & 3]);
  }
  store_le32(out, l);
  store_le32(out + 4, r);
}

void xtea_decipher(const uint32_t k[4], const uint8_t in[kBlock], uint8_t out[kBlock]) {
  // Starts from the sum that encipher ends on, so the cycles undo its steps in reverse order.
  uint32_t l = load_le32(in), r = load_le32(in + 4), sum = kDelta * uint32_t(kCycles);
  for (int i = 0; i < kCycles; ++i) {
    r -= (((l << 4) ^ (l >> 5)) + l) ^ (sum + k[(sum >> 11) & 3]);
    sum -= kDelta;
    l -= (((r << 4) ^ (r >> 5)) + r) ^ (sum + k[sum & 3]);
  }
  store_le32(out, l);
  store_le32(out + 4, r);
}

// rotate_right2 undoes rotate_left2: 0x81 rotates left to 0x06, and 0x06 rotates right back to
// 0x81.
uint8_t rotate_left2(uint8_t b) { return uint8_t((b << 2) | (b >> 6)); }
uint8_t rotate_right2(uint8_t b) { return uint8_t((b >> 2) | (b << 6)); }

void release_state(vor_cipher* c) {
  if (!c->state) return;
  _cu_free(c->state->buffer, kUnit, __LINE__);
  _cu_free(c->state, kUnit, __LINE__);
  c->state = nullptr;
}

bool set_up(vor_cipher* c, int32_t type, const void* key, int32_t key_len) {
  if (!valid_type(type)) return false;
  auto* state = static_cast<VariantState*>(_cu_malloc(sizeof(VariantState), kUnit, __LINE__));
  auto* buffer = static_cast<uint8_t*>(_cu_malloc(kBufferSize, kUnit, __LINE__));
  if (!state || !buffer) {
    _cu_free(state, kUnit, __LINE__);
    _cu_free(buffer, kUnit, __LINE__);
    return false;
  }
  c->type = type;
  memset(c->key, 0, sizeof c->key);
  // The key is cut to 16 bytes or zero-padded: a 5-byte key leaves 11 zero bytes, so key_len is
  // always 16.
  if (key && key_len > 0) memcpy(c->key, key, size_t(std::min(key_len, kKeyLen)));
  c->key_len = kKeyLen;
  state->buffer = buffer;
  state->held = 0;
  memcpy(state->key, c->key, sizeof state->key);
  state->key_len = kKeyLen;
  c->state = state;
  return true;
}

int32_t encipher_tea(const vor_cipher* c, uint8_t* out, int32_t cap, const uint8_t* in,
                     int32_t len) {
  // Only whole blocks fit in out: cap 12 allows one block (8 bytes), cap 24 allows three.
  const int32_t usable = cap / kBlock * kBlock;
  uint32_t k[4];
  load_key(c->key, k);
  int32_t at = 0;
  for (; at < len && at < usable; at += kBlock) {
    uint8_t block[kBlock] = {};
    // A short last block is zero-padded, so the count returned is len rounded up to 8: len 10 with
    // cap 24 writes and returns 16.
    memcpy(block, in + at, size_t(std::min(kBlock, len - at)));
    xtea_encipher(k, block, out + at);
  }
  return at;
}

int32_t decipher_tea(const vor_cipher* c, uint8_t* out, int32_t cap) {
  // Deciphers only whole blocks that also fit in cap: held 20 and cap 100 give 16, leaving 4 bytes
  // held for later input.
  const int32_t whole = std::min(c->state->held, cap) / kBlock * kBlock;
  uint32_t k[4];
  load_key(c->state->key, k);
  for (int32_t at = 0; at < whole; at += kBlock) xtea_decipher(k, c->state->buffer + at, out + at);
  return whole;
}

// n is at most held; the remaining bytes move to the buffer's start, where the next input appends
// after them.
void drop_front(VariantState* s, int32_t n) {
  s->held -= n;
  memmove(s->buffer, s->buffer + n, size_t(s->held));
}

}  // namespace

vor_cipher* vor_cipher_malloc(int32_t type, const void* key, int32_t key_len) {
  if (!valid_type(type)) return nullptr;
  auto* c = static_cast<vor_cipher*>(_cu_malloc(sizeof(vor_cipher), kUnit, __LINE__));
  if (!c) return nullptr;
  c->state = nullptr;
  if (!set_up(c, type, key, key_len)) {
    _cu_free(c, kUnit, __LINE__);
    return nullptr;
  }
  return c;
}

uint8_t vor_cipher_reset(vor_cipher* c, int32_t type, const void* key, int32_t key_len) {
  if (!c) return 0;
  release_state(c);
  return set_up(c, type, key, key_len);
}

void vor_cipher_free(vor_cipher* c) {
  if (!c) return;
  release_state(c);
  _cu_free(c, kUnit, __LINE__);
}

void vor_encipher(vor_cipher* c, void* out, int32_t cap, int32_t* written, const void* in,
                  int32_t in_len) {
  int32_t count = 0;
  cap = std::max(cap, 0);
  in_len = in ? std::max(in_len, 0) : 0;
  if (c && out) {
    auto* dst = static_cast<uint8_t*>(out);
    const auto* src = static_cast<const uint8_t*>(in);
    const int32_t n = std::min(cap, in_len);
    switch (c->type) {
      case VOR_CIPHER_PLAIN:
        if (n > 0) memmove(dst, src, size_t(n));
        count = n;
        break;
      case VOR_CIPHER_OFFSET:
        for (int32_t i = 0; i < n; ++i) dst[i] = rotate_left2(src[i]);
        count = n;
        break;
      case VOR_CIPHER_TEA:
        // Uses in_len and cap rather than n, because the output grows to whole blocks.
        count = encipher_tea(c, dst, cap, src, in_len);
        break;
    }
  }
  if (written) *written = count;
}

int32_t vor_cipher_input(vor_cipher* c, const void* data, int32_t len) {
  if (!c || !c->state || len < 0 || (len > 0 && !data)) return 0;
  VariantState* s = c->state;
  // Written as a subtraction so that len + held cannot overflow; a chunk that does not fit is
  // refused whole.
  if (len > kInputLimit - s->held) return 0;
  if (len > 0) memcpy(s->buffer + s->held, data, size_t(len));
  s->held += len;
  return 1;
}

uint8_t vor_cipher_get(vor_cipher* c, void* out, int32_t cap, int32_t* written) {
  if (written) *written = 0;
  if (!c || !c->state || !out) return 0;
  cap = std::max(cap, 0);
  VariantState* s = c->state;
  auto* dst = static_cast<uint8_t*>(out);
  int32_t n = 0;
  if (c->type == VOR_CIPHER_TEA) {
    // Fewer than 8 bytes held cannot make a block; with 8 or more but cap under 8 it returns true
    // and writes 0.
    if (s->held < kBlock) return 0;
    n = decipher_tea(c, dst, cap);
  } else {
    if (s->held == 0) return 0;
    n = std::min(cap, s->held);
    for (int32_t i = 0; i < n; ++i) {
      dst[i] = c->type == VOR_CIPHER_OFFSET ? rotate_right2(s->buffer[i]) : s->buffer[i];
    }
  }
  drop_front(s, n);
  if (written) *written = n;
  return 1;
}

void vor_cipher_key(char* out, int32_t size, const char* first, const char* second) {
  if (!out || size < 1) return;
  constexpr size_t kPart = 64;
  std::string joined;
  if (first) joined.append(first, strnlen(first, kPart));
  if (second) joined.append(second, strnlen(second, kPart));
  char md5[33];
  cu_md5_encode(md5, joined.c_str());
  memset(out, 0, size_t(size));
  // The MD5 hex text has 32 characters; at most 16 are copied: size 33 gives 16 characters, size 5
  // gives 4, and the memset supplies the NUL.
  memcpy(out, md5, size_t(std::min(size - 1, kKeyLen)));
}

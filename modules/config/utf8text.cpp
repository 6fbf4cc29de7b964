#include "utf8text.h"

#include <cstdint>

namespace vor::utf8text {
namespace {

// What a lead byte allows: the sequence length and the range of the byte after it (the later
// bytes are always 80..BF). The narrow ranges keep out overlong forms (E0, F0), surrogates (ED)
// and code points above U+10FFFF (F4). Length 0: the byte starts nothing.
struct Lead {
  size_t length;
  uint8_t low;
  uint8_t high;
};

Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

Sequence first_sequence(std::string_view text) {
  if (text.empty()) return {0, false};
  const Lead lead = lead_of(static_cast<uint8_t>(text[0]));
  if (lead.length == 0) return {1, false};
  size_t n = 1;
  for (; n < lead.length && n < text.size(); ++n) {
    const auto b = static_cast<uint8_t>(text[n]);
    const uint8_t low = n == 1 ? lead.low : 0x80, high = n == 1 ? lead.high : 0xBF;
    if (b < low || b > high) break;
  }
  return {n, n == lead.length};
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const Sequence s = first_sequence(text);
    if (!s.ok) return false;
    text.remove_prefix(s.length);
  }
  return true;
}

}  // namespace vor::utf8text

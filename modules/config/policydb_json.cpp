// JSON members written as text into a wtb, every value a JSON string.
#include "policydb.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "utf8text.h"

namespace {

// The escape of one byte, or nullptr when the byte is written as it is.
constexpr const char* named_escape(unsigned char c) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '/': return "\\/";
    case '\\': return "\\\\";
    default: return nullptr;
  }
}

// JSON forbids raw control characters in strings.
constexpr bool is_other_control(unsigned char c) { return c < 0x20; }

// How escaping treats a byte.
enum class Kind : uint8_t { kPlain, kEscaped, kControl, kHigh };

constexpr Kind kind_of(unsigned char c) {
  if (c >= 0x80) return Kind::kHigh;
  if (named_escape(c)) return Kind::kEscaped;
  return is_other_control(c) ? Kind::kControl : Kind::kPlain;
}

// kind_of of every byte, looked up once per byte of a text.
constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (size_t c = 0; c < kinds.size(); ++c) kinds[c] = kind_of(static_cast<unsigned char>(c));
  return kinds;
}();

// Calls put(piece) for each piece of the escaped text: runs written as they are (printable
// ASCII but the escaped characters, and well-formed UTF-8), the escapes, other control
// characters as \u00XX (or '?' where only two bytes per character fit), and `bad` for each
// maximal subpart of an ill-formed sequence (a text stored in another encoding), so the reply
// stays UTF-8.
template <typename Put>
void escape_pieces(std::string_view text, bool short_controls, std::string_view bad, Put put) {
  size_t run = 0;  // start of the run not yet put
  size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    const Kind kind = kKinds[c];
    if (kind == Kind::kPlain) {
      ++at;
      continue;
    }
    size_t used = 1;
    if (kind == Kind::kHigh) {
      const vor::utf8text::Sequence s = vor::utf8text::first_sequence(text.substr(at));
      used = s.length;
      if (s.ok) {
        at += used;
        continue;
      }
    }
    if (at > run) put(text.substr(run, at - run));
    if (kind == Kind::kEscaped) {
      put(named_escape(c));
    } else if (kind == Kind::kHigh) {
      put(bad);
    } else if (short_controls) {
      put("?");
    } else {
      char code[7];
      snprintf(code, sizeof code, "\\u%04x", c);
      put(code);
    }
    at += used;
    run = at;
  }
  if (at > run) put(text.substr(run, at - run));
}

void append_escaped(std::string& out, const char* text) {
  escape_pieces(text, false, vor::utf8text::kReplacement, [&out](std::string_view piece) { out += piece; });
}

void insert_member(wtb* buffer, const char* name, const char* value, bool escape) {
  if (!buffer) return;
  std::string member = "\"";
  member += name ? name : "";
  member += "\":\"";
  if (escape) {
    append_escaped(member, value ? value : "");
  } else {
    member += value;
  }
  member += '"';
  wtb_InsertString(buffer, member.c_str());
}

}  // namespace

void json_StringValue(wtb* buffer, const char* name, const char* value) {
  try {
    insert_member(buffer, name, value, true);
  } catch (const std::bad_alloc&) {
    // Nothing inserted: the reply goes out without this member.
  }
}

void json_Int32Value(wtb* buffer, const char* name, int32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  try {
    insert_member(buffer, name, text, false);
  } catch (const std::bad_alloc&) {
  }
}

void json_Int64Value(wtb* buffer, const char* name, int64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%" PRId64, value);
  try {
    insert_member(buffer, name, text, false);
  } catch (const std::bad_alloc&) {
  }
}

int32_t json_FormatString(char* out, const char* text, int32_t limit) {
  if (!out) return 0;
  const std::string_view source = text && limit > 0 ? std::string_view(text, strnlen(text, limit)) : "";
  // The caller's buffer holds two bytes per character: U+FFFD for each bad sequence when the
  // text so written fits, else '?' for each (never more than one byte per source byte).
  size_t length = 0;
  escape_pieces(source, true, vor::utf8text::kReplacement,
                [&length](std::string_view piece) { length += piece.size(); });
  const std::string_view bad = length <= 2 * static_cast<size_t>(limit) ? vor::utf8text::kReplacement : "?";
  int32_t written = 0;
  escape_pieces(source, true, bad, [&](std::string_view piece) {
    memcpy(out + written, piece.data(), piece.size());
    written += static_cast<int32_t>(piece.size());
  });
  out[written] = '\0';
  return written;
}

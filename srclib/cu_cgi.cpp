/*
 * Decodes URL-encoded form data into name and value fields, kept in input order in a cu_cgi object
 * built with placement new in memory from _cu_malloc. cu_cgi_malloc parses once. The lookups take
 * the first field whose name matches exactly, and cu_cgi_free destroys the object and returns its
 * memory.
 */
#include "cu_cgi.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cu_malloc.h"

namespace {

constexpr char kUnit[] = "srclib\\cu_cgi";

struct Field {
  std::string name;
  std::string value;
};

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A non-hex character counts as 0, so "%G1" gives byte 0x01.
  return 0;
}

// Decodes '+' and %XX escapes; a decoded NUL ends the text, as it would for a C string.
std::string decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 2 < in.size()) {
      out += char(hex_digit(static_cast<unsigned char>(in[i + 1])) * 16 +
                  hex_digit(static_cast<unsigned char>(in[i + 2])));
      i += 2;
    } else {
      ++i;  // a short escape goes with the byte after it
    }
  }
  return out.substr(0, out.find('\0'));
}

std::vector<Field> parse(std::string_view data) {
  std::vector<Field> fields;
  size_t at = 0;
  while (at < data.size()) {
    const size_t eq = data.find('=', at);
    // A part without '=' joins the next name: "a=1&b&c=2" gives a=1 and "b&c"=2; parsing stops
    // only when no '=' remains.
    if (eq == std::string_view::npos) break;
    // A value runs to the next '&', so "a=b=c" gives a value of "b=c".
    size_t end = data.find('&', eq + 1);
    if (end == std::string_view::npos) end = data.size();
    fields.push_back({decode(data.substr(at, eq - at)), decode(data.substr(eq + 1, end - eq - 1))});
    at = end + 1;
  }
  return fields;
}

// Each run of CR and LF bytes becomes as many LF bytes as the larger of its CR and LF counts.
std::string normalise_line_breaks(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    if (value[i] != '\r' && value[i] != '\n') {
      out += value[i++];
      continue;
    }
    size_t cr = 0, lf = 0;
    for (; i < value.size() && (value[i] == '\r' || value[i] == '\n'); ++i) {
      (value[i] == '\r' ? cr : lf) += 1;
    }
    // "\r\n" becomes one LF, "\r\n\r\n" two, "\n\n\r" two.
    out.append(std::max(cr, lf), '\n');
  }
  return out;
}

bool is_form_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

struct cu_cgi {
  std::vector<Field> fields;  // input order

  const Field* find(const char* name) const {
    if (!name) return nullptr;
    for (const Field& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
};

cu_cgi* cu_cgi_malloc(const char* data, int32_t len) {
  void* raw = _cu_malloc(sizeof(cu_cgi), kUnit, __LINE__);
  if (!raw) return nullptr;
  auto* cgi = new (raw) cu_cgi();
  if (data && len > 0) {
    try {
      // parse may throw bad_alloc; the half-built object is destroyed and freed, and NULL is
      // returned.
      cgi->fields = parse(std::string_view(data, size_t(len)));
    } catch (const std::bad_alloc&) {
      cu_cgi_free(cgi);
      return nullptr;
    }
  }
  return cgi;
}

void cu_cgi_free(cu_cgi* cgi) {
  if (!cgi) return;
  cgi->~cu_cgi();
  _cu_free(cgi, kUnit, __LINE__);
}

uint8_t cu_cgi_FormString(cu_cgi* cgi, const char* name, char* out, int32_t size) {
  const Field* field = cgi ? cgi->find(name) : nullptr;
  if (!out || size <= 0) return field != nullptr;
  out[0] = '\0';
  if (!field) return 0;
  const std::string text = normalise_line_breaks(field->value);
  // Text is cut to fit: size 4 and "hello" copy "hel" and a NUL.
  const size_t n = std::min(text.size(), size_t(size) - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
  return 1;
}

uint8_t cu_cgi_FormInteger(cu_cgi* cgi, const char* name, int32_t* out, int32_t def) {
  const Field* field = cgi ? cgi->find(name) : nullptr;
  int32_t result = def;
  bool ok = false;
  if (field) {
    const std::string& v = field->value;
    const size_t start = std::find_if_not(v.begin(), v.end(), is_form_blank) - v.begin();
    // An empty value succeeds with the default; a value of only blanks fails, since start reaches
    // the end.
    if (v.empty()) {
      ok = true;
    } else if (start < v.size() && (isdigit(static_cast<unsigned char>(v[start])) || v[start] == '-' ||
                                    v[start] == '+')) {
      // strtoll stops at the first non-digit, so "12abc" gives 12 and a lone "-" gives 0;
      // "99999999999" clamps to INT32_MAX.
      const long long n = strtoll(v.c_str() + start, nullptr, 10);
      result = int32_t(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
      ok = true;
    }
  }
  // out gets the default even when the lookup fails.
  if (out) *out = result;
  return ok;
}

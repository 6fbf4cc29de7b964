// The URL pattern matcher: a static library that the rules store (for its families and the
// exported URL rule object) and the plug-ins that rewrite by URL rules link.
#include "policydb_urlrule.h"

#include "cu_lib.h"

#include <cstring>
#include <string_view>

namespace policydb::url {

namespace {

constexpr std::string_view kPlaceholder = "%{HTTP_HOST}";
// What a placeholder anchored at the start becomes: the characters a host (and port) may hold.
constexpr char kHostClass[] = "[0-9a-z\\:\\.\\_\\-]+";
constexpr std::string_view kRegexSpecials = "$()*+.?[\\]^{|}";

// Only "%{" is looked for, so a text holding "%{" without a whole "%{HTTP_HOST}" still takes the
// template path in compile.
bool has_template(const char* text) { return std::strstr(text, "%{") != nullptr; }

// The URL's host: after an optional "http://", up to the first '/', at most kHostLimit characters.
std::string_view host_of(const char* url) {
  std::string_view u = url ? url : "";
  if (u.size() >= 7 && cu_strnicmp(u.data(), "http://", 7) == 0) u.remove_prefix(7);
  u = u.substr(0, kHostLimit);
  return u.substr(0, u.find('/'));
}

// Puts a backslash before each regex special so the host matches itself literally. For example,
// "a.b:80" becomes "a\.b:80".
std::string escaped(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (kRegexSpecials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Writes whole pieces into a kBufferSize buffer; the first piece that does not fit closes it.
class Pieces {
 public:
  explicit Pieces(char* out) : out_(out) { out_[0] = '\0'; }
  bool put(std::string_view piece) {
    // One byte is kept for the NUL. Once a piece fails, every later put fails too, so the output
    // is never a prefix with a gap in it.
    if (closed_ || len_ + piece.size() > kBufferSize - 1) {
      closed_ = true;
      return false;
    }
    std::memcpy(out_ + len_, piece.data(), piece.size());
    len_ += piece.size();
    out_[len_] = '\0';
    return true;
  }
  size_t length() const { return len_; }

 private:
  char* out_;
  size_t len_ = 0;
  bool closed_ = false;
};

// Writes the text before each placeholder and then the host, and stops at the first piece that
// fails. For example, host "h.com" with "x/%{HTTP_HOST}/a" gives "x/h.com/a" and answers 9.
size_t expand_host(std::string_view host, const char* tmpl, char* out) {
  Pieces pieces(out);
  std::string_view rest = tmpl ? tmpl : "";
  for (;;) {
    const size_t at = rest.find(kPlaceholder);
    if (at == std::string_view::npos) {
      pieces.put(rest);
      break;
    }
    if (!pieces.put(rest.substr(0, at)) || !pieces.put(host)) break;
    rest.remove_prefix(at + kPlaceholder.size());
  }
  return pieces.length();
}

// The text's first kBufferSize characters with every placeholder replaced.
std::string replaced(const char* text, std::string_view with) {
  std::string s(text, strnlen(text, kBufferSize));
  // The search resumes after the inserted text, so a replacement that held the placeholder could
  // not loop.
  for (size_t at = s.find(kPlaceholder); at != std::string::npos; at = s.find(kPlaceholder, at + with.size())) {
    s.replace(at, kPlaceholder.size(), with);
  }
  return s;
}

vor_regex* make_regex(const char* text, uint8_t icase) { return icase ? vor_regex_imake(text) : vor_regex_make(text); }

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A single placeholder right at the start, or after "^", "^(" or "^((".
bool anchored_at_start(std::string_view text) {
  // Exactly one placeholder is needed; two or more keep the text a template.
  if (count_of(text, kPlaceholder) != 1) return false;
  const std::string_view before = text.substr(0, text.find(kPlaceholder));
  return before.empty() || before == "^" || before == "^(" || before == "^((";
}

// The family form only checks the template and compiles nothing, so matches expands it per URL.
// The object form compiles a "%{" text that lacks a whole placeholder only if check_template also
// passes. It compiles a start-anchored placeholder once with the host class: "^%{HTTP_HOST}/i"
// becomes "^[0-9a-z\:\.\_\-]+/i". Any other placeholder is left as a template.
bool compile_regex_template(const char* text, uint8_t icase, Form form, Compiled* compiled) {
  if (form == Form::kFamily) return check_template(text);
  const std::string_view view = text;
  if (view.find(kPlaceholder) == std::string_view::npos) {
    compiled->regex = make_regex(text, icase);
    if (compiled->regex && check_template(text)) return true;
    // Frees a regex that compiled although its template check failed.
    release(compiled);
    return false;
  }
  if (!anchored_at_start(view)) return true;  // a template
  compiled->regex = make_regex(replaced(text, kHostClass).c_str(), icase);
  return compiled->regex != nullptr;
}

}  // namespace

size_t expand(const char* url, const char* tmpl, char* out) { return expand_host(host_of(url), tmpl, out); }

size_t expand_regex(const char* url, const char* tmpl, char* out) {
  return expand_host(escaped(host_of(url)), tmpl, out);
}

bool check_template(const char* tmpl) {
  if (!tmpl) return false;
  // Compiles case-sensitively whatever the rule's icase is, and keeps only whether it compiled.
  vor_regex* re = vor_regex_make(replaced(tmpl, "HOST").c_str());
  vor_regex_free(re);
  return re != nullptr;
}

// *compiled is cleared first, so a failure leaves both pointers null. A template of any non-regex
// kind answers true with nothing compiled; an unknown kind then matches nothing through the
// default branch.
bool compile(const char* text, uint8_t icase, uint8_t kind, Form form, Compiled* compiled) {
  *compiled = {};
  if (!text) return false;
  if (has_template(text)) return kind == kRegex ? compile_regex_template(text, icase, form, compiled) : true;
  switch (kind) {
    case kWildcard:
      compiled->wildcard = cu_pattern_make(text);
      return compiled->wildcard != nullptr;
    case kRegex:
      compiled->regex = make_regex(text, icase);
      return compiled->regex != nullptr;
    case kExact:
      return true;
    default:
      return false;
  }
}

void release(Compiled* compiled) {
  cu_pattern_free(compiled->wildcard);
  vor_regex_free(compiled->regex);
  *compiled = {};
}

// A wildcard object is tried first, then a regex object. Anything else, including plain exact
// texts, is expanded per call: with no placeholder, expand only copies the text.
bool matches(const char* text, uint8_t icase, uint8_t kind, const Compiled& compiled, const char* url) {
  if (!text || !url) return false;
  if (compiled.wildcard) {
    return icase ? cu_pattern_match_istring(compiled.wildcard, url) : cu_pattern_match_string(compiled.wildcard, url);
  }
  if (compiled.regex) return vor_regex_match(compiled.regex, url);
  char expanded[kBufferSize];
  switch (kind) {
    case kWildcard:
      expand(url, text, expanded);
      return icase ? cu_pattern_match_isimple(expanded, url) : cu_pattern_match_simple(expanded, url);
    case kRegex:
      // The host is escaped here because it is put into a regular expression.
      expand_regex(url, text, expanded);
      return icase ? vor_regex_match_isimple(expanded, url) : vor_regex_match_simple(expanded, url);
    case kExact:
      expand(url, text, expanded);
      return icase ? cu_stricmp(expanded, url) == 0 : std::strcmp(expanded, url) == 0;
    default:
      return false;
  }
}

// Everything is built in a new holder, and the members are set only on success, so a failed make
// leaves the earlier pattern untouched.
bool Pattern::make(const char* text, uint8_t icase, uint8_t kind) {
  auto holder = std::make_shared<Holder>();
  if (!compile(text, icase, kind, Form::kFamily, &holder->compiled)) return false;
  text_ = text;
  icase_ = icase;
  kind_ = kind;
  // A prefilter is built only for a compiled regex; templates and other kinds keep an empty one.
  filter_ = holder->compiled.regex ? Prefilter::of(text_, icase != 0) : Prefilter{};
  holder_ = std::move(holder);
  return true;
}

bool Pattern::matches(const char* url) const {
  if (!holder_) return false;
  if (holder_->compiled.regex && !filter_.may_match(url)) return false;
  return url::matches(text_.c_str(), icase_, kind_, holder_->compiled, url);
}

bool Pattern::replace(const char* url, const char* tmpl, char* out, int32_t size) const {
  if (!holder_ || kind_ != kRegex || !url || !tmpl || !out || size <= 0) return false;
  if (holder_->compiled.regex) {
    if (filter_.may_match(url)) return vor_regex_replace(holder_->compiled.regex, url, tmpl, out, size);
    out[0] = '\0';  // as a replace that found no match leaves it
    return false;
  }
  char expression[kBufferSize];
  char location[kBufferSize];
  // The host is escaped in the expression but put in plainly in the replacement text, which is
  // output rather than a pattern.
  expand_regex(url, text_.c_str(), expression);
  expand(url, tmpl, location);
  return icase_ ? vor_regex_replace_isimple(expression, url, location, out, size)
                : vor_regex_replace_simple(expression, url, location, out, size);
}

bool Pattern::matches_for(const char* url, const char* subject) const {
  if (!holder_ || kind_ != kRegex || !url || !subject) return false;
  // The host comes from url, but the match runs on subject.
  if (holder_->compiled.regex) return filter_.may_match(subject) && vor_regex_match(holder_->compiled.regex, subject);
  char expression[kBufferSize];
  expand_regex(url, text_.c_str(), expression);
  return icase_ ? vor_regex_match_isimple(expression, subject) : vor_regex_match_simple(expression, subject);
}

}  // namespace policydb::url

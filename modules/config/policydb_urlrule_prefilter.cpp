// Reading a regular expression's text for what its matches need. The reader turns the text into
// a row of items, each a literal character, one character of any value, or a break (anything
// else: an assertion, a quantified item, a group with alternatives), and keeps only what holds
// for every match: the items after a leading "^" up to the first break, and the longest run of
// literal items.
#include "policydb_urlrule_prefilter.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace policydb::url {

namespace {

enum class Kind : uint8_t { kLiteral, kAny, kBreak };

struct Item {
  Kind kind;
  uint8_t c;  // a literal's character, lower-cased when the expression ignores case
};

constexpr Item kAnyItem{Kind::kAny, 0};
constexpr Item kBreakItem{Kind::kBreak, 0};

using Items = std::vector<Item>;

bool is_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(uint8_t c) { return is_letter(c) || (c >= '0' && c <= '9'); }
uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c | 0x20) : c; }
bool one_of(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

class Reader {
 public:
  Reader(std::string_view text, bool icase) : t_(text), icase_(icase) {}

  // The items of the whole text; none when a part cannot be read or alternatives stand at the top.
  std::optional<Items> read() {
    Items items;
    bool alternatives = false;
    if (!sequence(items, alternatives) || at_ < t_.size() || alternatives) return std::nullopt;
    return items;
  }

 private:
  // Items up to the end of the text or an unconsumed ')'.
  bool sequence(Items& items, bool& alternatives) {
    while (at_ < t_.size()) {
      const char c = t_[at_];
      if (c == ')') return true;
      if (c == '|') {
        alternatives = true;
        items.push_back(kBreakItem);
        ++at_;
      } else if (c == '*' || c == '+' || c == '?') {
        quantified(items);
        ++at_;
        skip_mode();
      } else if (c == '{') {
        brace(items);
      } else if (!atom(items)) {
        return false;
      }
    }
    return true;
  }

  // The item before a quantifier may occur any number of times, or not at all.
  static void quantified(Items& items) {
    if (items.empty()) {
      items.push_back(kBreakItem);
    } else {
      items.back() = kBreakItem;
    }
  }

  // A lazy or possessive quantifier's mark.
  void skip_mode() {
    if (at_ < t_.size() && (t_[at_] == '?' || t_[at_] == '+')) ++at_;
  }

  bool quantifier_follows() const {
    return at_ < t_.size() && one_of("*+?{", t_[at_]);
  }

  // "{n}", "{n,}", "{n,m}" (and the forms with blanks or without n that newer engines accept)
  // quantify; any other '{' is a literal, taken as a break, and reading goes on after it.
  void brace(Items& items) {
    size_t j = at_ + 1;
    while (j < t_.size() && one_of("0123456789, ", t_[j])) ++j;
    if (j < t_.size() && t_[j] == '}') {
      quantified(items);
      at_ = j + 1;
      skip_mode();
    } else {
      items.push_back(kBreakItem);
      ++at_;
    }
  }

  bool atom(Items& items) {
    const auto c = static_cast<uint8_t>(t_[at_]);
    switch (c) {
      case '(':
        return group(items);
      case '[':
        return char_class(items);
      case '\\':
        return escape(items);
      case '.':
        items.push_back(kAnyItem);
        break;
      case '^':
      case '$':
        items.push_back(kBreakItem);
        break;
      default:
        items.push_back(literal(c));
    }
    ++at_;
    return true;
  }

  Item literal(uint8_t c) const {
    if (!icase_) return {Kind::kLiteral, c};
    // Caseless matching folds ASCII letters; other bytes are left to the engine.
    return c < 0x80 ? Item{Kind::kLiteral, lower(c)} : kAnyItem;
  }

  // A plain group joins the row; one with alternatives or a quantifier is one break. Groups with
  // options or other "(?" forms and verbs are not read.
  bool group(Items& items) {
    ++at_;
    if (at_ < t_.size() && t_[at_] == '*') return false;
    if (at_ < t_.size() && t_[at_] == '?') {
      if (t_.substr(at_, 2) != "?:") return false;
      at_ += 2;
    }
    Items inner;
    bool alternatives = false;
    if (!sequence(inner, alternatives) || at_ >= t_.size()) return false;
    ++at_;  // ')'
    if (alternatives || quantifier_follows()) {
      items.push_back(kBreakItem);
    } else {
      items.insert(items.end(), inner.begin(), inner.end());
    }
    return true;
  }

  // A class matches one character; only its end is looked for.
  bool char_class(Items& items) {
    size_t j = at_ + 1;
    if (j < t_.size() && t_[j] == '^') ++j;
    if (j < t_.size() && t_[j] == ']') ++j;
    while (j < t_.size() && t_[j] != ']') {
      if (t_[j] == '\\') {
        if (j + 1 < t_.size() && (t_[j + 1] == 'Q' || t_[j + 1] == 'E')) return false;
        // "\cX" names a control character by the character after it, whatever that is.
        j += j + 1 < t_.size() && t_[j + 1] == 'c' ? 3 : 2;
      } else if (const size_t close = posix_close(j); close != std::string_view::npos) {
        const std::string_view name = t_.substr(j + 2, close - (j + 2));
        if (name == "<" || name == ">") return false;  // word boundaries, not a character
        j = close + 2;
      } else {
        ++j;
      }
    }
    if (j >= t_.size()) return false;
    at_ = j + 1;
    items.push_back(kAnyItem);
    return true;
  }

  // Where the "[:name:]" (or "[.x.]", "[=x=]") item starting at a class's '[' at j closes, as
  // the engine reads it: a ']' or another "[:" met first means the '[' is a plain member.
  // npos when there is none.
  size_t posix_close(size_t j) const {
    if (j + 1 >= t_.size() || t_[j] != '[' || !one_of(":.=", t_[j + 1])) return std::string_view::npos;
    const char terminator = t_[j + 1];
    for (size_t k = j + 2; k + 1 < t_.size(); ++k) {
      if (t_[k] == '\\' && (t_[k + 1] == ']' || t_[k + 1] == '\\')) {
        ++k;
      } else if ((t_[k] == '[' && t_[k + 1] == terminator) || t_[k] == ']') {
        return std::string_view::npos;
      } else if (t_[k] == terminator && t_[k + 1] == ']') {
        return k;
      }
    }
    return std::string_view::npos;
  }

  bool escape(Items& items) {
    if (at_ + 1 >= t_.size()) return false;
    const auto e = static_cast<uint8_t>(t_[at_ + 1]);
    at_ += 2;
    if (!is_alnum(e)) {
      items.push_back(literal(e));
      return true;
    }
    const std::string_view controls = "ntrfae";
    const char control_values[] = "\n\t\r\f\a\x1b";
    if (one_of("dDwWsShHvV", static_cast<char>(e)) || (e == 'N' && (at_ >= t_.size() || t_[at_] != '{'))) {
      items.push_back(kAnyItem);
    } else if (one_of("bBAzZGK", static_cast<char>(e))) {
      items.push_back(kBreakItem);
    } else if (const size_t k = controls.find(static_cast<char>(e)); k != std::string_view::npos) {
      items.push_back(literal(static_cast<uint8_t>(control_values[k])));
    } else {
      return false;  // numbered, hexadecimal, property and quoting escapes are not read
    }
    return true;
  }

  std::string_view t_;
  bool icase_;
  size_t at_ = 0;
};

}  // namespace

Prefilter Prefilter::of(std::string_view regex, bool icase) {
  Prefilter f;
  f.icase_ = icase;
  const bool anchored = !regex.empty() && regex.front() == '^';
  const std::optional<Items> items = Reader(anchored ? regex.substr(1) : regex, icase).read();
  if (!items) return f;
  size_t at = 0;
  if (anchored) {
    for (; at < items->size() && (*items)[at].kind != Kind::kBreak && at < kPrefixLimit; ++at) {
      const Item& item = (*items)[at];
      f.prefix_[at] = item.c;
      f.masks_[at] = item.kind == Kind::kAny ? 0 : (icase && is_letter(item.c) ? 0xDF : 0xFF);
    }
    f.prefix_length_ = at;
  }
  std::string run;
  for (; at <= items->size(); ++at) {
    if (at < items->size() && (*items)[at].kind == Kind::kLiteral) {
      run += static_cast<char>((*items)[at].c);
      continue;
    }
    if (run.size() > f.needle_.size()) f.needle_ = run;
    run.clear();
  }
  return f;
}

bool Prefilter::holds_needle(const char* subject) const {
  if (!icase_) return std::strstr(subject, needle_.c_str()) != nullptr;
  const auto first = static_cast<uint8_t>(needle_[0]);
  for (const char* s = subject; *s; ++s) {
    if (lower(static_cast<uint8_t>(*s)) != first) continue;
    size_t i = 1;
    while (i < needle_.size() && s[i] && lower(static_cast<uint8_t>(s[i])) == static_cast<uint8_t>(needle_[i])) ++i;
    if (i == needle_.size()) return true;
  }
  return false;
}

void Candidates::reset(size_t count) {
  count_ = count;
  words_.assign((count + 63) / 64, 0);
}

size_t Candidates::next(size_t from) const {
  for (size_t w = from / 64; w < words_.size(); ++w) {
    uint64_t bits = words_[w];
    if (w == from / 64) bits &= ~uint64_t{0} << (from % 64);
    if (bits != 0) return std::min(count_, w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
  }
  return count_;
}

uint32_t PrefilterIndex::child(uint32_t node, uint16_t step) {
  for (const Edge& e : nodes_[node].edges) {
    if (e.step == step) return e.node;
  }
  const auto made = static_cast<uint32_t>(nodes_.size());
  nodes_[node].edges.push_back(Edge{step, made});
  nodes_.emplace_back();
  return made;
}

void PrefilterIndex::build(const std::vector<const Prefilter*>& filters) {
  nodes_.assign(1, Node{});
  always_.clear();
  needles_.clear();
  count_ = filters.size();
  for (size_t i = 0; i < filters.size(); ++i) {
    const Prefilter* f = filters[i];
    const auto position = static_cast<uint32_t>(i);
    if (!f || (f->prefix_length_ == 0 && f->needle_.empty())) {
      always_.push_back(position);
    } else if (f->prefix_length_ == 0) {
      NeedleRule rule{position, {}, f->icase_};
      for (char c : f->needle_) rule.bytes.add(static_cast<uint8_t>(c));
      needles_.push_back(rule);
    } else {
      uint32_t node = 0;
      for (size_t k = 0; k < f->prefix_length_; ++k) {
        const uint8_t mask = f->masks_[k];
        const uint16_t step = mask == 0 ? kAnyStep : (mask == 0xFF ? f->prefix_[k] : kCaseless + f->prefix_[k]);
        node = child(node, step);
      }
      nodes_[node].ends.push_back(position);
    }
  }
}

void PrefilterIndex::follow(uint32_t node, uint16_t step, std::vector<uint32_t>& next, Candidates& out) const {
  for (const Edge& e : nodes_[node].edges) {
    if (e.step != step) continue;
    next.push_back(e.node);
    for (uint32_t position : nodes_[e.node].ends) out.add(position);
    return;
  }
}

void PrefilterIndex::candidates(const char* subject, Candidates& out) const {
  out.reset(count_);
  for (uint32_t position : always_) out.add(position);
  if (!subject) return;
  if (!needles_.empty()) {
    // A literal text can only be held by a subject holding each of its characters.
    ByteSet present;
    ByteSet folded;
    for (const char* s = subject; *s; ++s) {
      present.add(static_cast<uint8_t>(*s));
      folded.add(lower(static_cast<uint8_t>(*s)));
    }
    for (const NeedleRule& r : needles_) {
      if (r.bytes.within(r.icase ? folded : present)) out.add(r.position);
    }
  }
  thread_local std::vector<uint32_t> active;
  thread_local std::vector<uint32_t> next;
  active.assign(1, 0);
  for (size_t k = 0; k < Prefilter::kPrefixLimit && !active.empty(); ++k) {
    const auto c = static_cast<uint8_t>(subject[k]);
    if (c == 0) break;
    next.clear();
    for (uint32_t node : active) {
      follow(node, c, next, out);
      if (is_letter(c)) follow(node, static_cast<uint16_t>(kCaseless + lower(c)), next, out);
      follow(node, kAnyStep, next, out);
    }
    active.swap(next);
  }
}

std::string Prefilter::prefix() const {
  std::string text;
  for (size_t i = 0; i < prefix_length_; ++i) text += masks_[i] == 0 ? '.' : static_cast<char>(prefix_[i]);
  return text;
}

}  // namespace policydb::url

// What every match of a regular expression needs in its subject, read once from the expression's
// text: the characters a "^"-anchored expression starts with (each one exact, or any character)
// and the longest literal text any match must hold. A subject that lacks either cannot match, so
// the rules skip the regex for it. Only what the reader understands fully is used: any other
// construct ends a literal run, and texts it cannot follow (alternatives at the top, inline
// options, verbs, numbered escapes) give a filter that lets every subject through.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace policydb::url {

class Prefilter {
 public:
  // Characters of an anchored start that are checked.
  static constexpr size_t kPrefixLimit = 32;

  // The filter of a regular expression compiled with the matcher's options (caseless when icase).
  static Prefilter of(std::string_view regex, bool icase);

  // False only when the subject cannot match the expression.
  bool may_match(const char* subject) const {
    return subject && starts_right(subject) && (needle_.empty() || holds_needle(subject));
  }

  // The anchored start as text, '.' for any character; and the literal text checked.
  std::string prefix() const;
  const std::string& needle() const { return needle_; }

 private:
  bool starts_right(const char* subject) const {
    for (size_t i = 0; i < prefix_length_; ++i) {
      const auto c = static_cast<uint8_t>(subject[i]);
      if (c == 0 || ((c ^ prefix_[i]) & masks_[i]) != 0) return false;
    }
    return true;
  }
  bool holds_needle(const char* subject) const;
  friend class PrefilterIndex;

  // Byte i of the start matches c when (c ^ prefix_[i]) & masks_[i] is 0: mask 0xFF for an exact
  // character, 0xDF for a letter without regard to case, 0 for any character.
  std::array<uint8_t, kPrefixLimit> prefix_{};
  std::array<uint8_t, kPrefixLimit> masks_{};
  size_t prefix_length_ = 0;
  std::string needle_;
  bool icase_ = false;
};

// The rules of an ordered list that may match a subject, as a set of positions.
class Candidates {
 public:
  void reset(size_t count);
  void add(size_t position) { words_[position / 64] |= uint64_t{1} << (position % 64); }
  // The first position at or after from, or count when there is none.
  size_t next(size_t from) const;

 private:
  std::vector<uint64_t> words_;
  size_t count_ = 0;
};

// The prefilters of an ordered list of rules, arranged so that one walk over a subject's first
// characters finds the rules that may match it, whatever their number: the anchored starts form
// a tree whose steps are a character, a letter of either case or any character; the rules
// without a start are candidates whenever the subject holds every character of their literal
// text. Built on every change of the list; read by many threads at once.
class PrefilterIndex {
 public:
  // filters[i] is rule i's; NULL for a rule that is always tried.
  void build(const std::vector<const Prefilter*>& filters);
  void candidates(const char* subject, Candidates& out) const;
  size_t size() const { return count_; }

 private:
  struct Edge {
    uint16_t step;  // a character, kCaseless + a lower-case letter, or kAnyStep
    uint32_t node;
  };
  struct Node {
    std::vector<Edge> edges;
    std::vector<uint32_t> ends;  // rules whose start ends here
  };
  struct ByteSet {
    std::array<uint64_t, 4> bits{};
    void add(uint8_t c) { bits[c / 64] |= uint64_t{1} << (c % 64); }
    bool within(const ByteSet& other) const {
      for (size_t i = 0; i < bits.size(); ++i) {
        if ((bits[i] & ~other.bits[i]) != 0) return false;
      }
      return true;
    }
  };
  struct NeedleRule {
    uint32_t position;
    ByteSet bytes;  // letters lower-cased when the rule ignores case
    bool icase;
  };
  static constexpr uint16_t kCaseless = 256;
  static constexpr uint16_t kAnyStep = 512;

  uint32_t child(uint32_t node, uint16_t step);
  void follow(uint32_t node, uint16_t step, std::vector<uint32_t>& next, Candidates& out) const;

  std::vector<Node> nodes_;
  std::vector<uint32_t> always_;
  std::vector<NeedleRule> needles_;
  size_t count_ = 0;
};

}  // namespace policydb::url

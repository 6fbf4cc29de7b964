// The regular-expression prefilter: what it reads from expression texts, as a table; and a
// property test over random expressions and subjects: a subject the engine matches is never
// refused by the filter, while the filter still refuses many that cannot match.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "policydb_urlrule_prefilter.h"
#include "vor_regex.h"

namespace policydb::test {
namespace {

using url::Prefilter;

struct ReadCase {
  const char* regex;
  bool icase;
  const char* prefix;  // '.' for any character
  const char* needle;
};

const ReadCase kReads[] = {
    {"^a.test/old5$", false, "a.test/old5", ""},
    {"\\\\.png5$", false, "", "png5"},  // a backslash, any character, then png5
    {"\\.png5$", false, "", ".png5"},
    {"^(.*)\\.jpg$", false, "", ".jpg"},
    {"^a.b/x(.*)", false, "a.b/x", ""},
    {"^A.B/(.*)", true, "a.b/", ""},
    {"^(a)(b)c", false, "abc", ""},  // plain groups join the row
    {"^(?:ab)c", false, "abc", ""},
    {"^(a|b)c", false, "", "c"},
    {"^(abc)?d", false, "", "d"},
    {"^ab?c", false, "a", "c"},
    {"^ab*?c", false, "a", "c"},
    {"^ab++c", false, "a", "c"},
    {"^a{2}b", false, "", "b"},
    {"^ab{1,3}c", false, "a", "c"},
    {"^x{y}", false, "x", "y}"},  // no quantifier: a literal brace
    {"^[a-z]+\\.example\\.com/", false, "", ".example.com/"},
    {"^(?:www\\.)?a\\.b/", false, "", "a.b/"},
    {"^\\d\\d/x", false, "../x", ""},
    {"^[]a]b", false, ".b", ""},
    {"^[^]a]b", false, ".b", ""},
    {"^[[:alpha:]]b", false, ".b", ""},
    // A '[' in a class starts a "[:name:]" item only when its end comes before any ']': here it
    // is a plain member, the class ends at the first ']', and alternatives stand at the top.
    {"[[.]|zz.]]abc", false, "", ""},
    {"[[:]|zz:]]abc", false, "", ""},
    {"^[[.]x.]]abc", false, ".x.]]abc", ""},
    // In a class "\c\" is one character (control-backslash): the ']' after it ends the class.
    {"[\\c\\]|zz]abc", false, "", ""},
    {"^[\\c\\]x", false, ".x", ""},
    {"^a\\bc", false, "a", "c"},
    {"^a$b", false, "a", "b"},
    {"x\\ty", false, "", "x\ty"},
    {"abc", false, "", "abc"},
    {"ab.cde", false, "", "cde"},
    {"^abcdefghijklmnopqrstuvwxyz0123456789tail", false, "abcdefghijklmnopqrstuvwxyz012345", "6789tail"},
    {"^\xC3\xA9t\xC3\xA9", true, "..t..", ""},  // other bytes than ASCII are any character when caseless
    // Texts the reader leaves alone: the filter lets everything through.
    {"a|b", false, "", ""},
    {"^(?i)abc", false, "", ""},
    {"^(*UTF)abc", false, "", ""},
    {"^\\x41bc", false, "", ""},
    {"^(a)\\1", false, "", ""},
    {"^\\Qa.b\\E", false, "", ""},
    {"^[[:<:]]ab", false, "", ""},
    {"^\\N{3}ab", false, "", ""},
    {"^(?=a)ab", false, "", ""},
};

TEST(UrlPrefilter, ReadsStartsAndLiteralsFromTexts) {
  for (const ReadCase& c : kReads) {
    SCOPED_TRACE(c.regex);
    const Prefilter f = Prefilter::of(c.regex, c.icase);
    EXPECT_EQ(f.prefix(), c.prefix);
    EXPECT_EQ(f.needle(), c.needle);
  }
}

struct SubjectCase {
  const char* regex;
  bool icase;
  const char* subject;
  bool may_match;
};

const SubjectCase kSubjects[] = {
    {"^a.test/old5$", false, "a.test/old5", true},
    {"^a.test/old5$", false, "aXtest/old5x", true},  // the start is right: the engine decides
    {"^a.test/old5$", false, "a.test/old", false},    // too short
    {"^a.test/old5$", false, "a.test/1k", false},
    {"^a.test/old5$", false, "b.test/old5", false},
    {"^a.test/old5$", false, "A.test/old5", false},
    {"^A.TEST/", true, "a.test/x", true},
    {"^A.TEST/", true, "A.Test/x", true},
    {"^a@", true, "a`", false},  // 0x40 and 0x60 differ only in the case bit, but are no letters
    {"\\.png5$", false, "a.test/x.png5", true},
    {"\\.png5$", false, "a.test/x.png", false},
    {"\\.PNG5$", true, "a.test/x.png5", true},
    {"\\.PNG5$", true, "a.test/x.pnG5", true},
    {"\\.PNG5$", true, "a.test/x.pn5", false},
    {"^a.b", false, "", false},
    {"", false, "", true},
    {"[[.]|zz.]]abc", false, "[", true},  // the first alternative, a one-character class
    {"[\\c\\]|zz]abc", false, "\x1c", true},
};

TEST(UrlPrefilter, RefusesOnlySubjectsThatCannotMatch) {
  for (const SubjectCase& c : kSubjects) {
    SCOPED_TRACE(std::string(c.regex) + " on " + c.subject);
    EXPECT_EQ(Prefilter::of(c.regex, c.icase).may_match(c.subject), c.may_match);
  }
}

// Random expressions, each with a subject made to match it, so that matches are common.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // An expression text and a sample subject it is meant to match (assertions may spoil it).
  void expression(std::string& regex, std::string& sample) {
    regex.clear();
    sample.clear();
    const bool anchored = pick(3) == 0;
    if (anchored) regex += '^';
    sequence(regex, sample, 0);
    if (pick(6) == 0) {
      std::string other_regex;
      std::string other_sample;
      sequence(other_regex, other_sample, 0);
      regex += "|" + other_regex;
      if (pick(2) == 0) sample = other_sample;
    }
    if (pick(4) == 0) regex += '$';
  }

  std::string noise(size_t max) {
    std::string s;
    for (size_t n = pick(static_cast<uint32_t>(max + 1)); n > 0; --n) s += kAlphabet[pick(sizeof kAlphabet - 1)];
    return s;
  }

  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

 private:
  static constexpr char kAlphabet[] = "abAB./x-1{}";

  void sequence(std::string& regex, std::string& sample, int depth) {
    for (uint32_t n = 1 + pick(5); n > 0; --n) piece(regex, sample, depth);
  }

  void piece(std::string& regex, std::string& sample, int depth) {
    std::string r;
    std::string s;
    atom(r, s, depth);
    quantify(r, s);
    regex += r;
    sample += s;
  }

  void atom(std::string& r, std::string& s, int depth) {
    switch (pick(depth < 2 ? 12 : 9)) {
      case 0:
      case 1:
      case 2: {
        const char c = kAlphabet[pick(sizeof kAlphabet - 1)];
        if (c == '.' || c == '{' || c == '}') {
          r += std::string("\\") + c;
        } else {
          r += c;
        }
        s += c;
        return;
      }
      case 3:
        r += '.';
        s += kAlphabet[pick(sizeof kAlphabet - 1)];
        return;
      case 4: {
        static const char* const kClasses[][2] = {{"[ab]", "ab"}, {"[^a]", "bx."}, {"[a-c]", "abc"},
                                                  {"[[:alpha:]]", "aB"}, {"[]a]", "]a"}, {"\\d", "159"},
                                                  {"\\w", "aZ_"}, {"[.-]", ".-"}};
        const auto& c = kClasses[pick(8)];
        r += c[0];
        s += c[1][pick(static_cast<uint32_t>(std::string(c[1]).size()))];
        return;
      }
      case 5:
        r += pick(2) ? "\\b" : "$";
        return;
      case 6:
        r += "x{y";  // a literal brace
        s += "x{y";
        return;
      case 7:
        r += "\\t";
        s += '\t';
        return;
      case 8:
        r += "\\.";
        s += '.';
        return;
      default: {
        const bool plain = pick(2) == 0;
        r += plain ? "(" : "(?:";
        std::string inner_r;
        std::string inner_s;
        sequence(inner_r, inner_s, depth + 1);
        if (pick(3) == 0) {
          std::string alt_r;
          std::string alt_s;
          sequence(alt_r, alt_s, depth + 1);
          inner_r += "|" + alt_r;
          if (pick(2) == 0) inner_s = alt_s;
        }
        r += inner_r + ")";
        s += inner_s;
      }
    }
  }

  void quantify(std::string& r, std::string& s) {
    const std::string once = s;
    switch (pick(10)) {
      case 0:
        r += pick(2) ? "*" : "*?";
        s = repeat(once, pick(3));
        return;
      case 1:
        r += pick(2) ? "+" : "++";
        s = repeat(once, 1 + pick(2));
        return;
      case 2:
        r += "?";
        s = repeat(once, pick(2));
        return;
      case 3:
        r += "{2}";
        s = repeat(once, 2);
        return;
      case 4:
        r += "{1,3}";
        s = repeat(once, 1 + pick(3));
        return;
      default:
        return;
    }
  }

  static std::string repeat(const std::string& s, uint32_t n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
  }

  std::mt19937 rng_;
};

std::string flip_case(std::string s, Generator& g) {
  for (char& c : s) {
    if (g.pick(2) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = static_cast<char>(c ^ 0x20);
  }
  return s;
}

TEST(UrlPrefilter, NeverRefusesASubjectTheEngineMatches) {
  const uint32_t seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator g(seed);
  int matched = 0;
  int refused = 0;
  std::string regex;
  std::string sample;
  for (int round = 0; round < 4000; ++round) {
    g.expression(regex, sample);
    const bool icase = g.pick(3) == 0;
    vor_regex* re = icase ? vor_regex_imake(regex.c_str()) : vor_regex_make(regex.c_str());
    if (!re) continue;
    const Prefilter f = Prefilter::of(regex, icase);
    const std::string subjects[] = {
        sample,
        g.noise(3) + sample + g.noise(3),
        sample + g.noise(3),
        flip_case(sample, g),
        sample.empty() ? sample : sample.substr(1),
        sample.empty() ? sample : sample.substr(0, sample.size() - 1),
        g.noise(12),
    };
    for (const std::string& subject : subjects) {
      const bool match = vor_regex_match(re, subject.c_str());
      const bool may = f.may_match(subject.c_str());
      matched += match ? 1 : 0;
      refused += may ? 0 : 1;
      ASSERT_TRUE(may || !match) << "round " << round << ": /" << regex << "/" << (icase ? "i" : "") << " on \""
                                 << subject << "\" (prefix \"" << f.prefix() << "\", needle \"" << f.needle()
                                 << "\")";
    }
    vor_regex_free(re);
  }
  // The property means something only when both sides occur often.
  EXPECT_GT(matched, 2000);
  EXPECT_GT(refused, 2000);
}

// The index over many rules names every rule whose own filter lets a subject through.
TEST(UrlPrefilter, IndexNamesEveryRuleItsFilterLetsThrough) {
  const uint32_t seed = 20240612;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Generator g(seed);
  std::string regex;
  std::string sample;
  int left_out = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<Prefilter> filters;
    std::vector<std::string> samples;
    const uint32_t count = 1 + g.pick(150);
    for (uint32_t i = 0; i < count; ++i) {
      g.expression(regex, sample);
      filters.push_back(Prefilter::of(regex, g.pick(3) == 0));
      samples.push_back(sample);
    }
    std::vector<const Prefilter*> list;
    for (const Prefilter& f : filters) list.push_back(g.pick(10) == 0 ? nullptr : &f);
    url::PrefilterIndex index;
    index.build(list);
    url::Candidates candidates;
    for (int probe = 0; probe < 20; ++probe) {
      const std::string subject = g.pick(2) ? samples[g.pick(count)] + g.noise(3) : flip_case(g.noise(8), g);
      index.candidates(subject.c_str(), candidates);
      std::vector<bool> named(count, false);
      for (size_t i = candidates.next(0); i < count; i = candidates.next(i + 1)) named[i] = true;
      for (uint32_t i = 0; i < count; ++i) {
        const bool passes = !list[i] || list[i]->may_match(subject.c_str());
        ASSERT_TRUE(named[i] || !passes) << "round " << round << " rule " << i << " on \"" << subject << "\"";
        left_out += named[i] ? 0 : 1;
      }
    }
  }
  EXPECT_GT(left_out, 10000);  // the index does leave rules out
}

}  // namespace
}  // namespace policydb::test

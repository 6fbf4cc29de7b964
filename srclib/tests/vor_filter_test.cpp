/*
 * Tests the keyword filter: keywords go in through vor_filter_insert or vorx_filter_insert, which
 * also stores an extra text and a value, and vor_filter_IsHit or vorx_filter_IsHit tells whether a
 * text holds any of them. Keyword and text are both compared after dropping spaces, line breaks
 * and most ASCII punctuation and folding ASCII case; '#', tab and bytes above 127 stay as they
 * are. Only the first 10,240 bytes of a text and 64 of a keyword count. A table fixes the edge
 * cases, and a random test checks the filter against a std::string::find reference.
 */
#include "vor_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct FilterDeleter {
  // Frees the filter through vor_filter_free when the unique_ptr ends.
  void operator()(vor_filter* f) const { vor_filter_free(f); }
};
using Filter = std::unique_ptr<vor_filter, FilterDeleter>;

Filter make(std::initializer_list<const char*> keywords) {
  Filter f(vor_filter_malloc());
  int32_t value = 1;
  // Values run 1, 2, 3 in keyword order, and each keyword is also its own extra text; EXPECT
  // rather than ASSERT because an ASSERT cannot return from a function that returns a Filter.
  for (const char* k : keywords) EXPECT_NE(vorx_filter_insert(f.get(), k, k, value++), nullptr);
  return f;
}

struct HitCase {
  const char* name;
  std::vector<const char*> keywords;
  std::string text;
  bool hit;
};

// 10,240 bytes, exactly the text limit.
const std::string kTenK(10240, 'z');

// 10,234 z's plus the 6-byte needle end at byte 10,240 and still count, while a full 10,240 z's
// push the needle past the limit; the spaces case shows the limit counts raw bytes, dropped ones
// included. A keyword of punctuation alone is empty once normalised, so it is found in any text,
// even the empty one.
const HitCase kHits[] = {
    {"spaced keyword, solid text", {"b a-d.w o r d"}, "a BADWORD here", true},
    {"solid keyword, spaced text", {"badword"}, "b.a.d - W\r\no,r;d!", true},
    {"case never matters", {"BadWord"}, "xxbadwordxx", true},
    {"hash kept in keyword", {"c#"}, "I like c# a lot", true},
    {"hash kept, text lacks it", {"c#"}, "I like c a lot", false},
    {"hash in text keeps letters apart", {"ab"}, "a#b", false},
    {"tab is kept", {"ab"}, "a\tb", false},
    {"high bytes compared unchanged", {"\xe4\xbd\xa0\xe5\xa5\xbd"}, "say \xe4\xbd\xa0 \xe5\xa5\xbd!", true},
    {"high bytes differ", {"\xe4\xbd\xa0"}, "\xc4\xbd\xa0", false},
    {"keyword after the first 10,240 bytes", {"needle"}, kTenK + "needle", false},
    {"keyword ending at byte 10,240", {"needle"}, kTenK.substr(6) + "needle", true},
    {"dropped bytes count against the 10,240", {"needle"}, std::string(10234, ' ') + "needle", true},
    {"only the first 64 bytes of a keyword", {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklXYZ"},
     "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl", true},
    {"empty filter", {}, "anything", false},
    {"punctuation-only keyword matches everything", {"?!.."}, "hello", true},
    {"punctuation-only keyword matches the empty text", {" - "}, "", true},
};

TEST(KeywordFilter, Table) {
  for (const auto& c : kHits) {
    SCOPED_TRACE(c.name);
    // A fresh filter for each row, so no keyword carries over.
    Filter f(vor_filter_malloc());
    for (const char* k : c.keywords) ASSERT_NE(vor_filter_insert(f.get(), k, nullptr), nullptr);
    EXPECT_EQ(vor_filter_IsHit(f.get(), c.text.c_str()) != 0, c.hit);
  }
}

TEST(KeywordFilter, NullTextAndNullKeyword) {
  Filter f = make({"x"});
  // A null text is no hit.
  EXPECT_FALSE(vor_filter_IsHit(f.get(), nullptr));
  // A null keyword is refused and adds nothing, so "abc" still misses; deleting a null keyword
  // removes nothing, and "x" still hits "xyz".
  EXPECT_EQ(vor_filter_insert(f.get(), nullptr, "extra"), nullptr);
  EXPECT_FALSE(vor_filter_IsHit(f.get(), "abc"));
  vor_filter_delete(f.get(), nullptr);
  EXPECT_TRUE(vor_filter_IsHit(f.get(), "xyz"));
}

TEST(KeywordFilter, ExtendedHitGivesTheFirstInsertedMatch) {
  Filter f(vor_filter_malloc());
  const std::string long_extra(150, 'e');
  // Both keywords normalise to "spam"; the hit reports the earlier one.
  ASSERT_NE(vorx_filter_insert(f.get(), "Sp-am", long_extra.c_str(), 7), nullptr);
  ASSERT_NE(vorx_filter_insert(f.get(), "spam", "second", 8), nullptr);
  const char* keyword = nullptr;
  const char* extra = nullptr;
  int32_t value = 0;
  ASSERT_TRUE(vorx_filter_IsHit(f.get(), "buy SPAM now", &keyword, &extra, &value));
  // The keyword comes back with its dropped bytes removed but its case kept.
  EXPECT_STREQ(keyword, "Spam");
  // The extra text is cut to its first 100 of 150 characters.
  EXPECT_EQ(std::string(extra), long_extra.substr(0, 100));
  EXPECT_EQ(value, 7);
  // Null out-pointers are accepted.
  EXPECT_TRUE(vorx_filter_IsHit(f.get(), "spam", nullptr, nullptr, nullptr));
  vor_filter_delete(f.get(), "S P A M");  // case and dropped bytes differ: removes the first
  ASSERT_TRUE(vorx_filter_IsHit(f.get(), "spam", &keyword, &extra, &value));
  EXPECT_STREQ(extra, "second");
  EXPECT_EQ(value, 8);
  vor_filter_delete(f.get(), "spam");
  EXPECT_FALSE(vor_filter_IsHit(f.get(), "spam"));
  vor_filter_delete(f.get(), "spam");  // no record: nothing happens
}

// Reference: drop the same bytes, lower-case ASCII, search with std::string::find.
std::string reference_normalise(const std::string& in, size_t limit) {
  // The reference's dropped bytes; '#' and tab are absent, as in the filter.
  const std::string dropped = " \r\n!\"$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  std::string out;
  // Stops at the limit or a NUL, and dropped bytes count toward the limit just as the filter
  // counts them.
  for (size_t i = 0; i < in.size() && i < limit && in[i] != '\0'; ++i) {
    const char c = in[i];
    if (dropped.find(c) != std::string::npos) continue;
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

TEST(KeywordFilter, AgreesWithAReferenceOnRandomTexts) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // Mixes kept bytes ('#', tab, 0xE9) with dropped ones and both cases, so random texts exercise
  // every rule.
  const std::string alphabet = "abAB#\t\xe9 .-,!\r\n";
  auto random_text = [&](size_t max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  auto flip_case = [&](std::string s) {
    for (auto& c : s) {
      if (rng() % 2 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
    }
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    Filter f(vor_filter_malloc());
    std::vector<std::string> keywords;
    for (int i = 0, n = int(rng() % 4); i < n; ++i) {
      std::string k = random_text(6);
      // A keyword of dropped bytes alone would match every text and hide all other outcomes.
      if (reference_normalise(k, 64).empty()) k += "a";  // keep the universal match rare
      keywords.push_back(k);
      ASSERT_NE(vorx_filter_insert(f.get(), k.c_str(), nullptr, i), nullptr);
    }
    for (int probe = 0; probe < 10; ++probe) {
      std::string text = random_text(20);
      // Half the probes carry a case-flipped keyword followed by more random bytes.
      if (!keywords.empty() && rng() % 2) text += flip_case(keywords[rng() % keywords.size()]) + random_text(3);
      const std::string norm = reference_normalise(text, 10240);
      int32_t expected = -1;
      // The expected hit is the first keyword in insertion order that matches, and since values
      // equal indices, the reported value must equal that index.
      for (size_t i = 0; i < keywords.size() && expected < 0; ++i) {
        if (norm.find(reference_normalise(keywords[i], 64)) != std::string::npos) expected = int32_t(i);
      }
      int32_t value = -1;
      SCOPED_TRACE(text);
      EXPECT_EQ(vorx_filter_IsHit(f.get(), text.c_str(), nullptr, nullptr, &value) != 0, expected >= 0);
      if (expected >= 0) {
        EXPECT_EQ(value, expected);
      }
    }
  }
}

}  // namespace

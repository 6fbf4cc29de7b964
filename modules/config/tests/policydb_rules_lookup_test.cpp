// The request path's rule lookups against plain linear walks (model-based, fixed seeds printed):
// the range index of the IP lists over random disjoint ranges and the edges of each range; the
// rewrite scan and the protection question over random sets of overlapping rules, moved around,
// each rule tried with its regular expression alone, in order, without any prefilter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <strings.h>

#include "policydb.h"
#include "policydb_iplist.h"
#include "policydb_test_env.h"
#include "policydb_urlrule.h"
#include "vor_regex.h"

namespace policydb::test {
namespace {

using iplist::Range;
using iplist::RangeIndex;

// Uniform in [0, n-1]; callers pass n of at least 1, which is why the except pick checks
// ranges.empty() first.
uint32_t pick(std::mt19937& rng, uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

// --- IP ranges ------------------------------------------------------------------------------

// Disjoint ranges over the whole address space: single addresses, neighbours without a gap, the
// first and the last address, in a shuffled wid order.
std::vector<Range> random_ranges(std::mt19937& rng) {
  std::vector<uint32_t> cuts;
  // An even count from 2 to 80. About a quarter of the values fall below 64, so ranges crowd
  // together near address 0; the rest spread over the whole space.
  for (uint32_t n = 2 * (1 + pick(rng, 40)); n > 0; --n) {
    cuts.push_back(pick(rng, 4) == 0 ? pick(rng, 64) : static_cast<uint32_t>(rng()));
  }
  // Sometimes includes the first and last address, so edge ranges get probed.
  if (pick(rng, 3) == 0) cuts.push_back(0);
  if (pick(rng, 3) == 0) cuts.push_back(UINT32_MAX);
  std::sort(cuts.begin(), cuts.end());
  // Sorted with duplicates removed, so every later cut is strictly larger than the one before.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<Range> ranges;
  for (size_t i = 0; i < cuts.size(); ++i) {
    uint32_t low = cuts[i];
    uint32_t high = low;
    // Two of three times a cut pairs with the next one as its high end; otherwise the range is one
    // address. Without the minus one, cuts 5, 9, 10, 12 give [5,9] then [10,12], two ranges with
    // no gap.
    if (i + 1 < cuts.size() && pick(rng, 3) != 0) high = cuts[++i] - (pick(rng, 2) ? 1 : 0);  // maybe touching
    if (!ranges.empty() && ranges.back().high >= low) continue;
    // Dropping a range leaves addresses that no range holds.
    if (pick(rng, 4) == 0) continue;  // leave a hole
    ranges.push_back(Range{0, low, high, 0});
  }
  // Shuffling before numbering makes wid order unrelated to address order; wids run 1 to n,
  // leaving 0 free to mean none.
  std::shuffle(ranges.begin(), ranges.end(), rng);
  for (size_t i = 0; i < ranges.size(); ++i) ranges[i].wid = static_cast<uint32_t>(i + 1);
  return ranges;
}

// The ranges are disjoint, so at most one can hold the address and the first found is the answer.
const Range* walk_holding(const std::vector<Range>& ranges, uint32_t a) {
  for (const Range& r : ranges) {
    if (r.low <= a && a <= r.high) return &r;
  }
  return nullptr;
}

// Closed intervals intersect when each starts no later than the other ends. A range whose wid
// equals except is skipped; except 0 skips none here, since wids start at 1.
bool walk_intersects(const std::vector<Range>& ranges, uint32_t low, uint32_t high, uint32_t except) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Range& r) { return r.wid != except && r.low <= high && low <= r.high; });
}

// Each range's edges and their neighbours, and some addresses anywhere.
std::vector<uint32_t> probes(const std::vector<Range>& ranges, std::mt19937& rng) {
  std::vector<uint32_t> out = {0, 1, UINT32_MAX - 1, UINT32_MAX};
  for (const Range& r : ranges) {
    // Unsigned arithmetic wraps, so low 0 also probes UINT32_MAX and high UINT32_MAX also probes
    // 0.
    for (uint32_t a : {r.low - 1, r.low, r.low + 1, r.high - 1, r.high, r.high + 1}) out.push_back(a);
  }
  for (int i = 0; i < 50; ++i) out.push_back(static_cast<uint32_t>(rng()));
  return out;
}

// Results are compared by wid, with 0 standing for no range, so the index must find the same range
// object the walk does, not just some range.
TEST(RulesLookup, RangeIndexAnswersAsALinearWalk) {
  const uint32_t seed = 6109;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Range> ranges = random_ranges(rng);
    RangeIndex index;
    index.rebuild(ranges);
    const std::vector<uint32_t> addresses = probes(ranges, rng);
    for (uint32_t a : addresses) {
      const Range* want = walk_holding(ranges, a);
      const Range* got = index.holding(a);
      ASSERT_EQ(got ? got->wid : 0, want ? want->wid : 0) << "address " << a;
    }
    for (int i = 0; i < 200; ++i) {
      uint32_t low = addresses[pick(rng, static_cast<uint32_t>(addresses.size()))];
      uint32_t high = addresses[pick(rng, static_cast<uint32_t>(addresses.size()))];
      if (high < low) std::swap(low, high);
      // Half the time except is 0, excluding nothing; otherwise it is a random existing wid.
      const uint32_t except = ranges.empty() || pick(rng, 2) ? 0 : ranges[pick(rng, ranges.size())].wid;
      ASSERT_EQ(index.intersecting(low, high, except) != nullptr, walk_intersects(ranges, low, high, except))
          << "[" << low << ", " << high << "] except " << except;
    }
  }
}

// add must accept a range exactly when it meets no range accepted before it, whatever the order of
// arrival.
TEST(RulesLookup, LoadingRefusesExactlyTheRangesThatOverlapEarlierOnes) {
  const uint32_t seed = 6110;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    iplist::LoadedRanges loaded;
    std::vector<Range> kept;
    for (int i = 0; i < 60; ++i) {
      // Half the lows fall below 300 and two of three spans are under 20 addresses, so collisions
      // are frequent; the rest are arbitrary.
      uint32_t low = pick(rng, 2) ? pick(rng, 300) : static_cast<uint32_t>(rng());
      uint32_t high = pick(rng, 3) ? low + pick(rng, 20) : static_cast<uint32_t>(rng());
      if (high < low) std::swap(low, high);
      const bool free = !walk_intersects(kept, low, high, 0);
      ASSERT_EQ(loaded.add(low, high), free) << "round " << round << " [" << low << ", " << high << "]";
      if (free) kept.push_back(Range{1, low, high, 0});
    }
  }
}

// --- rewrite and protection rules ------------------------------------------------------------

// A rule's expression tried alone, as the rules store did before any prefilter.
bool plain_replace(const std::string& expr, uint8_t icase, const char* subject, const std::string& tmpl, char* out,
                   int32_t size) {
  // Without a %{ placeholder the expression is compiled once, with the caseless maker when icase
  // is set, and used for the replacement. With one, the placeholders in the expression and in the
  // template are both filled from the subject, and the one-shot simple functions are used.
  if (expr.find("%{") == std::string::npos) {
    vor_regex* re = icase ? vor_regex_imake(expr.c_str()) : vor_regex_make(expr.c_str());
    const bool hit = vor_regex_replace(re, subject, tmpl.c_str(), out, size);
    vor_regex_free(re);
    return hit;
  }
  char expression[url::kBufferSize];
  char expanded[url::kBufferSize];
  url::expand_regex(subject, expr.c_str(), expression);
  url::expand(subject, tmpl.c_str(), expanded);
  return icase ? vor_regex_replace_isimple(expression, subject, expanded, out, size)
               : vor_regex_replace_simple(expression, subject, expanded, out, size);
}

// Unlike plain_replace, placeholders here are filled from url_text, while the match runs against
// subject.
bool plain_match_for(const std::string& expr, uint8_t icase, const char* url_text, const char* subject) {
  if (expr.find("%{") == std::string::npos) {
    vor_regex* re = icase ? vor_regex_imake(expr.c_str()) : vor_regex_make(expr.c_str());
    const bool hit = vor_regex_match(re, subject);
    vor_regex_free(re);
    return hit;
  }
  char expression[url::kBufferSize];
  url::expand_regex(url_text, expr.c_str(), expression);
  return icase ? vor_regex_match_isimple(expression, subject) : vor_regex_match_simple(expression, subject);
}

// flag runs from 0 to 3; permits is filled only for protection rules.
struct ModelRule {
  uint32_t wid;
  std::string expr;
  std::string tmpl;
  uint8_t icase;
  uint8_t flag;
  std::vector<std::string> permits;  // protection rules only
};

// Expressions that overlap: several match the same URLs, anchored, unanchored, caseless and
// templates alike.
const char* const kExpressions[] = {
    "^a.test/old%d$",      "^a.test/old%d(.*)", "^[ab].test/p%d/(.*)", "\\.png%d$",       "(.*)\\.jpg$",
    "^(a|b)\\.test/x%d",   "^%{HTTP_HOST}/h%d/(.*)", "^A.TEST/OLD%d", "x%d",             "^(?:www\\.)?a\\.test/(.*)",
    "^a\\.test/(old|new)%d", "^b.test/new%d(.*)$",
};
const char* const kTemplates[] = {"a.test/new%d", "a.test/new%d$1", "b.test/old$1", "a.test/denied", "$1.png",
                                  "%{HTTP_HOST}/g%d/$1", "", "https://a.test/old%d"};

// The text with its "%d" (if any) replaced by a number from 0 to 3.
std::string filled(const char* text, std::mt19937& rng) {
  std::string s = text;
  const size_t at = s.find("%d");
  if (at != std::string::npos) s.replace(at, 2, std::to_string(pick(rng, 4)));
  return s;
}

// Hosts include an uppercase form and a www form, so caseless and optional-prefix expressions are
// exercised.
std::string random_url(std::mt19937& rng) {
  static const char* const kHosts[] = {"a.test", "b.test", "A.TEST", "www.a.test"};
  static const char* const kPaths[] = {"old%d", "old%dx", "new%d", "p%d/q", "x.png%d", "y%d.jpg", "h%d/z", "x%d", "OLD%d"};
  return std::string(kHosts[pick(rng, 4)]) + "/" + filled(kPaths[pick(rng, 9)], rng);
}

// A random rule with one of the expressions and one of the templates given.
template <size_t N>
ModelRule random_rule(std::mt19937& rng, uint32_t wid, const char* const (&templates)[N]) {
  // icase is set for about a third of rules; the permits start empty.
  return ModelRule{wid,
                   filled(kExpressions[pick(rng, std::size(kExpressions))], rng),
                   filled(templates[pick(rng, N)], rng),
                   static_cast<uint8_t>(pick(rng, 3) == 0),
                   static_cast<uint8_t>(pick(rng, 4)),
                   {}};
}

// A store loaded from the shipped database with the statements run.
std::unique_ptr<Tree> loaded_tree(const std::string& statements) {
  // The statements run before init, so loading sees the inserted rules.
  auto t = std::make_unique<Tree>();
  t->make_default_db();
  t->sql(statements);
  EXPECT_EQ(t->init("[system]\ndisplay_console=0\n"), 1);
  return t;
}

// Doubles each single quote, so a'b becomes 'a''b'.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The scan of the rewrite rules, walked plainly.
bool model_rewrite(const std::vector<ModelRule>& rules, const char* url_text, std::string& out, uint8_t& flag) {
  std::string working = url_text;
  std::string last;
  bool matched = false;
  int restarts = 0;
  for (;;) {
    bool pass_matched = false;
    for (const ModelRule& r : rules) {
      char buf[4097];
      if (!plain_replace(r.expr, r.icase, working.c_str(), r.tmpl, buf, sizeof buf)) continue;
      matched = pass_matched = true;
      flag = r.flag;
      last = buf;
      // Outputs are cut to 4096 characters whenever they become the working URL.
      if (flag != 3) break;
      working = last.substr(0, 4096);
    }
    if (!pass_matched || flag != 2) break;
    working = last.substr(0, 4096);
    if (++restarts >= 2) break;
  }
  if (!matched || restarts >= 2) return false;
  // For flags 2 and 3 the working URL already holds the last output, cut to 4096; flags 0 and 1
  // return the last output whole.
  out = flag == 2 || flag == 3 ? working : last;
  return true;
}

TEST(RulesLookup, RewriteScanAnswersAsALinearWalk) {
  const uint32_t seed = 6111;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ModelRule> rules;
    std::string inserts;
    // wid and num both equal the insert position, so the initial order in the store matches the
    // vector.
    for (uint32_t i = 0, n = 1 + pick(rng, 12); i < n; ++i) {
      const ModelRule r = random_rule(rng, i + 1, kTemplates);
      inserts += "insert into wc_rewrite(wid, num, src, dst, icase, flag, note) values(" + std::to_string(r.wid) +
                 ", " + std::to_string(r.wid) + ", " + sql_text(r.expr) + ", " + sql_text(r.tmpl) + ", " +
                 std::to_string(r.icase) + ", " + std::to_string(r.flag) + ", '');";
      rules.push_back(r);
    }
    const auto tree = loaded_tree(inserts);
    for (int step = 0; step < 6; ++step) {
      for (int i = 0; i < 40; ++i) {
        const std::string u = random_url(rng);
        std::string want;
        // 9 is outside 0 to 3, so a miss must leave the flag untouched.
        uint8_t want_flag = 9;
        const bool want_hit = model_rewrite(rules, u.c_str(), want, want_flag);
        char out[4097] = "";
        uint8_t flag = 9;
        // The store is told 4096 bytes while out has 4097, leaving room for the terminator.
        ASSERT_EQ(policydb_rewrite_IsHit(u.c_str(), out, 4096, &flag) != 0, want_hit) << u;
        ASSERT_EQ(flag, want_hit ? want_flag : 9) << u;
        if (want_hit) {
          ASSERT_EQ(out, want) << u;
        }
      }
      // Move a rule: the order in which rules win changes in both.
      const size_t at = pick(rng, static_cast<uint32_t>(rules.size()));
      const bool up = pick(rng, 2) == 0;
      // The move must report success even for the first or last rule; the model treats a move past
      // either end as no change.
      ASSERT_TRUE(up ? policydb_rewrite_moveup(rules[at].wid) : policydb_rewrite_movedown(rules[at].wid));
      if (up && at > 0) std::swap(rules[at], rules[at - 1]);
      if (!up && at + 1 < rules.size()) std::swap(rules[at], rules[at + 1]);
    }
  }
}

const char* const kPermits[] = {"^a\\.test/", "^%{HTTP_HOST}/", "page%d", "^C.D/", "^(c|d)\\.d/x%d", "deny"};
const char* const kReferers[] = {"http://a.test/page1", "c.d/page2", "C.D/x", "a.test/", "x.y/deny1",
                                 "HTTP://b.test/q", "d.d/x3", "www.a.test/page0"};
const char* const kLocations[] = {"x.y/deny%d", "$1/no.png", "a.test/denied", "", "%{HTTP_HOST}/d"};

bool model_protect(const std::vector<ModelRule>& rules, const char* url_text, const char* referer, std::string& out) {
  if (strncasecmp(referer, "http://", 7) == 0) referer += 7;
  for (const ModelRule& r : rules) {
    char location[4096];
    if (!plain_replace(r.expr, r.icase, url_text, r.tmpl, location, sizeof location)) continue;
    const bool permitted = std::any_of(r.permits.begin(), r.permits.end(), [&](const std::string& p) {
      // Permits are always matched case-sensitively, in line with the icase 0 they are inserted
      // with.
      return plain_match_for(p, 0, url_text, referer);
    });
    if (permitted) continue;
    out = location;
    return out != referer;
  }
  return false;
}

TEST(RulesLookup, ProtectionAnswersAsALinearWalk) {
  const uint32_t seed = 6112;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ModelRule> rules;
    std::string inserts;
    uint32_t permitid = 1;
    // Each of 1 to 8 rules gets 0 to 2 permits, and permit ids count up across all rules, so each
    // is unique.
    for (uint32_t i = 0, n = 1 + pick(rng, 8); i < n; ++i) {
      ModelRule r = random_rule(rng, i + 1, kLocations);
      inserts += "insert into wc_protect(wid, pturl, lcurl, icase, note) values(" + std::to_string(r.wid) + ", " +
                 sql_text(r.expr) + ", " + sql_text(r.tmpl) + ", " + std::to_string(r.icase) + ", '');";
      for (uint32_t p = pick(rng, 3); p > 0; --p) {
        r.permits.push_back(filled(kPermits[pick(rng, std::size(kPermits))], rng));
        inserts += "insert into wc_permit(permitid, wid, pturl, icase, note) values(" + std::to_string(permitid++) +
                   ", " + std::to_string(r.wid) + ", " + sql_text(r.permits.back()) + ", 0, '');";
      }
      rules.push_back(r);
    }
    const auto tree = loaded_tree(inserts);
    for (int i = 0; i < 200; ++i) {
      const std::string u = random_url(rng);
      const char* referer = kReferers[pick(rng, std::size(kReferers))];
      std::string want;
      const bool want_hit = model_protect(rules, u.c_str(), referer, want);
      char location[4096] = "";
      ASSERT_EQ(policydb_protect_IsHit(u.c_str(), referer, location, sizeof location) != 0, want_hit)
          << u << " from " << referer;
      if (want_hit) {
        ASSERT_EQ(location, want) << u << " from " << referer;
      }
    }
  }
}

}  // namespace
}  // namespace policydb::test

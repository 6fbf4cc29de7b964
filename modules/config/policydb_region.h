// Region blocking (table wc_black2: regions by name and GBK district name, each blocked or not)
// and the free-text white list of addresses exempt from it (table wc_white2: one text of lines).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace policydb::region {

inline constexpr int kArrayCap = 50;   // entries in each of the blocked and not-blocked arrays
inline constexpr size_t kNameBytes = 32;
inline constexpr size_t kWhiteTextLimit = 16384;

struct Seed {
  const char* region;
  const char* gbk;
};
// The regions a new table is seeded with, in order.
const std::vector<Seed>& seeds();

void load_black();
void load_white();
void reset_black();
void reset_white();

// The names in the blocked and the not-blocked arrays, in order (tests and listings).
std::vector<std::string> blocked_names();
std::vector<std::string> open_names();

// The white list's parsed ranges: sorted by low, disjoint and not touching.
struct Range {
  uint32_t low;
  uint32_t high;
};
std::vector<Range> white_ranges();
// The ranges of a white-list text, overlapping and adjacent lines merged.
std::vector<Range> parse_white_text(const std::string& text);

}  // namespace policydb::region

// The IP-location table: IPv4 ranges (host order) with a district and a note (GBK texts), read
// once at load from its own SQLite file into a range tree that never changes afterwards, so
// request threads look addresses up without a lock.
#pragma once
#include <atomic>
#include <cstdint>

namespace policydb::iplook {

// District of a range without one, and location of an address in no range: "其它" in GBK.
inline constexpr char kOther[] = "\xC6\xE4\xCB\xFC";
inline constexpr int kDistrictBytes = 10;

struct Entry {
  uint32_t num = 0;
  uint32_t low = 0;
  uint32_t high = 0;
  char district[kDistrictBytes + 1] = {};
  const char* note = nullptr;
  mutable std::atomic<uint32_t> hits{0};  // counted by look-ups that answer a location
};

// Reads the file named by the daemon's [system] iplook_dbfile and hands the look-up to the edge
// server when it opened.
void load();
// Forgets the table (tests reload the module; no reader may be running).
void reset();
// The range holding the host-order address, or nullptr; any thread, no lock.
const Entry* find(uint32_t address);
// Whether any range is loaded.
bool empty();
// The range holding the dotted address text (an invalid text is looked up as 0).
const Entry* find_text(const char* address);

}  // namespace policydb::iplook

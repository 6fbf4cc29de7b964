// The number of descriptors this process holds open, for tests that check nothing leaks: compare
// a count taken before the work with one taken after it.
#pragma once
#include <filesystem>
#include <iterator>

namespace vor::test {

inline int open_descriptors() {
  namespace fs = std::filesystem;
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace vor::test

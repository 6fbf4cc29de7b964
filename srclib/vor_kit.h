// C++ only: a small kit over vorcore's exported C functions for modules and tests. Header-only
// and stateless, so it needs no export: owned handles, a scoped cu_sem lock, typed allocation
// from the process allocator, console lines, and the reader of listening-address settings.
#pragma once
#include "vor_cxx_only.h"

#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "cu_malloc.h"
#include "cu_sem.h"
#include "vor_io.h"

namespace vor {

// --- owned handles --------------------------------------------------------------------------

// Calls Free on a handle; unique_ptr never passes it NULL.
template <auto Free>
struct FreeWith {
  template <class P>
  void operator()(P* p) const {
    Free(p);
  }
};

// A handle freed by Free at the end of its scope: vor::Owned<vor_uri, vor_uri_free>.
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// --- scoped lock ----------------------------------------------------------------------------

// Enters a cu_sem for a scope. A NULL lock, or one not set up, is neither held nor left.
// unlock() lets go early (before a callback, say); relock() enters it again.
class SemLock {
 public:
  explicit SemLock(cu_sem* sem) : sem_(sem), held_(cu_sem_lock(sem)) {}
  ~SemLock() { unlock(); }
  SemLock(const SemLock&) = delete;
  SemLock& operator=(const SemLock&) = delete;

  // True while the lock is held.
  explicit operator bool() const { return held_; }
  void unlock() {
    if (held_) cu_sem_unlock(sem_);
    held_ = false;
  }
  // True when held afterwards.
  bool relock() {
    if (!held_) held_ = cu_sem_lock(sem_);
    return held_;
  }

 private:
  cu_sem* sem_;
  bool held_;
};

// --- typed allocation -----------------------------------------------------------------------

// An allocation site: the unit's label (such as "vor\\vor_box") and the caller's line, taken
// where a label converts into a Site. (__builtin_LINE, which g++ and clang both have, rather
// than std::source_location, which clang 14 cannot give with this standard library.)
struct Site {
  Site(const char* unit_label, int32_t caller_line = __builtin_LINE()) : label(unit_label), line(caller_line) {}
  const char* label;
  int32_t line;
};

// A T from the process allocator, made from args (for an aggregate: all its members in order; none:
// value-initialised); NULL when memory is short.
template <class T, class... Args>
T* make(Site site, Args&&... args) {
  static_assert(alignof(T) <= alignof(std::max_align_t), "the allocator aligns for max_align_t only");
  void* mem = _cu_malloc(sizeof(T), site.label, site.line);
  if (!mem) return nullptr;
  // Braces for an aggregate (not every compiler of ours takes parentheses for one).
  if constexpr (std::is_aggregate_v<T>) {
    return new (mem) T{std::forward<Args>(args)...};
  } else {
    return new (mem) T(std::forward<Args>(args)...);
  }
}

// Ends and frees a T made by make(); NULL ignored.
template <class T>
void destroy(T* p, Site site) {
  if (!p) return;
  p->~T();
  _cu_free(p, site.label, site.line);
}

// A block of the process allocator freed under the unit's label: vor::Owned<char, vor::free_as<kUnit>>.
template <const char* Label>
void free_as(void* p) {
  _cu_free(p, Label, __LINE__);
}

// --- console lines --------------------------------------------------------------------------

// Hands a formatted line to the kernel in one write, under stdio's lock of stdout (the one lock
// every library of the process shares): a pipe keeps only writes up to PIPE_BUF whole, and a
// longer line would take in other threads' bytes while its reader drains the pipe. Whatever
// stdio still holds for standard output goes first, so the console keeps its order; with an
// empty stdio buffer that costs no system call.
inline void console_write(const char* text, size_t n) {
  flockfile(stdout);
  fflush_unlocked(stdout);
  vor::io::write_all(STDOUT_FILENO, text, n);
  funlockfile(stdout);
}

// A line on the node's console (its standard output), formatted here and written whole: lines
// of different threads never mix, whatever their length.
inline void console_vline(const char* format, va_list args) {
  char line[2048];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    console_write(line, static_cast<size_t>(n));
  } else if (n > 0) {
    std::string long_line(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(long_line.data(), long_line.size(), format, again);
    console_write(long_line.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

inline void console_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void console_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_vline(format, args);
  va_end(args);
}

// --- listening addresses --------------------------------------------------------------------

// A listener's "ADDRESS:PORT" or "PORT" setting: the address to bind (empty: every address) and
// the port as strtoll reads it (no digits: 0), kept whole so that a mistyped port is refused
// instead of being cut to 16 bits and listening elsewhere. port_decimal tells whether the port
// text is one to five decimal digits alone, for values that must be typed exactly.
struct ListenValue {
  std::string ip;
  int64_t port = 0;
  bool port_decimal = false;
  bool port_in_range() const { return port >= 1 && port <= 65535; }
};

inline ListenValue split_listen_value(const char* value) {
  ListenValue out;
  const std::string text = value ? value : "";
  const size_t colon = text.find(':');
  if (colon != std::string::npos) out.ip = text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  out.port = std::strtoll(port.c_str(), nullptr, 10);
  out.port_decimal = !port.empty() && port.size() <= 5 &&
                     port.find_first_not_of("0123456789") == std::string::npos;
  return out;
}

}  // namespace vor

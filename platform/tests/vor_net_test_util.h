// Helpers of the network tests: free loopback ports, loopback addresses and blocking
// connections. Everything stays on 127.0.0.1.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace vor::test {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A port on 127.0.0.1 bound and held for the object's life, so that no other socket can take it
// (a port found free and closed again may be handed to anyone, even to the program under test).
// Nothing listens or reads: a TCP connection to it is refused, a datagram never answered.
class HeldPort {
 public:
  explicit HeldPort(int type = SOCK_STREAM) {
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The lowest port the kernel hands out for outgoing connections and port 0; 32768 when unknown.
inline uint16_t first_ephemeral_port() {
  unsigned low = 32768, high = 60999;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    fclose(f);
  }
  return static_cast<uint16_t>(low);
}

// Whether a socket of this type could bind 127.0.0.1:port now, as a listening server would.
inline bool bindable(uint16_t port, int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Claims the port among every test process of this user until this process ends: an exclusive
// lock on a file named after it in one folder of the temporary directory (the end-to-end scripts
// claim theirs in the same folder), released by the kernel when the process exits.
inline bool claim_port(uint16_t port) {
  static std::vector<int> held;  // the lock files, open until the process ends
  const char* tmp = getenv("TMPDIR");
  const std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorin-test-ports";
  mkdir(folder.c_str(), 0700);
  const std::string name = folder + "/" + std::to_string(port);
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  held.push_back(fd);
  return true;
}

// A port free on 127.0.0.1 and kept for this process until it ends, for a server the test starts
// later (often in another process). It lies below the kernel's range for outgoing connections:
// there the thousands of connections of a loaded machine would take it, or hold it in TIME_WAIT,
// before the server binds it. Each process claims its ports in a shared folder, so parallel tests
// never pick the same one; a port found bound is skipped (and stays claimed).
inline uint16_t free_port(int type = SOCK_STREAM) {
  static std::mutex mutex;
  static std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                                 static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  constexpr uint16_t kLowest = 10000;
  const uint16_t end = first_ephemeral_port();
  if (end <= kLowest + 1000) return HeldPort(type).port();  // no room below: the kernel's pick
  std::lock_guard<std::mutex> lock(mutex);
  const unsigned span = end - kLowest;
  const unsigned start = random() % span;
  for (unsigned i = 0; i < span; ++i) {
    const auto port = static_cast<uint16_t>(kLowest + (start + i) % span);
    if (claim_port(port) && bindable(port, type)) return port;
  }
  return HeldPort(type).port();
}

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
inline int connect_blocking(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace vor::test

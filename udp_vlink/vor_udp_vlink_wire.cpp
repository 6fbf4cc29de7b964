/*
 * Holds the shared state and wire helpers of the UDP link: the three periods in relaxed atomics, a
 * reader into a per-thread buffer, the five-copy control sender and the data-datagram builder.
 */
#include <algorithm>

#include "vor_udp_vlink_internal.h"

namespace vor::udp_vlink {

namespace {
std::atomic<uint32_t> g_connect_ms{Periods{}.connect_ms};
std::atomic<uint32_t> g_keepalive_ms{Periods{}.keepalive_ms};
std::atomic<uint32_t> g_idle_ms{Periods{}.idle_ms};
}  // namespace

Periods periods() {
  // Three separate relaxed loads: a set_periods running at the same time can yield a mix of old
  // and new values.
  return Periods{g_connect_ms.load(std::memory_order_relaxed), g_keepalive_ms.load(std::memory_order_relaxed),
                 g_idle_ms.load(std::memory_order_relaxed)};
}

void set_periods(const Periods& p) {
  g_connect_ms.store(p.connect_ms, std::memory_order_relaxed);
  g_keepalive_ms.store(p.keepalive_ms, std::memory_order_relaxed);
  g_idle_ms.store(p.idle_ms, std::memory_order_relaxed);
}

Datagram read_datagram(int64_t sid) {
  // One more byte than the largest datagram, for the NUL after it.
  thread_local char buffer[kMaxDatagram + 1];
  Datagram d{buffer, 0, {}};
  d.len = cu_sock_read_ByAddr(sid, buffer, kMaxDatagram, &d.peer);
  // Terminates after the bytes read: a 66-byte read puts the zero at buffer[66], while len 0 or -1
  // puts it at buffer[0].
  buffer[std::max(d.len, 0)] = '\0';
  return d;
}

void send_control(int64_t sid, uint8_t type, uint8_t code, const char* key, const char* ip, uint16_t port) {
  char datagram[kControlLen];
  datagram[0] = char(type);
  datagram[1] = char(code);
  memcpy(datagram + kHeader, key, kKeyLen);
  for (int i = 0; i < kControlCopies; ++i) cu_sock_write_ByPeerIp(sid, datagram, kControlLen, ip, port);
}

int32_t fill_data(uint8_t* buf, const void* data, int32_t len) {
  // Example: len 12000 becomes 10238, and the answer is 10240.
  len = std::min(len, kMaxPayload);
  buf[0] = kData;
  buf[1] = 0;
  if (data) {
    memcpy(buf + kHeader, data, size_t(len));
  } else {
    memset(buf + kHeader, 0, size_t(len));
  }
  return len + kHeader;
}

}  // namespace vor::udp_vlink

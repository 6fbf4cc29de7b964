// Inside vorcore only: what the UDP link client and server share: the datagram kinds, the
// periods, the per-thread receive buffer and the control-datagram sender.
#pragma once
#include "vor_internal.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "cu_sock.h"

namespace vor::udp_vlink {

constexpr uint8_t kConnect = 10;
constexpr uint8_t kAccepted = 11;
constexpr uint8_t kRefused = 12;
constexpr uint8_t kConfirm = 13;
constexpr uint8_t kClose = 14;
constexpr uint8_t kData = 15;
constexpr uint8_t kKeepAlive = 16;

constexpr uint8_t kConnectCode = 2;
constexpr uint8_t kRefusedFull = 1;
constexpr uint8_t kRefusedOtherKey = 3;

constexpr int32_t kKeyLen = 64;
constexpr int32_t kHeader = 2;
constexpr int32_t kControlLen = kHeader + kKeyLen;
constexpr int32_t kMaxDatagram = 10240;
constexpr int32_t kMaxPayload = kMaxDatagram - kHeader;
constexpr int kControlCopies = 5;
constexpr int32_t kMaxClients = 10000;
constexpr int32_t kClientSocketBuffer = 524288;
constexpr int32_t kServerSocketBuffer = 1048576;

// The link periods in milliseconds. Tests shorten them; the product never changes them.
struct Periods {
  uint32_t connect_ms = 4000;
  uint32_t keepalive_ms = 2000;
  uint32_t idle_ms = 10000;
};
Periods periods();
void set_periods(const Periods& p);

// One datagram read into the calling thread's own buffer, so that a record freed by another
// thread while a callback runs never takes the bytes away. len <= 0: nothing read (a datagram
// over kMaxDatagram bytes reads as -1).
struct Datagram {
  const char* data;
  int32_t len;
  cu_peer_addr peer;
};
Datagram read_datagram(int64_t sid);

// True when a control datagram is exactly 66 bytes and carries this key.
inline bool control_matches(const Datagram& d, const char* key) {
  return d.len == kControlLen && memcmp(d.data + kHeader, key, kKeyLen) == 0;
}

// Sends a control datagram carrying key kControlCopies times; results are not checked, since
// the copies stand in for acknowledgement.
void send_control(int64_t sid, uint8_t type, uint8_t code, const char* key, const char* ip, uint16_t port);

// Fills buf (kHeader + kMaxPayload bytes) with a data datagram: a negative length sends
// nothing (-1 answered by the caller), a longer one is cut to kMaxPayload, NULL data is zeros.
// Answers the datagram length.
int32_t fill_data(uint8_t* buf, const void* data, int32_t len);

}  // namespace vor::udp_vlink

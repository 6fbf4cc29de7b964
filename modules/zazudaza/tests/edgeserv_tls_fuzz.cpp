// The edge server's TLS side under a fuzzed program. Each run accepts one HTTPS client record
// whose socket is one end of a local socket pair, completes a real handshake with an OpenSSL
// client over it, and then runs the operations the input chooses: client application data,
// raw and corrupted record bytes, close_notify, key updates, client ciphertext delivered to the
// record's read step in chosen pieces, answers, closes, pauses and resumptions on the server,
// pump runs and timer firings. The target reads the server's ciphertext back from the other end.
//
// The whole run is one in-event of the record's slave thread, where the bigbox would run the
// connection's callbacks, so nothing else steps the connection meanwhile: the pump, the close
// timers and the posted read steps run when the program says. The random source is reset to a
// fixed seed at each run, so a run depends on its input alone.
//
// Checked: the slots saw a prefix of what the client sent and the client read a prefix of what
// the server wrote, all of it when the connection is still up and nothing was tampered with; the
// record's TLS state is always a known one; the on_close slots run once per connection.
#define OPENSSL_SUPPRESS_DEPRECATED  // the fixed random source is a RAND_METHOD
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <future>
#include <string>
#include <utility>

#include "edge_fixture.h"
#include "edgeserv_internal.h"
#include "vor_box.h"
#include "vor_fuzz_check.h"

namespace {

using vor::test::require;

// A P-256 certificate for "fuzz.test" made with the openssl command line, valid for 100 years.
constexpr char kCert[] = R"(-----BEGIN CERTIFICATE-----
MIIBfzCCASWgAwIBAgIUFkpNlhvj8AUX47E5ICfzIFJR9NMwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJZnV6ei50ZXN0MCAXDTI2MTIxMTA3MTYxN1oYDzIxMjYxMTE3
MDcxNjE3WjAUMRIwEAYDVQQDDAlmdXp6LnRlc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAR0pwVIlf0m0//UKmSy46aGtyAYLW/99F4PbvR3PyRqEqQiboOpRYg8
oBBdT/t0ZJIYAMgIV3s8KagPkVoi3UDvo1MwUTAdBgNVHQ4EFgQUa6ijyFJCK7bf
xagPDdhAOpV+MCIwHwYDVR0jBBgwFoAUa6ijyFJCK7bfxagPDdhAOpV+MCIwDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiB7idkiEV6LedouXp+GdC0k
PZU92rHS6QhJfgaH0xhlmQIhANgaF4/1DK58hhmCoM7j+pBmFwvTF/Zy6qL+Ejay
5xMA
-----END CERTIFICATE-----
)";
constexpr char kKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg5UQ7px2l8uOBdnYv
w2OSY5+6oQhmtkMRwd+2omXmg4ehRANCAAR0pwVIlf0m0//UKmSy46aGtyAYLW/9
9F4PbvR3PyRqEqQiboOpRYg8oBBdT/t0ZJIYAMgIV3s8KagPkVoi3UDv
-----END PRIVATE KEY-----
)";

// What the client sends as application data, over and over: heads with and without a body.
constexpr char kRequests[] =
    "GET /a HTTP/1.1\r\nHost: fuzz.test\r\n\r\n"
    "POST /b HTTP/1.1\r\nHost: fuzz.test\r\nContent-Length: 5\r\n\r\nhello"
    "GET /c HTTP/1.1\r\nConnection: close\r\n\r\n";

// --- the fixed random source -------------------------------------------------------------------

uint64_t g_random_state = 0;

int fixed_bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) {
    uint64_t z = (g_random_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    buf[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return 1;
}
int fixed_status() { return 1; }
const RAND_METHOD kFixedRandom = {nullptr, fixed_bytes, nullptr, nullptr, fixed_bytes, fixed_status};

// --- the run ------------------------------------------------------------------------------------

enum Op : uint8_t {
  kClientData,       // u16 length: application data from the client
  kDeliver,          // u16 length (0: all): pending client ciphertext to the read step
  kCorrupt,          // u16 offset, u8 mask: flips bits of pending client ciphertext
  kRaw,              // u8 length (bit 7: in front), bytes: raw bytes beside the pending ciphertext
  kClientClose,      // the client's close_notify
  kClientKeyUpdate,  // u8: a key update (TLS 1.3; bit 0 asks for one back) or a renegotiation
  kClientRead,       // the client reads what the server sent
  kServer,           // u8 action, u16 argument: the server acts on the connection
  kSlot,             // u8 action, u16 argument: the on_read slot acts at its next chunk
  kReadStep,         // reading restarted: the posted read step runs
  kPump,             // the socket is writable: the pump runs when write interest is on
  kFireTimer,        // the force timer, else the delayed-close timer, fires
  kPeerClose,        // the client's socket ends
  kNotice,           // u8 count, u16 length: a writable notice that writes an answer, count times
  kOps
};

enum Action : uint8_t {
  kWrite,
  kClose,
  kFasterClose,
  kForceClose,
  kPause,
  kResume,
  kUnclose,
  kWriteElsewhere,  // as from another thread: queued for the pump, nothing sent at once
  kActions,
  kNone = 0xff
};

struct Run {
  edgeserv_ctx* ctx = nullptr;
  vor_bigbox* bb = nullptr;
  int64_t sid = -1;
  int client_fd = -1;
  SSL* client = nullptr;
  BIO* client_in = nullptr;   // server ciphertext for the client
  BIO* client_out = nullptr;  // client ciphertext not yet taken
  std::string pending;        // client ciphertext not yet delivered to the server
  std::string sent;           // application data the client sent
  std::string seen;           // what the on_read slots saw
  std::string written;        // answers the server was asked to write
  std::string received;       // application data the client read
  size_t socket_bytes = 0;    // ciphertext the client took from the socket
  bool tampered = false;      // raw or corrupted bytes went to the pending ciphertext
  bool client_closed = false; // the client sent close_notify
  bool client_done = false;   // the client's TLS ended (close_notify seen or a failure)
  int closes = 0;             // on_close walks for the connection
  uint8_t slot_action = kNone;
  uint16_t slot_arg = 0;
  uint8_t notices_left = 0;  // answers the writable notice still writes
  uint16_t notice_length = 0;
};

Run* g_run = nullptr;

client_rec* record() {
  return edge::ClientLock(g_run->ctx, g_run->sid).rec();
}

void server_write(uint16_t length) {
  std::string bytes(length % 20000 + 1, '\0');
  size_t at = g_run->written.size();
  for (char& c : bytes) c = static_cast<char>(at * 7 + at / 251), ++at;
  g_run->written += bytes;
  edgeserv_WriteJitter(g_run->sid, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A writer on another thread than the record's owner: the owner is changed for the call.
void server_write_elsewhere(uint16_t length) {
  client_rec* rec = record();
  if (!rec) return;
  int64_t owner;
  {
    edge::ClientLock lock(g_run->ctx, g_run->sid);
    owner = std::exchange(rec->owner_thread, -1);
  }
  server_write(length);
  edge::ClientLock lock(g_run->ctx, g_run->sid);
  if (lock.rec() == rec) rec->owner_thread = owner;
}

void server_act(uint8_t action, uint16_t arg) {
  const int64_t sid = g_run->sid;
  switch (action % kActions) {
    case kWrite: server_write(arg); break;
    case kWriteElsewhere: server_write_elsewhere(arg); break;
    case kClose: edgeserv_close(sid, arg % 3 == 0 ? 0 : arg); break;
    case kFasterClose: edgeserv_TryFasterSafeClose(sid); break;
    case kForceClose: edgeserv_ForceClose(sid); break;
    case kPause: edgeserv_ExportSock_ForRead(sid); break;
    case kResume: edgeserv_ImportSock_ForRead(sid); break;
    case kUnclose: edgeserv_unclose(sid); break;
  }
}

// The writable notice, as a module streaming an answer writes its next part once the queue has
// drained.
void on_writable_notice(edgeserv_ctx*, int64_t sid, void*) {
  if (sid != g_run->sid || g_run->notices_left == 0) return;
  --g_run->notices_left;
  server_write(g_run->notice_length);
}

uint8_t on_chunk(edgeserv_ctx*, int64_t sid, const char* chunk, int32_t len, const char*, int32_t) {
  if (sid != g_run->sid) return 1;
  g_run->seen.append(chunk, static_cast<size_t>(len));
  const uint8_t action = g_run->slot_action;
  g_run->slot_action = kNone;
  if (action != kNone) server_act(action, g_run->slot_arg);
  return 1;
}

void on_close(edgeserv_ctx*, int64_t sid) {
  if (g_run && sid == g_run->sid) ++g_run->closes;
}

submodule_desc g_recorder = {371, "recorder", nullptr, nullptr, nullptr, on_close, on_chunk};

// --- the client ---------------------------------------------------------------------------------

void take_client_output() {
  char buf[16384];
  int n;
  while ((n = BIO_read(g_run->client_out, buf, sizeof buf)) > 0) g_run->pending.append(buf, static_cast<size_t>(n));
}

// The server's bytes from the socket into the client's input.
void drain_socket() {
  char buf[16384];
  ssize_t n;
  while ((n = recv(g_run->client_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    g_run->socket_bytes += static_cast<size_t>(n);
    BIO_write(g_run->client_in, buf, static_cast<int>(n));
  }
}

void client_read() {
  drain_socket();
  char buf[16384];
  while (!g_run->client_done) {
    const int n = SSL_read(g_run->client, buf, sizeof buf);
    if (n > 0) {
      g_run->received.append(buf, static_cast<size_t>(n));
      continue;
    }
    const int err = SSL_get_error(g_run->client, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) g_run->client_done = true;
    break;
  }
  ERR_clear_error();
  take_client_output();
}

void client_data(uint16_t length) {
  if (g_run->client_done || g_run->client_closed) return;
  std::string bytes(length % 40000 + 1, '\0');
  size_t at = g_run->sent.size();
  for (char& c : bytes) c = kRequests[at++ % (sizeof kRequests - 1)];
  if (SSL_write(g_run->client, bytes.data(), static_cast<int>(bytes.size())) > 0) g_run->sent += bytes;
  ERR_clear_error();
  take_client_output();
}

void client_key_update(uint8_t arg) {
  if (g_run->client_done || g_run->client_closed) return;
  if (SSL_version(g_run->client) == TLS1_3_VERSION)
    SSL_key_update(g_run->client, arg & 1 ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
  else
    SSL_renegotiate(g_run->client);
  SSL_do_handshake(g_run->client);
  ERR_clear_error();
  take_client_output();
}

void client_close() {
  if (g_run->client_closed) return;
  g_run->client_closed = true;
  SSL_shutdown(g_run->client);
  ERR_clear_error();
  take_client_output();
}

// --- the server's events ------------------------------------------------------------------------

// Up to n bytes (0: all) of pending ciphertext to the read step, as the bigbox would hand over a
// chunk: only while the record reads; false when nothing was delivered.
bool deliver(size_t n) {
  client_rec* rec = record();
  if (!rec || !rec->reading || g_run->pending.empty()) return false;
  n = n == 0 ? g_run->pending.size() : std::min(n, g_run->pending.size());
  // The read step copies the chunk into the record's input before anything else runs.
  edge::tls_read_step(g_run->ctx, rec, g_run->pending.data(), static_cast<int32_t>(n));
  g_run->pending.erase(0, n);
  return true;
}

// The read step a restart of reading posts to the slave box.
void posted_read_step() {
  client_rec* rec = record();
  if (rec && rec->tls_on && rec->reading) edge::tls_read_step(g_run->ctx, rec, nullptr, 0);
}

void pump() {
  client_rec* rec = record();
  if (rec && rec->writing) edge::pump_now(g_run->ctx, g_run->sid);
}

void fire_timer() {
  int32_t id = 0;
  {
    edge::ClientLock lock(g_run->ctx, g_run->sid);
    const client_rec* rec = lock.rec();
    if (!rec) return;
    id = rec->force_timer > 0 ? rec->force_timer : rec->delay_timer;
  }
  if (id <= 0) return;
  vor_box* box = vor_bigbox_GetSlaveBox(g_run->bb, g_run->sid);
  vor_box_DeleteTimer(box, id);  // a fired once-timer is gone from its box
  edge::close_timer(box, edge::sid_to_ud(g_run->sid), id, 1);
}

// --- the program --------------------------------------------------------------------------------

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool done() const { return at >= size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
};

bool known_state(int32_t s) {
  return s == CU_SSL_STATE_OK || s == CU_SSL_STATE_WANT_READ || s == CU_SSL_STATE_WANT_WRITE ||
         s == CU_SSL_STATE_EOF || s == CU_SSL_STATE_CLOSE_NOTIFY || s == CU_SSL_STATE_FATAL;
}

bool is_prefix(const std::string& part, const std::string& whole) { return whole.compare(0, part.size(), part) == 0; }

void check_prefixes() {
  require(is_prefix(g_run->seen, g_run->sent));
  require(is_prefix(g_run->received, g_run->written));
  if (const client_rec* rec = record()) require(known_state(rec->tls.state));
}

// What has moved so far: ciphertext taken by the client, bytes the slots saw, ciphertext
// pending and plaintext the server sent.
std::array<size_t, 4> progress() {
  const client_rec* rec = record();
  return {g_run->socket_bytes, g_run->seen.size(), g_run->pending.size(), rec ? rec->sent : 0};
}

// Everything both ends can still do without new input: the client's ciphertext goes to the read
// step, the pump runs, a posted read step runs, the client reads what that wrote; until nothing
// moves (a small socket buffer takes a round per few kilobytes, or per few short records).
void settle() {
  client_read();
  std::array<size_t, 4> before;
  do {
    before = progress();
    deliver(0);
    pump();
    posted_read_step();
    client_read();
  } while (progress() != before);
}

// A connection still up with nothing tampered, once settled: what was sent arrived whole, both
// ways, unless a pause or a close stopped it.
void check_whole() {
  if (g_run->tampered) return;
  settle();
  client_rec* rec = record();
  if (rec && rec->reading && g_run->pending.empty()) require(g_run->seen == g_run->sent);
  rec = record();
  if (!rec || g_run->client_closed || g_run->client_done) return;
  edge::ClientLock lock(g_run->ctx, g_run->sid);
  if (rec->force_timer == 0 && edge::queue_length(rec) == 0) require(g_run->received == g_run->written);
}

void step(uint8_t op, Input& in) {
  switch (op % kOps) {
    case kClientData: client_data(in.u16()); break;
    case kDeliver: deliver(in.u16()); break;
    case kCorrupt: {
      const uint16_t at = in.u16();
      const uint8_t mask = in.u8() | 1;
      if (g_run->pending.empty()) break;
      g_run->pending[at % g_run->pending.size()] ^= static_cast<char>(mask);
      g_run->tampered = true;
      break;
    }
    case kRaw: {
      const uint8_t n = in.u8();
      std::string bytes;
      for (uint8_t i = 0; i < (n & 0x7f); ++i) bytes += static_cast<char>(in.u8());
      g_run->pending.insert(n & 0x80 ? 0 : g_run->pending.size(), bytes);
      g_run->tampered = true;
      break;
    }
    case kClientClose: client_close(); break;
    case kClientKeyUpdate: client_key_update(in.u8()); break;
    case kClientRead: client_read(); break;
    case kServer: {
      const uint8_t action = in.u8();
      server_act(action, in.u16());
      break;
    }
    case kSlot:
      g_run->slot_action = in.u8() % kActions;
      g_run->slot_arg = in.u16();
      break;
    case kReadStep:
      edgeserv_ImportSock_ForRead(g_run->sid);
      posted_read_step();
      break;
    case kPump: pump(); break;
    case kFireTimer: fire_timer(); break;
    case kNotice:
      g_run->notices_left = in.u8() % 8;
      g_run->notice_length = in.u16();
      edgeserv_AddWritableNotice(g_run->sid, on_writable_notice, nullptr);
      break;
    case kPeerClose:
      if (record()) edge::on_peer_close(g_run->bb, g_run->ctx, g_run->sid);
      break;
  }
}

// The handshake, the client's ciphertext delivered in pieces of the given size (0: whole); with
// hold_last_flight what the client sends last stays pending, so the server may still be in its
// handshake when the program starts.
bool handshake(size_t piece, bool hold_last_flight) {
  for (int round = 0; round < 64; ++round) {
    const int r = SSL_do_handshake(g_run->client);
    ERR_clear_error();
    take_client_output();
    if (r == 1 && hold_last_flight) return record() != nullptr;
    while (deliver(piece)) {
    }
    pump();
    drain_socket();
    const client_rec* rec = record();
    if (!rec) return false;
    if (r == 1 && rec->tls.handshake_done) return true;
  }
  return false;
}

// --- the world ----------------------------------------------------------------------------------

// Made at the first run and kept for the process: the edge server over a bigbox with one slave
// thread, its TLS server context, the context its server-name hook moves connections to, the
// client's context and the sessions the resumed runs offer.
struct World {
  edge::test::Edge* edge = nullptr;
  vor_box* slave = nullptr;
  cu_ssl_ctx certified{};
  SSL_CTX* client_ctx = nullptr;
  SSL_SESSION* sessions[2] = {};  // for resumption: TLS 1.3, TLS 1.2
};

World* g_world = nullptr;

// The server-name hook: every connection gets the certificate.
uint8_t certify(SSL* ssl, const char*) {
  return ssl_conn_ResetCTX(ssl, cu_ssl_ctx_InnerCTX(&g_world->certified)) ? 1 : 0;
}

// The bigbox's one slave box, found by placing a throw-away connection.
vor_box* slave_box(vor_bigbox* bb) {
  int pair[2];
  require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
  const vor_bigbox_read_fn no_read = [](vor_bigbox*, void*, int64_t, const char*, int32_t) {};
  const vor_bigbox_sock_fn no_close = [](vor_bigbox*, void*, int64_t) {};
  require(vor_bigbox_accept_WithPause(bb, pair[0], "127.0.0.1", 1, no_read, nullptr, no_close, nullptr));
  vor_box* box = vor_bigbox_GetSlaveBox(bb, pair[0]);
  vor_bigbox_DeleteSock(bb, pair[0]);
  close(pair[1]);
  return box;
}

// The edge server's settings for the runs: no console lines, no socket options on the pair.
edge::Settings quiet_settings(bool faster_close) {
  edge::Settings settings;
  settings.display = false;
  settings.nodelay = false;
  settings.faster_close = faster_close;
  return settings;
}

World* make_world() {
  RAND_set_rand_method(&kFixedRandom);
  auto* w = new World;
  g_world = w;
  cu_ssl_init();
  require(cu_ssl_ctx_init(&w->certified, CU_SSL_PROTO_DEFAULT));
  require(cu_ssl_ctx_UseCertificateChainString(&w->certified, kCert, sizeof kCert - 1, kKey, sizeof kKey - 1, nullptr));
  require(cu_ssl_session_SetSessionIDContext(&w->certified, "HTTPS", 5));
  w->edge = new edge::test::Edge({&g_recorder}, quiet_settings(true), 1);
  edge::tls_start(w->edge->ctx());
  edgeserv_ImportResetCtxFunc(certify);
  w->slave = slave_box(w->edge->bigbox());
  w->client_ctx = SSL_CTX_new(TLS_client_method());
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(w->client_ctx, kAlpn, sizeof kAlpn - 1);
  return w;
}

// The first two bytes of an input. Byte 0: bit 0 TLS 1.2 (else 1.3), bit 1 a small socket
// buffer, bit 2 faster close off, bits 3-5 the piece size of the handshake's ciphertext, bit 6
// a full handshake (else the session kept from the first runs is resumed, which costs far less),
// bit 7 the client's last handshake flight stays pending (the program delivers it). Byte 1:
// bit 0 no server name.
struct Setup {
  bool tls12, small_buffer, faster_close, full_handshake, hold_last_flight, server_name;
  size_t piece;
  explicit Setup(Input& in) {
    static constexpr size_t kPieces[8] = {0, 1, 3, 7, 31, 100, 517, 1500};
    const uint8_t a = in.u8();
    const uint8_t b = in.u8();
    tls12 = a & 1;
    small_buffer = a & 2;
    faster_close = !(a & 4);
    piece = kPieces[(a >> 3) & 7];
    full_handshake = a & 0x40;
    hold_last_flight = a & 0x80;
    server_name = !(b & 1);
  }
};

// The client record of the run, accepted as the HTTPS listener would, over a socket pair.
void accept_record(const Setup& setup) {
  int pair[2];
  require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
  if (setup.small_buffer) {
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  g_run->sid = pair[0];
  g_run->client_fd = pair[1];
  edge::accept_client(g_run->bb, g_run->ctx, -1, g_run->sid, "127.0.0.1", 40000, true);
  require(record() != nullptr);
}

void make_client(const Setup& setup) {
  SSL* client = g_run->client = SSL_new(g_world->client_ctx);
  g_run->client_in = BIO_new(BIO_s_mem());
  g_run->client_out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(g_run->client_in, -1);
  SSL_set_bio(client, g_run->client_in, g_run->client_out);
  SSL_set_connect_state(client);
  const int version = setup.tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_set_min_proto_version(client, version);
  SSL_set_max_proto_version(client, version);
  if (setup.server_name) SSL_set_tlsext_host_name(client, "fuzz.test");
  SSL_SESSION* kept = g_world->sessions[setup.tls12];
  if (!setup.full_handshake && kept) SSL_set_session(client, kept);
}

// The peer's end of the socket, then the client's end; keep_session keeps the client's session
// for resumption.
void end_run(const Setup& setup, bool keep_session) {
  if (record()) edge::on_peer_close(g_run->bb, g_run->ctx, g_run->sid);
  require(record() == nullptr && g_run->closes == 1);
  client_read();
  check_prefixes();
  if (keep_session) g_world->sessions[setup.tls12] = SSL_get1_session(g_run->client);
  // Freed as if shut down cleanly: else OpenSSL marks the session, shared by later runs, as not
  // resumable.
  SSL_set_shutdown(g_run->client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(g_run->client);
  close(g_run->client_fd);
  ERR_clear_error();
}

void run_program(const uint8_t* data, size_t size, bool keep_session) {
  Input in{data, size};
  const Setup setup(in);
  g_random_state = 0x5eed;
  edge::apply_settings(quiet_settings(setup.faster_close));
  Run run;
  g_run = &run;
  run.ctx = g_world->edge->ctx();
  run.bb = g_world->edge->bigbox();
  accept_record(setup);
  make_client(setup);
  require(handshake(setup.piece, setup.hold_last_flight));
  for (int ops = 0; ops < 256 && !in.done(); ++ops) {
    step(in.u8(), in);
    check_prefixes();
  }
  check_whole();
  end_run(setup, keep_session);
  g_run = nullptr;
}

struct Job {
  const uint8_t* data;
  size_t size;
  bool keep_session;
  std::promise<void> done;
};

void run_job(vor_box*, const char*, void* a1, void*, void*, void*, void*, void*, void*, void*) {
  auto* job = static_cast<Job*>(a1);
  run_program(job->data, job->size, job->keep_session);
  job->done.set_value();
}

// Runs the program on the slave thread and waits for its end.
void run_on_slave(const uint8_t* data, size_t size, bool keep_session) {
  Job job{data, size, keep_session, {}};
  std::future<void> finished = job.done.get_future();
  require(vor_box_AddInEvent(g_world->slave, nullptr, run_job, &job, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr));
  finished.wait();
}

// A world with a session of each version to resume: a handshake and a client read of the
// tickets.
World* make_primed_world() {
  World* w = make_world();
  for (uint8_t version : {0x40, 0x41}) {
    const uint8_t program[] = {version, 0, kClientRead};
    run_on_slave(program, sizeof program, true);
  }
  return w;
}

}  // namespace

// A handshake makes thousands of small allocations in OpenSSL; behind ASan's default quarantine
// (256 MB) each run touches fresh pages. A quarantine of 64 MB, still many runs deep, about
// doubles the run rate.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = make_primed_world();
  if (size < 1 || !world) return 0;
  run_on_slave(data, size, false);
  return 0;
}

// Response capture as a split-point table: each recorded response goes to the filter whole, cut
// at every point and byte by byte, and the client must get the same bytes and the record end in
// the same state every time. Then the hooks, the purge headers, the new-record refusals and the
// dropped response.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "reqgate.h"
#include "reqgate_internal.h"
#include "reqgate_test_util.h"
#include "seams.h"

namespace {

using namespace vor::reqgate;
using namespace vor::reqgate::test;

// Client sid of every capture; record_client fails the expectation if the filter writes to any
// other sid.
constexpr int64_t kClient = 7;
// Pre-incremented for each new record, so each one gets a response sid no earlier test used (1001,
// 1002, …). A second record for a sid already in use is refused.
int64_t g_next_response = 1000;
std::string g_client;  // what the client writer received
// Texts handed to the cluster purge hook record_purge, in call order; tests that check it clear it
// first.
std::vector<std::string> g_purges;

// Appends every byte and returns len, reporting each write as fully taken, so the filter never has
// a remainder to resend.
uint32_t record_client(int64_t sid, const char* data, uint32_t len) {
  EXPECT_EQ(sid, kClient);
  g_client.append(data, len);
  return len;
}
// Takes and discards whatever the filter sends upstream, reporting it all written.
uint32_t ignore_upstream(int64_t, const char*, uint32_t len) { return len; }
// Keeps only the purge text; the two flag arguments are ignored.
void record_purge(const char* text, uint8_t, uint8_t) { g_purges.emplace_back(text); }
// Filled by the extern "C" CleanRulesCache definitions below, each entry prefixed with its store's
// name.
std::vector<std::string> g_memory_purges;
// Kinds passed to the disk index_get seam while
// CompletingMarkedResponsePurgesLocallyWithoutTheHook replaces it.
std::vector<uint8_t> g_disk_lookups;
// Returned by policydb_system_get_IsDiskCache below; true only inside the marked-completion test.
bool g_disk_cache_on = false;

// What one capture observes. When no record is found by response sid after the last byte,
// registered stays false and the last three fields stay zero, so cases whose record is gone expect
// {…, false, false, 0, 0}.
struct Outcome {
  std::string client;
  bool registered;
  bool complete;
  uint8_t kind;
  uint32_t received;
  // The defaulted comparison covers all five fields and lets EXPECT_EQ compare whole outcomes;
  // operator<< below prints them on failure.
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "client=[" << o.client << "] registered=" << o.registered << " complete=" << o.complete
            << " kind=" << int(o.kind) << " received=" << o.received;
}

struct CaptureCase {
  const char* name;
  const char* request;
  std::string response;  // what the upstream sends, in any number of chunks
  // The outcome of feeding the response in one call; the table test also requires every split to
  // give this same outcome.
  Outcome expected;
};

// A new record for the request, fed with the response cut at the given points.
Outcome capture(const char* request_text, const std::string& response, const std::vector<size_t>& cuts) {
  // Cleared so only this capture's client bytes are compared.
  g_client.clear();
  Head request = make_head(request_text);
  // A fresh sid per capture, since a second record for the same response sid is refused.
  const int64_t response_sid = ++g_next_response;
  EXPECT_TRUE(reqgate_NewFilter_v4(kClient, request.get(), response_sid, "a.test/x", kPublic, 1, 0, 0, 0, 0, 1));
  // Cuts are absolute offsets and must ascend within the response, or cut - from wraps. For a
  // 10-byte response and cuts {3, 7}, the calls carry 3, 4 and then 3 bytes; with no cuts the one
  // call below carries all 10.
  size_t from = 0;
  for (size_t cut : cuts) {
    EXPECT_TRUE(reqgate_ResponseInput_v3(response_sid, response.data() + from, static_cast<uint32_t>(cut - from),
                                         record_client, ignore_upstream));
    from = cut;
  }
  // The remainder from the last cut; the tests' cuts stay below the size, so this last call is
  // never empty.
  EXPECT_TRUE(reqgate_ResponseInput_v3(response_sid, response.data() + from,
                                       static_cast<uint32_t>(response.size() - from), record_client, ignore_upstream));
  Outcome out{g_client, false, false, 0, 0};
  // A record still found after the final byte is one the filter has not finished; its integrity,
  // kind and body count are read before it is ended.
  if (FilterRecord* record = record_by_response(response_sid)) {
    out.registered = true;
    out.complete = integrity_complete(record->integrity);
    out.kind = record->decision.cache_kind;
    out.received = record->bytes_received;
  }
  // Ends kClient's record so nothing of this capture remains for the next one or for other tests.
  finish_client_record(kClient, false);
  return out;
}

// Request heads without the closing blank line, as make_head takes them.
const char kGet[] = "GET /x HTTP/1.1\r\nHost: a.test";
const char kHead[] = "HEAD /x HTTP/1.1\r\nHost: a.test";
const char kWebsocket[] = "GET /ws HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nConnection: Upgrade";

const std::string kLengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedBody = "5;ext=1\r\nhello\r\n0\r\n\r\n";
const std::string kTrailerBody = "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n";
const std::string k404Head = "HTTP/1.1 404 Not Found\r\n\r\n";
const std::string kGarbage = "this is not a response head at all\r\n\r\nmore";
const std::string kSwitchHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Heads of close-delimited answers reach the client with "Connection: close" at their end.
std::string closed(const std::string& head) { return head.substr(0, head.size() - 2) + "Connection: close\r\n\r\n"; }

// Bytes past a complete body or final chunk never reach the client, and those records are gone. A
// HEAD, 204 or 304 gets its head only. A head with both Content-Length and chunked coding reaches
// the client without the length. A 204, the websocket switch and unparsable bytes end with kind
// 'o'.
const CaptureCase kCases[] = {
    {"content_length", kGet, kLengthHead + "hello", {kLengthHead + "hello", false, false, 0, 0}},
    {"bytes_past_the_end", kGet, kLengthHead + "helloEXTRA", {kLengthHead + "hello", false, false, 0, 0}},
    {"chunked_with_extension", kGet, kChunkedHead + kChunkedBody, {kChunkedHead + kChunkedBody, false, false, 0, 0}},
    {"chunks_past_the_end", kGet, kChunkedHead + kChunkedBody + "GARBAGE",
     {kChunkedHead + kChunkedBody, false, false, 0, 0}},
    {"chunked_with_trailer_never_completes", kGet, kChunkedHead + kTrailerBody,
     {kChunkedHead + kTrailerBody, true, false, kPublic, uint32_t(kTrailerBody.size())}},
    {"close_delimited_200", kGet, "HTTP/1.1 200 OK\r\n\r\nabc",
     {closed("HTTP/1.1 200 OK\r\n\r\n") + "abc", true, false, kPublic, 3}},
    {"close_delimited_404", kGet, k404Head + "gone",
     {closed(k404Head) + "gone", true, false, kPublic, 4}},
    {"head_with_length", kHead, kLengthHead + "hello", {kLengthHead, true, true, kPublic, 0}},
    {"no_content_with_length", kGet, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
     {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, true, 'o', 0}},
    {"not_modified_with_length", kGet, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello",
     {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, true, kPublic, 0}},
    {"length_and_chunked", kGet,
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedBody,
     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunkedBody, false, false, 0, 0}},
    {"continue_then_final_head", kGet, "HTTP/1.1 100 Continue\r\n\r\n" + kLengthHead + "hello",
     {"HTTP/1.1 100 Continue\r\n\r\n" + kLengthHead + "hello", false, false, 0, 0}},
    {"websocket_switch", kWebsocket, kSwitchHead + "frames",
     {kSwitchHead + "frames", true, false, 'o', 6}},
    {"garbage_instead_of_a_head", kGet, kGarbage, {kGarbage, true, false, 'o', uint32_t(kGarbage.size())}},
};

class CaptureTable : public ::testing::TestWithParam<CaptureCase> {
 protected:
  // Trace off and every plugin hook and cluster function cleared, so a hook another test installed
  // cannot change the client bytes.
  void SetUp() override {
    set_console_trace(false);
    reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, nullptr);
    reqgate_ImportClusterFunction(nullptr, nullptr, nullptr);
  }
};

// For an n-byte response this runs 1 whole capture, n - 1 captures cut once, and 1 capture with n
// - 1 cuts.
TEST_P(CaptureTable, SameClientBytesAndStateAtEverySplit) {
  const CaptureCase& c = GetParam();
  const Outcome whole = capture(c.request, c.response, {});
  EXPECT_EQ(whole, c.expected);
  // Starting at 1 and stopping before the size keeps both chunks non-empty.
  for (size_t cut = 1; cut < c.response.size(); ++cut) {
    EXPECT_EQ(capture(c.request, c.response, {cut}), whole) << "cut at " << cut;
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < c.response.size(); ++i) every.push_back(i);
  EXPECT_EQ(capture(c.request, c.response, every), whole) << "byte by byte";
}

// Each instance is named after its case, so each name must stay unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(Responses, CaptureTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hooks ----

uint8_t refuse_head(int64_t, http_parser*, int64_t, http_parser*, uint8_t) { return 0; }
// Leaves the data pointer as it is, sets the chunk's length to zero and answers 1.
uint8_t cut_to_nothing(int64_t, http_parser*, int64_t, http_parser*, uint8_t, uint8_t, char**, int32_t* len,
                       reqgate_free_fn*, void**) {
  *len = 0;
  return 1;
}
// Replaces every chunk by its upper-case copy, released through the free function.
uint8_t shout(int64_t, http_parser*, int64_t, http_parser*, uint8_t, uint8_t, char** data, int32_t* len,
              reqgate_free_fn* free_fn, void** free_arg) {
  // Only the first *len bytes of the copy are filled, each upper-cased.
  char* copy = new char[*len + 1];
  for (int32_t i = 0; i < *len; ++i) copy[i] = static_cast<char>(std::toupper((*data)[i]));
  *data = copy;
  *free_fn = [](void*, void* p) { delete[] static_cast<char*>(p); };
  *free_arg = nullptr;
  return 1;
}

TEST(CaptureHooks, HeadHookAnsweringZeroKeepsTheHeadBackButNotTheBody) {
  // The first slot is the head hook. With it answering 0, the expected client bytes are the body
  // alone, without the head.
  reqgate_ImportPluginResponseEntry_v2(refuse_head, nullptr, nullptr);
  EXPECT_EQ(capture(kGet, kLengthHead + "hello", {}).client, "hello");
  // Cleared again so later tests run without the hook; a failed EXPECT does not return early, so
  // this still runs.
  reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, nullptr);
}

TEST(CaptureHooks, BodyHookCuttingAChunkToNothingStopsItsCompletion) {
  // The third slot is the body hook. Under it the client gets the head only, and the record stays
  // registered and complete.
  reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, cut_to_nothing);
  const Outcome out = capture(kGet, kLengthHead + "hello", {});
  reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, nullptr);
  EXPECT_EQ(out.client, kLengthHead);
  EXPECT_TRUE(out.registered) << "a chunk cut to nothing does not finish the record";
  EXPECT_TRUE(out.complete);
}

TEST(CaptureHooks, ReplacedDataIsSentAndReleased) {
  reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, shout);
  // Cut two bytes into the body, so "he" and "llo" pass through shout separately and must still
  // join into "HELLO".
  const Outcome out = capture(kGet, kLengthHead + "hello", {kLengthHead.size() + 2});
  reqgate_ImportPluginResponseEntry_v2(nullptr, nullptr, nullptr);
  EXPECT_EQ(out.client, kLengthHead + "HELLO");
}

// ---- purges ----

TEST(CapturePurges, RefreshHeaderPurgesItsUrlsAndMarksResponsesInFlight) {
  // The third slot is the cluster purge hook, recorded into g_purges.
  reqgate_ImportClusterFunction(nullptr, nullptr, record_purge);
  g_purges.clear();
  Head request = make_head(kGet);
  const int64_t in_flight = ++g_next_response;
  // A second client's record on the same URL gets no response bytes, so it is still in flight when
  // the purging answer arrives.
  ASSERT_TRUE(reqgate_NewFilter_v4(99, request.get(), in_flight, "a.test/x", kPublic, 1, 0, 0, 0, 0, 1));
  // One unnumbered and one numbered refresh header, each with an upper-case scheme; the expected
  // purge texts have the scheme dropped.
  const std::string purging =
      "HTTP/1.1 200 OK\r\nX-RefreshCacheURL: HTTP://a.test/x\r\nX-3RefreshCacheURL: HTTPS://b.test/y\r\n"
      "Content-Length: 0\r\n\r\n";
  capture(kGet, purging, {});
  // The purging answer is of a.test/x itself: marked too, its own copy goes once it is stored,
  // locally: the cluster heard of the purge once.
  EXPECT_EQ(g_purges, (std::vector<std::string>{"a.test/x", "b.test/y"}));
  FilterRecord* marked = record_by_response(in_flight);
  ASSERT_NE(marked, nullptr);
  // Mark 1 comes from a refresh purge; an invalidating unsafe answer marks 2, as the test below
  // expects.
  EXPECT_EQ(marked->purge_mark.load(), 1);
  finish_client_record(99, false);
  reqgate_ImportClusterFunction(nullptr, nullptr, nullptr);
}

TEST(CapturePurges, NumberedHeaderAloneIsIgnored) {
  reqgate_ImportClusterFunction(nullptr, nullptr, record_purge);
  g_purges.clear();
  // Only a numbered header, X-0, and no unnumbered one: no purge text reaches the hook.
  capture(kGet, "HTTP/1.1 200 OK\r\nX-0RefreshCacheURL: a.test/x\r\nContent-Length: 0\r\n\r\n", {});
  EXPECT_TRUE(g_purges.empty());
  reqgate_ImportClusterFunction(nullptr, nullptr, nullptr);
}

TEST(CapturePurges, RequestingUrlMarksOnlyMatchingCacheableResponses) {
  Head request = make_head(kGet);
  const int64_t match = ++g_next_response;
  const int64_t other = ++g_next_response;
  ASSERT_TRUE(reqgate_NewFilter_v4(11, request.get(), match, "a.test/img/1.png", kPublic, 1, 0, 0, 0, 0, 1));
  ASSERT_TRUE(reqgate_NewFilter_v4(12, request.get(), other, "a.test/doc/1.html", kPublic, 1, 0, 0, 0, 0, 1));
  // The trailing * matches under a.test/img/ only, so the .html record stays unmarked. Both
  // records must exist, since the results are dereferenced unchecked.
  reqgate_RefreshRequestingURL("a.test/img/*", 0, 0);
  EXPECT_EQ(record_by_response(match)->purge_mark.load(), 1);
  EXPECT_EQ(record_by_response(other)->purge_mark.load(), 0);
  finish_client_record(11, false);
  finish_client_record(12, false);
}

std::vector<std::string> g_cleaned;
void record_clean(const char* url) { g_cleaned.emplace_back(url); }

TEST(CapturePurges, SuccessfulUnsafeAnswerInvalidatesItsUrlAndMarksAnAnswerInFlight) {
  // The first memory table's clean function is replaced by record_clean and restored after the
  // loop.
  const MemoryTable saved = memory_tables()[0];
  memory_tables()[0].clean = record_clean;
  struct Case {
    const char* request;
    const char* response;
    bool invalidates;
  };
  // Only the successful unsafe methods, POST with 200 and DELETE with 204, invalidate; a POST
  // answered 404 and a GET do not.
  const Case cases[] = {
      {"POST /x HTTP/1.1\r\nHost: a.test", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"DELETE /x HTTP/1.1\r\nHost: a.test", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"POST /x HTTP/1.1\r\nHost: a.test", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
      {"GET /x HTTP/1.1\r\nHost: a.test", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    g_cleaned.clear();
    Head get = make_head(kGet);
    const int64_t in_flight = ++g_next_response;
    // The in-flight GET on a.test/x belongs to client 99, while the unsafe request goes through
    // capture as kClient.
    ASSERT_TRUE(reqgate_NewFilter_v4(99, get.get(), in_flight, "a.test/x", kPublic, 1, 0, 0, 0, 0, 1));
    capture(c.request, c.response, {});
    EXPECT_EQ(g_cleaned, c.invalidates ? std::vector<std::string>{"a.test/x"} : std::vector<std::string>{});
    EXPECT_EQ(record_by_response(in_flight)->purge_mark.load(), c.invalidates ? 2 : 0);
    finish_client_record(99, false);
  }
  memory_tables()[0] = saved;
}

// A marked response that completes drops its key from memory and disk without the cluster hook:
// the purge that marked it already went out (calling the hook again echoed purges between nodes).
TEST(CapturePurges, CompletingMarkedResponsePurgesLocallyWithoutTheHook) {
  reqgate_ImportClusterFunction(nullptr, nullptr, record_purge);
  const seams::DiskCalls saved = seams::disk_calls();
  // Records each looked-up kind and answers false for every lookup.
  seams::disk_calls().index_get = [](uint8_t kind, const char*, char*) {
    g_disk_lookups.push_back(kind);
    return false;
  };
  g_purges.clear();
  g_memory_purges.clear();
  g_disk_lookups.clear();
  // Makes the disk-cache switch report 1, so completion also goes to the disk index.
  g_disk_cache_on = true;
  Head request = make_head(kGet);
  const int64_t sid = ++g_next_response;
  ASSERT_TRUE(reqgate_NewFilter_v4(kClient, request.get(), sid, "a.test/m", kPublic, 1, 0, 0, 0, 0, 1));
  reqgate_RefreshRequestingURL("a.test/m", 1, 2);  // a purge received from the cluster
  ASSERT_EQ(record_by_response(sid)->purge_mark.load(), 1);
  g_client.clear();
  const std::string answer = kLengthHead + "hello";
  // The whole answer in one call; Content-Length 5 completes it.
  EXPECT_TRUE(reqgate_ResponseInput_v3(sid, answer.data(), uint32_t(answer.size()), record_client, ignore_upstream));
  // Seams, switch and hook are put back before the checks below.
  finish_client_record(kClient, false);
  g_disk_cache_on = false;
  seams::disk_calls() = saved;
  reqgate_ImportClusterFunction(nullptr, nullptr, nullptr);
  EXPECT_EQ(g_purges, std::vector<std::string>{});
  // One memory purge per store in this order and one disk lookup per kind, while the cluster hook
  // stays unheard.
  EXPECT_EQ(g_memory_purges, (std::vector<std::string>{"member a.test/m", "public a.test/m", "visitor a.test/m"}));
  EXPECT_EQ(g_disk_lookups.size(), 3u);
}

// ---- records ----

TEST(CaptureRecords, ASecondRecordForTheSameResponseSidIsRefused) {
  Head request = make_head(kGet);
  const int64_t sid = ++g_next_response;
  ASSERT_TRUE(reqgate_NewFilter_v4(21, request.get(), sid, "a.test/x", kPublic, 1, 0, 0, 0, 0, 1));
  // Same response sid, different client: refused.
  EXPECT_FALSE(reqgate_NewFilter_v4(22, request.get(), sid, "a.test/x", kPublic, 1, 0, 0, 0, 0, 1));
  // A null URL is refused even with an unused sid.
  EXPECT_FALSE(reqgate_NewFilter_v4(23, request.get(), sid + 1, nullptr, kPublic, 1, 0, 0, 0, 0, 1));
  finish_client_record(21, false);
}

TEST(CaptureRecords, ANewRecordReplacesTheClientsUnfinishedOne) {
  Head request = make_head(kGet);
  const int64_t first = ++g_next_response;
  const int64_t second = ++g_next_response;
  ASSERT_TRUE(reqgate_NewFilter_v4(31, request.get(), first, "a.test/x", kPublic, 1, 0, 0, 0, 0, 1));
  ASSERT_TRUE(reqgate_NewFilter_v4(31, request.get(), second, "a.test/y", kPublic, 1, 0, 0, 0, 0, 1));
  // The client's first, unfinished record is gone once the second is accepted for the same client.
  EXPECT_EQ(record_by_response(first), nullptr);
  EXPECT_NE(record_by_response(second), nullptr);
  finish_client_record(31, false);
}

TEST(CaptureRecords, DroppedResponseIsGoneAndItsLaterBytesAreIgnored) {
  Head request = make_head(kGet);
  const int64_t sid = ++g_next_response;
  ASSERT_TRUE(reqgate_NewFilter_v4(kClient, request.get(), sid, "a.test/x", kPublic, 1, 0, 0, 0, 0, 1));
  // The first drop succeeds; the second finds nothing and answers false.
  EXPECT_TRUE(reqgate_DropResponse(sid));
  EXPECT_FALSE(reqgate_DropResponse(sid));
  g_client.clear();
  // Bytes for the dropped sid are still accepted, but none reach the client, and the client has no
  // record left.
  EXPECT_TRUE(reqgate_ResponseInput_v3(sid, kLengthHead.data(), uint32_t(kLengthHead.size()), record_client,
                                       ignore_upstream));
  EXPECT_EQ(g_client, "");
  EXPECT_EQ(finish_client_record(kClient, false), Lookup::kNone);
}

TEST(CaptureRecords, ConnectTunnelPassesEveryUpstreamByteAsBody) {
  Head request = make_head("CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443");
  const int64_t sid = ++g_next_response;
  g_client.clear();
  // Kind 'o' for the tunnel. Everything after the head, including non-text bytes, must reach the
  // client unchanged.
  ASSERT_TRUE(reqgate_NewFilter_v4(kClient, request.get(), sid, "a.test:443", 'o', 1, 0, 0, 0, 0, 1));
  const std::string bytes = "HTTP/1.1 200 whatever\r\n\r\n\x16\x03\x01";
  EXPECT_TRUE(reqgate_ResponseInput_v3(sid, bytes.data(), uint32_t(bytes.size()), record_client, ignore_upstream));
  EXPECT_EQ(g_client, bytes);
  finish_client_record(kClient, false);
}

}  // namespace

// The memory tables' purges and the disk-cache switch, recorded here in place of the memory
// cache's and the rules store's.
extern "C" {
// Each of these three records its store's name and the text, and answers 1.
uint8_t wc_publiccache_CleanRulesCache(const char* text, uint8_t, uint8_t) {
  g_memory_purges.push_back(std::string("public ") + text);
  return 1;
}
uint8_t wc_membercache_CleanRulesCache(const char* text, uint8_t, uint8_t) {
  g_memory_purges.push_back(std::string("member ") + text);
  return 1;
}
uint8_t wc_visitorcache_CleanRulesCache(const char* text, uint8_t, uint8_t) {
  g_memory_purges.push_back(std::string("visitor ") + text);
  return 1;
}
// Reports the test's disk-cache switch.
uint8_t policydb_system_get_IsDiskCache(void) { return g_disk_cache_on ? 1 : 0; }
}

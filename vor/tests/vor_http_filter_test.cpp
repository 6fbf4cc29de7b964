/*
 * Checks an HTTP/1.x stream parser for requests and responses by feeding it byte streams and
 * comparing the messages it yields with expected ones. The corpus pairs each input with the bodies
 * of its complete messages, whether the parser must fail, and the body of a message still in
 * progress. The first test requires the same Outcome for the whole input, for one byte at a time
 * and for every two-piece split. The other tests drive the request and response filters through
 * input, peek and get, checking the state after each stage, the body limits, that the caller frees
 * each returned table, and that an error is permanent.
 */
#include "http_filter_harness.h"
#include "vor_http_filter_internal.h"
#include "vor_http_filter_request.h"
#include "vor_http_filter_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http_filter_harness::every_byte;
using http_filter_harness::feed;
using http_filter_harness::Outcome;

struct StreamCase {
  const char* name;
  bool response;
  std::string input;
  // Empty when no message is complete; one empty string per message without a body.
  std::vector<std::string> bodies;  // of the complete messages, in order
  bool failed;
  // Body bytes of the unfinished message at the end of input, such as a response read until close.
  std::string pending_body = "";
};

// kPost's head is 48 bytes, followed by its 5-byte body.
const std::string kGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kPost = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Trailer lines and the final empty line, exactly total bytes together (total above 2,100).
std::string trailer_section(size_t total) {
  std::string t;
  const std::string line = "X-T: " + std::string(1015, 't') + "\r\n";  // 1,022 bytes
  while (t.size() + line.size() + 2 + 8 <= total) t += line;
  t += "X-U: " + std::string(total - t.size() - 2 - 7, 'u') + "\r\n";
  return t + "\r\n";
}

// The corpus expects a request body of 2,097,153 to be refused while
// RequestBodyOfTheLargestSizeArrivesWhole accepts 2,097,152; trailers of 7,168 bytes to pass and
// 7,169 to fail; a size line of "0x6" to read as six bytes and one of "  1" to be accepted; a
// trailer that looks like a request line to be taken as a trailer, not as a message.
std::vector<StreamCase> corpus() {
  return {
      {"get", false, kGet, {""}, false},
      {"post_with_body", false, kPost, {"hello"}, false},
      {"pipelined_three", false, kGet + kPost + "GET /b HTTP/1.0\r\n\r\n", {"", "hello", ""}, false},
      {"http10_get", false, "GET / HTTP/1.0\r\n\r\n", {""}, false},
      {"body_incomplete", false, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", {}, false},
      {"same_length_twice", false, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", {"abc"},
       false},
      {"length_with_blanks", false, "POST / HTTP/1.1\r\nContent-Length:  3 \r\n\r\nabc", {"abc"}, false},
      // Refused: each would let a body be read as a request, or a count go wrong.
      {"chunked_request", false,
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nGET /x HTTP/1.1\r\n\r\n0\r\n\r\n", {}, true},
      {"chunked_after_get", false, kGet + "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {""}, true},
      {"two_lengths", false, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", {}, true},
      {"negative_length", false, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {}, true},
      {"signed_length", false, "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", {}, true},
      {"length_over_int32", false, "POST / HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\n", {}, true},
      {"length_huge", false, "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", {}, true},
      {"length_not_number", false, "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", {}, true},
      {"body_over_limit", false, "POST / HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n", {}, true},
      {"status_line_to_request", false, "HTTP/1.1 200 OK\r\n\r\n", {}, true},
      {"nul_in_head", false, std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), {}, true},
      {"head_too_long", false, "GET / HTTP/1.1\r\nX: " + std::string(7200, 'a'), {}, true},
      {"garbage_head", false, "\x01\x02 nonsense\r\n\r\n", {}, true},

      {"response_length", true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {"hello"}, false},
      {"response_no_length_until_close", true, "HTTP/1.1 200 OK\r\n\r\nabcdef", {}, false, "abcdef"},
      {"http10_close", true, "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nxyz", {}, false, "xyz"},
      {"error_status_until_close", true, "HTTP/1.1 404 Not Found\r\n\r\nmissing", {}, false, "missing"},
      {"no_body_statuses", true,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {"", "", "", "ok"}, false},
      {"chunked_simple", true, kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", {"hello"}, false},
      {"chunked_extensions_trailers_pipelined", true,
       kChunkedHead + "5;ext=1\r\nhello\r\n0x6 ; x\r\n world\r\n  1\r\n!\r\n0\r\nX-Trailer: a\r\nY: b\r\n\r\n" +
           "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
       {"hello world!", "z"}, false},
      {"chunked_trailer_like_request", true,
       kChunkedHead + "3\r\nabc\r\n0\r\nGET /smuggled HTTP/1.1\r\n\r\n", {"abc"}, false},
      {"chunked_in_progress", true, kChunkedHead + "5\r\nhello\r\n3\r\nab", {}, false, "helloab"},
      {"chunked_negative", true, kChunkedHead + "-5\r\nhello\r\n0\r\n\r\n", {}, true},
      {"chunked_plus", true, kChunkedHead + "+5\r\nhello\r\n0\r\n\r\n", {}, true},
      {"chunked_over_int32", true, kChunkedHead + "80000000\r\n", {}, true},
      {"chunked_no_digits", true, kChunkedHead + "zz\r\n", {}, true},
      {"chunked_empty_size_line", true, kChunkedHead + "5\r\nhello\r\n \r\n", {}, true},
      {"chunked_line_too_long", true, kChunkedHead + "5;" + std::string(1100, 'e') + "\r\n", {}, true},
      {"chunked_trailer_too_long", true,
       kChunkedHead + "0\r\n" + [] {
         // Ten lines of 907 bytes, 9,070 in all, with no closing blank line, which is over the
         // trailer limit.
         std::string t;
         for (int i = 0; i < 10; ++i) t += "X-T: " + std::string(900, 't') + "\r\n";
         return t;
       }(),
       {}, true},
      {"chunked_trailer_at_limit", true, kChunkedHead + "3\r\nabc\r\n0\r\n" + trailer_section(7168), {"abc"}, false},
      {"chunked_trailer_one_over", true, kChunkedHead + "3\r\nabc\r\n0\r\n" + trailer_section(7169), {}, true},
      {"gzip_encoding", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", {}, true},
      {"chunked_and_length", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       {}, true},
      {"response_negative_length", true, "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", {}, true},
  };
}

// Inputs run to over 7,000 bytes, so each case is fed once per cut position.
TEST(HttpFilter, CorpusGivesTheSameMessagesWholeAtEverySplitAndByteByByte) {
  for (const auto& c : corpus()) {
    SCOPED_TRACE(c.name);
    const Outcome whole = feed(c.response, c.input, {});
    EXPECT_EQ(whole.bodies, c.bodies);
    EXPECT_EQ(whole.failed, c.failed);
    EXPECT_EQ(whole.pending_body, c.pending_body);
    EXPECT_EQ(whole.heads.size(), c.bodies.size());
    // Every input is also fed one byte at a time.
    EXPECT_TRUE(feed(c.response, c.input, every_byte(c.input.size())) == whole) << "byte by byte";
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      // ASSERT ends the test at the first split that differs.
      ASSERT_TRUE(feed(c.response, c.input, {cut}) == whole) << "split at " << cut;
    }
  }
}

TEST(HttpFilter, RequestStatesFollowTheBytesOneByOne) {
  vor_http_filter_request* f = vor_http_filter_request_make();
  // head_len is 53 − 5 = 48.
  const size_t head_len = kPost.size() - 5;
  for (size_t i = 0; i < kPost.size(); ++i) {
    ASSERT_TRUE(vor_http_filter_request_input(f, &kPost[i], 1));
    vor_http_table* t = nullptr;
    cu_jitter* body = nullptr;
    int32_t state = -1;
    const bool shown = vor_http_filter_request_peek(f, &t, &body, &state);
    // State 11 after bytes 0 to 46, 12 from byte 47, the last head byte, through byte 51, and 13
    // after byte 52, the last body byte.
    const int32_t expected = i + 1 < head_len ? 11 : i + 1 < kPost.size() ? 12 : 13;
    ASSERT_EQ(state, expected) << "after byte " << i;
    // peek shows a message once its head is complete.
    EXPECT_EQ(shown, expected != 11);
  }
  cu_jitter* body = nullptr;
  int32_t state = 0;
  vor_http_table* t = vor_http_filter_request_get(f, &body, &state);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(state, 13);
  EXPECT_STREQ(vor_http_table_GetRequest(t), "/p");
  EXPECT_EQ(http_filter_harness::drain(body), "hello");
  vor_http_table_free(t);
  // Once the message has been taken, get yields nothing, with state 0 and a NULL body.
  EXPECT_EQ(vor_http_filter_request_get(f, &body, &state), nullptr);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(body, nullptr);
  vor_http_filter_request_free(f);
}

TEST(HttpFilter, ParserInErrorRefusesEveryLaterInput) {
  vor_http_filter_request* f = vor_http_filter_request_make();
  const std::string bad = "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n";
  // A negative Content-Length puts the parser in error.
  EXPECT_FALSE(vor_http_filter_request_input(f, bad.data(), static_cast<int32_t>(bad.size())));
  EXPECT_FALSE(vor_http_filter_request_input(f, kGet.data(), static_cast<int32_t>(kGet.size())));
  int32_t state = -1;
  // A NULL body pointer is accepted here, and the state reads 0.
  EXPECT_EQ(vor_http_filter_request_get(f, nullptr, &state), nullptr);
  EXPECT_EQ(state, 0);
  vor_http_filter_request_free(f);
  // A NULL filter refuses input.
  EXPECT_FALSE(vor_http_filter_request_input(nullptr, kGet.data(), 3));
}

TEST(HttpFilter, RequestBodyOfTheLargestSizeArrivesWhole) {
  const int32_t size = 2097152;
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  const std::string body(static_cast<size_t>(size), 'b');
  // Fed in three pieces: the head with 1,000 body bytes, the next 69,000, then the rest.
  const Outcome o = feed(false, head + body, {head.size() + 1000, head.size() + 70000});
  ASSERT_EQ(o.bodies.size(), 1u);
  EXPECT_EQ(o.bodies[0], body);
  EXPECT_FALSE(o.failed);
}

// No get runs between inputs, so the body piles up in the filter: 2,000,000 bytes are accepted,
// and the third million must fail rather than be silently cut.
TEST(HttpFilter, UndrainedResponseBodyBeyondTheBufferIsAnErrorNotACut) {
  vor_http_filter_response* f = vor_http_filter_response_make();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n";
  ASSERT_TRUE(vor_http_filter_response_input(f, head.data(), static_cast<int32_t>(head.size())));
  const std::string piece(1000000, 'x');
  EXPECT_TRUE(vor_http_filter_response_input(f, piece.data(), 1000000));
  EXPECT_TRUE(vor_http_filter_response_input(f, piece.data(), 1000000));
  EXPECT_FALSE(vor_http_filter_response_input(f, piece.data(), 1000000));
  vor_http_filter_response_free(f);
}

TEST(HttpFilter, ResponseGetHandsOverBodyPiecesWithACopyOfTheHead) {
  vor_http_filter_response* f = vor_http_filter_response_make();
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nab";
  ASSERT_TRUE(vor_http_filter_response_input(f, head.data(), static_cast<int32_t>(head.size())));
  int32_t state = -1;
  EXPECT_EQ(vor_http_filter_response_get(f, nullptr, &state), nullptr);  // no out body: nothing
  cu_jitter* body = nullptr;
  vor_http_table* t = vor_http_filter_response_get(f, &body, &state);
  ASSERT_NE(t, nullptr);
  // With no length and Connection: close, the body runs until close, so the message stays at state
  // 12.
  EXPECT_EQ(state, 12);
  EXPECT_EQ(vor_http_table_GetStatusValue(t), 200);
  EXPECT_EQ(http_filter_harness::drain(body), "ab");
  vor_http_table_free(t);
  // After its bytes are taken, nothing new is left to hand over.
  EXPECT_EQ(vor_http_filter_response_get(f, &body, &state), nullptr);
  EXPECT_EQ(state, 0);
  // Later body bytes of the same message come with another table, which the caller frees again.
  ASSERT_TRUE(vor_http_filter_response_input(f, "cd", 2));
  t = vor_http_filter_response_get(f, &body, &state);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(http_filter_harness::drain(body), "cd");
  vor_http_table_free(t);
  vor_http_filter_response_free(f);
}

TEST(HttpFilter, AnswerToHeadHasNoBodyWhateverItsLength) {
  vor_http_filter_response* f = vor_http_filter_response_make();
  // After a HEAD request, neither the Content-Length nor the chunked encoding that follows brings
  // a body.
  vor::http_filter::set_request_method(f, "HEAD");
  const std::string in =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(vor_http_filter_response_input(f, in.data(), static_cast<int32_t>(in.size())));
  for (int i = 0; i < 2; ++i) {
    cu_jitter* body = nullptr;
    int32_t state = 0;
    vor_http_table* t = vor_http_filter_response_get(f, &body, &state);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(state, 13);
    EXPECT_EQ(http_filter_harness::drain(body), "");
    vor_http_table_free(t);
  }
  vor_http_filter_response_free(f);
}

TEST(HttpFilter, IncompleteHeadIsReportedAsState11) {
  vor_http_filter_response* f = vor_http_filter_response_make();
  // A status line cut short leaves the head incomplete, so get yields no table and state 11.
  ASSERT_TRUE(vor_http_filter_response_input(f, "HTTP/1.1 200", 12));
  cu_jitter* body = nullptr;
  int32_t state = 0;
  EXPECT_EQ(vor_http_filter_response_get(f, &body, &state), nullptr);
  EXPECT_EQ(state, 11);
  vor_http_filter_response_free(f);
}

}  // namespace

// The reply format byte for byte (the date masked) and the command table driven over sockets:
// every row reachable with its close delay, and the requests refused before any row runs.
#include <gtest/gtest.h>

#include <string>

#include "adminweb_commands.h"
#include "adminweb_test_env.h"

namespace {

using adminweb_test::Closes;
using adminweb_test::Env;
using adminweb_test::Reply;

// Only writes for this session id are appended to g_hooked and answered with 0; a write for any
// other session gets 1 and leaves the buffer as it was.
constexpr int64_t kHookSid = 0x7eadbeef;
std::string g_hooked;

uint8_t capture(int64_t sid, const void* data, int32_t len) {
  if (sid != kHookSid) return 1;
  g_hooked.append(static_cast<const char*>(data), static_cast<size_t>(len));
  return 0;
}

// What one writer call sends, the date masked.
template <typename Write>
std::string written(Write write) {
  // The environment is brought up before the hook goes in, and the buffer is emptied, so the
  // result holds only what this one writer call sends.
  Env::instance();
  g_hooked.clear();
  // The hook is removed right after the call so that later socket traffic is never appended to
  // g_hooked.
  panelhttp_AddWriteHook(capture);
  write();
  panelhttp_DelWriteHook(capture);
  // The Date value starts 8 bytes after the match (2 for CRLF, 6 for "Date: ") and runs to the
  // next CRLF, which is searched from at + 2 so the match's own CRLF is skipped. For "\r\nDate:
  // Mon\r\n", "Mon" becomes "D". A reply without a Date header is returned unchanged.
  const size_t at = g_hooked.find("\r\nDate: ");
  if (at != std::string::npos) g_hooked.replace(at + 8, g_hooked.find("\r\n", at + 2) - at - 8, "D");
  return g_hooked;
}

// Status line and first headers shared by every writer reply. kNoStore and kTail follow it in that
// order, except that reply_text uses a shorter Cache-Control.
constexpr char kTop[] =
    "HTTP/1.1 200 OK\r\nServer: Quorin/Vuved/3.4.2\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n";
constexpr char kNoStore[] = "Cache-Control: no-cache, private, no-store, max-age=0\r\n";
constexpr char kTail[] = "Pragma: no-cache\r\nX-NoCache: this\r\n";

vor_http_table* form(const std::string& text) { return vor_http_table_ParseFormStr(text.c_str()); }

// The heads differ in order. reply_error puts Content-Length before Date, while reply_true puts
// Date first. reply_text with a null text ends at Date with no Content-Length. reply_jitter sends
// no Content-Length, and its body follows the blank line.
TEST(Writers, FourHeadsByteForByte) {
  const std::string error_body = "{\r\n  \"Return\":\"False\",\r\n  \"ErrorNo\":\"23\"\r\n}";
  EXPECT_EQ(written([] { vor::adminweb::reply_error(kHookSid, nullptr, 23); }),
            std::string(kTop) + kNoStore + kTail + "Content-Length: " + std::to_string(error_body.size()) +
                "\r\nDate: D\r\n\r\n" + error_body);
  const std::string true_body = "{\r\n  \"Return\":\"True\"\r\n}";
  EXPECT_EQ(written([] { vor::adminweb::reply_true(kHookSid, nullptr); }),
            std::string(kTop) + kNoStore + kTail + "Date: D\r\nContent-Length: " + std::to_string(true_body.size()) +
                "\r\n\r\n" + true_body);
  EXPECT_EQ(written([] { vor::adminweb::reply_text(kHookSid, nullptr, "abc"); }),
            std::string(kTop) + "Cache-Control: no-cache, max-age=0\r\n" + kTail +
                "Date: D\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(written([] { vor::adminweb::reply_text(kHookSid, nullptr, nullptr); }),
            std::string(kTop) + "Cache-Control: no-cache, max-age=0\r\n" + kTail + "Date: D\r\n\r\n");
  // A 40,000-byte queue is expected back whole after the head, with nothing cut.
  cu_jitter* queue = cu_jitter_malloc();
  const std::string big(40000, 'q');
  cu_jitter_SetData(queue, big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(written([&] { vor::adminweb::reply_jitter(kHookSid, queue); }),
            std::string(kTop) + kNoStore + kTail + "Date: D\r\n\r\n" + big);
  cu_jitter_free(queue);
}

// 4,000 equal bytes compress well, so the gzip reply must be shorter than the text. Content-Length
// must count the compressed bytes. Accept-Encoding of br alone, or no request table at all, gives
// a plain reply.
TEST(Writers, TextReplyIsGzippedOnlyForARequestThatAcceptsIt) {
  const std::string text(4000, 'z');
  vor_http_table* gzip = vor_http_table_ParseHeaderStr("GET / HTTP/1.1\r\nAccept-Encoding: deflate, gzip\r\n\r\n");
  vor_http_table* plain = vor_http_table_ParseHeaderStr("GET / HTTP/1.1\r\nAccept-Encoding: br\r\n\r\n");
  const std::string coded = written([&] { vor::adminweb::reply_text(kHookSid, gzip, text.c_str()); });
  EXPECT_NE(coded.find("Content-Encoding: gzip\r\n"), std::string::npos) << coded.substr(0, 400);
  EXPECT_LT(coded.size(), text.size());
  // The body is decoded by the gzip tool from a temp file, which proves it is a real gzip stream
  // and not just marked as one.
  const std::string body = coded.substr(coded.find("\r\n\r\n") + 4);
  EXPECT_NE(coded.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  const std::string unzipped = [&] {
    vor::test::TempDir dir;
    vor::test::write_file(dir.file("b.gz"), body);
    return vor::test::shell_output("gzip -dc " + dir.file("b.gz"));
  }();
  EXPECT_EQ(unzipped, text);
  EXPECT_EQ(written([&] { vor::adminweb::reply_text(kHookSid, plain, text.c_str()); }).find("Content-Encoding"),
            std::string::npos);
  EXPECT_EQ(written([&] { vor::adminweb::reply_text(kHookSid, nullptr, text.c_str()); }).find("Content-Encoding"),
            std::string::npos);
  vor_http_table_free(gzip);
  vor_http_table_free(plain);
}

// A RequestID of 128 bytes is echoed ahead of Return. At 129 bytes it is left out entirely, not
// cut to 128.
TEST(Writers, RequestIdEchoedUpTo128Bytes) {
  const std::string at_limit(128, 'r'), over(129, 'r');
  vor_http_table* fits = form("RequestID=" + at_limit);
  vor_http_table* too_long = form("RequestID=" + over);
  vor::adminweb::Body echoed(fits, true), plain(too_long, true);
  EXPECT_EQ(echoed.finish(), "{\r\n  \"RequestID\":\"" + at_limit + "\",\r\n  \"Return\":\"True\"\r\n}");
  EXPECT_EQ(plain.finish(), "{\r\n  \"Return\":\"True\"\r\n}");
  vor_http_table_free(fits);
  vor_http_table_free(too_long);
}

struct ListCase {
  int32_t rows;
  const char* body;
};
// With zero rows the Lists member is missing, not empty. NO counts from 1. Rows are split by
// ",\r\n", with no comma after the last. The null column B prints as "".
const ListCase kLists[] = {
    {0, "{\r\n  \"Return\":\"True\",\r\n  \"NumOfLists\":\"0\"\r\n}"},
    {1, "{\r\n  \"Return\":\"True\",\r\n  \"NumOfLists\":\"1\",\r\n  \"Lists\":\r\n   [\r\n"
        "     {\"NO\":\"1\",\"A\":\"r0c0\",\"B\":\"\"}\r\n   ]\r\n}"},
    {3, "{\r\n  \"Return\":\"True\",\r\n  \"NumOfLists\":\"3\",\r\n  \"Lists\":\r\n   [\r\n"
        "     {\"NO\":\"1\",\"A\":\"r0c0\",\"B\":\"\"},\r\n     {\"NO\":\"2\",\"A\":\"r1c0\",\"B\":\"\"},\r\n"
        "     {\"NO\":\"3\",\"A\":\"r2c0\",\"B\":\"\"}\r\n   ]\r\n}"},
};

TEST(Writers, ListsOfZeroOneAndThreeRows) {
  const char* const names[] = {"A", "B"};
  for (const ListCase& c : kLists) {
    SCOPED_TRACE(c.rows);
    std::vector<std::string> cells;
    vor::adminweb::Body body(nullptr, true);
    // The callback returns nullptr for column 1, which stands for a SQL NULL cell, and a fresh
    // "r<row>c0" string for column 0.
    body.list(c.rows, names, 2, [&](int32_t row, int32_t col) -> const char* {
      if (col == 1) return nullptr;  // SQL NULL
      cells.push_back("r" + std::to_string(row) + "c0");
      return cells.back().c_str();
    });
    EXPECT_EQ(body.finish(), c.body);
  }
}

TEST(Writers, TextsAreEscapedJson) {
  vor::adminweb::Body body(nullptr, true);
  body.text("Note", "q\"b\\s/\x01");
  EXPECT_EQ(body.finish(), "{\r\n  \"Return\":\"True\",\r\n  \"Note\":\"q\\\"b\\\\s\\/\\u0001\"\r\n}");
}

// --- dispatch over sockets ---

TEST(Dispatch, EveryRowRunsWithItsDelay) {
  Env& env = Env::instance();
  for (const vor::adminweb::Family& f : vor::adminweb::families()) {
    for (const vor::adminweb::Command& c : f.commands) {
      SCOPED_TRACE(std::string(f.type) + " " + c.cmd);
      const Reply r = env.get(std::string("type=") + f.type + "&cmd=" + c.cmd);
      EXPECT_EQ(r.delay, c.delay ? c.delay : f.delay);
      EXPECT_NE(r.body.find("\"Return\":"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("\"ErrorNo\":\"11\""), std::string::npos) << r.body;
    }
  }
}

// std::set::insert returns false in second for a name already present, so any duplicate type, or
// duplicate cmd within one family, fails here.
TEST(Dispatch, TypeAndCommandNamesAreUniqueAndExact) {
  std::set<std::string> types;
  for (const vor::adminweb::Family& f : vor::adminweb::families()) {
    EXPECT_TRUE(types.insert(f.type).second) << f.type;
    std::set<std::string> cmds;
    for (const vor::adminweb::Command& c : f.commands) EXPECT_TRUE(cmds.insert(c.cmd).second) << c.cmd;
  }
}

struct Refusal {
  const char* what;
  std::string request;
  const char* error;
  int32_t delay;
};

// Type names match case-sensitively, so "Sign" is unknown. An unknown type closes at once, but an
// unknown cmd in a known family closes after 500 ms. type and cmd are read only from the query
// string, so a POST carrying them in the body alone gets 23. PUT also gets 23.
TEST(Dispatch, RefusalsBeforeAnyRow) {
  Env& env = Env::instance();
  const std::string q = "GET /quorin/zazudaza.quo?";
  // One byte past the 16,384-byte form limit.
  const std::string form(16385, 'x');
  const Refusal cases[] = {
      {"capital type", q + "type=Sign&cmd=in HTTP/1.1\r\n\r\n", "11", 0},
      {"unknown type", q + "type=nope&cmd=list HTTP/1.1\r\n\r\n", "11", 0},
      {"unknown cmd", q + "type=sign&cmd=nope HTTP/1.1\r\n\r\n", "11", 500},
      {"user unknown cmd", q + "type=user&cmd=list HTTP/1.1\r\n\r\n", "11", 500},
      {"no type", q + "cmd=in HTTP/1.1\r\n\r\n", "23", 0},
      {"no cmd", q + "type=sign HTTP/1.1\r\n\r\n", "23", 0},
      {"no query", "GET /quorin/zazudaza.quo HTTP/1.1\r\n\r\n", "23", 0},
      {"type and cmd in the body only",
       "POST /quorin/zazudaza.quo HTTP/1.1\r\nContent-Length: 15\r\n\r\ntype=sign&cmd=in", "23", 0},
      {"PUT", "PUT /quorin/zazudaza.quo?type=sign&cmd=in HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "23", 0},
      {"16,385-byte POST",
       "POST /quorin/zazudaza.quo?type=sign&cmd=in HTTP/1.1\r\nContent-Length: 16385\r\n\r\n" + form, "23", 0},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = env.send(c.request);
    EXPECT_EQ(r.body, std::string("{\r\n  \"Return\":\"False\",\r\n  \"ErrorNo\":\"") + c.error + "\"\r\n}");
    EXPECT_EQ(r.delay, c.delay);
  }
}

// The 40,000-byte body is sent in two halves with a 200 ms read between them. The refusal must
// still be 23, and a new close must be counted afterwards.
TEST(Dispatch, LongFormStillArrivingGets23) {
  // With the shipped body limit a form beyond the API's 16,384 bytes arrives whole and is refused.
  const size_t before = Closes::get().count();
  panelhttp_test::Client client(Env::instance().port());
  const std::string form(40000, 'f');
  client.send_all("POST /quorin/zazudaza.quo?type=sign&cmd=in HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" +
                  form.substr(0, 20000));
  client.drain_for(200);
  client.send_all(form.substr(20000));
  client.read_to_close();
  EXPECT_NE(client.received().find("\"ErrorNo\":\"23\""), std::string::npos) << client.received().substr(0, 300);
  EXPECT_TRUE(vor::test::wait_until([&] { return Closes::get().count() > before; }));
}

// For a POST the RequestID comes from the form. It leads the reply even on an error, ahead of
// Return and ErrorNo.
TEST(Dispatch, RequestIdOfAPostComesFromTheForm) {
  const Reply r = Env::instance().post("type=sign&cmd=nope", "RequestID=abc");
  EXPECT_EQ(r.body, "{\r\n  \"RequestID\":\"abc\",\r\n  \"Return\":\"False\",\r\n  \"ErrorNo\":\"11\"\r\n}");
}

}  // namespace

namespace {

// Password, SessionID, SSLKeyContent and SSLExtraParams values become ***, even when empty.
// Pass%77ord is matched by its decoded name, Password. Head bytes below 0x20, other than CRLF,
// print as \x with two uppercase hex digits, and so does the form's tab. %0A stays as sent.
TEST(Dump, SecretsMaskedAndControlBytesVisible) {
  const char* head =
      "GET /quorin/zazudaza.quo?type=sign&cmd=in&Username=admin&Password=s3cret&Pass%77ord=x&SessionID=abc HTTP/1.1\r\n"
      "Host: a\x01\x1b\r\n\r\n";
  const char* form = "SSLKeyContent=KEY&Note=a%0Ab&SSLExtraParams=pp&Password=&x=\t";
  EXPECT_EQ(vor::adminweb::masked_dump(head, form),
            "[vuved -> zazudaza] filter:\r\n"
            "GET /quorin/zazudaza.quo?type=sign&cmd=in&Username=admin&Password=***&Pass%77ord=***&SessionID=*** "
            "HTTP/1.1\r\nHost: a\\x01\\x1B\r\n\r\n"
            "SSLKeyContent=***&Note=a%0Ab&SSLExtraParams=***&Password=***&x=\\x09\r\n\r\n");
  // With no form, only the tag line and the head are dumped, with no trailing block.
  EXPECT_EQ(vor::adminweb::masked_dump("GET /quorin/zazudaza.quo HTTP/1.1\r\n\r\n", nullptr),
            "[vuved -> zazudaza] filter:\r\nGET /quorin/zazudaza.quo HTTP/1.1\r\n\r\n");
}

// The cluster password, in the query or in a posted form, by its name as the form parser reads it.
TEST(Dump, ClusterPasswordMasked) {
  // Auth is masked in the query and as A%75th in the form, whose decoded name is Auth. Host's %3A
  // and the other members pass through untouched.
  const char* head =
      "GET /quorin/zazudaza.quo?type=cluster&cmd=modify&Role=1&Binding=9000&Auth=clu5ter&Note=n HTTP/1.1\r\n\r\n";
  EXPECT_EQ(vor::adminweb::masked_dump(head, "Role=2&Host=m.test%3A9000&A%75th=clu5ter&SlaveID=s1"),
            "[vuved -> zazudaza] filter:\r\n"
            "GET /quorin/zazudaza.quo?type=cluster&cmd=modify&Role=1&Binding=9000&Auth=***&Note=n HTTP/1.1\r\n\r\n"
            "Role=2&Host=m.test%3A9000&A%75th=***&SlaveID=s1\r\n\r\n");
}

}  // namespace

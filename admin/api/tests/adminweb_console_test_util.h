// Commands of the console families sent as forms through the test server, the members of their
// replies, the two accounts' sessions and the JSON check of every plain reply.
#pragma once
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "adminweb_test_env.h"
#include "vor_tempdir.h"

namespace adminweb_test {

inline Env& env() { return Env::instance(); }

inline const std::string& admin_session() {
  static const std::string id = env().login();
  return id;
}
inline const std::string& keeper_session() {
  static const std::string id = [] {
    env().sql("update wc_user set password='" + md5(kKeeperPassword) + "' where username='keeper'");
    return env().login("keeper", kKeeperPassword);
  }();
  return id;
}

using Params = std::vector<std::pair<std::string, std::string>>;

inline std::string form_of(const Params& params) {
  std::string form;
  for (const auto& [name, value] : params) form += (form.empty() ? "" : "&") + name + "=" + encoded(value);
  return form;
}

// type and cmd in the query, the parameters and the session (none when empty) in the form.
inline Reply command(const std::string& type, const std::string& cmd, const Params& params,
                     const std::string& session = admin_session(), const std::string& extra_head = "") {
  Params all = params;
  if (!session.empty()) all.emplace_back("SessionID", session);
  const std::string form = form_of(all);
  return env().send("POST /quorin/zazudaza.quo?type=" + type + "&cmd=" + cmd + " HTTP/1.1\r\nHost: a\r\n" +
                    extra_head + "Content-Length: " + std::to_string(form.size()) +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + form);
}

inline std::string member(const Reply& r, const std::string& name) {
  std::smatch m;
  return std::regex_search(r.body, m, std::regex("\"" + name + "\":\"([^\"]*)\"")) ? m[1].str() : "";
}

// The plain (not gzip) reply bodies python3's json module refuses; empty when all parse.
inline std::string plain_bodies_json_refuses() {
  vor::test::TempDir dir;
  int n = 0;
  for (const std::string& body : env().bodies()) {
    if (body.empty() || body[0] != '{') continue;  // gzip, a file, or no reply
    vor::test::write_file(dir.file(std::to_string(n++)), body);
  }
  if (n == 0) return "";
  return vor::test::shell_output("python3 -c 'import json, sys\nfor f in sys.argv[1:]:\n  try: json.load(open(f))\n"
                                 "  except Exception as e: print(open(f).read()[:300], e)' " +
                                 dir.path() + "/* 2>&1");
}

// Every program that includes this checks at its end that each plain reply it got parses.
class JsonCheck : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_EQ(plain_bodies_json_refuses(), ""); }
};
inline const bool kJsonChecked = (::testing::AddGlobalTestEnvironment(new JsonCheck), true);

}  // namespace adminweb_test

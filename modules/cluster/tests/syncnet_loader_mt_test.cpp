// Cluster sub-modules loaded at init from cluster.ini: every refusal with its line, the accepted
// ones' init, accept, read and close slots, and a command owned by a sub-module answered by it
// instead of the dispatcher.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "syncnet_test_env.h"

namespace {

using vor::test::wait_until;

int fixture_count(int which) {
  // The module loaded the library privately: look it up by the file, without loading it again.
  void* library = dlopen(CLUSTER_FIXTURE, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return -1;
  auto fn = reinterpret_cast<int (*)(int)>(dlsym(library, "cluster_fixture_count"));
  dlclose(library);
  return fn ? fn(which) : -1;
}

const bool kTreeSet = [] {
  cluster_ini() =
      "[system]\r\nnetwork_refresh=0\r\n[modules]\r\n"
      "module-0=fixture.so\r\nexport-0=fixture\r\n"
      "module-1=sub\\fixture.so\r\nexport-1=twin\r\n"    // a backslash is a slash; the command is taken
      "module-2=fixture.so\r\nexport-2=old\r\n"          // version 299
      "module-3=fixture.so\r\nexport-3=nosuch\r\n"       // no such descriptor
      "module-4=none.so\r\nexport-4=fixture\r\n"         // no such file
      "module-5=fixture.so\r\n"                          // no export: skipped silently
      "module-6=\r\nexport-6=fixture\r\n"                // empty: skipped silently
      "module-255=fixture.so\r\nexport-255=plain\r\n";   // the last index, no command
  prepare_tree() = [](const std::string& root) {
    std::filesystem::create_directories(root + "/modules/zazudaza/cluster/sub");
    std::filesystem::create_symlink(CLUSTER_FIXTURE, root + "/modules/zazudaza/cluster/fixture.so");
    std::filesystem::create_symlink(CLUSTER_FIXTURE, root + "/modules/zazudaza/cluster/sub/fixture.so");
  };
  return true;
}();

TEST(ClusterLoader, RefusalsAreReportedAndLoadingGoesOn) {
  ASSERT_TRUE(kTreeSet);
  ASSERT_EQ(env().init_answer(), 1);
  const char* lines[] = {
      "[zazudaza -> cluster] module '../modules/zazudaza/cluster/sub/fixture.so' command ('c2s_fixture') is already loaded!\n",
      "[zazudaza -> cluster] module '../modules/zazudaza/cluster/fixture.so' version('299') error!\n",
      "[zazudaza -> cluster] module '../modules/zazudaza/cluster/fixture.so' export symbol 'nosuch' error!\n",
      "[zazudaza -> cluster] module '../modules/zazudaza/cluster/none.so' load fail!\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(wait_until([&] { return env().console().find(line) != std::string::npos; })) << env().console();
    std::string logged(line);
    logged.pop_back();
    EXPECT_NE(env().log().find(logged + "\r\n"), std::string::npos) << env().log();
  }
  EXPECT_EQ(fixture_count(0), 2);  // fixture and plain
  EXPECT_EQ(vor::syncnet::handle()->submodules.size(), 2u);
}

TEST(ClusterLoader, SlotsRunAndAnOwnedCommandIsAnsweredByItsModule) {
  ASSERT_EQ(env().init_answer(), 1);
  const uint16_t port = vor::test::free_port();
  set_master(std::to_string(port), "pw");
  ASSERT_TRUE(wait_until([] { return vor::syncnet::handle()->listener.load() > 0; }));
  const int accepts = fixture_count(1);
  const int closes = fixture_count(2);
  const int reads = fixture_count(3);
  {
    Peer p(port);
    ASSERT_TRUE(p.login("pw", "x"));
    EXPECT_EQ(fixture_count(1), accepts + 1);
    p.send_text(packet("c2s_fixture"));
    EXPECT_EQ(p.next_packet(), std::string("s2c_fixture\r\n") + '\0');
    p.send_text(packet("c2s_echo"));
    EXPECT_EQ(p.next_packet(), packet("s2c_echo"));
    // plain, after fixture in the walk, saw the login and the echo: fixture's 0 for its own
    // command ended the walk before it.
    EXPECT_EQ(fixture_count(3), reads + 2);
  }
  EXPECT_TRUE(wait_until([&] { return fixture_count(2) == closes + 1; }));
  set_none();
}

}  // namespace

// The module started without ../modules/zazudaza/cluster.ini: init still answers 1 with its
// lines, the module never takes a role, and every export is harmless.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "syncnet.h"
#include "vor_exports.h"
#include "vor_tempdir.h"

namespace {

TEST(ClusterWithoutIni, InitAnswers1AndTheModuleStaysWithoutARole) {
  vor::test::TempDir tmp;
  namespace fs = std::filesystem;
  // No cluster.ini is written into modules/zazudaza. The working directory becomes bin, so the
  // module's relative paths resolve inside the temporary tree, where logs/cluster.log is read
  // afterwards.
  for (const char* d : {"bin", "logs", "modules/zazudaza"}) fs::create_directories(tmp.path() + "/" + d);
  fs::current_path(tmp.path() + "/bin");
  edgeserv_ctx edge{};
  const std::string err_path = tmp.path() + "/stderr";
  const std::string out_path = tmp.path() + "/stdout";
  // Flushes first so output buffered earlier in the process does not end up in the captured files.
  fflush(nullptr);
  // Duplicates of the real streams, used to restore them once the module has run.
  const int saved_err = dup(STDERR_FILENO);
  const int saved_out = dup(STDOUT_FILENO);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Both streams go to files so the module's exact lines, including their "\r\n" endings, can be
  // compared.
  dup2(err, STDERR_FILENO);
  dup2(out, STDOUT_FILENO);
  // The context is zero-initialised, with no daemon or config set.
  const uint8_t answer = syncnet_init(&edge);
  // With no role, these exports must add nothing to stdout: the expected output holds only the
  // init and exit lines.
  syncnet_SynConfig();
  syncnet_SessionIDNew("d", "k", "v", "/", 1);
  syncnet_ZazudazaEmpty(nullptr);
  syncnet_exit(&edge);
  // Flushes again before restoring, so lines still buffered reach the files instead of the
  // terminal.
  fflush(nullptr);
  dup2(saved_err, STDERR_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(err);
  close(out);
  close(saved_err);
  close(saved_out);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(vor::test::read_file(out_path),
            "[zazudaza -> cluster] module init!\r\n[zazudaza -> cluster] module exit!\r\n");
  EXPECT_EQ(vor::test::read_file(err_path),
            "[zazudaza -> cluster] config file 'modules/zazudaza/cluster.ini' open fail!\r\n");
  EXPECT_NE(vor::test::read_file(tmp.path() + "/logs/cluster.log").find("config file 'modules/zazudaza/cluster.ini' open fail!"),
            std::string::npos);
  // The handle is expected to be non-null even though no role was taken.
  EXPECT_NE(syncnet_GetHandle(), nullptr);
  EXPECT_EQ(syncnet_SlaveStatus(), 0);
  wtb* status = wtb_make("", 64);
  EXPECT_EQ(syncnet_MasterStatus(status), 0);
  wtb_free(status);
  EXPECT_EQ(syncnet_GetNumOfConnections(), 0);
  EXPECT_EQ(syncnet_WriteJitter(5, "x", 1), 0);
}

// The library exports its descriptor and its C interface, nothing else of ours.
TEST(ClusterExports, LibraryExportsExactlyItsInterface) {
  const std::set<std::string> expected = {
      "cluster",
      "syncnet_AddWritableNotice",
      "syncnet_AddWriteHook",
      "syncnet_BrdParserData",
      "syncnet_DelWritableNotice",
      "syncnet_DelWriteHook",
      "syncnet_ExportSock_ForRead",
      "syncnet_ExportSock_ForWrite",
      "syncnet_ForceClose",
      "syncnet_ForceCloseAll",
      "syncnet_GetCacheSize",
      "syncnet_GetClient_BySid",
      "syncnet_GetHandle",
      "syncnet_GetNumOfConnections",
      "syncnet_GetReadableLen",
      "syncnet_GetTotalRecvBytes",
      "syncnet_GetTotalSendBytes",
      "syncnet_GetWritableLen",
      "syncnet_ImportSock_ForRead",
      "syncnet_ImportSock_ForWrite",
      "syncnet_MasterStatus",
      "syncnet_SessionIDDelete",
      "syncnet_SessionIDEmpty",
      "syncnet_SessionIDNew",
      "syncnet_SlaveStatus",
      "syncnet_SynConfig",
      "syncnet_TryFasterSafeClose",
      "syncnet_VersionString",
      "syncnet_WriteFile",
      "syncnet_WriteJitter",
      "syncnet_WriteParser",
      "syncnet_ZazudazaDelete",
      "syncnet_ZazudazaEmpty",
      "syncnet_close",
      "syncnet_exit",
      "syncnet_init",
      "syncnet_unclose",
  };
  std::set<std::string> ours;
  for (const std::string& name : vor::test::exported_names(SYNCNET_LIB)) {
    // rfind with position 0 tests only whether the name starts with '_'.
    if (name.rfind("_", 0) != 0) ours.insert(name);  // the runtime's own names begin with '_'
  }
  EXPECT_EQ(ours, expected);
}

}  // namespace

// The report archive, its upload to a real origin on 127.0.0.1, the dump folder's bounds and the
// settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fp_config.h"
#include "fp_dumpdir.h"
#include "fp_upload.h"
#include "vor_child_process.h"
#include "vor_net_test_util.h"
#include "vor_tempdir.h"

using namespace vor::faultpost;
using vor::test::TempDir;

namespace {

// The capture origin of this folder, started in one mode; its port once it listens.
class CaptureOrigin {
 public:
  // The child's first line must be "port N". Otherwise port_ stays empty and endpoint() names no
  // port.
  CaptureOrigin(const std::string& mode, const std::string& capture)
      : child_({"python3", std::string(getenv("VOR_SOURCE_DIR")) +
                               "/faultpost/tests/capture_origin.py",
                mode, capture}) {
    std::string line;
    if (child_.read_line(&line) && line.rfind("port ", 0) == 0) port_ = line.substr(5);
  }
  std::string endpoint() const { return "127.0.0.1:" + port_; }
  // The next event line the origin prints ("head", "reset", "body <n>").
  std::string next() {
    std::string line;
    return child_.read_line(&line) ? line : "";
  }

 private:
  vor::test::ChildProcess child_;
  std::string port_;
};

CrashRecord sample_record() {
  CrashRecord r;
  r.report_id = 12;
  r.product_key = "quorind";
  r.product_version = "3.7.9";
  r.product_version_detail = "quorind build";
  return r;
}

// A report's text and dump in dir, with the given base name.
std::string write_report(const TempDir& dir, const std::string& stem) {
  const std::string base = dir.file(stem);
  vor::test::write_file(base + ".txt", "report text\r\n");
  // The 100000-byte dump gives the archive a body large enough to span several writes.
  vor::test::write_file(base + ".dmp", std::string(100000, 'd'));
  return base;
}

// This allows three attempts, with a 200 ms wait after each failed one.
const UploadPolicy kQuickRetries{3, std::chrono::milliseconds(200)};

}  // namespace

TEST(FaultpostUrlEncode, Table) {
  // Unreserved characters stay as they are and a space becomes '+'. Every other byte, including
  // those above 0x7F, becomes % with two uppercase hex digits.
  const std::pair<const char*, const char*> cases[] = {
      {"aZ09-._~", "aZ09-._~"},
      {"/dump/2024-01-02 crash 5_0.zip", "%2Fdump%2F2024-01-02+crash+5_0.zip"},
      {"C:\\x", "C%3A%5Cx"},
      {"\xff\x80%", "%FF%80%25"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in), out) << in;
}

TEST(FaultpostUpload, SendsTheFormWithTheArchiveAndDeletesIt) {
  TempDir dir;
  CaptureOrigin origin("ok", dir.file("captured"));
  const std::string base = write_report(dir, "2024-01-02 crash 5_0");
  vor::test::write_file(dir.file("quorind.log"), "log line\n");
  CrashRecord record = sample_record();
  // The missing extra file must be skipped without failing the upload. The listing below shows
  // only quorind.log.
  record.extra_files = {dir.file("quorind.log"), dir.file("missing.log")};

  ASSERT_TRUE(upload_report(origin.endpoint(), record, base, kQuickRetries));
  EXPECT_EQ(origin.next(), "head");
  // The origin reports the body as "body <n>"; only the prefix is checked.
  EXPECT_EQ(origin.next().rfind("body ", 0), 0u);
  EXPECT_FALSE(vor::test::exists(base + ".zip"));

  const std::string body = vor::test::read_file(dir.file("captured"));
  // The captured body must be head + zip + tail. Building the form again from the same record and
  // archive path must give the same head and tail, which holds because the boundary is fixed.
  const MultipartForm form = build_form(record, base + ".zip");
  ASSERT_GT(body.size(), form.head.size() + form.tail.size());
  EXPECT_EQ(body.substr(0, form.head.size()), form.head);
  EXPECT_EQ(body.substr(body.size() - form.tail.size()), form.tail);
  EXPECT_EQ(form.head.rfind("-----------------------------1981023eabcd1234\r\n"
                            "Content-Disposition: form-data; name=\"product_key\"\r\n\r\nquorind\r\n",
                            0),
            0u);
  EXPECT_NE(form.head.find("name=\"report_id\"\r\n\r\n12\r\n"), std::string::npos);
  EXPECT_NE(form.head.find("name=\"type\"\r\n\r\ncrash\r\n"), std::string::npos);
  // The file name in the form is url-encoded, so its spaces appear as '+'.
  EXPECT_NE(form.head.find("+crash+5_0.zip\"\r\nContent-Type: application/octet-stream\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(form.tail, "\r\n-----------------------------1981023eabcd1234--\r\n");

  const std::string head = vor::test::read_file(dir.file("captured.head"));
  EXPECT_NE(head.find("POST /faultpost/uploaddumpfile.php HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(head.find(std::string(kFormContentType) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;

  // The archive as sent: whole, the existing extra file, the text and the dump in that order.
  const std::string zip = dir.file("sent.zip");
  vor::test::write_file(zip, body.substr(form.head.size(),
                                         body.size() - form.head.size() - form.tail.size()));
  EXPECT_EQ(vor::test::run_shell("unzip -tq '" + zip + "' >/dev/null"), 0);
  const std::string listing =
      vor::test::shell_output("unzip -Z1 '" + zip + "'");
  // Entries are stored by file name only, without folders. The extra files come first, then the
  // text, then the dump.
  EXPECT_EQ(listing, "quorind.log\n2024-01-02 crash 5_0.txt\n2024-01-02 crash 5_0.dmp\n");
}

TEST(FaultpostUpload, AnErrorStatusWithItsBodyIsOneSuccessfulAttempt) {
  TempDir dir;
  CaptureOrigin origin("500", dir.file("captured"));
  const std::string base = write_report(dir, "r");
  // A 500 answer with a body still counts as success. There is one head and one body, so no retry
  // follows.
  EXPECT_TRUE(upload_report(origin.endpoint(), sample_record(), base, kQuickRetries));
  EXPECT_EQ(origin.next(), "head");
  EXPECT_EQ(origin.next().rfind("body ", 0), 0u);
}

TEST(FaultpostUpload, ResetsAreRetriedWithAWaitAfterEachFailure) {
  TempDir dir;
  // The origin resets the first two connections. Two failures mean at least two waits before the
  // third attempt succeeds.
  CaptureOrigin origin("reset:2", dir.file("captured"));
  const std::string base = write_report(dir, "r");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(upload_report(origin.endpoint(), sample_record(), base, kQuickRetries));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kQuickRetries.wait_after_failure);
  for (const char* event : {"head", "reset", "head", "reset", "head"}) EXPECT_EQ(origin.next(), event);
  EXPECT_EQ(origin.next().rfind("body ", 0), 0u);
  EXPECT_FALSE(vor::test::exists(base + ".zip"));
}

TEST(FaultpostUpload, ThreeFailuresKeepTheReportAndDropTheArchive) {
  TempDir dir;
  CaptureOrigin origin("reset", dir.file("captured"));
  const std::string base = write_report(dir, "r");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(upload_report(origin.endpoint(), sample_record(), base, kQuickRetries));
  // At least three waits pass even though there is no fourth attempt, so a wait follows the last
  // failure too. The archive is removed, but the report pair is kept.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * kQuickRetries.wait_after_failure);
  EXPECT_FALSE(vor::test::exists(base + ".zip"));
  EXPECT_TRUE(vor::test::exists(base + ".txt"));
  EXPECT_TRUE(vor::test::exists(base + ".dmp"));
}

TEST(FaultpostUpload, NoArchiveFolderMeansNoUpload) {
  TempDir dir;
  CaptureOrigin origin("ok", dir.file("captured"));
  const std::string base = dir.file("no-such-folder/r");
  // The archive cannot be written into a missing folder, so no connection is made and the capture
  // file is never created.
  EXPECT_FALSE(upload_report(origin.endpoint(), sample_record(), base, kQuickRetries));
  EXPECT_FALSE(vor::test::exists(dir.file("captured")));
}

namespace {

// Sets the proxy variables of the environment for a scope (the others of them unset), and puts
// back what was there.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
    // All six names are saved and unset first, so only the variables in set are in effect. Only
    // names in kNames are put back afterwards.
    for (const char* name : kNames) {
      const char* value = getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    for (const auto& [name, value] : set) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// The upload goes the way the machine's proxy settings say: through the proxy its environment
// names, or directly to a host the proxy exemptions list.
TEST(FaultpostUpload, TheProxyEnvironmentIsHonoured) {
  struct Case {
    const char* name;
    const char* variable;  // names the capture origin as the proxy
    bool exempt;           // no_proxy lists the endpoint, http_proxy names a closed port
  };
  const Case cases[] = {
      {"http_proxy", "http_proxy", false},
      {"ALL_PROXY", "ALL_PROXY", false},
      {"no_proxy", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CaptureOrigin origin("ok", dir.file("captured"));
    const std::string base = write_report(dir, "r");
    std::vector<std::pair<std::string, std::string>> set;
    if (c.variable) set.emplace_back(c.variable, "http://" + origin.endpoint());
    if (c.exempt) {
      // http_proxy names a closed port. Success therefore shows that the no_proxy entry sent the
      // upload past it, directly to the origin.
      set.emplace_back("http_proxy", "http://127.0.0.1:" + std::to_string(vor::test::free_port()));
      set.emplace_back("no_proxy", "127.0.0.1");
    }
    ProxyEnvironment environment(set);
    // Through a proxy the endpoint's name is the proxy's to resolve: upload.test resolves nowhere.
    const std::string endpoint = c.exempt ? origin.endpoint() : "upload.test";
    ASSERT_TRUE(upload_report(endpoint, sample_record(), base, kQuickRetries));
    EXPECT_EQ(origin.next(), "head");
    const std::string head = vor::test::read_file(dir.file("captured.head"));
    // Through a proxy, the request line must carry the absolute URL. Sent directly, it carries
    // only the path.
    const std::string target = c.exempt ? "/faultpost" : "http://upload.test/faultpost";
    EXPECT_EQ(head.rfind("POST " + target + "/uploaddumpfile.php HTTP/1.1\r\n", 0), 0u) << head;
  }
}

namespace {

// Both the access and modification times are set to now minus seconds_ago. utime's result is not
// checked.
void age(const std::string& path, time_t seconds_ago) {
  const time_t t = time(nullptr) - seconds_ago;
  utimbuf times{t, t};
  utime(path.c_str(), &times);
}

}  // namespace

TEST(FaultpostDumpDir, KeepsTheNewestReportsOnly) {
  TempDir dir;
  // Pair i is aged 10000 - i seconds, so old 0 is the oldest of the 21 pairs.
  for (int i = 0; i < 21; ++i) {
    const std::string base = dir.file("old " + std::to_string(i));
    vor::test::write_file(base + ".txt", "t");
    vor::test::write_file(base + ".dmp", "d");
    age(base + ".txt", 10000 - i);
    age(base + ".dmp", 10000 - i);
  }
  vor::test::write_file(dir.file("notes.md"), "not a report");
  // Only the oldest pair, old 0, must go, and the file that is not a report must be left alone.
  keep_newest_reports(dir.path(), kKeptReports);
  EXPECT_FALSE(vor::test::exists(dir.file("old 0.txt")));
  EXPECT_FALSE(vor::test::exists(dir.file("old 0.dmp")));
  for (int i = 1; i < 21; ++i) EXPECT_TRUE(vor::test::exists(dir.file("old " + std::to_string(i) + ".txt")));
  EXPECT_TRUE(vor::test::exists(dir.file("notes.md")));
}

TEST(FaultpostDumpDir, MadeOwnerOnly) {
  TempDir dir;
  // The folder must be made with mode 0700. A second call on an existing folder succeeds.
  ASSERT_TRUE(make_dump_dir(dir.file("dump")));
  struct stat st {};
  ASSERT_EQ(stat(dir.file("dump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(make_dump_dir(dir.file("dump")));
  vor::test::write_file(dir.file("file"), "");
  std::string why;
  EXPECT_FALSE(make_dump_dir(dir.file("file"), &why));
  EXPECT_EQ(why, "not a folder");
  // A missing parent is not created. why carries the system error text.
  EXPECT_FALSE(make_dump_dir(dir.file("none/dump"), &why));
  EXPECT_EQ(why, "No such file or directory");
}

TEST(FaultpostSettings, Table) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* endpoint;
    uint64_t mib;
  };
  // The defaults are an empty endpoint and 512 MiB. Spaces around '=' and CRLF endings are
  // accepted. Keys outside [faultpost] are ignored, and a non-numeric dump_max_mib keeps the
  // default.
  const Case cases[] = {
      {"", "", 512},
      {"[faultpost]\r\nupload_endpoint = 127.0.0.1:8080\r\ndump_max_mib=64\r\n", "127.0.0.1:8080", 64},
      {"[other]\nupload_endpoint=x\n[faultpost]\ndump_max_mib=lots\n", "", 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vor::test::write_file(dir.file("f.ini"), c.text);
    const Settings s = read_settings(dir.file("f.ini"));
    EXPECT_EQ(s.upload_endpoint, c.endpoint);
    EXPECT_EQ(s.dump_max_mib, c.mib);
  }
  // A missing file yields the defaults.
  EXPECT_EQ(read_settings(dir.file("absent.ini")).dump_max_mib, 512u);
}

// Reading the crash record out of a (here simulated) crashed process, naming and composing the
// report, and the reporter's arguments.
#include <gtest/gtest.h>
#include <string.h>

#include <map>

#include "fp_record.h"
#include "vor_tempdir.h"

using namespace vor::faultpost;

namespace {

// A crashed process's memory: a few blocks at fixed addresses; everything else unreadable.
class FakeMemory {
 public:
  // Blocks are keyed by their start address, so a second put at the same address replaces the
  // first block.
  void put(uint64_t addr, std::string bytes) { blocks_[addr] = std::move(bytes); }
  ReadMemory reader() const {
    // The reader returns how many bytes it copied: fewer than len when the read runs past the end
    // of its block, and 0 for an address in no block, which stands for an unreadable page. For
    // example, with "sig=1" at kCustomAt, reading 16 bytes at kCustomAt + 3 copies "=1" and
    // returns 2. The lambda captures this, so the FakeMemory must outlive the reader.
    return [this](uint64_t addr, void* out, size_t len) -> size_t {
      // Blocks are scanned in ascending start order, and the first block whose range holds addr
      // serves the whole read.
      for (const auto& [start, bytes] : blocks_) {
        if (addr < start || addr >= start + bytes.size()) continue;
        // Only the bytes from addr to the block's end can be copied, so the result is bounded by
        // both len and that remainder.
        const size_t n = std::min(len, static_cast<size_t>(start + bytes.size() - addr));
        memcpy(out, bytes.data() + (addr - start), n);
        return n;
      }
      return 0;
    };
  }

 private:
  std::map<uint64_t, std::string> blocks_;
};

constexpr uint64_t kContextAt = 0x10000, kCustomAt = 0x20000, kFilesAt = 0x30000,
                   kStackAt = 0x40000;

struct Context {
  // The buffer starts all zero and kContextSize long. Any field left unset therefore reads as
  // zero, and a fixed text ends at the first zero byte after what text() wrote.
  std::string bytes = std::string(kContextSize, '\0');
  template <typename T>
  void set(size_t off, T v) { memcpy(bytes.data() + off, &v, sizeof v); }
  // The text is copied without a terminating NUL. Its end comes from the zeroed buffer or from the
  // bytes that follow, so t must fit its slot.
  void text(size_t off, const std::string& t) { memcpy(bytes.data() + off, t.data(), t.size()); }
};

// The custom text is set to 5 bytes at kCustomAt and the extra-file table to 2 entries at
// kFilesAt. The call stack points at kStackAt with length 0, so no stack read is needed.
Context sample_context() {
  Context c;
  c.set<uint32_t>(kOffType, 0);
  c.set<uint32_t>(kOffReportId, 7);
  c.text(kOffProductKey, "quorind");
  c.text(kOffProductVer, "3.7.9");
  c.text(kOffProductVerDetail, "quorind");
  c.set<uint32_t>(kOffPid, 4242);
  c.set<uint32_t>(kOffTid, 4243);
  c.set<uint64_t>(kOffCustomText, kCustomAt);
  c.set<int32_t>(kOffCustomLen, 5);
  c.set<uint64_t>(kOffExtraFiles, kFilesAt);
  c.set<int32_t>(kOffExtraCount, 2);
  c.set<uint64_t>(kOffCallStack, kStackAt);
  c.set<int32_t>(kOffCallStackLen, 0);
  c.text(kOffModulePath, "/opt/q/bin/libedgeserv.so");
  return c;
}

// One fixed-width table slot is p followed by NUL padding up to kTextWidth bytes. p must be
// shorter than kTextWidth for the slot to keep a terminator.
std::string path_entry(const std::string& p) {
  std::string e(kTextWidth, '\0');
  memcpy(e.data(), p.data(), p.size());
  return e;
}

}  // namespace

TEST(FaultpostRecord, ReadsEveryFieldOfAWholeRecord) {
  FakeMemory mem;
  mem.put(kContextAt, sample_context().bytes);
  mem.put(kCustomAt, "sig=1");
  mem.put(kFilesAt, path_entry("/a/one.log") + path_entry("/a/two.log"));
  // Nothing is put at kStackAt, and the stack length is 0.
  const auto r = read_crash_record(kContextAt, mem.reader());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report_id, 7u);
  EXPECT_EQ(r->product_key, "quorind");
  EXPECT_EQ(r->product_version, "3.7.9");
  EXPECT_EQ(r->pid, 4242u);
  EXPECT_EQ(r->tid, 4243u);
  EXPECT_EQ(r->custom_text, "sig=1");
  EXPECT_EQ(r->extra_files, (std::vector<std::string>{"/a/one.log", "/a/two.log"}));
  EXPECT_EQ(r->module_path, "/opt/q/bin/libedgeserv.so");
}

TEST(FaultpostRecord, NoRecordAtZeroOrWhenShort) {
  FakeMemory mem;
  // The context is one byte short, so the reader returns kContextSize - 1 bytes, which must count
  // as no record. Address 0 is rejected before any read.
  mem.put(kContextAt, sample_context().bytes.substr(0, kContextSize - 1));
  EXPECT_FALSE(read_crash_record(0, mem.reader()));
  EXPECT_FALSE(read_crash_record(kContextAt, mem.reader()));
}

// Lengths and counts come from a broken process: bounded, negative read as none.
struct CorruptCase {
  const char* what;
  int32_t custom_len;
  int32_t file_count;
  size_t custom_available;
  size_t files_available;
  std::string custom;
  size_t files;
};

// The cases give these outcomes. A negative length or count yields nothing. A huge length with
// only 16 readable bytes yields empty text, not a partial one. A huge count yields as many whole
// entries as are readable, capped at 64, and custom text is capped at 1 MiB. With count 5 but only
// 2 whole entries, 2 are kept.
TEST(FaultpostRecord, CorruptedLengthsAndCountsAreBounded) {
  const size_t mib = size_t{1} << 20;
  const CorruptCase cases[] = {
      {"negative", -5, -5, 16, 4, "", 0},
      {"huge, not readable", INT32_MAX, INT32_MAX, 16, 3, "", 3},
      {"huge, a MiB readable", INT32_MAX, INT32_MAX, mib + 10, 100, std::string(mib, 'x'), 64},
      {"partial table keeps whole entries", 3, 5, 3, 2, "xxx", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Context ctx = sample_context();
    ctx.set<int32_t>(kOffCustomLen, c.custom_len);
    ctx.set<int32_t>(kOffExtraCount, c.file_count);
    FakeMemory mem;
    mem.put(kContextAt, ctx.bytes);
    mem.put(kCustomAt, std::string(c.custom_available, 'x'));
    std::string table;
    for (size_t i = 0; i < c.files_available; ++i) table += path_entry("/f" + std::to_string(i));
    // Half an entry follows the whole ones, so reading the next slot returns fewer than kTextWidth
    // bytes and that slot must be dropped.
    table += std::string(kTextWidth / 2, 'z');  // a torn entry after the whole ones
    mem.put(kFilesAt, table);
    const auto r = read_crash_record(kContextAt, mem.reader());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->custom_text, c.custom);
    EXPECT_EQ(r->extra_files.size(), c.files);
  }
}

TEST(FaultpostRecord, FixedTextsEndAtNulOrByte259) {
  Context ctx = sample_context();
  // The slot is filled completely with 'k' and has no NUL, so the reader keeps at most kTextWidth
  // - 1 bytes of it.
  ctx.text(kOffProductKey, std::string(kTextWidth, 'k'));  // no NUL at all: runs into the next
  // The string is built with length 8 so that "junk" really lands in memory after the NUL, and the
  // read must stop at that NUL.
  ctx.text(kOffProductVer, std::string("1.0\0junk", 8));
  FakeMemory mem;
  mem.put(kContextAt, ctx.bytes);
  mem.put(kCustomAt, "sig=1");
  const auto r = read_crash_record(kContextAt, mem.reader());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->product_key, std::string(kTextWidth - 1, 'k'));
  EXPECT_EQ(r->product_version, "1.0");
}

TEST(FaultpostRecord, UnreadableCallStackIsLeftOutAndCustomTextEmpty) {
  Context ctx = sample_context();
  // A length of 10 at the unmapped kStackAt makes the stack unreadable. The custom block is not
  // put either, so both sections come out empty in the composed text.
  ctx.set<int32_t>(kOffCallStackLen, 10);
  FakeMemory mem;
  mem.put(kContextAt, ctx.bytes);
  auto r = read_crash_record(kContextAt, mem.reader());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->custom_text, "");
  EXPECT_FALSE(r->call_stack);

  ReportInput in;
  in.now = 0;
  in.record = *r;
  in.module_name = "libedgeserv.so";
  const std::string text = compose_report_text(in);
  EXPECT_NE(text.find("CustomProperty:\r\n\r\nCall Stack:\r\n\r\nModule List:\r\n"),
            std::string::npos)
      << text;
}

TEST(FaultpostReport, FollowsTheReportSkeleton) {
  ReportInput in;
  // The date in the report is formatted in local time, so TZ is pinned to UTC. The setting stays
  // for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  in.now = 1700000000;  // 2023-11-14 22:13:20 UTC
  in.record.report_id = 7;
  in.record.product_version = "3.7.9";
  in.record.product_version_detail = "quorind";
  in.record.custom_text = "signal=11";
  in.module_name = "crashme";
  in.stack_lines = {"crashme+0x1139"};
  // The fields are, in order: working set and pagefile in MiB (printed with two decimals, as in
  // 12.50M), user, computer, OS and CPU count.
  in.summary = {12.5, 3.25, "ops", "edge1", "Debian (6.1.0\tosbit 64)", 8};
  in.module_lines = {"/bin/crashme   \t[LinkTime: 2023-11-14 22.00.00] [Company: ] [Product: ] "
                     "[FileVer: 0.0.0.0] [ProdVer: 0.0.0.0]"};
  // The CPU line's type and arch are fixed text, and time uses dots. The report ends with the
  // module lines and three CRLFs.
  const std::string expected =
      "2023-11-14 22.13.20\r\n\r\n"
      "Exception:\r\n"
      "Module=crashme\r\n"
      "\r\n"
      "Summary:\r\n"
      "WorkingSetSize=12.50M\r\n"
      "PagefileUsage=3.25M\r\n"
      "UserName=ops\r\n"
      "ComputerName=edge1\r\n"
      "OSVer=Debian (6.1.0\tosbit 64)\r\n"
      "CPU=8 processor(s), type 8664 arch 9\r\n"
      "ProductVer=3.7.9\r\n"
      "ProductVerDetail=quorind\r\n"
      "ReportId=7\r\n"
      "\r\n"
      "CustomProperty:\r\nsignal=11\r\n"
      "Call Stack:\r\ncrashme+0x1139\r\n\r\n"
      "Module List:\r\n" + in.module_lines[0] + "\r\n\r\n\r\n";
  EXPECT_EQ(compose_report_text(in), expected);
}

// A name is <dir>/<date> <kind> <pid>_<n>. n counts up while <base>.txt already exists. Kind 0 is
// crash and kind 1 is deadlock. Pid 32 starts again at _0, so an existing 321 file does not match
// it as a prefix.
TEST(FaultpostName, SameProcessSameDayCountsUp) {
  vor::test::TempDir dir;
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t now = 1700000000;
  const std::string first = make_report_base_name(dir.path(), now, 0, 321);
  EXPECT_EQ(first, dir.path() + "/2023-11-14 crash 321_0");
  vor::test::write_file(first + ".txt", "x");
  EXPECT_EQ(make_report_base_name(dir.path(), now, 0, 321), dir.path() + "/2023-11-14 crash 321_1");
  EXPECT_EQ(make_report_base_name(dir.path(), now, 1, 321),
            dir.path() + "/2023-11-14 deadlock 321_0");
  EXPECT_EQ(make_report_base_name(dir.path(), now, 0, 32), dir.path() + "/2023-11-14 crash 32_0");
}

TEST(FaultpostArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    bool found;
    uint32_t pid, context;
  };
  // These cases check the rules for the arguments. pid= and context= are found anywhere, even
  // inside one argument, and in either order. The base follows the prefix: 0x means hex and a
  // leading 0 means octal, so 010 gives 8. An empty value or a missing key means no result, and
  // values above 32 bits clamp to UINT32_MAX.
  const Case cases[] = {
      {{"pid=123", "context=0x4000"}, true, 123, 0x4000},
      {{"context=0x4000", "pid=123"}, true, 123, 0x4000},
      {{"xpid=9 ycontext=010"}, true, 9, 8},  // anywhere, octal
      {{"pid=123"}, false, 0, 0},
      {{"pid=", "context=1"}, false, 0, 0},
      {{"pid=99999999999", "context=0xffffffffff"}, true, UINT32_MAX, UINT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto a = parse_arguments(c.args);
    ASSERT_EQ(a.has_value(), c.found);
    if (!a) continue;
    EXPECT_EQ(a->pid, c.pid);
    EXPECT_EQ(a->context, c.context);
  }
}

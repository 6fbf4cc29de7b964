// The file cache over real files in a temporary folder: what comes from memory and what from
// disk (told apart by changing the file behind the cache's back without changing its version),
// reloads on a change, the bound and its eviction order, and files that cannot be read whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syncnet_filecache.h"
#include "vor_tempdir.h"

namespace vor::syncnet::filecache {
namespace {

using vor::test::write_file;

// Exercises filecache::read(path, from, to, buffer, &out) against real files and checks
// total_bytes(), the bytes the cache holds in memory. Each test starts and ends with
// reset_for_tests, and TearDown also clears the after_stat_for_tests hook, so no cached file,
// total or hook leaks into the next test. kMiB is the most one file keeps in memory, as the
// large-file test shows: only its first kMiB is cached and the rest comes from disk.
constexpr uint32_t kMiB = 1048576;

std::string pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  // A cycle of 23 characters from seed: pattern(3) is "abc" and position 23 starts over at 'a'.
  // Seed 'K' differs from seed 'a' at every position, so any byte read shows which version of a
  // file it came from.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

struct Answer {
  bool ok;
  std::string bytes;
};

Answer read_range(const std::string& path, uint32_t from, uint32_t to) {
  // A reversed or empty range still gets a one-byte buffer, so data() always has storage to point
  // at.
  std::vector<char> buffer(to > from ? to - from : 1, '\0');
  uint32_t out = 12345;
  const bool ok = read(path.c_str(), from, to, buffer.data(), &out);
  if (!ok) return {false, {}};
  return {true, std::string(buffer.data(), out)};
}

// Writes new bytes of the same length and puts the old modification time back, so only a read
// from disk sees them.
void rewrite_keeping_version(const std::string& path, const std::string& bytes) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  write_file(path, bytes);
  // The access and modification times read before the write are put back, in the order utimensat
  // expects.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ClusterFileCache : public ::testing::Test {
 protected:
  void SetUp() override { reset_for_tests(); }
  void TearDown() override {
    after_stat_for_tests = nullptr;
    reset_for_tests();
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    write_file(path, bytes);
    return path;
  }
  vor::test::TempDir dir;
};

TEST_F(ClusterFileCache, SmallFileIsLoadedOnceAndServedFromMemory) {
  const std::string path = file("a", pattern(500));
  EXPECT_EQ(read_range(path, 0, 100).bytes, pattern(500).substr(0, 100));
  EXPECT_EQ(total_bytes(), 500u);
  rewrite_keeping_version(path, pattern(500, 'K'));
  // The end at 16384 is past the file, so the answer is clipped to the 400 bytes after offset 100.
  EXPECT_EQ(read_range(path, 100, 16384).bytes, pattern(500).substr(100));  // memory, not disk
  EXPECT_EQ(total_bytes(), 500u);
}

TEST_F(ClusterFileCache, ChangedModificationTimeReloads) {
  const std::string path = file("a", pattern(500));
  ASSERT_TRUE(read_range(path, 0, 500).ok);
  write_file(path, pattern(500, 'K'));
  // UTIME_OMIT leaves the access time alone; only the modification time moves.
  const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(read_range(path, 0, 500).bytes, pattern(500, 'K'));
  EXPECT_EQ(total_bytes(), 500u);
}

TEST_F(ClusterFileCache, SameSecondRewriteOfSameSizeIsSeen) {
  const std::string path = file("a", pattern(500));
  const timespec first[2] = {{0, UTIME_OMIT}, {1700000000, 100}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), first, 0), 0);
  ASSERT_EQ(read_range(path, 0, 500).bytes, pattern(500));
  write_file(path, pattern(500, 'K'));
  // Only the nanoseconds differ, 100 then 200, and the reload shows the cache compares them too.
  const timespec second[2] = {{0, UTIME_OMIT}, {1700000000, 200}};  // same second
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), second, 0), 0);
  EXPECT_EQ(read_range(path, 0, 500).bytes, pattern(500, 'K'));
}

TEST_F(ClusterFileCache, SizeChangeWithTheSameTimeIsSeen) {
  const std::string path = file("a", pattern(500));
  ASSERT_TRUE(read_range(path, 0, 500).ok);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  write_file(path, pattern(300, 'K'));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(read_range(path, 0, 500).bytes, pattern(300, 'K'));
  // The 300-byte reload replaced the 500-byte entry rather than adding to it.
  EXPECT_EQ(total_bytes(), 300u);
}

TEST_F(ClusterFileCache, FirstMegabyteFromMemoryTheRestFromDisk) {
  const std::string path = file("big", pattern(2000000));
  EXPECT_EQ(read_range(path, 0, 16384).bytes, pattern(2000000).substr(0, 16384));
  // Only the first kMiB of the 2,000,000 bytes is held.
  EXPECT_EQ(total_bytes(), kMiB);
  rewrite_keeping_version(path, pattern(2000000, 'K'));
  EXPECT_EQ(read_range(path, 16384, 32768).bytes, pattern(2000000).substr(16384, 16384));  // memory
  EXPECT_EQ(read_range(path, kMiB, kMiB + 16384).bytes, pattern(2000000, 'K').substr(kMiB, 16384));  // disk
  // A range crossing kMiB comes wholly from disk: even its first 10 bytes, below kMiB, are the new
  // 'K' bytes.
  EXPECT_EQ(read_range(path, kMiB - 10, kMiB + 10).bytes, pattern(2000000, 'K').substr(kMiB - 10, 20));
  // The end is past the file, so only its last 10 bytes come back.
  EXPECT_EQ(read_range(path, 1999990, 2100000).bytes, pattern(2000000, 'K').substr(1999990));
}

struct RangeCase {
  uint32_t from, to;
  size_t count;
};
// count is what a read of the 500-byte file should return: {0, 16384} is clipped to 500, and a
// from at or past the end, a reversed range or from equal to to give nothing yet still succeed.
const RangeCase kRanges[] = {
    {0, 500, 500}, {499, 500, 1}, {0, 16384, 500},
    {500, 16384, 0},  // from at the end
    {600, 700, 0},    // from past the end
    {10, 5, 0},       // reversed
    {7, 7, 0},
};

TEST_F(ClusterFileCache, RangesAtAndPastTheEnd) {
  const std::string path = file("a", pattern(500));
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
    const Answer a = read_range(path, c.from, c.to);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.bytes, pattern(500).substr(std::min<size_t>(c.from, 500), c.count));
  }
}

TEST_F(ClusterFileCache, EmptyFileAnswersTrueWithNothing) {
  const std::string path = file("empty", "");
  const Answer a = read_range(path, 0, 16384);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.bytes, "");
}

TEST_F(ClusterFileCache, EleventhMegabyteFileDropsTheLeastReadFirstInPathOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 11; ++i) paths.push_back(file("f" + std::to_string(10 + i), pattern(kMiB)));
  // f11 read to its end once: the least read, first in path order, is f10.
  ASSERT_TRUE(read_range(paths[1], kMiB - 1, kMiB).ok);
  for (const std::string& p : paths) ASSERT_TRUE(read_range(p, 0, 16384).ok);
  // Eleven files of kMiB each put 11 MiB in memory; the next read, of f12, drops one file and
  // leaves 10 MiB.
  EXPECT_EQ(total_bytes(), 11ull * kMiB);
  // Rewriting the first three files without a version change shows which were dropped: only a file
  // loaded again from disk returns 'K' bytes.
  rewrite_keeping_version(paths[0], pattern(kMiB, 'K'));
  rewrite_keeping_version(paths[1], pattern(kMiB, 'K'));
  rewrite_keeping_version(paths[2], pattern(kMiB, 'K'));
  ASSERT_TRUE(read_range(paths[2], 0, 10).ok);  // evicts f10, then answers from memory
  EXPECT_EQ(total_bytes(), 10ull * kMiB);
  EXPECT_EQ(read_range(paths[2], 0, 10).bytes, pattern(10));        // still cached
  EXPECT_EQ(read_range(paths[1], 0, 10).bytes, pattern(10));        // kept: it was read
  EXPECT_EQ(read_range(paths[0], 0, 10).bytes, pattern(10, 'K'));   // dropped, loaded again
}

TEST_F(ClusterFileCache, MissingFileAndNullArgumentsAnswerFalse) {
  EXPECT_FALSE(read_range(dir.path() + "/none", 0, 10).ok);
  const std::string path = file("a", pattern(10));
  char buffer[16];
  uint32_t out = 0;
  EXPECT_FALSE(read(nullptr, 0, 10, buffer, &out));
  EXPECT_FALSE(read(path.c_str(), 0, 10, nullptr, &out));
  EXPECT_FALSE(read(path.c_str(), 0, 10, buffer, nullptr));
  // A folder is refused like a missing file.
  EXPECT_FALSE(read(dir.path().c_str(), 0, 10, buffer, &out));  // a folder
}

TEST_F(ClusterFileCache, FileRemovedAfterLoadAnswersFalseAndLeavesTheCache) {
  const std::string path = file("a", pattern(500));
  ASSERT_TRUE(read_range(path, 0, 10).ok);
  ASSERT_EQ(unlink(path.c_str()), 0);
  // The read after removal fails and the entry is gone, taking total_bytes() back to 0.
  EXPECT_FALSE(read_range(path, 0, 10).ok);
  EXPECT_EQ(total_bytes(), 0u);
}

std::string g_cut_path;
// Runs inside the cache's read and cuts the file to 100 bytes, so the read finds fewer bytes than
// the size it expected.
void cut_file(const char* path) { ASSERT_EQ(truncate(path, 100), 0) << g_cut_path; }

TEST_F(ClusterFileCache, FileCutBetweenStatAndReadFails) {
  const std::string path = file("a", pattern(500));
  after_stat_for_tests = cut_file;
  EXPECT_FALSE(read_range(path, 0, 500).ok);
  after_stat_for_tests = nullptr;
  // The failed load cached nothing; the next read sees the new size and returns the 100 bytes
  // left.
  EXPECT_EQ(total_bytes(), 0u);
  EXPECT_EQ(read_range(path, 0, 500).bytes, pattern(100));
}

TEST_F(ClusterFileCache, SparseFileOf4GiBAnswersFalseOneByteLessIsRead) {
  const std::string big = dir.path() + "/sparse4g";
  const std::string below = dir.path() + "/sparse4g-1";
  // Sparse files of these sizes take no disk space: 4294967296 is one past the largest uint32_t,
  // the type of the offsets, and 4294967295 is that largest value.
  for (const auto& [path, size] : {std::pair{big, 4294967296LL}, std::pair{below, 4294967295LL}}) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  EXPECT_FALSE(read_range(big, 0, 10).ok);
  // The last five bytes before the end come back as zeros, as an unwritten sparse region reads.
  const Answer tail = read_range(below, 4294967290u, 4294967295u);
  EXPECT_TRUE(tail.ok);
  EXPECT_EQ(tail.bytes, std::string(5, '\0'));
}

}  // namespace
}  // namespace vor::syncnet::filecache

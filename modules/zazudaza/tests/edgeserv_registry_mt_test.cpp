// The open-file registry: its edge cases as one table over real files, the listing text, both
// spellings of a path, and eight threads opening, closing and deleting at random.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "edgeserv.h"
#include "edgeserv_internal.h"
#include "vor_afile.h"
#include "vor_descriptors.h"
#include "vor_setup.h"
#include "vor_tempdir.h"
#include "vor_wait.h"

namespace {

using vor::test::open_descriptors;
using vor::test::wait_until;

class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vor_Setup();
    vor_afile_setupx(2, 1);
  }
  void TearDown() override { EXPECT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; })); }
  std::string path(const std::string& name) {
    const std::string p = dir_.file(name);
    vor::test::write_file(p, "data");
    return p;
  }
  vor::test::TempDir dir_;
};

std::string listing() {
  cu_jitter* out = cu_jitter_malloc();
  edgeserv_flist(out);
  std::string text(static_cast<size_t>(cu_jitter_GetLen(out)), '\0');
  cu_jitter_GetData(out, text.data(), static_cast<int32_t>(text.size()));
  cu_jitter_free(out);
  return text;
}

bool on_disk(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

TEST_F(Registry, TwoReadersCountTwoAndOneCloseLeavesOne) {
  const std::string p = path("a");
  cu_xfile* r1 = edgeserv_fopen_r(p.c_str(), nullptr);
  cu_xfile* r2 = edgeserv_fopen_r(p.c_str(), nullptr);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(listing(), "\"" + p + "\" -> reading(2) \r\n");
  edgeserv_fclose(p.c_str(), r1);
  EXPECT_TRUE(wait_until([&] { return listing() == "\"" + p + "\" -> reading(1) \r\n"; }));
  EXPECT_EQ(edgeserv_fexist(p.c_str()), 1);
  edgeserv_fclose(p.c_str(), r2);
}

TEST_F(Registry, AWriterIsRefusedWhileReadersHoldThePathAndTheOtherWayRound) {
  const std::string p = path("b");
  cu_xfile* r = edgeserv_fopen_r(p.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  int32_t error = -1;
  EXPECT_EQ(edgeserv_fopen_tx(p.c_str(), &error), nullptr);
  EXPECT_EQ(error, 0);
  edgeserv_fclose(p.c_str(), r);
  ASSERT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; }));
  cu_xfile* w = edgeserv_fopen_wx(p.c_str(), &error);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(listing(), "\"" + p + "\" -> writing \r\n");
  error = -1;
  EXPECT_EQ(edgeserv_fopen_r(p.c_str(), &error), nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(edgeserv_fopen_w(p.c_str(), &error), nullptr);
  EXPECT_EQ(edgeserv_fcanread(p.c_str()), 0);
  edgeserv_fclose(p.c_str(), w);
}

TEST_F(Registry, ADeleteWaitsForTheLastReader) {
  const std::string p = path("c");
  cu_xfile* r1 = edgeserv_fopen_r(p.c_str(), nullptr);
  cu_xfile* r2 = edgeserv_fopen_r(p.c_str(), nullptr);
  edgeserv_fdelete(p.c_str());
  EXPECT_EQ(listing(), "\"" + p + "\" -> deleting\r\n");
  int32_t error = -1;
  EXPECT_EQ(edgeserv_fopen_r(p.c_str(), &error), nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(edgeserv_fcanread(p.c_str()), 0);
  edgeserv_fclose(p.c_str(), r1);
  EXPECT_TRUE(wait_until([&] { return listing().find("deleting") != std::string::npos; }));
  EXPECT_TRUE(on_disk(p));
  edgeserv_fclose(p.c_str(), r2);
  EXPECT_TRUE(wait_until([&] { return !on_disk(p) && edgeserv_fexist(p.c_str()) == 0; }));
}

TEST_F(Registry, UnregisteredDeletesAndMissingFiles) {
  const std::string p = path("d");
  edgeserv_fdelete(p.c_str());
  EXPECT_FALSE(on_disk(p));
  EXPECT_EQ(edgeserv_fexist(p.c_str()), 0);
  int32_t error = 0;
  EXPECT_EQ(edgeserv_fopen_r(dir_.file("missing").c_str(), &error), nullptr);
  EXPECT_TRUE(cu_xfile_IsErrorForNoSuchFile(error)) << error;
  EXPECT_EQ(edgeserv_fnnodes(), 0);
  EXPECT_EQ(edgeserv_fcanread(dir_.file("missing").c_str()), 1);
  // A reference taken and released without a handle leaves no entry.
  cu_xfile* r = edgeserv_fopen_r(dir_.file("missing").c_str(), nullptr);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(edgeserv_fnnodes(), 0);
}

TEST_F(Registry, BothSpellingsOfAPathMeetInOneEntry) {
  const std::string p = path("e");
  std::string back = p;
  for (char& c : back)
    if (c == '/') c = '\\';
  cu_xfile* r = edgeserv_fopen_r(back.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(edgeserv_fopen_tx(p.c_str(), nullptr), nullptr);
  EXPECT_EQ(listing(), "\"" + p + "\" -> reading(1) \r\n");
  edgeserv_fclose(p.c_str(), r);
}

// Eight threads, sixteen paths: a reader's file is never removed under it, a writer is alone
// on its path, and every entry is gone at the end.
TEST_F(Registry, RandomOpensClosesAndDeletesFromEightThreads) {
  constexpr int kPaths = 16;
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) paths.push_back(path("p" + std::to_string(i)));
  std::atomic<int> readers[kPaths] = {};
  std::atomic<int> writers[kPaths] = {};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      struct Held {
        int path;
        cu_xfile* file;
        bool writer;
      };
      std::vector<Held> held;
      for (int step = 0; step < 3000; ++step) {
        const int i = static_cast<int>(rng() % kPaths);
        const char* p = paths[static_cast<size_t>(i)].c_str();
        const uint32_t op = rng() % 10;
        if (op < 4) {
          if (cu_xfile* f = edgeserv_fopen_r(p, nullptr)) {
            readers[i].fetch_add(1);
            if (writers[i].load() != 0 || !on_disk(p)) faults.fetch_add(1);
            held.push_back({i, f, false});
          }
        } else if (op < 5) {
          if (cu_xfile* f = edgeserv_fopen_wx(p, nullptr)) {
            if (writers[i].fetch_add(1) != 0 || readers[i].load() != 0) faults.fetch_add(1);
            held.push_back({i, f, true});
          }
        } else if (op < 9 && !held.empty()) {
          const size_t k = rng() % held.size();
          const Held h = held[k];
          held.erase(held.begin() + static_cast<long>(k));
          if (!h.writer && !on_disk(paths[static_cast<size_t>(h.path)])) faults.fetch_add(1);
          (h.writer ? writers : readers)[h.path].fetch_sub(1);
          edgeserv_fclose(paths[static_cast<size_t>(h.path)].c_str(), h.file);
        } else if (op == 9) {
          edgeserv_fdelete(p);
        }
      }
      for (const Held& h : held) {
        (h.writer ? writers : readers)[h.path].fetch_sub(1);
        edgeserv_fclose(paths[static_cast<size_t>(h.path)].c_str(), h.file);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; })) << listing();
}

// ---- kept handles: a released reader's handle serves the next reader of its path ----------

// The whole file read through a handle.
std::string read_all(cu_xfile* f) {
  std::string bytes(static_cast<size_t>(std::max<int64_t>(cu_xfile_GetFileSize(f), 0)), '\0');
  const ssize_t n = pread(cu_xfile_GetFd(f), bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

class KeptHandles : public Registry {
 protected:
  void SetUp() override { edge::drop_kept_files(); }
  void TearDown() override {
    edge::drop_kept_files();
    Registry::TearDown();
  }
};

TEST_F(KeptHandles, TheNextReaderGetsTheReleasedHandleAndAWriterOrADeleteDropsItFirst) {
  const std::string p = path("k");
  const int baseline = open_descriptors();
  cu_xfile* first = edgeserv_fopen_r(p.c_str(), nullptr);
  ASSERT_NE(first, nullptr);
  edgeserv_fclose(p.c_str(), first);
  // Kept outside the counts: no entry, nothing a cleaner or a writer would wait for.
  EXPECT_EQ(edgeserv_fnnodes(), 0);
  EXPECT_EQ(edgeserv_fexist(p.c_str()), 0);
  EXPECT_EQ(edge::kept_files(), 1u);
  EXPECT_EQ(open_descriptors(), baseline + 1);
  cu_xfile* again = edgeserv_fopen_r(p.c_str(), nullptr);
  EXPECT_EQ(again, first);
  EXPECT_EQ(listing(), "\"" + p + "\" -> reading(1) \r\n");
  edgeserv_fclose(p.c_str(), again);

  // A writer is not refused by the kept handle's shared lock, and the handle is gone.
  int32_t error = -1;
  cu_xfile* w = edgeserv_fopen_tx(p.c_str(), &error);
  ASSERT_NE(w, nullptr) << error;
  EXPECT_EQ(edge::kept_files(), 0u);
  ASSERT_EQ(cu_xfile_write(w, "new!", 4), 4);
  edgeserv_fclose(p.c_str(), w);
  ASSERT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; }));
  cu_xfile* r = edgeserv_fopen_r(p.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(read_all(r), "new!");
  edgeserv_fclose(p.c_str(), r);

  // A delete of the unregistered path removes the file at once and drops the handle.
  EXPECT_EQ(edge::kept_files(), 1u);
  edgeserv_fdelete(p.c_str());
  EXPECT_FALSE(on_disk(p));
  EXPECT_EQ(edge::kept_files(), 0u);
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= baseline; })) << open_descriptors() << " vs " << baseline;
}

// Files changed behind the registry's back: one removed is missing, one renamed over is read new.
TEST_F(KeptHandles, AFileRemovedOrReplacedOutsideTheRegistryIsNeverReadThroughAStaleHandle) {
  const std::string p = path("gone");
  edgeserv_fclose(p.c_str(), edgeserv_fopen_r(p.c_str(), nullptr));
  ASSERT_EQ(edge::kept_files(), 1u);
  ASSERT_EQ(unlink(p.c_str()), 0);
  int32_t error = 0;
  EXPECT_EQ(edgeserv_fopen_r(p.c_str(), &error), nullptr);
  EXPECT_TRUE(cu_xfile_IsErrorForNoSuchFile(error)) << error;

  const std::string q = path("renamed");
  edgeserv_fclose(q.c_str(), edgeserv_fopen_r(q.c_str(), nullptr));
  vor::test::write_file(dir_.file("next"), "other");
  ASSERT_EQ(rename(dir_.file("next").c_str(), q.c_str()), 0);
  cu_xfile* r = edgeserv_fopen_r(q.c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(read_all(r), "other");
  edgeserv_fclose(q.c_str(), r);
}

int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The clock closes a handle no reader took for a while, so an idle node holds no descriptor.
TEST_F(KeptHandles, AHandleNoReaderTookForAWhileIsClosedByTheClock) {
  const std::string p = path("idle");
  const int baseline = open_descriptors();
  cu_xfile* file = edgeserv_fopen_r(p.c_str(), nullptr);
  const int64_t before_keep = steady_now_ms();
  edgeserv_fclose(p.c_str(), file);
  ASSERT_EQ(edge::kept_files(), 1u);
  // The handle was kept at before_keep or later: a sweep within the idle period from then, however
  // late this thread runs it, finds it still fresh.
  edge::drop_idle_kept_files(before_keep + edge::kKeptIdleMs - 1);
  EXPECT_EQ(edge::kept_files(), 1u);
  edge::drop_idle_kept_files(steady_now_ms() + edge::kKeptIdleMs + 1000);
  EXPECT_EQ(edge::kept_files(), 0u);
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= baseline; })) << open_descriptors() << " vs " << baseline;
}

TEST_F(KeptHandles, OnePathKeepsABoundedNumberAndAllCloseAtExit) {
  const std::string p = path("many");
  const int baseline = open_descriptors();
  std::vector<cu_xfile*> held;
  for (int i = 0; i < 40; ++i) held.push_back(edgeserv_fopen_r(p.c_str(), nullptr));
  for (cu_xfile* f : held) edgeserv_fclose(p.c_str(), f);
  EXPECT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; }));
  EXPECT_GE(edge::kept_files(), 1u);
  EXPECT_LE(edge::kept_files(), 16u);
  edge::drop_kept_files();
  EXPECT_EQ(edge::kept_files(), 0u);
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= baseline; })) << open_descriptors() << " vs " << baseline;
}

// Readers on six threads while a writer replaces, truncates and deletes the files: every read of an
// open handle sees one whole version (one byte value, the full length). Afterwards the kept handles
// go with the files and the descriptors return to where they were.
TEST_F(KeptHandles, ReadersSeeOneWholeVersionWhileFilesAreReplacedTruncatedAndDeleted) {
  constexpr int kPaths = 8;
  constexpr size_t kSize = 64 * 1024;
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) {
    paths.push_back(dir_.file("v" + std::to_string(i)));
    vor::test::write_file(paths.back(), std::string(kSize, 'a'));
  }
  const int baseline = open_descriptors();
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(7 + t);
      while (!stop.load()) {
        const std::string& p = paths[rng() % kPaths];
        cu_xfile* f = edgeserv_fopen_r(p.c_str(), nullptr);
        if (!f) continue;  // busy or gone: a miss
        const std::string bytes = read_all(f);
        if (bytes.size() != kSize || bytes.find_first_not_of(bytes[0]) != std::string::npos) mixed.fetch_add(1);
        reads.fetch_add(1);
        edgeserv_fclose(p.c_str(), f);
      }
    });
  }
  // The readers are under way before the first change (on a fast machine the changes could all be
  // made before a reader thread ran).
  EXPECT_TRUE(wait_until([&] { return reads.load() > 0; }));
  std::mt19937 rng(1);
  for (int step = 0; step < 600; ++step) {
    const std::string& p = paths[rng() % kPaths];
    switch (rng() % 3) {
      case 0:  // a new version (or a cut-short one) written through the registry
      case 1:
        if (cu_xfile* w = edgeserv_fopen_tx(p.c_str(), nullptr)) {
          const std::string version(kSize, static_cast<char>('b' + step % 20));
          cu_xfile_write(w, version.data(), static_cast<int32_t>(kSize / 2));
          cu_xfile_write(w, version.data(), static_cast<int32_t>(kSize / 2));
          edgeserv_fclose(p.c_str(), w);
        }
        break;
      default:  // a purge or a cleaner: the file goes (at its last reader's close), then comes back
        edgeserv_fdelete(p.c_str());
        if (cu_xfile* w = edgeserv_fopen_tx(p.c_str(), nullptr)) {
          cu_xfile_write(w, std::string(kSize, 'z').data(), static_cast<int32_t>(kSize));
          edgeserv_fclose(p.c_str(), w);
        }
    }
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
  ASSERT_TRUE(wait_until([] { return edgeserv_fnnodes() == 0; })) << listing();
  for (const std::string& p : paths) edgeserv_fdelete(p.c_str());
  EXPECT_EQ(edge::kept_files(), 0u);
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= baseline; })) << open_descriptors() << " vs " << baseline;
}

}  // namespace

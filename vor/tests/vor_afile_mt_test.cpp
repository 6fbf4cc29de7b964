// Asynchronous file operations on temporary files: per-file order, cancels, where completions
// run, worker choice and counts, failures and the copies' lifetime.
#include "vor_afile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cu_console.h"
#include "cu_util.h"
#include "vor_afile_internal.h"
#include "vor_tempdir.h"
#include "vor_wait.h"

namespace {

using namespace std::chrono_literals;
using vor::test::wait_until;
using vor::test::read_file;
using vor::test::TempDir;
using vor::test::write_file;

// Every test but the set-up ones (each in a fresh process) shares these counts.
constexpr int32_t kHdd = 2;
// SetUp passes these to vor_afile_setupx; the set-up tests show only the first call in a process
// starts workers, with SSD workers numbered first, so the first HDD worker prints as HDD-thread-3.
constexpr int32_t kSsd = 2;

// What a completion saw.
struct Done {
  // The record's a1, where make_op stores the tag.
  intptr_t tag;
  uint8_t type;
  int32_t result;
  int32_t error;
  uint8_t cancelled;
  // Id of the thread that ran the completion.
  uint32_t thread;
};

// Filled from worker and box threads, so every access goes through m.
struct Completions {
  std::mutex m;
  std::vector<Done> done;

  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return done.size();
  }
  // Waits until at least n completions, then returns a copy of them all; on time-out it records a
  // failure and returns fewer, so callers assert the size before indexing.
  std::vector<Done> wait_for(size_t n) {
    EXPECT_TRUE(wait_until([&] { return size() >= n; })) << "completions: " << size() << " of " << n;
    std::lock_guard<std::mutex> g(m);
    return done;
  }
};

// Copies the fields of the op it is handed, with the id of the thread it runs on, under the lock.
void record(vor_afile* op, void* ud, void* tag, void*, void*, void*) {
  auto* c = static_cast<Completions*>(ud);
  std::lock_guard<std::mutex> g(c->m);
  c->done.push_back({reinterpret_cast<intptr_t>(tag), op->type, op->result, op->error, op->cancelled,
                     cu_GetThisThreadId()});
}

// A zeroed record with the tag in a1; without Completions there is no callback, and with no box
// the completion runs on a worker, as the test of where completions run checks.
vor_afile make_op(cu_xfile* f, uint8_t type, Completions* c, intptr_t tag, vor_box* box = nullptr) {
  vor_afile op;
  memset(&op, 0, sizeof op);
  op.file = f;
  op.type = type;
  op.box = box;
  op.callback = c ? record : nullptr;
  op.ud = c;
  op.a1 = reinterpret_cast<void*>(tag);
  return op;
}

// Holds one worker's thread inside a completion until released, so that operations queued
// meanwhile stay queued. With every worker idle the first worker of the kind takes it.
class Blocker {
 public:
  // Queues an event on its own file with hold as callback and waits until hold runs, so a worker
  // is busy before the test goes on.
  Blocker(const std::string& path, uint8_t prefer_ssd) {
    write_file(path, "g");
    file_ = cu_xfile_open_r(path.c_str(), 0);
    vor_afile op;
    memset(&op, 0, sizeof op);
    op.file = file_;
    op.type = VOR_AFILE_EVENT;
    op.callback = hold;
    op.ud = this;
    queued_ = vor_afile_eventx(&op, prefer_ssd);
    EXPECT_TRUE(queued_);
    EXPECT_TRUE(wait_until([&] { return entered_.load(); }));
  }
  // Waits for hold to return before closing the file, so the file is never closed under its
  // running completion; skipped when queuing failed, since hold then never runs.
  ~Blocker() {
    release();
    if (queued_) {
      EXPECT_TRUE(wait_until([&] { return left_.load(); }));
    }
    cu_xfile_close(file_);
  }
  // Harmless to call twice: a test may release early and the destructor releases again.
  void release() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  uint32_t thread() const { return thread_.load(); }
  cu_xfile* file() const { return file_; }

 private:
  static void hold(vor_afile*, void* ud, void*, void*, void*, void*) {
    auto* b = static_cast<Blocker*>(ud);
    // Stored before entered_, so a test that saw the constructor finish reads the worker's id.
    b->thread_ = cu_GetThisThreadId();
    b->entered_ = true;
    std::unique_lock<std::mutex> g(b->m_);
    // Held until released (the destructor releases it): a hold that ended by itself while the
    // test counts on it would let the queued operations run early. The bound only keeps a lost
    // release from hanging the run.
    b->cv_.wait_for(g, 10 * vor::test::kPatience, [&] { return b->open_; });
    b->left_ = true;
  }
  cu_xfile* file_ = nullptr;
  bool queued_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<bool> entered_{false};
  std::atomic<bool> left_{false};
  std::atomic<uint32_t> thread_{0};
};

// The layer's state as vor_afile_debug prints it.
std::string debug_text(const TempDir& dir) {
  // The pid in the name keeps tests in separate processes from sharing the file; the console
  // points at it only for the debug print.
  std::string name = dir.file("console-" + std::to_string(getpid()) + ".txt");
  cu_console_Setup(name.c_str());
  vor_afile_debug();
  cu_console_Free();
  return read_file(name);
}

class Afile : public ::testing::Test {
 protected:
  // Runs before every test, but only the first call in the process starts workers; each test must
  // begin with no file pending.
  void SetUp() override {
    vor_afile_setupx(kHdd, kSsd);
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(vor_filter_nfiles(), 0);
  }
  void TearDown() override {
    // Every test must end with no file queued and every internal copy returned.
    EXPECT_TRUE(wait_until([] { return vor_filter_nfiles() == 0; }));
    EXPECT_TRUE(wait_until([] { return copies_settled(); }));
  }
  static bool copies_settled() { return vor::afile::copies_in_use() == 0; }

  cu_xfile* open_file(const std::string& name, const std::string& bytes) {
    std::string path = dir_.file(name);
    write_file(path, bytes);
    return cu_xfile_open_rw(path.c_str(), 0);
  }

  TempDir dir_;
};

TEST_F(Afile, OneFilesOperationsStayInOrderAcrossPreferenceChanges) {
  // Each i queues a write and then a read of the same 4 bytes; write preferences alternate every
  // op and read preferences every three ops, so the two often disagree.
  constexpr int kOps = 400;
  cu_xfile* f = open_file("order", "");
  ASSERT_NE(f, nullptr);
  vor_box* caller = vorx_ThreadBox_create();
  ASSERT_NE(caller, nullptr);
  Completions c;
  // Each write's bytes are read back by the read queued right after it, on whichever preference.
  std::vector<uint32_t> written(kOps), read_back(kOps, 0xFFFFFFFFu);
  for (int i = 0; i < kOps; ++i) {
    // Distinct per slot, from 0x1000 to 0x118F; slot 4 holds 0x1004 at offset 16.
    written[i] = 0x1000u + static_cast<uint32_t>(i);
    // Tags 2i and 2i+1 are queue positions, so completions must arrive exactly as 0, 1, 2 and on
    // to 799.
    vor_afile w = make_op(f, VOR_AFILE_WRITE, &c, 2 * i, caller);
    w.offset = 4 * i;
    w.buffer = &written[i];
    w.length = 4;
    ASSERT_TRUE(vor_afile_writex(&w, static_cast<uint8_t>(i % 2)));
    vor_afile r = make_op(f, VOR_AFILE_READ, &c, 2 * i + 1, caller);
    r.offset = 4 * i;
    r.buffer = &read_back[i];
    r.length = 4;
    // For i = 4 the write goes with preference 0 and the read with (4/3)%2 = 1.
    ASSERT_TRUE(vor_afile_readx(&r, static_cast<uint8_t>((i / 3) % 2)));
  }
  std::vector<Done> done = c.wait_for(2 * kOps);
  ASSERT_EQ(done.size(), static_cast<size_t>(2 * kOps));
  for (int i = 0; i < 2 * kOps; ++i) {
    ASSERT_EQ(done[i].tag, i);
    EXPECT_EQ(done[i].result, 4);
  }
  // read_back starts at 0xFFFFFFFF, so a read that ran before its write would leave a slot that
  // differs.
  EXPECT_EQ(read_back, written);
  vorx_ThreadBox_destroy(caller);
  cu_xfile_close(f);
}

TEST_F(Afile, FilesOnSeveralThreadsKeepTheirOwnOrder) {
  // Four threads each queue 150 writes to a file of their own, with no box, so completions run on
  // workers and each file's tags must come back in order.
  constexpr int kThreads = 4;
  constexpr int kOps = 150;
  std::vector<cu_xfile*> files;
  for (int t = 0; t < kThreads; ++t) {
    files.push_back(open_file("f" + std::to_string(t), ""));
    ASSERT_NE(files.back(), nullptr);
  }
  std::vector<Completions> c(kThreads);
  std::vector<std::vector<uint32_t>> data(kThreads, std::vector<uint32_t>(kOps));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // t * 100000 + i keeps the threads' values apart, such as 200007 for thread 2, op 7.
        data[t][i] = static_cast<uint32_t>(t * 100000 + i);
        vor_afile w = make_op(files[t], VOR_AFILE_WRITE, &c[t], i);
        w.offset = 4 * i;
        w.buffer = &data[t][i];
        w.length = 4;
        EXPECT_TRUE(vor_afile_writex(&w, static_cast<uint8_t>((i + t) % 2)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    std::vector<Done> done = c[t].wait_for(kOps);
    // Bounded by done.size() so a short list after a time-out is never read past its end.
    for (int i = 0; i < kOps && i < static_cast<int>(done.size()); ++i) ASSERT_EQ(done[i].tag, i);
    int64_t size = cu_xfile_GetFileSize(files[t]);
    EXPECT_EQ(size, 4 * kOps);
    std::vector<uint32_t> back(kOps);
    // Reads through the descriptor, outside the layer, to check the bytes that reached the file.
    ASSERT_EQ(pread(cu_xfile_GetFd(files[t]), back.data(), 4 * kOps, 0), 4 * kOps);
    EXPECT_EQ(back, data[t]);
    cu_xfile_close(files[t]);
  }
}

char g_written[] = "written!";
// Never written: reads in this test have length 0.
char g_unread[8];

// Threads mix reads, writes, events and cancels on shared files: every queued copy completes
// once, and each thread's operations of one file complete in the order it queued them.
TEST_F(Afile, MixedOperationsFromSeveralThreadsCompleteOnceInPerFileOrder) {
  constexpr int kThreads = 4;
  constexpr int kFiles = 3;
  constexpr int kOps = 200;
  std::vector<cu_xfile*> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(open_file("mixed" + std::to_string(i), std::string(64, 'm')));
    ASSERT_NE(files.back(), nullptr);
  }
  Completions c;
  std::atomic<int> queued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(1000 + t));
      for (int i = 0; i < kOps; ++i) {
        int file = static_cast<int>(rng() % kFiles);
        // tag: thread, file and sequence, so completions can be checked per (thread, file)
        intptr_t tag = (static_cast<intptr_t>(t) << 24) | (file << 16) | i;
        auto type = static_cast<uint8_t>(std::array<uint8_t, 4>{VOR_AFILE_READ, VOR_AFILE_WRITE, VOR_AFILE_EVENT,
                                                                VOR_AFILE_CANCEL}[rng() % 4]);
        vor_afile op = make_op(files[file], type, &c, tag);
        // Offsets 0 to 55 plus 8 bytes stay inside the 64-byte files.
        op.offset = static_cast<int64_t>(rng() % 56);
        op.buffer = type == VOR_AFILE_WRITE ? g_written : g_unread;  // both outlive every thread
        op.length = type == VOR_AFILE_READ ? 0 : 8;                     // 0: no two reads share bytes
        uint8_t ssd = static_cast<uint8_t>(rng() % 2);
        bool ok = type == VOR_AFILE_READ    ? vor_afile_readx(&op, ssd)
                  : type == VOR_AFILE_WRITE ? vor_afile_writex(&op, ssd)
                  : type == VOR_AFILE_EVENT ? vor_afile_eventx(&op, ssd)
                                            : vor_afile_cancelx(&op, ssd);
        EXPECT_TRUE(ok);
        // Only accepted operations are counted, so the wait below is for exactly those.
        queued += ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Done> done = c.wait_for(static_cast<size_t>(queued.load()));
  EXPECT_EQ(done.size(), static_cast<size_t>(queued.load()));
  // A pause after the expected count, so a copy completed twice would show as an extra entry.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.size(), static_cast<size_t>(queued.load()));  // none twice
  std::map<intptr_t, intptr_t> last;  // (thread, file) -> last sequence seen
  for (const Done& d : done) {
    intptr_t key = d.tag >> 16;
    intptr_t seq = d.tag & 0xFFFF;
    auto it = last.find(key);
    if (it != last.end()) {
      EXPECT_LT(it->second, seq) << "thread/file " << key;
    }
    last[key] = seq;
  }
  for (cu_xfile* f : files) cu_xfile_close(f);
}

// A file stays on its worker until the completion of its last copy has been issued: a copy queued
// while that completion runs goes behind it, even with the other preference, so a writer hears of
// a failed write before the event it queued after the write.
TEST_F(Afile, ACopyQueuedWhileTheLastCompletionOfItsFileRunsCompletesAfterIt) {
  Blocker blocker(dir_.file("gate"), 0);  // inside the completion of the gate file's only copy
  Completions c;
  // A second copy of the gate file, queued while its earlier copy sits in its completion.
  vor_afile next = make_op(blocker.file(), VOR_AFILE_EVENT, &c, 1);
  ASSERT_TRUE(vor_afile_eventx(&next, 1));  // an idle SSD worker would take a file left free
  EXPECT_EQ(vor_filter_nfiles(), 1);
  blocker.release();
  const std::vector<Done> done = c.wait_for(1);
  ASSERT_EQ(done.size(), 1u);
  // Same worker as the blocker, so the event completed only after the held completion ended.
  EXPECT_EQ(done[0].thread, blocker.thread()) << "completed on another worker, beside the earlier completion";
}

TEST_F(Afile, ReadQueuedBehindAWriteOfItsFileWaitsForItOnTheSameWorker) {
  Blocker blocker(dir_.file("gate"), 0);
  cu_xfile* f = open_file("behind", "old!");
  ASSERT_NE(f, nullptr);
  Completions c;
  char text[] = "new!";
  vor_afile w = make_op(f, VOR_AFILE_WRITE, &c, 1);
  w.buffer = text;
  w.length = 4;
  ASSERT_TRUE(vor_afile_writex(&w, 0));  // to the idle first HDD worker, the blocked one
  char got[5] = {};
  vor_afile r = make_op(f, VOR_AFILE_READ, &c, 2);
  r.buffer = got;
  r.length = 4;
  ASSERT_TRUE(vor_afile_readx(&r, 1));  // the SSD preference does not move a busy file
  EXPECT_EQ(vor_filter_nfiles(), 1);
  std::string debug = debug_text(dir_);
  // HDD-thread-3 is the first HDD worker, since the two SSD workers take 1 and 2; the line is
  // matched with the spaces and CRLF the debug print writes.
  EXPECT_NE(debug.find("    HDD-thread-3: 2 ops\r\n"), std::string::npos) << debug;
  // Nothing of f completes while that worker is held.
  EXPECT_EQ(c.size(), 0u);
  blocker.release();
  std::vector<Done> done = c.wait_for(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].tag, 1);
  EXPECT_EQ(done[1].tag, 2);
  EXPECT_EQ(done[0].thread, blocker.thread());
  EXPECT_EQ(done[1].thread, blocker.thread());
  // The read ran after the write on the same worker and saw its bytes.
  EXPECT_STREQ(got, "new!");
  cu_xfile_close(f);
}

TEST_F(Afile, CancelMarksQueuedCopiesAndCompletesLast) {
  Blocker blocker(dir_.file("gate"), 1);
  std::string path = dir_.file("cancel");
  cu_xfile* f = open_file("cancel", "keep");
  ASSERT_NE(f, nullptr);
  Completions c;
  char text[] = "LOST";
  // Five operations of different kinds on f follow, through mixed entries and preferences, and
  // then one cancel.
  vor_afile w = make_op(f, VOR_AFILE_WRITE, &c, 1);
  w.buffer = text;
  w.length = 4;
  ASSERT_TRUE(vor_afile_writex(&w, 1));
  char untouched[5] = "xxxx";
  vor_afile r = make_op(f, VOR_AFILE_READ, &c, 2);
  r.buffer = untouched;
  r.length = 4;
  ASSERT_TRUE(vor_afile_readx(&r, 0));
  vor_afile fl = make_op(f, VOR_AFILE_FLUSH, &c, 3);
  ASSERT_TRUE(vor_afile_flush(&fl));
  vor_afile cl = make_op(f, VOR_AFILE_CLOSE, &c, 4);
  ASSERT_TRUE(vor_afile_close(&cl));
  vor_afile ev = make_op(f, VOR_AFILE_EVENT, &c, 5);
  ASSERT_TRUE(vor_afile_event(&ev));
  vor_afile cancel = make_op(f, VOR_AFILE_CANCEL, &c, 6);
  ASSERT_TRUE(vor_afile_cancelx(&cancel, 0));
  EXPECT_EQ(cancel.cancelled, 0);  // the caller's record is never touched
  blocker.release();
  std::vector<Done> done = c.wait_for(6);
  ASSERT_EQ(done.size(), 6u);
  // Each of the five completes in queue order, marked cancelled, with result and error 0, so none
  // of them ran.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(done[i].tag, i + 1);
    EXPECT_EQ(done[i].cancelled, 1);
    EXPECT_EQ(done[i].result, 0);
    EXPECT_EQ(done[i].error, 0);
  }
  EXPECT_EQ(done[5].tag, 6);
  EXPECT_EQ(done[5].type, VOR_AFILE_CANCEL);
  EXPECT_EQ(done[5].cancelled, 0);
  EXPECT_EQ(done[5].result, 0);
  // The cancelled operations left the buffer, the file and the handle as they were.
  EXPECT_STREQ(untouched, "xxxx");
  EXPECT_EQ(read_file(path), "keep");
  EXPECT_EQ(cu_xfile_GetFileSize(f), 4);  // the cancelled close left the handle open
  cu_xfile_close(f);
}

TEST_F(Afile, CancelsBehindCancelsCompleteInOrderWithTheirFlagsClear) {
  // Behind one event come three cancels with alternating preference: only the event is marked, and
  // each cancel completes in queue order with its own flag clear.
  Blocker blocker(dir_.file("gate"), 0);
  cu_xfile* f = open_file("twice", "keep");
  ASSERT_NE(f, nullptr);
  Completions c;
  vor_afile ev = make_op(f, VOR_AFILE_EVENT, &c, 1);
  ASSERT_TRUE(vor_afile_event(&ev));
  for (int i = 2; i <= 4; ++i) {
    vor_afile cancel = make_op(f, VOR_AFILE_CANCEL, &c, i);
    ASSERT_TRUE(vor_afile_cancelx(&cancel, static_cast<uint8_t>(i % 2)));
  }
  blocker.release();
  std::vector<Done> done = c.wait_for(4);
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done[0].cancelled, 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(done[i].tag, i + 1);
    if (i > 0) {
      EXPECT_EQ(done[i].cancelled, 0);
    }
  }
  cu_xfile_close(f);
}

TEST_F(Afile, CancelOfAnIdleFileWithoutCallbackQueuesNothing) {
  cu_xfile* f = open_file("idle", "x");
  ASSERT_NE(f, nullptr);
  vor_afile cancel = make_op(f, VOR_AFILE_CANCEL, nullptr, 0);
  // An idle file and no callback: accepted, yet no file is counted and no copy taken.
  EXPECT_TRUE(vor_afile_cancel(&cancel));
  EXPECT_EQ(vor_filter_nfiles(), 0);
  EXPECT_EQ(vor::afile::copies_in_use(), 0);
  // With a callback it is queued like a first operation and completes.
  Completions c;
  vor_afile told = make_op(f, VOR_AFILE_CANCEL, &c, 7);
  EXPECT_TRUE(vor_afile_cancelx(&told, 1));
  std::vector<Done> done = c.wait_for(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].cancelled, 0);
  EXPECT_EQ(done[0].result, 0);
  cu_xfile_close(f);
}

TEST_F(Afile, CompletionsRunOnTheCallerBoxThreadOrOnTheWorker) {
  // Twenty reads alternate: odd tags name the caller box and must complete on its thread, even
  // tags name no box and must complete on a worker, which is neither that thread nor this one.
  cu_xfile* f = open_file("where", "abcd");
  ASSERT_NE(f, nullptr);
  vor_box* caller = vorx_ThreadBox_create();
  ASSERT_NE(caller, nullptr);
  auto caller_thread = static_cast<uint32_t>(vorx_box_GetThreadId(caller));
  Completions c;
  char buf[4];
  for (int i = 0; i < 20; ++i) {
    vor_afile r = make_op(f, VOR_AFILE_READ, &c, i, i % 2 ? caller : nullptr);
    r.buffer = buf;
    r.length = 4;
    // Preference 1 for every i divisible by 3.
    ASSERT_TRUE(vor_afile_readx(&r, static_cast<uint8_t>(i % 3 == 0)));
  }
  std::vector<Done> done = c.wait_for(20);
  ASSERT_EQ(done.size(), 20u);
  uint32_t me = cu_GetThisThreadId();
  for (const Done& d : done) {
    SCOPED_TRACE(d.tag);
    if (d.tag % 2) {
      EXPECT_EQ(d.thread, caller_thread);
    } else {
      EXPECT_NE(d.thread, caller_thread);
      EXPECT_NE(d.thread, me);
    }
    EXPECT_EQ(d.result, 4);
  }
  vorx_ThreadBox_destroy(caller);
  cu_xfile_close(f);
}

// Runs fn on box's thread and waits until it has run.
void run_on(vor_box* box, std::function<void()> fn) {
  // fn and ran live on this stack; the wait keeps them alive until the posted call has run.
  std::atomic<bool> ran{false};
  // Captures nothing, so it converts to the plain function pointer that AddInEvent takes.
  auto call = [](vor_box*, const char*, void* f, void* flag, void*, void*, void*, void*, void*, void*) {
    (*static_cast<std::function<void()>*>(f))();
    static_cast<std::atomic<bool>*>(flag)->store(true);
  };
  ASSERT_TRUE(vor_box_AddInEvent(box, nullptr, call, &fn, &ran, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(wait_until([&] { return ran.load(); }));
}

TEST_F(Afile, ACachedReadFromItsCompletionBoxThreadSkipsTheWorkerButNeverOvertakesAQueuedWrite) {
  cu_xfile* f = open_file("cached", "abcd");
  ASSERT_NE(f, nullptr);
  vor_box* caller = vorx_ThreadBox_create();
  ASSERT_NE(caller, nullptr);
  const auto caller_thread = static_cast<uint32_t>(vorx_box_GetThreadId(caller));
  Completions c;
  char first[5] = {};
  // Counts reads served without a worker; the first part expects a rise of one and the second part
  // none.
  const int64_t before = vor::afile::cached_reads();
  // Submitted on the caller box's own thread with that box as completion target: the read of
  // cached bytes skips the worker, yet its completion is still posted.
  run_on(caller, [&] {
    vor_afile r = make_op(f, VOR_AFILE_READ, &c, 1, caller);
    r.buffer = first;
    r.length = 4;
    EXPECT_TRUE(vor_afile_readx(&r, 0));
    EXPECT_EQ(c.size(), 0u);  // the completion is posted, never run inside the submit
  });
  std::vector<Done> done = c.wait_for(1);
  EXPECT_EQ(done[0].thread, caller_thread);
  EXPECT_EQ(done[0].result, 4);
  EXPECT_STREQ(first, "abcd");
  EXPECT_EQ(vor::afile::cached_reads(), before + 1);

  // Behind a queued write of the same file the read waits for the worker, and sees the write.
  Blocker blocker(dir_.file("gate"), 0);
  char text[] = "new!";
  char second[5] = {};
  run_on(caller, [&] {
    vor_afile w = make_op(f, VOR_AFILE_WRITE, &c, 2, caller);
    w.buffer = text;
    w.length = 4;
    EXPECT_TRUE(vor_afile_writex(&w, 0));
    vor_afile r = make_op(f, VOR_AFILE_READ, &c, 3, caller);
    r.buffer = second;
    r.length = 4;
    EXPECT_TRUE(vor_afile_readx(&r, 0));
  });
  // From any other thread a read goes to a worker even when its bytes are cached.
  vor_afile r = make_op(f, VOR_AFILE_READ, &c, 4, caller);
  char third[5] = {};
  r.buffer = third;
  r.length = 4;
  ASSERT_TRUE(vor_afile_readx(&r, 0));
  blocker.release();
  done = c.wait_for(4);
  ASSERT_EQ(done.size(), 4u);
  // done[0] is the cached read; tags 2, 3 and 4 follow in queue order.
  EXPECT_EQ(done[1].tag, 2);
  EXPECT_EQ(done[2].tag, 3);
  EXPECT_EQ(done[3].tag, 4);
  EXPECT_STREQ(second, "new!");
  EXPECT_STREQ(third, "new!");
  // Neither later read was served from the cache.
  EXPECT_EQ(vor::afile::cached_reads(), before + 1);
  vorx_ThreadBox_destroy(caller);
  cu_xfile_close(f);
}

TEST_F(Afile, CompletionForABoxThatIsGoneIsDroppedAndItsCopyFreed) {
  cu_xfile* f = open_file("gone", "abcd");
  ASSERT_NE(f, nullptr);
  vor_box* caller = vorx_ThreadBox_create();
  ASSERT_NE(caller, nullptr);
  // Destroyed and seen invalid before any read names it.
  vorx_ThreadBox_destroy(caller);
  ASSERT_TRUE(wait_until([&] { return !vorx_box_IsValid(caller); }));
  Completions c;
  char buf[4];
  for (int i = 0; i < 10; ++i) {
    vor_afile r = make_op(f, VOR_AFILE_READ, &c, i, caller);
    r.buffer = buf;
    r.length = 4;
    ASSERT_TRUE(vor_afile_read(&r));
  }
  // The reads run, their completions are dropped for the box that is gone, and every copy comes
  // back.
  EXPECT_TRUE(wait_until([] { return vor_filter_nfiles() == 0 && vor::afile::copies_in_use() == 0; }));
  EXPECT_EQ(c.size(), 0u);
  cu_xfile_close(f);
}

TEST_F(Afile, CompletionsPendingOnACallerBoxThatIsFreedReturnTheirCopies) {
  cu_xfile* f = open_file("pending", "abcd");
  ASSERT_NE(f, nullptr);
  // Copies still in use before this test's reads; only the difference is checked.
  int64_t baseline = vor::afile::copies_in_use();
  vor_box* caller = vor_box_new();  // owned by this thread, whose loop never runs
  ASSERT_NE(caller, nullptr);
  Completions c;
  char buf[4];
  constexpr int kOps = 10;
  for (int i = 0; i < kOps; ++i) {
    vor_afile r = make_op(f, VOR_AFILE_READ, &c, i, caller);
    r.buffer = buf;
    r.length = 4;
    ASSERT_TRUE(vor_afile_read(&r));
  }
  // Every read done: the copies now wait in the caller box's queue.
  ASSERT_TRUE(wait_until([] { return vor_filter_nfiles() == 0; }));
  // Each of the ten undelivered completions still holds its copy.
  EXPECT_EQ(vor::afile::copies_in_use(), baseline + kOps);
  // Freeing the box gives back all ten copies at once without running a callback.
  vor_box_free(caller);
  EXPECT_EQ(vor::afile::copies_in_use(), baseline);
  EXPECT_EQ(c.size(), 0u);
  cu_xfile_close(f);
}

TEST_F(Afile, FileCountRisesWhileOperationsArePendingAndFalls) {
  Blocker blocker(dir_.file("gate"), 0);
  cu_xfile* f = open_file("count-a", "aaaa");
  cu_xfile* g = open_file("count-b", "bbbb");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(g, nullptr);
  Completions c;
  char buf[4];
  // All five reads of f wait behind the gate, so the count stays at one file however many
  // operations f has.
  for (int i = 0; i < 5; ++i) {
    vor_afile r = make_op(f, VOR_AFILE_READ, &c, i);
    r.buffer = buf;
    r.length = 4;
    ASSERT_TRUE(vor_afile_read(&r));
    EXPECT_EQ(vor_filter_nfiles(), 1);
  }
  vor_afile e = make_op(g, VOR_AFILE_EVENT, &c, 9);
  ASSERT_TRUE(vor_afile_event(&e));  // the least-loaded worker: the other HDD worker
  // g's event completes while f is still pending.
  EXPECT_TRUE(wait_until([&] { return c.size() == 1; }));
  EXPECT_EQ(vor_filter_nfiles(), 1);
  blocker.release();
  c.wait_for(6);
  // After release f drains and the count falls to zero.
  EXPECT_TRUE(wait_until([] { return vor_filter_nfiles() == 0; }));
  cu_xfile_close(f);
  cu_xfile_close(g);
}

// Outcomes of single operations: (file, type, length) -> (result, error).
struct OutcomeCase {
  const char* name;
  const char* path;  // nullptr: a temporary file holding "0123456789"
  // Opened write-only, which makes reads fail with EBADF.
  bool write_only;
  uint8_t type;
  int64_t offset;
  int32_t length;
  int32_t result;
  int32_t error;
};
// On the 10-byte temp file a read at 8 of 5 gets 2 bytes and one at 100 gets 0; a negative offset
// gives -1 with EINVAL; /dev/full fails a write with ENOSPC and a flush with EINVAL.
const OutcomeCase kOutcomes[] = {
    {"read", nullptr, false, VOR_AFILE_READ, 2, 5, 5, 0},
    {"read across the end", nullptr, false, VOR_AFILE_READ, 8, 5, 2, 0},
    {"read past the end", nullptr, false, VOR_AFILE_READ, 100, 5, 0, 0},
    {"read of nothing", nullptr, false, VOR_AFILE_READ, 0, 0, 0, 0},
    {"read at a negative offset", nullptr, false, VOR_AFILE_READ, -1, 5, -1, EINVAL},
    {"read of a write-only file", nullptr, true, VOR_AFILE_READ, 0, 5, -1, EBADF},
    {"write", nullptr, false, VOR_AFILE_WRITE, 20, 5, 5, 0},
    {"write to a full disk", "/dev/full", true, VOR_AFILE_WRITE, 0, 5, -1, ENOSPC},
    {"flush", nullptr, false, VOR_AFILE_FLUSH, 0, 0, 0, 0},
    {"flush that fails", "/dev/full", true, VOR_AFILE_FLUSH, 0, 0, -1, EINVAL},
    {"event", nullptr, false, VOR_AFILE_EVENT, 0, 0, 0, 0},
};

// Retries while the open fails with EBUSY, bounded by wait_until; success or any other error ends
// the wait.
cu_xfile* open_for(const OutcomeCase& oc, const std::string& temp) {
  std::string path = oc.path ? oc.path : temp;
  cu_xfile* f = nullptr;
  // Other test processes may hold /dev/full's exclusive lock for a moment.
  wait_until([&] {
    f = oc.write_only ? cu_xfile_open_w(path.c_str(), 0) : cu_xfile_open_rw(path.c_str(), 0);
    return f != nullptr || cu_xfile_GetLastError() != EBUSY;
  });
  return f;
}

// Uses the plain entries, which take no preference; any type other than read, write or flush goes
// as an event.
bool submit(const vor_afile& op) {
  switch (op.type) {
    case VOR_AFILE_READ: return vor_afile_read(&op);
    case VOR_AFILE_WRITE: return vor_afile_write(&op);
    case VOR_AFILE_FLUSH: return vor_afile_flush(&op);
    default: return vor_afile_event(&op);
  }
}

TEST_F(Afile, OperationOutcomesCarryResultAndErrno) {
  for (const OutcomeCase& oc : kOutcomes) {
    SCOPED_TRACE(oc.name);
    std::string temp = dir_.file("outcome");
    // Rewritten each round, so every case starts from the same ten bytes.
    write_file(temp, "0123456789");
    cu_xfile* f = open_for(oc, temp);
    ASSERT_NE(f, nullptr) << cu_xfile_GetLastError();
    Completions c;
    // Also the write source: the write case puts ABCDE at offset 20, past the 10-byte end.
    char buf[8] = "ABCDEFG";
    vor_afile op = make_op(f, oc.type, &c, 0);
    op.offset = oc.offset;
    op.buffer = buf;
    op.length = oc.length;
    ASSERT_TRUE(submit(op));
    std::vector<Done> done = c.wait_for(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, oc.result);
    EXPECT_EQ(done[0].error, oc.error);
    EXPECT_EQ(done[0].cancelled, 0);
    if (oc.type == VOR_AFILE_READ && oc.result > 0) {
      // A read at 2 of 5 must fill the buffer with 23456.
      EXPECT_EQ(std::string(buf, oc.result), std::string("0123456789").substr(oc.offset, oc.result));
    }
    if (oc.type == VOR_AFILE_WRITE && oc.result > 0) {
      EXPECT_EQ(read_file(temp).substr(20), "ABCDE");
    }
    // The disk-full check holds for ENOSPC alone.
    EXPECT_TRUE(cu_xfile_IsErrorForDiskFull(done[0].error) == (oc.error == ENOSPC));
    cu_xfile_close(f);
  }
}

TEST_F(Afile, CloseClosesTheFileAfterItsEarlierOperations) {
  // A write and then a close with SSD preference: the close completes after the write with result
  // 0, and the file holds the text.
  std::string path = dir_.file("closing");
  cu_xfile* f = open_file("closing", "");
  ASSERT_NE(f, nullptr);
  Completions c;
  char text[] = "written before the close";
  vor_afile w = make_op(f, VOR_AFILE_WRITE, &c, 1);
  w.buffer = text;
  w.length = static_cast<int32_t>(strlen(text));
  ASSERT_TRUE(vor_afile_write(&w));
  vor_afile cl = make_op(f, VOR_AFILE_CLOSE, &c, 2);
  ASSERT_TRUE(vor_afile_closex(&cl, 1));
  std::vector<Done> done = c.wait_for(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].tag, 2);
  EXPECT_EQ(done[1].result, 0);
  EXPECT_EQ(read_file(path), text);
  // Closed: the exclusive sharing lock is gone, so a writer can open it again.
  cu_xfile* again = cu_xfile_open_w(path.c_str(), 0);
  EXPECT_NE(again, nullptr);
  cu_xfile_close(again);
}

// Each bad record is refused, and none counts a file or takes a copy.
TEST_F(Afile, InvalidRecordsAreRefusedAndQueueNothing) {
  cu_xfile* f = open_file("invalid", "x");
  ASSERT_NE(f, nullptr);
  Completions c;
  char buf[4];
  vor_afile good = make_op(f, VOR_AFILE_READ, &c, 0);
  good.buffer = buf;
  good.length = 4;
  vor_afile no_file = good;
  no_file.file = nullptr;
  vor_afile wrong_type = good;
  wrong_type.type = VOR_AFILE_WRITE;
  vor_afile no_buffer = good;
  no_buffer.buffer = nullptr;
  vor_afile negative = good;
  negative.length = -1;
  // A null record, a null file, a write record handed to read, a null buffer and a negative
  // length.
  EXPECT_FALSE(vor_afile_read(nullptr));
  EXPECT_FALSE(vor_afile_read(&no_file));
  EXPECT_FALSE(vor_afile_read(&wrong_type));
  EXPECT_FALSE(vor_afile_read(&no_buffer));
  EXPECT_FALSE(vor_afile_read(&negative));
  EXPECT_FALSE(vor_afile_write(&good));  // a read record handed to write
  EXPECT_FALSE(vor_afile_flush(&good));
  EXPECT_FALSE(vor_afile_cancel(&good));
  EXPECT_FALSE(vor_afile_close(&good));
  EXPECT_FALSE(vor_afile_event(&good));
  EXPECT_EQ(vor_filter_nfiles(), 0);
  EXPECT_EQ(vor::afile::copies_in_use(), 0);
  // A pause so that a completion queued in error would show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.size(), 0u);
  cu_xfile_close(f);
}

// --- set-up: each case in a fresh process --------------------------------------------------------

// Runs body in a child process of its own (gtest re-runs this test there) and expects exit 0.
#define IN_FRESH_PROCESS(body)                                       \
  do {                                                               \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                  \
    EXPECT_EXIT({ body; _exit(::testing::Test::HasFailure() ? 1 : 0); }, \
                ::testing::ExitedWithCode(0), "");                   \
  } while (0)

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // Each search restarts one past the last hit, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Before any set-up there are no workers: an event is refused and the debug print lists none.
TEST(AfileSetup, BeforeSetUpNothingIsQueuedAndDebugShowsNoWorkers) {
  IN_FRESH_PROCESS({
    TempDir dir;
    write_file(dir.file("f"), "x");
    cu_xfile* f = cu_xfile_open_r(dir.file("f").c_str(), 0);
    vor_afile op = make_op(f, VOR_AFILE_EVENT, nullptr, 0);
    EXPECT_FALSE(vor_afile_event(&op));
    EXPECT_EQ(vor_filter_nfiles(), 0);
    EXPECT_EQ(debug_text(dir), "---------AFILE DEBUG:\r\nfiles: 0\r\ntheads: 0\r\n");
    cu_xfile_close(f);
  });
}

// Zero counts fall back to four HDD workers and no SSD worker.
TEST(AfileSetup, NoCountsStartFourHddWorkers) {
  IN_FRESH_PROCESS({
    TempDir dir;
    vor_afile_setupx(0, 0);
    EXPECT_EQ(debug_text(dir),
              "---------AFILE DEBUG:\r\nfiles: 0\r\n"
              "    HDD-thread-1: 0 ops\r\n    HDD-thread-2: 0 ops\r\n"
              "    HDD-thread-3: 0 ops\r\n    HDD-thread-4: 0 ops\r\ntheads: 4\r\n");
  });
}

// The first set-up call fixes the workers and later calls start none; SSD workers are numbered
// first, so HDD workers begin at 3.
TEST(AfileSetup, SixAndTwoStartTwoSsdAndSixHddWorkersOnce) {
  IN_FRESH_PROCESS({
    TempDir dir;
    vor_afile_setupx(6, 2);
    vor_afile_setupx(3, 3);
    vor_afile_setup(5);
    std::string text = debug_text(dir);
    EXPECT_EQ(count_of(text, "SSD-thread-"), 2) << text;
    EXPECT_EQ(count_of(text, "HDD-thread-"), 6) << text;
    EXPECT_NE(text.find("    SSD-thread-1: 0 ops\r\n    SSD-thread-2: 0 ops\r\n    HDD-thread-3: 0 ops\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("theads: 8\r\n"), std::string::npos) << text;
  });
}

// vor_afile_setup(2) gives two HDD workers and no SSD worker, so an SSD preference goes to an HDD
// worker.
TEST(AfileSetup, SsdPreferenceWithoutSsdWorkersGoesToTheLeastLoadedHddWorker) {
  IN_FRESH_PROCESS({
    TempDir dir;
    vor_afile_setup(2);
    {
      Blocker blocker(dir.file("gate"), 1);  // the first HDD worker
      write_file(dir.file("a"), "a");
      write_file(dir.file("b"), "b");
      cu_xfile* a = cu_xfile_open_r(dir.file("a").c_str(), 0);
      cu_xfile* b = cu_xfile_open_r(dir.file("b").c_str(), 0);
      Completions c;
      vor_afile ea = make_op(a, VOR_AFILE_EVENT, &c, 1);
      EXPECT_TRUE(vor_afile_eventx(&ea, 1));  // idle first worker: queued behind the blocker
      vor_afile eb = make_op(b, VOR_AFILE_EVENT, &c, 2);
      EXPECT_TRUE(vor_afile_eventx(&eb, 1));  // the second worker has fewer pending
      std::vector<Done> done = c.wait_for(1);
      EXPECT_EQ(done.size(), 1u);
      if (!done.empty()) {
        // b's event, on the second worker, finishes while a's waits behind the blocker on the
        // first.
        EXPECT_EQ(done[0].tag, 2);
        EXPECT_NE(done[0].thread, blocker.thread());
      }
      std::string text = debug_text(dir);
      EXPECT_NE(text.find("    HDD-thread-1: 1 ops\r\n    HDD-thread-2: 0 ops\r\ntheads: 2\r\n"), std::string::npos)
          << text;
      blocker.release();
      c.wait_for(2);
      cu_xfile_close(a);
      cu_xfile_close(b);
    }
  });
}

}  // namespace

// The memory cache under threads: size queries that read without the lock while tables empty,
// and writers, readers, purgers and a poller on one store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "memstore_test_env.h"
#include "vor_wait.h"

namespace vor::memstore::test {
namespace {

// Each round takes the table from one entry to none while the poller is busy with it: the
// entry stays until the poller has begun a pass over a table that holds it. A round is cheap
// (one caller queue for every store, few buckets to empty); on a loaded machine, where the two
// threads seldom run at once, a time budget ends the rounds early (a few hundred rounds
// already catch a size query that reads the counts twice).
TEST(Threads, SizeQueriesNeverDivideByZeroWhileATableEmpties) {
  auto store = make_store(64, quiet(), 1024, 64);
  ASSERT_TRUE(store);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> passes{0};
  std::thread poller([&] {
    uint64_t sink = 0;
    while (!done.load()) {
      passes.fetch_add(1);
      for (Kind kind : kKinds) sink += store->table_size(kind) + store->table_count(kind) + store->entry_total();
    }
    EXPECT_GE(sink, 0u);
  });
  CallerBody caller;  // each store takes the bytes it is given: the queue is empty again
  uint32_t rounds = 0, stored = 0;
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (; rounds < 20000 && std::chrono::steady_clock::now() < budget_end; ++rounds) {
    store->set_data_x(Kind::kPublic, 0, "a.b/only", "HTTP/1.1 200 OK\r\n\r\n", caller.with("x"), 1800000000, 0);
    stored += store->table_count(Kind::kPublic);
    const uint64_t seen = passes.load();
    while (passes.load() == seen) std::this_thread::yield();
    store->clean_all(Kind::kPublic);
  }
  EXPECT_EQ(stored, rounds);
  EXPECT_TRUE(caller.drained());
  done = true;
  poller.join();
  EXPECT_EQ(store->entry_total(), 0u);
}

// A body whose every 4-byte word is its version: a reader can tell any mix of two versions.
std::string versioned_body(uint32_t version) {
  std::string body((1000 + version % 9000) & ~size_t{3}, '\0');
  for (size_t i = 0; i < body.size(); i += 4) std::memcpy(&body[i], &version, 4);
  return body;
}

// The longest single read seen by any reader, in microseconds.
struct LongestRead {
  std::atomic<int64_t> us{0};
  void note(std::chrono::steady_clock::time_point start) {
    const int64_t took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    int64_t seen = us.load(std::memory_order_relaxed);
    while (took > seen && !us.compare_exchange_weak(seen, took, std::memory_order_relaxed)) {
    }
  }
};

// Looks the url up and reads the version found in 1,000-byte slices, as the request filter does:
// the whole body, or nullopt when the url is absent or its version went away between slices.
std::optional<std::string> read_version(Store& store, Kind kind, const std::string& url,
                                        LongestRead* longest = nullptr) {
  char tag[17];
  if (!store.check(kind, url.c_str(), nullptr, tag)) return std::nullopt;
  std::string assembled, slice(1000, '\0');
  for (uint32_t from = 0;; from += 1000) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t n = store.get_data(kind, url.c_str(), true, tag, nullptr, 0, from, from + 1000, slice.data());
    if (longest) longest->note(start);
    if (n < 0) return std::nullopt;
    assembled.append(slice.data(), static_cast<size_t>(n));
    if (n < 1000) return assembled;
  }
}

bool is_one_version(const std::string& body) {
  uint32_t version = 0;
  if (body.size() < 4) return false;
  std::memcpy(&version, body.data(), 4);
  return body == versioned_body(version);
}

// Readers count themselves in as they enter their loops; the writers start once all are in, so
// the reads overlap the stores however late a loaded machine runs a reader. A writer that ran
// first could store every version, and end the run, before a reader read once.
class ReadersIn {
 public:
  explicit ReadersIn(int readers) : readers_(readers) {}
  void enter() { in_.fetch_add(1); }
  bool all_entered() const { return vor::test::wait_until([this] { return in_.load() >= readers_; }); }

 private:
  const int readers_;
  std::atomic<int> in_{0};
};

TEST(Threads, ReadersNeverAssembleTwoVersionsWhileWritersPurgersAndPollersRun) {
  auto store = make_store(4, quiet());  // small pools: stores run the replacement too
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> next_version{1};
  std::atomic<long> whole_reads{0};
  const int kUrls = 8;
  auto url_of = [](int i) { return "v.w/" + std::to_string(i); };
  ReadersIn readers_in(2);

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      EXPECT_TRUE(readers_in.all_entered());
      for (int i = 0; i < 3000; ++i) {
        const uint32_t version = next_version.fetch_add(1);
        const Kind kind = kKinds[static_cast<size_t>((i + w) % 3)];
        put(*store, kind, url_of(i % kUrls), versioned_body(version), static_cast<uint32_t>(i & 1));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      // As long as the writers run: a reader that ran a fixed count of reads could finish them
      // all, each a miss, before a starved writer stored anything.
      readers_in.enter();
      for (int i = 0; !stop.load(); ++i) {
        const Kind kind = kKinds[static_cast<size_t>((i + r) % 3)];
        const std::string url = url_of(i % kUrls);
        const std::optional<std::string> read = read_version(*store, kind, url);
        if (!read) continue;  // absent, or the version went away: the reader gives up, as the filter does
        ASSERT_TRUE(is_one_version(*read)) << url;
        whole_reads.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 400 && !stop.load(); ++i) {
      const Kind kind = kKinds[static_cast<size_t>(i % 3)];
      if (i % 10 == 0)
        store->clean_all(kind);
      else
        EXPECT_TRUE(store->clean_rules(kind, "^v\\.w/[0-3]$", 0, 1));
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    uint64_t sink = 0;
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      sink += store->cache_size() + store->entry_total();
      for (Kind kind : kKinds) sink += store->table_size(kind) + store->table_count(kind);
    }
    EXPECT_GE(sink, 0u);
  });
  for (int i = 0; i < 2; ++i) threads[static_cast<size_t>(i)].join();  // the writers end the run
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(whole_reads.load(), 0);
  for (Kind kind : kKinds) store->clean_all(kind);
  EXPECT_EQ(store->cache_size(), 0u);
}

// Eight readers while one writer stores new versions over the old ones and a regular-expression
// purge walks 5,000 other entries 40 times: every read is one whole version, and the longest a
// read waited is printed.
TEST(Threads, EightReadersSeeWholeVersionsWhileAWriterReplacesAndARegexPurgeWalks) {
  auto store = make_store(1024, quiet());
  // One caller queue per thread: a queue of its own for every store costs more than the store.
  auto store_version = [&](CallerBody& caller, const std::string& url, const std::string& body) {
    store->set_data_x(Kind::kPublic, 0, url.c_str(), "HTTP/1.1 200 OK\r\n\r\n", caller.with(body), 1800000000, 0);
  };
  CallerBody filler;
  for (int i = 0; i < 5000; ++i) store_version(filler, "filler/" + std::to_string(i), "f");
  const int kUrls = 8;
  auto url_of = [](int i) { return "v.w/" + std::to_string(i); };
  std::atomic<bool> purging{true};
  std::atomic<long> whole_reads{0};
  std::atomic<uint32_t> versions{0};
  LongestRead longest;

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    CallerBody caller;
    for (uint32_t version = 1; purging.load(); ++version) {
      store_version(caller, url_of(static_cast<int>(version % kUrls)), versioned_body(version));
      versions = version;
    }
  });
  threads.emplace_back([&] {
    // The purges walk fast: on a fast machine all 40 could end before the writer stored anything.
    EXPECT_TRUE(vor::test::wait_until([&] { return versions.load() > 0; }));
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(store->clean_rules(Kind::kPublic, "^v\\.w/[0-3]$", 0, 1));
    purging = false;
  });
  for (int r = 0; r < 8; ++r) {
    threads.emplace_back([&, r] {
      for (int i = r; purging.load(); ++i) {
        const std::optional<std::string> read = read_version(*store, Kind::kPublic, url_of(i % kUrls), &longest);
        if (!read) continue;
        ASSERT_TRUE(is_one_version(*read)) << url_of(i % kUrls);
        whole_reads.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::cout << "longest read during 40 regex purges of 5,000 entries: " << longest.us.load() << " us ("
            << whole_reads.load() << " whole reads, " << versions.load() << " versions stored)\n";
  EXPECT_GT(versions.load(), 0u);
  store->clean_all(Kind::kPublic);
  EXPECT_EQ(store->cache_size(), 0u);
}

// A thread inside a read section (two nested ones when asked), held open until released.
class OpenSection {
 public:
  explicit OpenSection(bool nested = false)
      : thread_([this, nested] {
          Epochs::Section outer;
          if (nested) Epochs::Section inner;  // leaving the inner one must keep the outer open
          entered_ = true;
          while (!release_.load()) std::this_thread::yield();
        }) {
    while (!entered_.load()) std::this_thread::yield();
  }
  ~OpenSection() { release(); }
  OpenSection(const OpenSection&) = delete;
  OpenSection& operator=(const OpenSection&) = delete;
  void release() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> entered_{false}, release_{false};
  std::thread thread_;
};

// Gives a waiting thread every chance to pass wrongly: bounded, and no fixed sleep.
void let_others_run() {
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
}

// True once flag is set, false if it stays unset for the generous limit.
bool becomes_true(const std::atomic<bool>& flag) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flag.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  return flag.load();
}

TEST(Epochs, AWriterWaitsForReadsUnderWayAndNotForReadsThatBeganAfterIt) {
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested sections" : "one section");
    OpenSection before(nested);
    const uint64_t mark = Epochs::advance();
    OpenSection after;
    std::atomic<bool> passed{false};
    std::thread writer([&] {
      Epochs::wait_past(mark);
      passed = true;
    });
    let_others_run();
    EXPECT_FALSE(passed.load());
    before.release();
    EXPECT_TRUE(becomes_true(passed));  // though `after` is still inside its section
    after.release();
    writer.join();
  }
}

// More readers at once than one chunk of slots holds: the one that entered last sits in a chunk
// added for it, and a writer still waits for it.
TEST(Epochs, AWriterWaitsForAReaderInAnAddedChunkOfSlots) {
  std::vector<std::unique_ptr<OpenSection>> readers;
  for (int i = 0; i < 80; ++i) readers.push_back(std::make_unique<OpenSection>());
  const uint64_t mark = Epochs::advance();
  for (int i = 0; i + 1 < 80; ++i) readers[static_cast<size_t>(i)]->release();
  std::atomic<bool> passed{false};
  std::thread writer([&] {
    Epochs::wait_past(mark);
    passed = true;
  });
  let_others_run();
  EXPECT_FALSE(passed.load());
  readers.back()->release();
  EXPECT_TRUE(becomes_true(passed));
  writer.join();
}

// A purge unlinks at once (new readers miss), but the dropped entry's memory goes back to its
// pools only after a read section open before the unlink has ended.
TEST(Threads, DroppedEntriesGoBackToTheirPoolsOnlyAfterTheReadsUnderWay) {
  auto store = make_store(64, quiet());
  put(*store, Kind::kPublic, "a.b/x", pattern(5000));
  const uint64_t stored = store->cache_size();
  ASSERT_GT(stored, 0u);
  OpenSection reader;
  std::atomic<bool> purged{false};
  std::thread purger([&] {
    store->clean_all(Kind::kPublic);
    purged = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (store->table_count(Kind::kPublic) != 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  EXPECT_EQ(store->table_count(Kind::kPublic), 0u);
  EXPECT_EQ(body_of(*store, Kind::kPublic, "a.b/x"), "<absent>");
  let_others_run();
  EXPECT_FALSE(purged.load());
  EXPECT_EQ(store->cache_size(), stored);
  reader.release();
  purger.join();
  EXPECT_EQ(store->cache_size(), 0u);
}

// Long reads (16 KB slices of 100 KB bodies, the whole body too) on 8 threads while a writer
// stores new versions of the same urls and a purger drops them: each dropped version is freed
// while readers may be inside it, so a read after free shows under ASan, two versions in one
// read as a mixed body.
// A 100 KB body that names its version in every 4 bytes.
std::string body_of_version(uint32_t version) {
  std::string body(102400, '\0');
  for (size_t i = 0; i < body.size(); i += 4) std::memcpy(&body[i], &version, 4);
  return body;
}

bool one_version(const std::string& bytes) {
  for (size_t i = 4; i < bytes.size(); i += 4)
    if (std::memcmp(&bytes[i], bytes.data(), 4) != 0) return false;
  return true;
}

// Once the readers are in, stores versions 1 to last of the bodies in turn under
// url_of(version % urls), then ends running.
std::thread store_versions(Store& store, const ReadersIn& readers, uint32_t last, int urls,
                           std::string (*url_of)(int), std::atomic<bool>& running) {
  return std::thread([&store, &readers, last, urls, url_of, &running] {
    EXPECT_TRUE(readers.all_entered());
    CallerBody caller;
    for (uint32_t version = 1; version <= last; ++version)
      store.set_data_x(Kind::kPublic, 0, url_of(static_cast<int>(version % urls)).c_str(), "HTTP/1.1 200 OK\r\n\r\n",
                       caller.with(body_of_version(version)), 1800000000, 0);
    running = false;
  });
}

TEST(Threads, LongReadsOfVersionsDroppedUnderThemSeeOneWholeVersion) {
  auto store = make_store(256, quiet());
  const int kUrls = 4;
  auto url_of = [](int i) { return "long.v/" + std::to_string(i); };
  std::atomic<bool> running{true};
  std::atomic<long> whole{0};
  ReadersIn readers_in(8);
  std::thread writer = store_versions(*store, readers_in, 500, kUrls, url_of, running);
  std::thread purger([&] {
    while (running.load()) {
      EXPECT_TRUE(store->clean_rules(Kind::kPublic, "^long\\.v/[02]$", 0, 1));
      store->clean_this(Kind::kPublic, url_of(1).c_str());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      readers_in.enter();
      for (int i = r; running.load(); ++i) {
        const std::string url = url_of(i % kUrls);
        const uint32_t from = r == 0 ? 0 : static_cast<uint32_t>(i % 7) * 16384;
        const uint32_t to = r == 0 ? 102400 : from + 16384;  // one reader copies whole bodies
        std::string out(to - from, '\0');
        const int32_t n = store->get_data(Kind::kPublic, url.c_str(), false, nullptr, nullptr, 0, from, to, out.data());
        if (n <= 0) continue;
        ASSERT_EQ(n, static_cast<int32_t>(std::min<uint32_t>(to, 102400) - from)) << url;
        out.resize(static_cast<size_t>(n));
        ASSERT_TRUE(one_version(out)) << url << " from " << from;
        whole.fetch_add(1);
      }
    });
  }
  writer.join();
  purger.join();
  for (std::thread& t : readers) t.join();
  EXPECT_GT(whole.load(), 0);
  store->clean_all(Kind::kPublic);
  EXPECT_EQ(store->cache_size(), 0u);
}

// Answers that pin a version and read it slice by slice, while a writer stores new versions and a
// purger drops them: every pinned read is whole and of one version, and once every pin is gone
// every byte is back in the pools.
TEST(Threads, PinnedReadsAreWholeWhileTheirVersionsAreReplacedAndPurged) {
  auto store = make_store(256, quiet());
  constexpr uint32_t kLength = 102400;
  constexpr uint32_t kSlice = 16384;
  const int kUrls = 3;
  auto url_of = [](int i) { return "pinned.v/" + std::to_string(i); };
  std::atomic<bool> running{true};
  std::atomic<long> whole{0};
  ReadersIn readers_in(6);
  std::thread writer = store_versions(*store, readers_in, 400, kUrls, url_of, running);
  std::thread purger([&] {
    while (running.load()) {
      store->clean_this(Kind::kPublic, url_of(1).c_str());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&, r] {
      std::string out(kLength, '\0');
      readers_in.enter();
      for (int i = r; running.load(); ++i) {
        const std::string url = url_of(i % kUrls);
        char tag[17] = {};
        if (!store->check(Kind::kPublic, url.c_str(), nullptr, tag)) continue;
        memcache_entry* pin = store->pin(Kind::kPublic, url.c_str(), tag);
        if (!pin) continue;
        for (uint32_t from = 0; from < kLength; from += kSlice) {
          const uint32_t to = std::min(from + kSlice, kLength);
          ASSERT_EQ(store->read_pinned(pin, false, from, to, out.data() + from), static_cast<int32_t>(to - from));
          std::this_thread::yield();  // the writer and the purger get their turn mid-answer
        }
        store->unpin(pin);
        ASSERT_TRUE(one_version(out)) << url;
        whole.fetch_add(1);
      }
    });
  }
  writer.join();
  purger.join();
  for (std::thread& t : readers) t.join();
  EXPECT_GT(whole.load(), 0);
  store->clean_all(Kind::kPublic);
  EXPECT_EQ(store->cache_size(), 0u);
}

// Reads counted in the threads' own tables: a listing taken while 8 readers add sees each hot
// entry's count never fall, never miss a read finished before it began, never count a read twice,
// and the count ends exact. The readers also read many member entries, which keep taking the hot
// entries' cells over (their reads move into the entries meanwhile); they run in two waves, so the
// second wave's threads carry on the cells of slots the first left.
TEST(Counts, ListingsWhileReadersCountAreExactAndNeverGoBack) {
  auto store = make_store(256, quiet());
  const int kHot = 4, kCold = 4000, kReaders = 8, kReadsPerWave = 20000;
  auto hot_url = [](int i) { return "hot.c/" + std::to_string(i); };
  auto cold_url = [](int i) { return "cold.c/" + std::to_string(i); };
  for (int i = 0; i < kHot; ++i) put(*store, Kind::kPublic, hot_url(i), pattern(10));
  for (int i = 0; i < kCold; ++i) put(*store, Kind::kMember, cold_url(i), pattern(10));
  std::atomic<long> finished{0};  // hot reads returned; each counted one access
  std::atomic<int> reading{0};
  auto read_wave = [&](int wave) {
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        char out[16];
        for (int i = 0; i < kReadsPerWave; ++i) {
          const int n = i * 7 + r * 131 + wave;
          store->get_data(Kind::kMember, cold_url(n % kCold).c_str(), false, nullptr, nullptr, 0, 0, 16, out);
          reading.fetch_add(1);
          store->get_data(Kind::kPublic, hot_url(n % kHot).c_str(), false, nullptr, nullptr, 0, 0, 16, out);
          finished.fetch_add(1);
          reading.fetch_sub(1);
        }
      });
    }
    for (std::thread& t : readers) t.join();
  };
  std::atomic<bool> done{false};
  std::atomic<long> listings{0};
  std::thread lister([&] {
    long last_total = kHot;
    while (!done.load()) {
      const long before = finished.load();
      const auto counts = counts_of(*store, Kind::kPublic);
      const long after = finished.load() + reading.load();
      long total = 0;
      for (const auto& [url, count] : counts) total += count;
      ASSERT_EQ(counts.size(), static_cast<size_t>(kHot));
      // Each hot entry starts at 1 (its store): kHot, plus every read finished before the listing.
      EXPECT_GE(total, kHot + before);
      EXPECT_LE(total, kHot + after + kReaders);
      EXPECT_GE(total, last_total);
      last_total = total;
      ++listings;
    }
  });
  // The waves start once the lister has listed: started late on a loaded machine, it could miss them.
  EXPECT_TRUE(vor::test::wait_until([&] { return listings.load() > 0; }));
  read_wave(0);
  read_wave(1);
  done = true;
  lister.join();
  long total = 0;
  for (const auto& [url, count] : counts_of(*store, Kind::kPublic)) total += count;
  EXPECT_EQ(total, kHot + 2L * kReaders * kReadsPerWave);
  EXPECT_GT(listings.load(), 0);
  std::cout << "listings during the reads: " << listings.load() << "\n";
}

// A thread's cells never outlive their entry: a url stored again, whose old entry had thousands of
// reads in the cells of several threads, starts again from 1 (the new entry often takes the old
// one's memory).
TEST(Counts, AnEntryStoredAgainStartsFromOneWhateverTheThreadsCountedForTheOldOne) {
  auto store = make_store(64, quiet());
  for (int round = 0; round < 20; ++round) {
    put(*store, Kind::kPublic, "a.b/again", pattern(100, static_cast<uint32_t>(round)));
    EXPECT_EQ(access_count(*store, Kind::kPublic, "a.b/again"), 1) << round;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
      readers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) store->add_access(Kind::kPublic, "a.b/again", nullptr);
      });
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(access_count(*store, Kind::kPublic, "a.b/again"), 4001) << round;
  }
}

// The count still stops at its maximum when reads sit in a thread's cells.
TEST(Counts, ReadsInCellsStopTheSumAtTheMaximum) {
  memcache_entry e{};
  e.access_count = UINT32_MAX - 2;
  {
    Epochs::Section reading;
    for (int i = 0; i < 5; ++i) count_read(&e);
  }
  EXPECT_EQ(access_count_of(&e), UINT32_MAX);
  forget_read_counts(&e);
}

}  // namespace
}  // namespace vor::memstore::test

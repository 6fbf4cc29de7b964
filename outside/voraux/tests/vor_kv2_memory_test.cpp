// The memory index of a store: its bound, a store whose records outgrow it compared with a
// std::map through puts, deletes, clears, walks and reopens, and the file as what a reopen reads.
#include "kv_memory_index.h"
#include "kv_store.h"
#include "vor_kv2.h"

#include "kv_test_util.h"
#include "vor_tempdir.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

namespace {

using vor::test::kv_key;
using vor::test::kv_value;
using vor::test::TempDir;
using vor::voraux::KvStore;
using vor::voraux::MemoryIndex;

constexpr uint64_t kMiB = uint64_t{1} << 20;

MemoryIndex::Answer index_get(const MemoryIndex& index, const std::string& key, std::string* value,
                              int32_t room = 170) {
  std::string buffer(static_cast<size_t>(room), '#');
  int32_t len = room;
  const MemoryIndex::Answer answer = index.get(key.data(), 32, buffer.data(), &len);
  buffer.resize(static_cast<size_t>(len));
  *value = buffer;
  return answer;
}

bool index_hold(MemoryIndex& index, const std::string& key, const std::string& value) {
  return index.hold(key.data(), 32, value.data(), static_cast<int32_t>(value.size()));
}

TEST(MemoryIndex, HoldsWithinItsBoundAndTurnsPartialPastIt) {
  const uint64_t each = MemoryIndex::charge(32, static_cast<int32_t>(std::string("vs=371&n=1&ver=1").size()));
  MemoryIndex index(each * 10 + each / 2);
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(index_hold(index, kv_key(i), kv_value(i % 10, 1)));
  EXPECT_TRUE(index.whole());
  std::string v;
  EXPECT_EQ(index_get(index, kv_key(99), &v), MemoryIndex::Answer::kAbsent);

  // A replacement of the same size fits; a new record does not, and leaves the index partial.
  EXPECT_TRUE(index_hold(index, kv_key(3), kv_value(3, 2)));
  EXPECT_FALSE(index_hold(index, kv_key(10), kv_value(0, 1)));
  EXPECT_FALSE(index.whole());
  EXPECT_LE(index.bytes(), index.budget());
  EXPECT_EQ(index.records(), 10u);
  EXPECT_EQ(index_get(index, kv_key(10), &v), MemoryIndex::Answer::kAsk);
  ASSERT_EQ(index_get(index, kv_key(3), &v), MemoryIndex::Answer::kFound);
  EXPECT_EQ(v, kv_value(3, 2));

  // A longer value for a held key that does not fit drops the older value: it is never served.
  EXPECT_FALSE(index_hold(index, kv_key(4), std::string(150, 'x') + std::string(20, '\0')));
  EXPECT_EQ(index_get(index, kv_key(4), &v), MemoryIndex::Answer::kAsk);
  EXPECT_EQ(index.records(), 9u);

  index.drop_all();
  EXPECT_EQ(index.bytes(), 0u);
  EXPECT_EQ(index.records(), 0u);
}

TEST(MemoryIndex, ValuesComeBackWithTheirZerosAndShortBuffersGetWhatFits) {
  MemoryIndex index(kMiB);
  const std::string v = kv_value(5, 1);  // text, then zeros to 170 bytes
  ASSERT_TRUE(index_hold(index, kv_key(5), v));
  EXPECT_LT(index.bytes(), MemoryIndex::charge(32, 170));  // the zeros are not kept
  for (int32_t room : {0, 1, 10, 169, 170, 200}) {
    SCOPED_TRACE(room);
    std::string got;
    ASSERT_EQ(index_get(index, kv_key(5), &got, room), MemoryIndex::Answer::kFound);
    EXPECT_EQ(got, v.substr(0, static_cast<size_t>(std::min(room, 170))));
  }
  ASSERT_TRUE(index_hold(index, kv_key(6), std::string()));
  std::string got;
  EXPECT_EQ(index_get(index, kv_key(6), &got), MemoryIndex::Answer::kFound);
  EXPECT_EQ(got, "");
  index.drop(kv_key(5).data(), 32);
  EXPECT_EQ(index_get(index, kv_key(5), &got), MemoryIndex::Answer::kAbsent);
}

KvStore::Options memory_options(int32_t cache_mib) {
  KvStore::Options options;
  options.cache_mib = cache_mib;
  options.memory_index = true;
  return options;
}

bool store_get(KvStore& s, const std::string& k, std::string* v) {
  std::string buffer(170, '\0');
  int32_t len = 170;
  if (!s.get(k.data(), 32, buffer.data(), &len)) return false;
  buffer.resize(static_cast<size_t>(len));
  *v = buffer;
  return true;
}

// Records carry varying text so that some outgrow the bound of 1 MiB's three quarters; the store
// must answer as the map does whether a record is held or not, and a reopen loads what fits.
TEST(Kv2Memory, AStoreOutgrowingItsIndexMatchesAMap) {
  const unsigned seed = 60111;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  TempDir dir;
  const std::string path = dir.file("public.idx2");
  auto s = KvStore::open(path, memory_options(1));
  ASSERT_TRUE(s);
  std::map<std::string, std::string> model;
  bool saw_partial = false;
  bool saw_whole_again = false;

  for (int step = 0; step < 40000; ++step) {
    SCOPED_TRACE(step);
    const std::string k = kv_key(rng() % 20000);
    const int op = static_cast<int>(rng() % 10000);
    if (op < 5500) {
      std::string v = kv_value(rng() % 100000, static_cast<uint64_t>(step));
      v.replace(40, static_cast<size_t>(rng() % 100), std::string(rng() % 100, 'p'));
      v.resize(170, '\0');
      ASSERT_TRUE(s->put(k.data(), 32, v.data(), 170));
      model[k] = v;
    } else if (op < 6500) {
      ASSERT_EQ(s->del(k.data(), 32), model.erase(k) > 0);
    } else if (op < 9995) {
      std::string v;
      const auto it = model.find(k);
      ASSERT_EQ(store_get(*s, k, &v), it != model.end());
      if (it != model.end()) {
        ASSERT_EQ(v, it->second);
      }
    } else if (op < 9996) {
      ASSERT_TRUE(s->clear());
      model.clear();
      ASSERT_TRUE(s->memory_figures().whole);
    } else {
      s->shut();
      s = KvStore::open(path, memory_options(1));
      ASSERT_TRUE(s);
    }
    const KvStore::MemoryFigures figures = s->memory_figures();
    ASSERT_LE(figures.bytes, figures.budget);
    ASSERT_EQ(s->count(), model.size());
    if (figures.whole) {
      ASSERT_EQ(figures.records, model.size());
      saw_whole_again = saw_whole_again || saw_partial;
    } else {
      saw_partial = true;
    }
  }
  EXPECT_TRUE(saw_partial);
  EXPECT_TRUE(saw_whole_again);
  // A walk sees every record with its current value, held or not.
  ASSERT_TRUE(s->rewind());
  std::set<std::string> walked;
  char key[32];
  std::string value(170, '\0');
  int32_t len = 170;
  while (s->next(key, 32, value.data(), &len)) {
    const std::string k(key, 32);
    ASSERT_TRUE(model.count(k));
    ASSERT_EQ(value.substr(0, static_cast<size_t>(len)), model[k]);
    walked.insert(k);
    len = 170;
  }
  s->cancel();
  EXPECT_EQ(walked.size(), model.size());
  s->shut();
}

// The file is the durable record: records written behind an open store's back are not in its
// index, and the next open reads them from the file.
TEST(Kv2Memory, AReopenReadsTheFile) {
  TempDir dir;
  const std::string path = dir.file("public.idx2");
  vor_kv2* s = vor_kv2_open_ext(path.c_str(), true, true, 218, 2, 1);
  ASSERT_NE(s, nullptr);
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(vor::test::kv_put(s, kv_key(i), kv_value(i, 1)));
  vor_kv2_close(s);
  const std::string cli = "sqlite3 -batch '" + path + "' \"delete from kv where k=cast('" + kv_key(7) +
                          "' as blob); insert into kv values(cast('" + kv_key(500) +
                          "' as blob), cast('v' as blob));\"";
  ASSERT_EQ(vor::test::shell_output(cli + " 2>&1"), "");
  s = vor_kv2_open_ext(path.c_str(), true, true, 218, 2, 1);
  ASSERT_NE(s, nullptr);
  std::string v;
  EXPECT_FALSE(vor::test::kv_get(s, kv_key(7), &v));
  ASSERT_TRUE(vor::test::kv_get(s, kv_key(500), &v));
  EXPECT_EQ(v, "v");
  ASSERT_TRUE(vor::test::kv_get(s, kv_key(8), &v));
  EXPECT_EQ(v, kv_value(8, 1));
  vor_kv2_close(s);
}

}  // namespace

// Decoded copies kept beside a stored version: read like its body, one per version, counted in the
// memory budget, left out of counts and listings, and gone with the version by every way an entry
// goes (purges, the replacement, a new version).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "memstore_test_env.h"

namespace vor::memstore::test {
namespace {

constexpr char kUrl[] = "a.b/page";

std::string tag_of(Store& store, const char* url) {
  char tag[17] = {};
  return store.check(Kind::kPublic, url, nullptr, tag) ? tag : "";
}

// The whole decoded copy of the version tag names, or "<none>".
std::string decoded_copy(Store& store, const char* url, const std::string& tag) {
  uint32_t total = 0;
  if (store.get_decoded(Kind::kPublic, url, tag.c_str(), 0, 0, nullptr, &total) < 0) return "<none>";
  std::string out(total, '\0');
  const int32_t n = store.get_decoded(Kind::kPublic, url, tag.c_str(), 0, total, out.data(), nullptr);
  return n == static_cast<int32_t>(total) ? out : "<cut>";
}

TEST(Decoded, KeptOncePerVersionAndReadLikeTheBody) {
  auto store = make_store(64, quiet());
  put(*store, Kind::kPublic, kUrl, pattern(900), 0, 1);
  const std::string tag = tag_of(*store, kUrl);
  const std::string plain = pattern(5000, 9);
  const std::string list = list_of(*store, Kind::kPublic);
  uint32_t total = 0;
  EXPECT_EQ(store->get_decoded(Kind::kPublic, kUrl, tag.c_str(), 0, 0, nullptr, &total), -1);

  EXPECT_FALSE(store->set_decoded(Kind::kPublic, kUrl, "0000000000000000", plain.data(), 5000));  // another version
  EXPECT_FALSE(store->set_decoded(Kind::kPublic, "a.b/absent", tag.c_str(), plain.data(), 5000));
  EXPECT_FALSE(store->set_decoded(Kind::kMember, kUrl, tag.c_str(), plain.data(), 5000));  // another table
  ASSERT_TRUE(store->set_decoded(Kind::kPublic, kUrl, tag.c_str(), plain.data(), 5000));
  EXPECT_FALSE(store->set_decoded(Kind::kPublic, kUrl, tag.c_str(), "other", 5));  // one per version
  // No entry of its own: counts and listing stay as they were.
  EXPECT_EQ(store->table_count(Kind::kPublic), 1u);
  EXPECT_EQ(store->entry_total(), 1u);
  EXPECT_EQ(list_of(*store, Kind::kPublic), list);

  EXPECT_EQ(decoded_copy(*store, kUrl, tag), plain);
  EXPECT_EQ(body_of(*store, Kind::kPublic, kUrl), pattern(900));  // the stored copy is untouched
  char slice[100];
  EXPECT_EQ(store->get_decoded(Kind::kPublic, kUrl, nullptr, 4950, 5050, slice, &total), 50);
  EXPECT_EQ(total, 5000u);
  EXPECT_EQ(std::string(slice, 50), plain.substr(4950));
  EXPECT_EQ(store->get_decoded(Kind::kPublic, kUrl, "0000000000000000", 0, 10, slice, &total), -1);
  EXPECT_EQ(store->get_decoded(Kind::kPublic, kUrl, nullptr, 10, 5, slice, &total), -1);
}

TEST(Decoded, ReadsCountAccessesAsBodyReadsDo) {
  auto store = make_store(64, quiet());
  put(*store, Kind::kPublic, kUrl, pattern(900), 0, 1);
  const std::string tag = tag_of(*store, kUrl);
  ASSERT_TRUE(store->set_decoded(Kind::kPublic, kUrl, tag.c_str(), pattern(3000).data(), 3000));
  char buffer[3000];
  uint32_t total = 0;
  store->get_decoded(Kind::kPublic, kUrl, tag.c_str(), 0, 0, nullptr, &total);  // the length alone
  store->get_decoded(Kind::kPublic, kUrl, tag.c_str(), 0, 1000, buffer, nullptr);
  EXPECT_EQ(access_count(*store, Kind::kPublic, kUrl), 1);
  store->get_decoded(Kind::kPublic, kUrl, tag.c_str(), 0, 3000, buffer, nullptr);  // reaches the end
  EXPECT_EQ(access_count(*store, Kind::kPublic, kUrl), 2);
}

TEST(Decoded, CountsInTheBudget) {
  auto store = make_store(64, quiet());
  put(*store, Kind::kPublic, kUrl, pattern(900), 0, 1);
  const uint64_t before = store->cache_size();
  const uint64_t body_before = store->pool_use().body;
  ASSERT_TRUE(store->set_decoded(Kind::kPublic, kUrl, tag_of(*store, kUrl).c_str(), pattern(20000).data(), 20000));
  EXPECT_GE(store->pool_use().body - body_before, 20000u);
  EXPECT_GE(store->cache_size() - before, 20000u);
}

// Every way an entry goes takes its decoded copy with it, every byte back in the pools.
struct Drop {
  const char* name;
  std::function<void(Store&)> drop;
};

TEST(Decoded, GoesWithItsVersion) {
  const Drop drops[] = {
      {"exact purge", [](Store& s) { s.clean_this(Kind::kPublic, kUrl); }},
      {"rule purge", [](Store& s) { s.clean_rules(Kind::kPublic, "a.b/pa*", 0, 0); }},
      {"purge of everything", [](Store& s) { s.clean_all(Kind::kPublic); }},
      {"purge by type", [](Store& s) { s.clean_type(Kind::kPublic, 0); }},
      {"replacement", [](Store& s) { s.replace(1); }},
      {"a new version", [](Store& s) { put(s, Kind::kPublic, kUrl, pattern(700), 0, 1); }},
  };
  for (const Drop& d : drops) {
    SCOPED_TRACE(d.name);
    auto store = make_store(64, quiet());
    const PoolUse empty = store->pool_use();
    put(*store, Kind::kPublic, kUrl, pattern(900), 0, 1);
    const std::string tag = tag_of(*store, kUrl);
    ASSERT_TRUE(store->set_decoded(Kind::kPublic, kUrl, tag.c_str(), pattern(9000).data(), 9000));
    d.drop(*store);
    EXPECT_EQ(decoded_copy(*store, kUrl, tag), "<none>");
    const std::string now = tag_of(*store, kUrl);
    if (!now.empty()) {
      EXPECT_EQ(decoded_copy(*store, kUrl, now), "<none>");  // the new version has none yet
    }
    store->clean_all(Kind::kPublic);
    const PoolUse after = store->pool_use();
    EXPECT_EQ(after.body, empty.body);
    EXPECT_EQ(after.entry, empty.entry);
    EXPECT_EQ(after.head, empty.head);
  }
}

TEST(Decoded, ACopyThePoolsCannotHoldIsNotKeptAndLeavesNothingBehind) {
  auto store = make_store(4, quiet());  // 4 body pages of 31 blocks: 253,952 bytes at most
  const PoolUse empty = store->pool_use();
  put(*store, Kind::kPublic, kUrl, pattern(900), 0, 1);
  const std::string big = pattern(300000);
  EXPECT_FALSE(store->set_decoded(Kind::kPublic, kUrl, tag_of(*store, kUrl).c_str(), big.data(), 300000));
  // The replacement it ran may have taken the entry itself; nothing else is held.
  store->clean_all(Kind::kPublic);
  EXPECT_EQ(store->pool_use().body, empty.body);
  EXPECT_EQ(store->pool_use().entry, empty.entry);
}

TEST(Decoded, AFullPoolMakesRoomAsAStoreDoes) {
  auto store = make_store(4, quiet());  // 124 blocks of 2,048 bytes
  for (int i = 0; i < 3; ++i) {
    put(*store, Kind::kMember, "a.b/m" + std::to_string(i), pattern(30000, i));  // 15 blocks each
    put(*store, Kind::kPublic, "a.b/cold" + std::to_string(i), pattern(30000, i));
  }
  put(*store, Kind::kPublic, kUrl, pattern(900), 0, 1);
  world().clock += 1000;  // past every protection; the page is the one read since
  char head[32];
  for (int i = 0; i < 50; ++i) store->get_data(Kind::kPublic, kUrl, false, nullptr, head, 31, 0, 0, nullptr);
  const std::string tag = tag_of(*store, kUrl);
  const std::string plain = pattern(100000, 4);  // 49 blocks: 16 more than are free
  ASSERT_TRUE(store->set_decoded(Kind::kPublic, kUrl, tag.c_str(), plain.data(), 100000));
  EXPECT_EQ(decoded_copy(*store, kUrl, tag), plain);
  EXPECT_LT(store->entry_total(), 7u);
}

}  // namespace
}  // namespace vor::memstore::test

// Pins: an answer that reads a version in several calls reads it whole, whatever replaces or
// purges it between its reads; later look-ups see only what the table holds now; the pinned
// bytes count in the pools until the last pin goes, and then every byte goes back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "memstore_test_env.h"

namespace vor::memstore::test {
namespace {

constexpr char kUrl[] = "a.b/big";
constexpr uint32_t kLength = 100000;
constexpr uint32_t kSlice = 65536;

std::string tag_of(Store& store, const char* url) {
  char tag[17] = {};
  return store.check(Kind::kPublic, url, nullptr, tag) ? tag : "";
}

// The rest of a pinned body after its first slice, read as an answer reads it.
std::string read_from(Store& store, memcache_entry* pin, bool decoded, uint32_t from, uint32_t length) {
  std::string out(length - from, '\0');
  const int32_t n = store.read_pinned(pin, decoded, from, length, out.data());
  return n == static_cast<int32_t>(length - from) ? out : "<cut at " + std::to_string(n) + ">";
}

struct Drop {
  const char* name;
  std::function<void(Store&)> drop;
};

const Drop kDrops[] = {
    {"a new version", [](Store& s) { put(s, Kind::kPublic, kUrl, pattern(kLength, 5)); }},
    {"exact purge", [](Store& s) { s.clean_this(Kind::kPublic, kUrl); }},
    {"rule purge", [](Store& s) { s.clean_rules(Kind::kPublic, "a.b/b*", 0, 0); }},
    {"purge of everything", [](Store& s) { s.clean_all(Kind::kPublic); }},
    {"purge by type", [](Store& s) { s.clean_type(Kind::kPublic, 0); }},
    {"replacement", [](Store& s) { s.replace(1); }},
};

TEST(Pins, APinnedVersionIsReadWholeAcrossEveryWayItGoes) {
  for (const Drop& d : kDrops) {
    SCOPED_TRACE(d.name);
    auto store = make_store(64, quiet());
    const PoolUse empty = store->pool_use();
    put(*store, Kind::kPublic, kUrl, pattern(kLength));
    const std::string tag = tag_of(*store, kUrl);
    memcache_entry* pin = store->pin(Kind::kPublic, kUrl, tag.c_str());
    ASSERT_NE(pin, nullptr);
    std::string first(kSlice, '\0');
    ASSERT_EQ(store->read_pinned(pin, false, 0, kSlice, first.data()), static_cast<int32_t>(kSlice));

    d.drop(*store);
    // Later look-ups no longer find the version the pin holds.
    char byte;
    EXPECT_EQ(store->get_data(Kind::kPublic, kUrl, true, tag.c_str(), nullptr, 0, 0, 1, &byte), -1);
    EXPECT_EQ(store->pin(Kind::kPublic, kUrl, tag.c_str()), nullptr);
    EXPECT_EQ(first + read_from(*store, pin, false, kSlice, kLength), pattern(kLength));
    const uint64_t held = store->pool_use().body;

    store->unpin(pin);
    EXPECT_LT(store->pool_use().body, held);  // the pinned bytes went back with the pin
    store->clean_all(Kind::kPublic);
    const PoolUse after = store->pool_use();
    EXPECT_EQ(after.body, empty.body);
    EXPECT_EQ(after.entry, empty.entry);
    EXPECT_EQ(after.head, empty.head);
  }
}

TEST(Pins, TheDecodedCopyOfAPinnedVersionStaysReadable) {
  auto store = make_store(64, quiet());
  const PoolUse empty = store->pool_use();
  put(*store, Kind::kPublic, kUrl, pattern(900), 0, 1);
  const std::string tag = tag_of(*store, kUrl);
  const std::string plain = pattern(kLength, 3);
  ASSERT_TRUE(store->set_decoded(Kind::kPublic, kUrl, tag.c_str(), plain.data(), kLength));
  memcache_entry* pin = store->pin(Kind::kPublic, kUrl, tag.c_str());
  ASSERT_NE(pin, nullptr);
  put(*store, Kind::kPublic, kUrl, pattern(900, 1), 0, 1);
  EXPECT_EQ(read_from(*store, pin, true, 0, kLength), plain);
  EXPECT_EQ(read_from(*store, pin, false, 0, 900), pattern(900));
  store->unpin(pin);
  store->clean_all(Kind::kPublic);
  EXPECT_EQ(store->pool_use().body, empty.body);
  EXPECT_EQ(store->pool_use().entry, empty.entry);
}

TEST(Pins, TheLastOfSeveralPinsFreesAndAPinAloneFreesNothing) {
  auto store = make_store(64, quiet());
  const PoolUse empty = store->pool_use();
  put(*store, Kind::kPublic, kUrl, pattern(kLength));
  const std::string tag = tag_of(*store, kUrl);
  EXPECT_EQ(store->pin(Kind::kPublic, kUrl, "0000000000000000"), nullptr);  // another version
  EXPECT_EQ(store->pin(Kind::kPublic, "a.b/absent", tag.c_str()), nullptr);
  EXPECT_EQ(store->pin(Kind::kMember, kUrl, tag.c_str()), nullptr);

  // Pinned and let go while stored: the version stays, as it was.
  memcache_entry* alone = store->pin(Kind::kPublic, kUrl, tag.c_str());
  ASSERT_NE(alone, nullptr);
  store->unpin(alone);
  EXPECT_EQ(body_of(*store, Kind::kPublic, kUrl), pattern(kLength));

  memcache_entry* one = store->pin(Kind::kPublic, kUrl, tag.c_str());
  memcache_entry* two = store->pin(Kind::kPublic, kUrl, tag.c_str());
  store->clean_this(Kind::kPublic, kUrl);
  store->unpin(one);
  EXPECT_EQ(read_from(*store, two, false, 0, kLength), pattern(kLength));
  store->unpin(two);
  EXPECT_EQ(store->pool_use().body, empty.body);
  EXPECT_EQ(store->pool_use().entry, empty.entry);
}

}  // namespace
}  // namespace vor::memstore::test

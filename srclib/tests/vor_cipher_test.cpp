/*
 * Tests the cipher object from its keyed creation to its free. vor_cipher_malloc picks one of
 * three types and a key, and vor_encipher turns a whole buffer into output in one call. Going the
 * other way, vor_cipher_input feeds enciphered bytes in and repeated vor_cipher_get calls take
 * plain bytes out, so held input stays in the object between calls. The cases cover key padding,
 * negative lengths and capacities, the tea type's whole-block output, the input limit, XTEA
 * vectors and a random round trip. vor_cipher_key's text is checked against md5sum.
 */
#include "vor_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vor_tempdir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr release a cipher through vor_cipher_free, so an ASSERT that leaves a test early
// still frees it; a null pointer never reaches the deleter.
struct CipherDeleter {
  void operator()(vor_cipher* c) const { vor_cipher_free(c); }
};
using Cipher = std::unique_ptr<vor_cipher, CipherDeleter>;

// The default key is exactly 16 characters, so it needs neither padding nor cutting; the size is
// narrowed to the int32_t the call takes.
Cipher make(int32_t type, const std::string& key = "0123456789abcdef") {
  return Cipher(vor_cipher_malloc(type, key.data(), int32_t(key.size())));
}

Bytes encipher(vor_cipher* c, const Bytes& in, int32_t cap) {
  // One byte more than cap, with a negative cap clamped to zero, so the buffer is never empty even
  // for the cases that pass a cap of 0 or below.
  Bytes out(size_t(std::max(cap, 0)) + 1, 0xEE);
  int32_t written = -7;
  vor_encipher(c, out.data(), cap, &written, in.data(), int32_t(in.size()));
  // Only the bytes the call reports are kept, so comparing results also compares counts: for
  // example 13 tea bytes at cap 15 leave 8.
  out.resize(size_t(written));
  return out;
}

// Takes everything decipherable in chunks of at most cap bytes.
Bytes drain(vor_cipher* c, int32_t cap) {
  Bytes all;
  Bytes out(static_cast<size_t>(cap));
  int32_t written = 0;
  // Stops when get answers false, since nothing is decipherable yet; the guard bounds the rounds
  // if get never does.
  for (int guard = 0; guard < 100000 && vor_cipher_get(c, out.data(), cap, &written); ++guard) {
    // A get can answer true with nothing written, such as tea with room below 8 bytes; without
    // this break the loop would spin to the guard.
    if (written == 0) break;
    all.insert(all.end(), out.begin(), out.begin() + written);
  }
  return all;
}

// Types other than 1 to 3 give a null object, which the Cipher wrapper holds without calling free.
TEST(Cipher, TypesOutsideOneToThreeAreRefused) {
  for (int32_t type : {0, 4, -1}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(make(type), nullptr);
  }
  for (int32_t type : {1, 2, 3}) EXPECT_NE(make(type), nullptr);
}

// After a refused reset to type 9 the object takes no input (0); a reset to the plain type, even
// with a null key, makes it take input again.
TEST(Cipher, ResetToABadTypeLeavesOnlyFree) {
  Cipher c = make(VOR_CIPHER_TEA);
  EXPECT_FALSE(vor_cipher_reset(c.get(), 9, "k", 1));
  const uint8_t byte = 1;
  EXPECT_EQ(vor_cipher_input(c.get(), &byte, 1), 0);
  EXPECT_TRUE(vor_cipher_reset(c.get(), VOR_CIPHER_PLAIN, nullptr, 0));
  EXPECT_EQ(vor_cipher_input(c.get(), &byte, 1), 1);
}

// The key is cut or zero-padded to 16 bytes: a tea object keyed with the padded or cut form
// enciphers the same.
TEST(Cipher, KeysArePaddedOrCutToSixteenBytes) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  // Built with an explicit length so the zero bytes stay in the string; a plain literal would end
  // at the first zero.
  const std::string padded("abcde\0\0\0\0\0\0\0\0\0\0\0", 16);
  Cipher five = make(VOR_CIPHER_TEA, "abcde");
  Cipher sixteen = make(VOR_CIPHER_TEA, padded);
  EXPECT_EQ(encipher(five.get(), data, 8), encipher(sixteen.get(), data, 8));
  Cipher twenty = make(VOR_CIPHER_TEA, "0123456789abcdefWXYZ");
  Cipher first16 = make(VOR_CIPHER_TEA, "0123456789abcdef");
  EXPECT_EQ(encipher(twenty.get(), data, 8), encipher(first16.get(), data, 8));
  // A NULL key, or a negative length, is the empty key.
  Cipher null_key(vor_cipher_malloc(VOR_CIPHER_TEA, nullptr, 5));
  // Both the null key given length 5 and the key given length -3 must encipher like a key of
  // sixteen zero bytes.
  Cipher negative(vor_cipher_malloc(VOR_CIPHER_TEA, "abc", -3));
  Cipher zeros = make(VOR_CIPHER_TEA, std::string(16, '\0'));
  EXPECT_EQ(encipher(null_key.get(), data, 8), encipher(zeros.get(), data, 8));
  EXPECT_EQ(encipher(negative.get(), data, 8), encipher(zeros.get(), data, 8));
}

TEST(Cipher, OffsetRotatesEachByteByTwoBits) {
  Cipher c = make(VOR_CIPHER_OFFSET);
  // 0xC1 is 11000001; rotated left by two bits it is 00000111, or 0x07, and deciphering 0x07
  // rotates it back to 0xC1.
  EXPECT_EQ(encipher(c.get(), {0xC1}, 1), Bytes{0x07});
  const uint8_t in = 0x07;
  ASSERT_EQ(vor_cipher_input(c.get(), &in, 1), 1);
  EXPECT_EQ(drain(c.get(), 4), Bytes{0xC1});
}

struct TeaCapacityCase {
  // Input length, output capacity and the number of bytes vor_encipher must report.
  int32_t in_len, cap, written;
};
const TeaCapacityCase kTeaCapacity[] = {
    {13, 16, 16}, {13, 15, 8}, {13, 7, 0}, {0, 16, 0}, {8, 8, 8}, {16, 8, 8},
    {1, 8, 8},    {13, 0, 0},  {13, -5, 0},
};

TEST(Cipher, TeaWritesWholeBlocksThatFitTheCapacity) {
  // One object serves every row, and only the output length is compared.
  Cipher c = make(VOR_CIPHER_TEA);
  for (const auto& t : kTeaCapacity) {
    SCOPED_TRACE(testing::Message() << t.in_len << " into " << t.cap);
    EXPECT_EQ(encipher(c.get(), Bytes(size_t(t.in_len), 0x5A), t.cap).size(), size_t(t.written));
  }
}

TEST(Cipher, NegativeLengthsAndCapacitiesCountAsZero) {
  for (int32_t type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    Cipher c = make(type);
    const Bytes in(8, 1);
    Bytes out(8);
    int32_t written = -1;
    // A length of -4 enciphers nothing, and a capacity of -8 below writes nothing either.
    vor_encipher(c.get(), out.data(), 8, &written, in.data(), -4);
    EXPECT_EQ(written, 0);
    vor_encipher(c.get(), out.data(), -8, &written, in.data(), 8);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(vor_cipher_input(c.get(), in.data(), -1), 0);
    // The input of -1 bytes was refused, so nothing is held and get answers false.
    EXPECT_FALSE(vor_cipher_get(c.get(), out.data(), 8, &written));
    ASSERT_EQ(vor_cipher_input(c.get(), in.data(), 8), 1);
    // With 8 bytes held, a negative capacity still answers true but writes zero bytes.
    EXPECT_TRUE(vor_cipher_get(c.get(), out.data(), -3, &written));
    EXPECT_EQ(written, 0);
  }
}

TEST(Cipher, TeaKeepsAPartialBlockForTheNextGet) {
  Cipher c = make(VOR_CIPHER_TEA);
  const Bytes plain = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
  const Bytes sealed = encipher(c.get(), plain, 16);
  ASSERT_EQ(sealed.size(), 16u);
  // 12 of the 16 enciphered bytes go in: one whole block deciphers to the first 8 plain bytes and
  // the other 4 wait for the rest of their block.
  ASSERT_EQ(vor_cipher_input(c.get(), sealed.data(), 12), 1);
  Bytes out(16);
  int32_t written = 0;
  ASSERT_TRUE(vor_cipher_get(c.get(), out.data(), 16, &written));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + written), Bytes(plain.begin(), plain.begin() + 8));
  EXPECT_FALSE(vor_cipher_get(c.get(), out.data(), 16, &written));  // 4 held
  ASSERT_EQ(vor_cipher_input(c.get(), sealed.data() + 12, 4), 1);
  ASSERT_TRUE(vor_cipher_get(c.get(), out.data(), 16, &written));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + written), Bytes(plain.begin() + 8, plain.end()));
  // Below 8 bytes of room: true with nothing written.
  ASSERT_EQ(vor_cipher_input(c.get(), sealed.data(), 8), 1);
  EXPECT_TRUE(vor_cipher_get(c.get(), out.data(), 7, &written));
  EXPECT_EQ(written, 0);
}

TEST(Cipher, InputStopsAtItsLimit) {
  Cipher c = make(VOR_CIPHER_PLAIN);
  // 20496 bytes are taken in one call, after which even one more byte is refused; draining in
  // chunks of 1000 gives all of them back unchanged.
  const Bytes big(20496, 3);
  ASSERT_EQ(vor_cipher_input(c.get(), big.data(), int32_t(big.size())), 1);
  EXPECT_EQ(vor_cipher_input(c.get(), big.data(), 1), 0);
  EXPECT_EQ(drain(c.get(), 1000), big);
}

TEST(Cipher, PlainAndOffsetGetTakeOnlyTheCapacityInOrder) {
  for (int32_t type : {VOR_CIPHER_PLAIN, VOR_CIPHER_OFFSET}) {
    SCOPED_TRACE(type);
    Cipher c = make(type);
    const Bytes plain = {10, 20, 30, 40, 50};
    const Bytes sealed = encipher(c.get(), plain, 5);
    ASSERT_EQ(vor_cipher_input(c.get(), sealed.data(), 5), 1);
    Bytes out(2);
    int32_t written = 0;
    // A capacity of 2 takes only the first two of five bytes; the rest stay queued for the drain,
    // in order.
    ASSERT_TRUE(vor_cipher_get(c.get(), out.data(), 2, &written));
    EXPECT_EQ(out, (Bytes{10, 20}));
    EXPECT_EQ(drain(c.get(), 8), (Bytes{30, 40, 50}));
  }
}

Bytes from_hex(const std::string& hex) {
  Bytes b;
  // Each pair of hex digits becomes one byte; a last odd digit is skipped by the i + 1 < size
  // test.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// Published vectors write words big-endian; this cipher loads them low byte first.
Bytes swap_words(Bytes b) {
  // Reverses each 4-byte group in place; a tail shorter than 4 bytes stays as it is.
  for (size_t i = 0; i + 4 <= b.size(); i += 4) std::reverse(b.begin() + long(i), b.begin() + long(i) + 4);
  return b;
}

TEST(Cipher, TeaMatchesPublishedXteaVectors) {
  const struct {
    const char *key, *plain, *sealed;
  } kVectors[] = {
      {"000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
      {"000102030405060708090a0b0c0d0e0f", "4141414141414141", "e78f2d13744341d8"},
      {"000102030405060708090a0b0c0d0e0f", "5a5b6e278948d77f", "4141414141414141"},
      {"00000000000000000000000000000000", "4142434445464748", "a0390589f8b8efa5"},
      {"00000000000000000000000000000000", "4141414141414141", "ed23375a821a8c2d"},
      {"00000000000000000000000000000000", "70e1225d6e4e7655", "4141414141414141"},
  };
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.plain);
    const Bytes key = swap_words(from_hex(v.key));
    // The key is word-swapped too and passed at its full 16 bytes.
    Cipher c(vor_cipher_malloc(VOR_CIPHER_TEA, key.data(), 16));
    const Bytes sealed = swap_words(from_hex(v.sealed));
    // Each vector is checked both ways: enciphering plain must give sealed, and feeding sealed
    // back must drain to plain.
    EXPECT_EQ(encipher(c.get(), swap_words(from_hex(v.plain)), 8), sealed);
    ASSERT_EQ(vor_cipher_input(c.get(), sealed.data(), 8), 1);
    EXPECT_EQ(drain(c.get(), 8), swap_words(from_hex(v.plain)));
  }
}

// Model: whatever is enciphered in random chunks and fed back in random splits comes out as the
// same stream (tea with each chunk zero-padded to whole blocks), at any output capacity.
TEST(Cipher, RandomChunksSplitsAndCapacitiesRoundTrip) {
  // The seed goes into the trace, so a failing run can be repeated by fixing it.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int32_t type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    // Sender and receiver are separate objects of one type, keyed alike.
    Cipher sender = make(type), receiver = make(type);
    for (int round = 0; round < 200; ++round) {
      Bytes plain(rng() % 300);
      for (auto& b : plain) b = uint8_t(rng());
      Bytes expected = plain;
      // Tea pads each chunk with zeros to a multiple of 8: 13 bytes become 16, the last 3 zero;
      // the other two types keep the length.
      if (type == VOR_CIPHER_TEA) expected.resize((plain.size() + 7) / 8 * 8, 0);
      // A capacity of 8 above the input length always leaves room for tea's padded last block.
      const Bytes sealed = encipher(sender.get(), plain, int32_t(plain.size()) + 8);
      ASSERT_EQ(sealed.size(), expected.size());
      Bytes got;
      size_t fed = 0;
      // Runs until every sealed byte is fed and every expected byte is out; the guard stops a
      // receiver that never delivers.
      for (int guard = 0; guard < 10000 && (fed < sealed.size() || got.size() < expected.size()); ++guard) {
        if (fed < sealed.size()) {
          // Pieces of 1 to 40 bytes, never past what remains, so tea block edges fall anywhere in
          // the split.
          const size_t piece = std::min<size_t>(sealed.size() - fed, 1 + rng() % 40);
          ASSERT_EQ(vor_cipher_input(receiver.get(), sealed.data() + fed, int32_t(piece)), 1);
          fed += piece;
        }
        // Capacities of 1 to 30 are at times below 8, where tea gives nothing even while a block
        // waits.
        const int32_t cap = int32_t(1 + rng() % 30);
        Bytes out(static_cast<size_t>(cap));
        int32_t written = 0;
        // False means nothing can be given yet; the loop feeds more and tries again.
        if (vor_cipher_get(receiver.get(), out.data(), cap, &written)) {
          got.insert(got.end(), out.begin(), out.begin() + written);
        }
      }
      ASSERT_EQ(got, expected);
    }
  }
}

std::string md5sum_prefix(const std::string& text) {
  vor::test::TempDir dir;
  const std::string path = dir.file("joined");
  vor::test::write_file(path, text);
  // The first 16 hex characters of md5sum's digest, the length vor_cipher_key writes into a
  // 17-byte buffer.
  return vor::test::shell_output("md5sum '" + path + "'").substr(0, 16);
}

TEST(Cipher, KeyTextIsTheMd5OfBothStringsFirst64Characters) {
  // 100 a's and 74 characters: each string gives only its first 64 characters, so 128 are joined
  // and hashed.
  const std::string long_a(100, 'a'), long_b = std::string(70, 'q') + "tail";
  const struct {
    const char *first, *second;
    std::string joined;
  } kKeys[] = {
      {nullptr, nullptr, ""},
      {"alpha", nullptr, "alpha"},
      {nullptr, "beta", "beta"},
      {"alpha", "beta", "alphabeta"},
      {long_a.c_str(), long_b.c_str(), long_a.substr(0, 64) + long_b.substr(0, 64)},
  };
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.joined);
    char out[17];
    vor_cipher_key(out, sizeof out, k.first, k.second);
    EXPECT_EQ(std::string(out), md5sum_prefix(k.joined));
  }
}

// The text goes into exactly the size given: the zeroed size bytes, at most size - 1 characters.
TEST(Cipher, KeyTextStaysInsideTheGivenSize) {
  char full[17];
  // The full 16-character text, against which each smaller size is compared.
  vor_cipher_key(full, sizeof full, "x", "y");
  // Size 0 must leave the buffer untouched, size 1 holds only the terminator, size 16 holds 15
  // characters, and sizes 17 and 40 hold all 16.
  for (int32_t size : {0, 1, 16, 17, 40}) {
    SCOPED_TRACE(size);
    auto out = std::make_unique<char[]>(size_t(std::max(size, 1)));
    out[0] = 'Z';
    vor_cipher_key(out.get(), size, "x", "y");
    if (size == 0) {
      EXPECT_EQ(out[0], 'Z');
      continue;
    }
    // For example size 16 keeps 15 characters, while size 40 keeps 16 because the text is no
    // longer.
    const size_t chars = size_t(std::min(size - 1, 16));
    EXPECT_EQ(std::string(out.get()), std::string(full, chars));
    // Every byte from the text's end to size - 1 must be zero, not just the one after the text.
    for (int32_t i = int32_t(chars); i < size; ++i) EXPECT_EQ(out[size_t(i)], '\0');
  }
}

}  // namespace

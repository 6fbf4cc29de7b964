// The stream cipher's variants enciphering and deciphering 16 KB chunks, beside OpenSSL's
// AES-128-ECB on the same chunks; figures print as bytes per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "vor_cipher.h"

namespace {

// Each iteration handles exactly one chunk, so SetBytesProcessed multiplies the iteration count by
// this size to give bytes per second.
constexpr int32_t kChunk = 16384;
// The 16 key bytes, without the terminating NUL, are passed with an explicit length of 16; they
// also serve as the AES-128 key in the OpenSSL benchmark.
const char kKey[] = "0123456789abcdef";

void BM_Encipher(benchmark::State& state) {
  // state.range(0) carries the variant constant registered by the Arg calls below, so one function
  // measures all three variants.
  vor_cipher* c = vor_cipher_malloc(int32_t(state.range(0)), kKey, 16);
  std::vector<uint8_t> in(kChunk, 0x5A), out(kChunk);
  int32_t written = 0;
  for (auto _ : state) {
    vor_encipher(c, out.data(), kChunk, &written, in.data(), kChunk);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
  vor_cipher_free(c);
}
BENCHMARK(BM_Encipher)->Arg(VOR_CIPHER_PLAIN)->Arg(VOR_CIPHER_OFFSET)->Arg(VOR_CIPHER_TEA);

void BM_Decipher(benchmark::State& state) {
  vor_cipher* c = vor_cipher_malloc(int32_t(state.range(0)), kKey, 16);
  std::vector<uint8_t> sealed(kChunk, 0x5A), out(kChunk);
  int32_t written = 0;
  for (auto _ : state) {
    // Deciphering is measured as feeding the bytes in and then taking up to kChunk bytes out; the
    // input is a constant fill.
    vor_cipher_input(c, sealed.data(), kChunk);
    vor_cipher_get(c, out.data(), kChunk, &written);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
  vor_cipher_free(c);
}
BENCHMARK(BM_Decipher)->Arg(VOR_CIPHER_PLAIN)->Arg(VOR_CIPHER_OFFSET)->Arg(VOR_CIPHER_TEA);

void BM_OpensslAes128Ecb(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(kKey), nullptr);
  // With padding off, only whole 16-byte blocks are written; kChunk is 1024 such blocks, so
  // nothing is held back between calls.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> in(kChunk, 0x5A), out(kChunk + 16);
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), kChunk);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_OpensslAes128Ecb);

}  // namespace


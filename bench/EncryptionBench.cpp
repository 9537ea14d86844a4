// Segment encryption through the encryption coder against calling AES-256-GCM
// directly: 32 KiB segments (as the package writes them) encrypted with
// EncryptionCoder::newEncodedData and decrypted with newDecodedData (no compression,
// so only the cipher, the coder and the process-wide transform limit are measured),
// beside EVP_AEAD_CTX_seal/open with a fresh nonce on the same buffers.
//
// KAVRELL_BENCH_BYTES sets the bytes per pass (default 16 MiB; suffixes K, M, G;
// the goal is measured at 1G). Passes larger than 64 MiB walk the same 64 MiB of
// segments again, so memory stays small.
#include <benchmark/benchmark.h>
#include <openssl/aead.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/Crypto.h"
#include "platform/CryptoKey.h"
#include "repository/io/EncryptionCoder.h"

namespace kavrell {
namespace {

constexpr size_t kSegmentLength = 32 * 1024;
constexpr uint64_t kMaxSampleBytes = uint64_t(64) << 20;
constexpr size_t kNonce = Crypto::kGCMNonceLength;
constexpr size_t kTag = Crypto::kGCMTagLength;

uint64_t passBytes() { return bench::benchBytes(uint64_t(16) << 20, kSegmentLength); }
size_t sampleSegments() { return size_t(std::min(passBytes(), kMaxSampleBytes) / kSegmentLength); }
uint64_t passSegments() { return passBytes() / kSegmentLength; }

const std::vector<std::vector<uint8_t>>& plainSegments() {
  static const std::vector<std::vector<uint8_t>> segments = [] {
    std::vector<std::vector<uint8_t>> all(sampleSegments(), std::vector<uint8_t>(kSegmentLength));
    std::mt19937_64 random(7);
    for (auto& segment : all) {
      for (auto& b : segment) b = uint8_t(random());
    }
    return all;
  }();
  return segments;
}

CryptoKeyRef sharedKey() {
  static const CryptoKeyRef key = CryptoKey::generate(256);
  return key;
}

const EncryptionCoder& coder() {
  static const EncryptionCoder shared(sharedKey(), &CompressionProfile::forLevel(0));
  return shared;
}

// The library's own context for the same key.
struct DirectContext {
  DirectContext() {
    EVP_AEAD_CTX_zero(&context);
    if (EVP_AEAD_CTX_init(&context, EVP_aead_aes_256_gcm(), sharedKey()->bytes(), sharedKey()->length(),
                          EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr) != 1) {
      std::abort();
    }
  }
  ~DirectContext() { EVP_AEAD_CTX_cleanup(&context); }
  EVP_AEAD_CTX context;
};

const EVP_AEAD_CTX* direct() {
  static DirectContext shared;
  return &shared.context;
}

// nonce || cipher text || tag, as both sides produce it.
void directSeal(const uint8_t* plain, size_t length, uint8_t* out) {
  RAND_bytes(out, kNonce);
  size_t written = 0;
  if (EVP_AEAD_CTX_seal(direct(), out + kNonce, &written, length + kTag, out, kNonce, plain, length, nullptr, 0) != 1) {
    std::abort();
  }
}

const std::vector<std::vector<uint8_t>>& sealedSegments() {
  static const std::vector<std::vector<uint8_t>> segments = [] {
    std::vector<std::vector<uint8_t>> all;
    for (const auto& plain : plainSegments()) {
      all.emplace_back(plain.size() + kNonce + kTag);
      directSeal(plain.data(), plain.size(), all.back().data());
    }
    return all;
  }();
  return segments;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(passSegments() * kSegmentLength));
}

void BM_EncryptThroughCoder(benchmark::State& state) {
  const auto& segments = plainSegments();
  for (auto _ : state) {
    for (uint64_t i = 0; i < passSegments(); ++i) {
      const auto& plain = segments[i % segments.size()];
      uint8_t type = 0;
      SegmentBytes encoded = coder().newEncodedData(plain.data(), plain.size(), type);
      benchmark::DoNotOptimize(encoded->data());
    }
  }
  finish(state);
}

void BM_EncryptDirect(benchmark::State& state) {
  const auto& segments = plainSegments();
  for (auto _ : state) {
    for (uint64_t i = 0; i < passSegments(); ++i) {
      const auto& plain = segments[i % segments.size()];
      // A new buffer per segment, as any caller that keeps the result needs.
      std::vector<uint8_t> out(plain.size() + kNonce + kTag);
      directSeal(plain.data(), plain.size(), out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  finish(state);
}

void BM_DecryptThroughCoder(benchmark::State& state) {
  const auto& segments = sealedSegments();
  for (auto _ : state) {
    for (uint64_t i = 0; i < passSegments(); ++i) {
      const auto& sealed = segments[i % segments.size()];
      SegmentBytes decoded = coder().newDecodedData(sealed.data(), sealed.size(), kSegmentLength, 0x10);
      benchmark::DoNotOptimize(decoded->data());
    }
  }
  finish(state);
}

void BM_DecryptDirect(benchmark::State& state) {
  const auto& segments = sealedSegments();
  for (auto _ : state) {
    for (uint64_t i = 0; i < passSegments(); ++i) {
      const auto& sealed = segments[i % segments.size()];
      std::vector<uint8_t> out(kSegmentLength);
      size_t written = 0;
      if (EVP_AEAD_CTX_open(direct(), out.data(), &written, out.size(), sealed.data(), kNonce, sealed.data() + kNonce,
                            sealed.size() - kNonce, nullptr, 0) != 1) {
        std::abort();
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  finish(state);
}

BENCHMARK(BM_EncryptThroughCoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncryptDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecryptThroughCoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecryptDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavrell

BENCHMARK_MAIN();

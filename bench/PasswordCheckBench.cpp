// Time of one archive password check: one PBKDF2-HMAC-SHA256 derivation with the
// iterations written into new key material, then the verifier comparison. It is slow
// on purpose (each guess of an attacker who copied the key file costs as much).
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/KLException.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"

namespace kavrell {
namespace {

PlistDictionary wrapperFor(const std::string& password) {
  PlistDictionary wrapper;
  RepositorySecurityMaps::setWrapperPassword(wrapper, password, "password");
  return wrapper;
}

// The check made on every open of a password-protected archive: derive, confirm, make the key.
void BM_PasswordCheck(benchmark::State& state) {
  const std::string password = "correct horse battery staple";
  PlistDictionary wrapper = wrapperFor(password);
  for (auto _ : state) {
    CryptoKeyRef key = RepositorySecurityMaps::newKeyFromPassword(wrapper, &password, "password");
    benchmark::DoNotOptimize(key);
  }
  state.counters["iterations"] = double(RepositorySecurityMaps::passwordIterations());
}
BENCHMARK(BM_PasswordCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// A wrong guess costs the same whole derivation before it is refused.
void BM_WrongPasswordRefused(benchmark::State& state) {
  PlistDictionary wrapper = wrapperFor("correct horse battery staple");
  const std::string guess = "a wrong guess";
  for (auto _ : state) {
    try {
      RepositorySecurityMaps::newKeyFromPassword(wrapper, &guess, "password");
      state.SkipWithError("a wrong password was accepted");
    } catch (const KLException&) {
    }
  }
}
BENCHMARK(BM_WrongPasswordRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

// Unwrapping the archive key from a key-file wrapper (check plus decryption).
void BM_UnwrapKey(benchmark::State& state) {
  const std::string password = "correct horse battery staple";
  PlistDictionary inner{{"key", PlistData(32, 0x5a)}, {"key.type", "AES"}, {"key.length", 256}};
  PlistDictionary wrapper;
  RepositorySecurity::wrapPropertyList(inner, wrapper, "wrapped", password, "password");
  for (auto _ : state) {
    PlistDictionary unwrapped = RepositorySecurity::unwrapPropertyList(wrapper, "wrapped", &password, "password");
    benchmark::DoNotOptimize(unwrapped);
    RepositorySecurity::wipeKeyInfo(unwrapped);
  }
}
BENCHMARK(BM_UnwrapKey)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavrell

BENCHMARK_MAIN();

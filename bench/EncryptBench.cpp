// Speed of encrypting and decrypting an archive, against reading the archive's files.
//
// The captured tree is the one of bench/MaintenanceBenchTree.h (default 1 GiB).
//
// - BM_EncryptDecrypt: the encrypt command, encrypting the plain archive in the first
//   iteration and decrypting it in the second (the key kept without a password); counter
//   "ratio" = run time / the time to read every file of the archive package to its end,
//   as cat does, timed in the same iteration (goal at most 3).
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/MaintenanceBenchTree.h"
#include "commands/EncryptCommand.h"
#include "repository/io/SecurityInfo.h"

namespace {

bool toggle(const std::string& archive) {
  auto info = kavrell::SecurityInfo::makeWithRepositoryDirectory(kavrell::WBPath::pathWithPath(archive));
  auto command = kavrell::EncryptCommand::make();
  command->setSubcommand(info->usesEncryption() ? kavrell::EncryptCommand::kDecrypt : kavrell::EncryptCommand::kEncrypt);
  return kavrell::bench::runOverArchive(command, archive);
}

void BM_EncryptDecrypt(benchmark::State& state) {
  kavrell::bench::timeAgainstReading(state, kavrell::bench::CapturedTree::shared("encrypt-bench"), "encrypt", toggle);
}
BENCHMARK(BM_EncryptDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // The key file goes into the user's library: a folder of the bench's own stands in.
  std::string home = "/tmp/encrypt-bench-home-XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  const int status = kavrell::bench::runMaintenanceBenchmarks(argc, argv, toggle);
  std::filesystem::remove_all(home);
  return status;
}

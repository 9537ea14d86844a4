// Fuzz target: the small files of an archive package that hold settings and security
// state. Byte 0 picks the file the rest of the input becomes, in an archive folder of
// the scratch folder:
//   0 "settings.plist" (the archive's settings), 1 "security.plist", 2 the key file of
//   an archive whose security file says it is encrypted, 3 ".share", 4 ".lock".
// Each file is then read through its reader as an action would read it. Bad input
// must raise a KLException, never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "platform/PropertyList.h"
#include "platform/testing/FuzzSupport.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/AccessFileFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/SaladFile.h"

namespace kavrell {
namespace {

using testing::FuzzScratchFolder;

constexpr const char* kArchiveUUID = "0F6B1C2E-3D4A-4B5C-8D9E-A0B1C2D3E4F5";

const std::string& archiveFolder() {
  static const std::string folder = [] {
    std::string path = FuzzScratchFolder::shared().at("settings-archive");
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// Only the file under test stays, so each input is read on its own.
void clearArchiveFolder() {
  for (const auto& entry : std::filesystem::directory_iterator(archiveFolder())) std::filesystem::remove(entry.path());
}

void readSettings() {
  auto package = RepositoryPackage::makeWithRepositoryPath(archiveFolder());
  package->loadSettings();
  package->allSettings();
  package->captureCompressionLevel();
  package->compactCompressionLevel();
  package->dopplerSearchLevel();
  package->mightHaveCompactableSpace();
}

void readSecurityFile() {
  auto info = SecurityInfo::infoForRepositoryPath(archiveFolder());
  if (!info) return;
  info->securityInfo();
  info->usesEncryption();
  info->allDataEncrypted();
  info->hasRecoveryKey();
  info->encryptionDescription();
  info->securityUUID();
}

void readKeyFile(const std::string& keyFile) {
  static const PlistData securityFile = dataFromPropertyList(
      PlistDictionary{{"UUID", kArchiveUUID}, {"encryption", PlistDictionary{{"data", true}, {"desc", "256-bit AES"}}}},
      PropertyListFormat::XML);
  const std::string path = archiveFolder() + "/" + SecurityInfo::kSecurityFileName;
  FuzzScratchFolder::writeFile(path, securityFile.data(), securityFile.size());
  auto info = SecurityInfo::infoForRepositoryPath(archiveFolder());
  info->setAlternateKeyFilePath(keyFile);
  info->encryptKeyInfo();
  info->hasEncryptionKeyPassword();
}

template <class Counters>
void readAccessFile(const std::string& path) {
  Counters counters;
  SaladFile<Counters>(WBFileContent::contentOfPath(path), Counters::recipe()).readValuesReporting(counters);
}

}  // namespace
}  // namespace kavrell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrell;
  if (size < 1) return 0;
  const int kind = data[0] % 5;
  clearArchiveFolder();
  const std::string& folder = archiveFolder();
  static const std::string keyFile = FuzzScratchFolder::shared().at("archive-key.plist");
  const char* names[] = {RepositoryPackage::kSettingsFileName, SecurityInfo::kSecurityFileName, nullptr,
                         RepositoryPackage::kShareFileName, RepositoryPackage::kLockFileName};
  const std::string path = names[kind] ? folder + "/" + names[kind] : keyFile;
  FuzzScratchFolder::writeFile(path, data + 1, size - 1);
  try {
    switch (kind) {
      case 0: readSettings(); break;
      case 1: readSecurityFile(); break;
      case 2: readKeyFile(keyFile); break;
      case 3: readAccessFile<ShareCounters>(path); break;
      default: readAccessFile<LockCounters>(path); break;
    }
  } catch (const KLException&) {
  }
  return 0;
}

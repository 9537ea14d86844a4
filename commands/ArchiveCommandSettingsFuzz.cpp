// Fuzz target: the engine's side of the archive command settings. Any byte stream is read
// as message frames with the classes the protocol admits; each call is checked against
// the protocol and its setting decoded and handed on. A frame or setting is taken or
// refused with "IPC" (the link closes); anything else is a crash. A setting handed on
// carries what its declaration promises (an item, a picker of an admitted class).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerPicker.h"
#include "foundation/KLException.h"
#include "ipc/MessageFormat.h"
#include "ipc/ProtocolDeclaration.h"
#include "commands/ArchiveCommandSettings.h"

namespace {

using namespace kavrell;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Takes every setting and checks what arrives.
class CheckingSettings : public ArchiveCommandSettings {
 public:
  void setRepositoryRef(RepositoryReference::Ref) override {}
  void setPassword(std::optional<std::string>) override {}
  void setAlternateKeyFilePath(std::optional<std::string>) override {}
  void setLockBreaker(bool) override {}
  void setLayerPicker(std::shared_ptr<LayerPicker> picker) override {
    if (!picker) return;
    if (!archiveCommandProtocol().method("setLayerPicker")->arguments.at(0).count(picker->className()))
      fault("a picker of a class the protocol does not admit was handed on");
    (void)picker->description();
  }
  void addTargetPath(const WBPathRef& path) override {
    if (!path) fault("no target path");
  }
  void setIgnoreHistory(bool) override {}
  void setDeferDeDup(bool) override {}
  void setDisableSnapshots(bool) override {}
  void setPostVerify(bool) override {}
  void setSettings(std::optional<PlistDictionary>) override {}
  void addNodeIdentifiedBy(const std::shared_ptr<const FullyQualifiedIdentifier>& identifier) override {
    if (!identifier) fault("no item handed on");
    if (identifier->identifiers().size() != identifier->length()) fault("an item's length differs from its parts");
    (void)identifier->description();
  }
  void setRestoreVolume(std::shared_ptr<WBVolumeInfo>) override {}
  void setIncludeDeleted(bool) override {}
  void setOwnershipEdict(int32_t) override {}
  void setRecallPath(const std::string&) override {}
  void setRecoverLostFiles(bool) override {}
  void setRecoverCorruptFiles(bool) override {}
  void setCorrectionMode(int32_t) override {}
  void setUseAutoRepair(bool) override {}
  void setRecoveryRepositoryPath(std::optional<std::string>) override {}
  void setVersion(uint64_t) override {}
  void setConfigurationIndex(uint64_t) override {}
  void setMinimumFreeRatio(double) override {}
  void setStack(std::optional<std::string>) override {}
  void setStackDisplayName(std::optional<std::string>) override {}
  void setVerificationLevel(int32_t) override {}
  void setSubcommand(int32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ProtocolDeclaration& protocol = archiveCommandProtocol();
  MessageFrameReader reader(protocol.classes());
  reader.append(data, size);
  CheckingSettings settings;
  try {
    while (auto message = reader.next()) {
      if (message->isReply()) continue;
      protocol.checkCall(*message);
      (void)applyArchiveSetting(*message, settings);
    }
  } catch (const KLException& e) {
    if (e.name() != KLException::IPC) {
      std::fprintf(stderr, "a setting raised %s: %s\n", e.name().c_str(), e.reason().c_str());
      std::abort();
    }
  }
  return 0;
}

// ArchiveCommandSettings: the settings the archive verbs give their command, whichever
// process the command runs in. The wrappers set them through these faces; for a command
// in this process they reach the command object, for one in an engine they travel as
// messages of the archive command protocol, which the engine serves beside the command's
// CommandMessaging (exportArchiveCommand, installed in the engine at start-up).
//
// Every setting crosses, so the command of every action verb may run in an engine: the
// archive, its password and key file, the lock breaker, the layer choice, the capture's
// targets and switches, the creation settings, the items, destination volume, switches
// and recall folder of restore and recall, the repair options, the stack, the cascade's
// post-verify and the stack audit's level. Objects cross as keyed archives of the
// classes the protocol names (the layer pickers the tool makes, item identifiers of
// texts); a volume crosses as its coded mount point and is looked up afresh in the engine.
//
// The repair, stack, cascade and stack-audit faces are implemented by their command
// classes themselves (the stack commands live above this library), so the in-process
// form (and so the engine's side) reaches them by a cast.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "ipc/MessageConnection.h"
#include "platform/PlistValue.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {

class CommandMessaging;
class FullyQualifiedIdentifier;
class LayerPicker;
class ProtocolDeclaration;
class RepositoryCommand;
class WBVolumeInfo;

class RepositoryCommandSettings {
 public:
  virtual ~RepositoryCommandSettings() = default;
  virtual void setRepositoryRef(RepositoryReference::Ref reference) = 0;
  // The password crosses as a message argument; messages are never logged.
  virtual void setPassword(std::optional<std::string> password) = 0;
  virtual void setAlternateKeyFilePath(std::optional<std::string> path) = 0;
  virtual void setLockBreaker(bool on) = 0;
  virtual void setLayerPicker(std::shared_ptr<LayerPicker> picker) = 0;
};

class CaptureCommandSettings : public virtual RepositoryCommandSettings {
 public:
  virtual void addTargetPath(const WBPathRef& path) = 0;
  virtual void setIgnoreHistory(bool on) = 0;
  virtual void setDeferDeDup(bool on) = 0;
  virtual void setDisableSnapshots(bool on) = 0;
  virtual void setPostVerify(bool on) = 0;
};

class CreateRepositoryCommandSettings : public virtual RepositoryCommandSettings {
 public:
  virtual void setSettings(std::optional<PlistDictionary> settings) = 0;
};

class RestoreCommandSettings : public virtual RepositoryCommandSettings {
 public:
  virtual void addNodeIdentifiedBy(const std::shared_ptr<const FullyQualifiedIdentifier>& identifier) = 0;
  virtual void setRestoreVolume(std::shared_ptr<WBVolumeInfo> volume) = 0;
  virtual void setIncludeDeleted(bool on) = 0;
  virtual void setOwnershipEdict(int32_t edict) = 0;
};

class RecallCommandSettings : public virtual RestoreCommandSettings {
 public:
  virtual void setRecallPath(const std::string& path) = 0;
};

class RepairCommandSettings {
 public:
  virtual ~RepairCommandSettings() = default;
  virtual void setRecoverLostFiles(bool on) = 0;
  virtual void setRecoverCorruptFiles(bool on) = 0;
  virtual void setCorrectionMode(int32_t mode) = 0;
};

// The options of the archive window's maintenance commands: repair's automatic repair
// and recovery archive, the redundancy change's scheme and level, compact's free-space
// ratio.
class MaintenanceCommandSettings {
 public:
  virtual ~MaintenanceCommandSettings() = default;
  virtual void setUseAutoRepair(bool on) = 0;
  virtual void setRecoveryRepositoryPath(std::optional<std::string> path) = 0;
  virtual void setVersion(uint64_t version) = 0;
  virtual void setConfigurationIndex(uint64_t index) = 0;
  virtual void setMinimumFreeRatio(double ratio) = 0;
};

class StackCommandSettings {
 public:
  virtual ~StackCommandSettings() = default;
  virtual void setStack(std::optional<std::string> identifier) = 0;
  virtual void setStackDisplayName(std::optional<std::string> name) = 0;
};

class CascadeCommandSettings {
 public:
  virtual ~CascadeCommandSettings() = default;
  virtual void setPostVerify(bool on) = 0;
};

class VerifyStackCommandSettings {
 public:
  virtual ~VerifyStackCommandSettings() = default;
  virtual void setVerificationLevel(int32_t level) = 0;
};

class EncryptCommandSettings {
 public:
  virtual ~EncryptCommandSettings() = default;
  // 0 encrypt, 1 decrypt, 2 recover the key.
  virtual void setSubcommand(int32_t subcommand) = 0;
};

// Every setting above, as the wrappers and the action verbs reach a command of any kind.
// setPostVerify serves capture and cascade alike.
class ArchiveCommandSettings : public CaptureCommandSettings,
                               public CreateRepositoryCommandSettings,
                               public RecallCommandSettings,
                               public RepairCommandSettings,
                               public MaintenanceCommandSettings,
                               public StackCommandSettings,
                               public CascadeCommandSettings,
                               public VerifyStackCommandSettings,
                               public EncryptCommandSettings {
 public:
  using CaptureCommandSettings::setPostVerify;
};

// A command of this process: each setting goes straight to it; one of another class than
// the command's raises wrongClassName ("Bug" for the tool's own command: a wrapper that
// does not fit its verb).
class LocalArchiveCommandSettings : public ArchiveCommandSettings {
 public:
  // Raises wrongClassName when the command does not work on an archive.
  explicit LocalArchiveCommandSettings(CommandMessaging& command, const char* wrongClassName = KLException::Bug);
  void setRepositoryRef(RepositoryReference::Ref reference) override;
  void setPassword(std::optional<std::string> password) override;
  void setAlternateKeyFilePath(std::optional<std::string> path) override;
  void setLockBreaker(bool on) override;
  void setLayerPicker(std::shared_ptr<LayerPicker> picker) override;
  void addTargetPath(const WBPathRef& path) override;
  void setIgnoreHistory(bool on) override;
  void setDeferDeDup(bool on) override;
  void setDisableSnapshots(bool on) override;
  void setPostVerify(bool on) override;
  void setSettings(std::optional<PlistDictionary> settings) override;
  void addNodeIdentifiedBy(const std::shared_ptr<const FullyQualifiedIdentifier>& identifier) override;
  void setRestoreVolume(std::shared_ptr<WBVolumeInfo> volume) override;
  void setIncludeDeleted(bool on) override;
  void setOwnershipEdict(int32_t edict) override;
  void setRecallPath(const std::string& path) override;
  void setRecoverLostFiles(bool on) override;
  void setRecoverCorruptFiles(bool on) override;
  void setCorrectionMode(int32_t mode) override;
  void setUseAutoRepair(bool on) override;
  void setRecoveryRepositoryPath(std::optional<std::string> path) override;
  void setVersion(uint64_t version) override;
  void setConfigurationIndex(uint64_t index) override;
  void setMinimumFreeRatio(double ratio) override;
  void setStack(std::optional<std::string> identifier) override;
  void setStackDisplayName(std::optional<std::string> name) override;
  void setVerificationLevel(int32_t level) override;
  void setSubcommand(int32_t subcommand) override;

 private:
  template <typename T>
  T& commandAs(const char* what);
  [[noreturn]] void wrongClass(const std::string& what) const;

  RepositoryCommand* repository_;
  CommandMessaging& command_;
  const char* wrongClassName_;
};

// A command in an engine, over one link to it.
class RemoteArchiveCommandSettings : public ArchiveCommandSettings {
 public:
  explicit RemoteArchiveCommandSettings(std::shared_ptr<MessageConnection> link);
  // An archive named by its path (the only kind the tool makes) crosses as the path.
  void setRepositoryRef(RepositoryReference::Ref reference) override;
  void setPassword(std::optional<std::string> password) override;
  void setAlternateKeyFilePath(std::optional<std::string> path) override;
  void setLockBreaker(bool on) override;
  // Raises "Bug" for a picker of a class the protocol does not carry.
  void setLayerPicker(std::shared_ptr<LayerPicker> picker) override;
  void addTargetPath(const WBPathRef& path) override;
  void setIgnoreHistory(bool on) override;
  void setDeferDeDup(bool on) override;
  void setDisableSnapshots(bool on) override;
  void setPostVerify(bool on) override;
  void setSettings(std::optional<PlistDictionary> settings) override;
  void addNodeIdentifiedBy(const std::shared_ptr<const FullyQualifiedIdentifier>& identifier) override;
  void setRestoreVolume(std::shared_ptr<WBVolumeInfo> volume) override;
  void setIncludeDeleted(bool on) override;
  void setOwnershipEdict(int32_t edict) override;
  void setRecallPath(const std::string& path) override;
  void setRecoverLostFiles(bool on) override;
  void setRecoverCorruptFiles(bool on) override;
  void setCorrectionMode(int32_t mode) override;
  void setUseAutoRepair(bool on) override;
  void setRecoveryRepositoryPath(std::optional<std::string> path) override;
  void setVersion(uint64_t version) override;
  void setConfigurationIndex(uint64_t index) override;
  void setMinimumFreeRatio(double ratio) override;
  void setStack(std::optional<std::string> identifier) override;
  void setStackDisplayName(std::optional<std::string> name) override;
  void setVerificationLevel(int32_t level) override;
  void setSubcommand(int32_t subcommand) override;

 private:
  std::shared_ptr<MessageConnection> link_;
};

// The archive command protocol: CommandMessaging and the settings above. Registers the
// archived classes its settings carry.
const ProtocolDeclaration& archiveCommandProtocol();
// Decodes one call of a setting and hands it to settings; false for a method that is no
// setting (CommandMessaging's). An argument that does not decode raises "IPC" or "Data".
bool applyArchiveSetting(Message& call, ArchiveCommandSettings& settings);
// The engine's export of its command: the settings of the command's class reach it, the
// rest is CommandMessaging; a setting of another class closes the link ("IPC").
ExportedObject exportArchiveCommand(std::shared_ptr<CommandMessaging> command);

// Whether the tool runs the verb's command in an engine: its wrapper sets the command
// through these faces alone (the other wrappers also reach into the command object).
bool archiveCommandRunsInEngine(const std::string& commandName);

}  // namespace kavrell

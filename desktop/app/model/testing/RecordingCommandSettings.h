// RecordingCommandSettings: a stand-in for an engine command's settings that writes each
// setting it is given as one line ("addTargetPath /a", "setLayerPicker 4-6"), so a test
// can compare what a window command set with a table.
#pragma once

#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "commands/ArchiveCommandSettings.h"
#include "foundation/WBPath.h"

namespace kavrell::testing {

// Overrides reduce their argument to text and hand it to one of the two note overloads, which
// append to calls; setLayerPicker appends directly. Only the text is kept, so a test sees the
// order and repeats of the calls but cannot read a setting back.
class RecordingCommandSettings : public ArchiveCommandSettings {
 public:
  // In call order, with repeated settings kept as separate lines.
  std::vector<std::string> calls;

  // A null reference and a reference without a path both read "none".
  void setRepositoryRef(RepositoryReference::Ref reference) override {
    note("setRepositoryRef " + (reference && reference->path() ? *reference->path() : std::string("none")));
  }
  // The value is dropped, so a password and nullopt leave the same line; the line tells only that
  // the setter ran.
  void setPassword(std::optional<std::string>) override { note("setPassword"); }
  void setAlternateKeyFilePath(std::optional<std::string>) override { note("setAlternateKeyFilePath"); }
  // The flag widens to the int64_t overload of note: true gives "setLockBreaker 1", false
  // "setLockBreaker 0".
  void setLockBreaker(bool on) override { note("setLockBreaker", on); }
  // "setLayerPicker 4-6" for layers 4 through 6.
  void setLayerPicker(std::shared_ptr<LayerPicker> picker) override;
  void addTargetPath(const WBPathRef& path) override { note("addTargetPath " + path->path()); }
  void setIgnoreHistory(bool on) override { note("setIgnoreHistory", on); }
  void setDeferDeDup(bool on) override { note("setDeferDeDup", on); }
  void setDisableSnapshots(bool on) override { note("setDisableSnapshots", on); }
  void setPostVerify(bool on) override { note("setPostVerify", on); }
  void setSettings(std::optional<PlistDictionary>) override { note("setSettings"); }
  // Needs a non-null identifier. Parts are joined with a leading slash and a part that is not a
  // string shows as "?", so "a", a number and "b" give "addNodeIdentifiedBy /a/?/b".
  void addNodeIdentifiedBy(const std::shared_ptr<const FullyQualifiedIdentifier>& identifier) override {
    std::string text;
    for (const auto& part : identifier->identifiers()) text += "/" + (part.isString() ? part.stringValue() : "?");
    note("addNodeIdentifiedBy " + text);
  }
  void setRestoreVolume(std::shared_ptr<WBVolumeInfo>) override { note("setRestoreVolume"); }
  void setIncludeDeleted(bool on) override { note("setIncludeDeleted", on); }
  void setOwnershipEdict(int32_t edict) override { note("setOwnershipEdict", edict); }
  void setRecallPath(const std::string& path) override { note("setRecallPath " + path); }
  void setRecoverLostFiles(bool on) override { note("setRecoverLostFiles", on); }
  void setRecoverCorruptFiles(bool on) override { note("setRecoverCorruptFiles", on); }
  void setCorrectionMode(int32_t mode) override { note("setCorrectionMode", mode); }
  void setUseAutoRepair(bool on) override { note("setUseAutoRepair", on); }
  // An absent path reads "none".
  void setRecoveryRepositoryPath(std::optional<std::string> path) override {
    note("setRecoveryRepositoryPath " + path.value_or("none"));
  }
  void setVersion(uint64_t version) override { note("setVersion", int64_t(version)); }
  void setConfigurationIndex(uint64_t index) override { note("setConfigurationIndex", int64_t(index)); }
  // std::to_string writes six decimals, so 0.25 is recorded as "setMinimumFreeRatio 0.250000" and
  // a test's table must spell it that way.
  void setMinimumFreeRatio(double ratio) override { note("setMinimumFreeRatio " + std::to_string(ratio)); }
  void setStack(std::optional<std::string>) override { note("setStack"); }
  void setStackDisplayName(std::optional<std::string>) override { note("setStackDisplayName"); }
  void setVerificationLevel(int32_t level) override { note("setVerificationLevel", level); }
  void setSubcommand(int32_t subcommand) override { note("setSubcommand", subcommand); }

 private:
  void note(const std::string& call) { calls.push_back(call); }
  // Joins name and value with one space: "setVersion" and 3 give "setVersion 3".
  void note(const std::string& name, int64_t value) { calls.push_back(name + " " + std::to_string(value)); }
};

}  // namespace kavrell::testing

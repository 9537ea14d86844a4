// SnapshotUtilityWrapper: the verb sweepsnapshots. It asks the engine's "install"
// command, started with administrator privileges through the hoist, to delete the
// product's stale snapshots on the volumes that hold the paths given (older than the
// cutoff, or the helper preference's age) and, with --mountpoints, the stale snapshot
// mount folders. It names no archive and waits for the command's reply.
//
// Paths are made absolute against the working folder where they enter; the command
// finds each one's volume. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tool/CommandWrapper.h"

namespace kavrell {

class SnapshotUtilityWrapper : public CommandWrapper {
 public:
  explicit SnapshotUtilityWrapper(const ToolVerbProfile& profile) : CommandWrapper(profile) {}

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), CommandWrapper::optionTables());
  }
  bool canMonitorViaStatus() const override { return false; }

  void cutoffOption(const std::string& argument);
  void mountpointsOption() { mountpoints_ = true; }
  void parseNonOptionArgument(const std::string& argument) override;
  void setup() override;

  const std::optional<double>& ageOption() const { return ageOption_; }
  // The install parameters setup sends: "snap_vols", "snap_dirs", "snap_age".
  PlistDictionary installParameters() const;

 private:
  void sendInstallParameters(const PlistDictionary& parameters);

  std::optional<double> ageOption_;
  std::optional<std::vector<std::string>> volumePaths_;
  bool mountpoints_ = false;
};

void registerSnapshotUtilityWrapper();

}  // namespace kavrell

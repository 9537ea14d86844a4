// CreateRepositoryCommandWrapper: the wrapper of the create verb ("create <archive>
// [ --settings <values> ]"). Its archive argument names an archive that must not exist
// yet (".varnia" is added when the name has no extension). The creation settings come
// from --ratio n:m (an error-correction level) and -s/--settings key=value,... (the
// archive settings a new archive may be given, their values typed as booleans, numbers or
// texts); later options replace equal keys of earlier ones. A password (-p) or key file
// (-k), taken as every archive verb takes them, makes the command encrypt the new
// archive; once it is made, one line on standard error names the key file, without
// which (or the archive's recovery passphrase) the archive cannot be opened. The
// settings are handed to the command in setup. The command runs without the progress
// display: the tool waits for its reply.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"
#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class CreateRepositoryCommandWrapper : public RepositoryCommandWrapper {
 public:
  explicit CreateRepositoryCommandWrapper(const ToolVerbProfile& profile);

  // The setting keys --settings accepts.
  static const std::vector<std::string>& creationSettingKeys();

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), RepositoryCommandWrapper::optionTables());
  }

  bool canMonitorViaStatus() const override { return false; }

  // The new archive's path: it need not (and must not) exist.
  void parseRequiredArguments(int argc, char** argv) override;
  // Hands the settings gathered to the command, then the base setup.
  void setup() override;
  // Runs the command; a new encrypted archive's key file is named.
  void doIt() override;
  // The line that names an encrypted archive's key file.
  static std::string keyFileNotice(const std::string& keyFile);

  // Option handlers.
  void ratioOption(const std::string& text);
  void settingsOption(const std::string& text);
  // The settings gathered so far; none until an option gave one.
  const std::optional<PlistDictionary>& creationSettings() const { return specialSettings_; }

 private:
  void addSettings(const PlistDictionary& settings);

  std::optional<PlistDictionary> specialSettings_;
  std::string archivePath_;
};

}  // namespace kavrell

// EncryptCommandWrapper: the wrapper of the recoverkey verb ("recoverkey <archive>
// --passphrase -|<phrase>"). It recovers a lost archive key from the archive's recovery
// copy with the passphrase ("-" reads one line from standard input) and installs it
// under the archive password given with -p, or without one. A missing or empty
// passphrase ends the run (status 1) before the command starts. The command runs without
// the progress display: the tool waits for its reply.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include <string>

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class EncryptCommandWrapper : public RepositoryCommandWrapper {
 public:
  static constexpr size_t kPassphraseMaxLength = 8192;

  explicit EncryptCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), RepositoryCommandWrapper::optionTables());
  }
  bool canMonitorViaStatus() const override { return false; }

  // Refuses a run without a passphrase, then the base setup, then asks the command to
  // recover the key.
  void setup() override;

  void passphraseOption(const std::string& text);

 private:
  bool passphraseSet_ = false;
};

}  // namespace kavrell

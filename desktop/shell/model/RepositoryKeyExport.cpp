/*
 * Saves backup copies of an archive's key file and recovery passphrase at places the user picks.
 * saveEm drives it: for each chosen backup askForPlace runs a save panel, then saved() runs the
 * copy or write and turns an exception into a log entry and an alert. Both writers hand their
 * bytes to SecurityInfo::writeFileAtomically and keep them in a buffer that wipes itself.
 */
#include "desktop/shell/model/RepositoryKeyExport.h"

#include <fcntl.h>

#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/model/PanelRequest.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "platform/Crypto.h"
#include "repository/io/SecurityInfo.h"

namespace kavrell {

namespace {

// Read and write for the owner only.
constexpr mode_t kBackupMode = 0600;

// The bytes are wiped when they go: the key file may hold the key in clear.
struct WipedBytes {
  PlistData bytes;
  // Being a destructor, this also wipes when a read or write throws.
  ~WipedBytes() { Crypto::cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

RepositoryKeyExport::RepositoryKeyExport(std::string repositoryName, std::string encryptionKeyFilePath,
                                         std::optional<std::string> passphrase)
    : repositoryName_(std::move(repositoryName)),
      keyFilePath_(std::move(encryptionKeyFilePath)),
      passphrase_(std::move(passphrase)) {}

// Without a passphrase there is nothing to wipe.
RepositoryKeyExport::~RepositoryKeyExport() {
  if (passphrase_) Crypto::cleanse(*passphrase_);
}

std::string RepositoryKeyExport::saveButtonTitle() const {
  return exportKey() || exportPassphrase() ? "Make Backups" : "Live Recklessly";
}

void RepositoryKeyExport::copyKeyFile(const std::string& from, const std::string& to) {
  WipedBytes data;
  WBFileContentRef source = WBFileContent::contentOfPath(from);
  source->openForReading();
  try {
    // Read straight into the wiping buffer, so no plain copy stays behind in this function.
    data.bytes = source->readWhole();
  } catch (...) {
    // Closes the source after a failed read; the rethrow then carries the read's own exception to
    // saved().
    source->closeReturningException();
    throw;
  }
  source->close();
  SecurityInfo::writeFileAtomically(to, data.bytes, kBackupMode);
}

void RepositoryKeyExport::writePassphrase(const std::string& passphrase, const std::string& to) {
  WipedBytes data{PlistData(passphrase.begin(), passphrase.end())};
  SecurityInfo::writeFileAtomically(to, data.bytes, kBackupMode);
}

std::optional<std::string> RepositoryKeyExport::askForPlace(const std::string& title, const std::string& name,
                                                            const std::string& type) {
  PanelRequest panel = PanelRequest::savePanel();
  panel.title = title;
  panel.nameFieldStringValue = name;
  panel.allowedFileTypes = {type};
  panel.extensionHidden = true;
  panel.canCreateDirectories = true;
  // An accepted panel with an empty path counts as cancelled.
  if (panel.runModal() != kPanelOKResponse || panel.path().empty()) return std::nullopt;
  return panel.path();
}

bool RepositoryKeyExport::saved(const std::string& message, const std::function<void()>& save) {
  try {
    save();
    return true;
  } catch (const std::exception& e) {
    const auto* kl = dynamic_cast<const KLException*>(&e);
    // Other standard exceptions are wrapped as IO failures, so the log and the alert handle one
    // type.
    const KLException failure = kl ? *kl : KLException(KLException::IO, e.what());
    Logr::logMessageWithExceptionDetails(kLogFailure, nullptr, message, &failure);
    AlertRequest alert;
    alert.style = kAlertStyleCritical;
    alert.messageText = message;
    alert.informativeText = failure.description();
    alert.addButton("OK");
    alert.runModal();
    return false;
  }
}

// Nothing is remembered between calls: after a failed passphrase save, the next call asks for the
// key's place again.
bool RepositoryKeyExport::saveEm() {
  if (exportKey()) {
    if (auto place = askForPlace("Save Encryption Key", repositoryName_ + " Backup Encryption Key.plist", "plist")) {
      // Returning here means that the passphrase panel is not shown after a failed key save.
      if (!saved("The encryption key could not be saved", [&] { copyKeyFile(keyFilePath_, *place); })) return false;
      Logr::log(kLogPlain, "Encryption key backup saved at " + *place);
    }
  }
  if (exportPassphrase()) {
    if (auto place = askForPlace("Save Passphrase", repositoryName_ + " Recovery Passphrase.txt", "txt")) {
      if (!saved("The passphrase could not be saved", [&] { writePassphrase(*passphrase_, *place); })) return false;
      Logr::log(kLogPlain, "Recovery passphrase backup saved at " + *place);
    }
  }
  return true;
}

}  // namespace kavrell

// RepositoryInstallExportController: the dialog, after a key was installed, that offers
// to save backups of the archive's key file and of its recovery passphrase. A thin view
// of RepositoryKeyExport: the check boxes, the button's title, and "saveEm", which
// closes the dialog only when every chosen backup was saved (a failure was shown and
// the dialog stays). GUI thread only.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "desktop/shell/model/RepositoryKeyExport.h"

class QCheckBox;
class QPushButton;

namespace kavrell {

class RepositoryInstallExportController : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kLayoutName = "RepositoryInstallExport";

  RepositoryInstallExportController(const std::string& repositoryName, const std::string& encryptionKeyFilePath,
                                    const std::optional<std::string>& passphrase, QWidget* parent = nullptr);

  RepositoryKeyExport& model() { return model_; }
  // Runs application-modal; answers the dialog's result.
  int runModel();

  // Actions.
  void updateState();
  void saveEm();

  QCheckBox* exportKeyButton = nullptr;
  QCheckBox* exportPassphraseButton = nullptr;
  QPushButton* saveEmButton = nullptr;

 private:
  RepositoryKeyExport model_;
};

}  // namespace kavrell

/*
 * Decides whether a password or key file was given in vain and says so on the console and in the
 * log. The text is composed first; only when there is one is the archive's security file read,
 * through a controller that cannot write.
 */
#include "tool/UnusedKeyNotice.h"

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "repository/io/SecurityInfo.h"
#include "tool/ToolMessages.h"

namespace kavrell {

namespace {

// The security file of an archive, read and never written: no scribble is made, promoted
// or removed.
class ReadOnlySecurityFile : public SecurityFileController {
 public:
  explicit ReadOnlySecurityFile(WBPathRef directory)
      : directory_(directory), primary_(directory->pathOfChild(SecurityInfo::kSecurityFileName)) {}
  WBPathRef directory() const override { return directory_; }
  // Names the primary file even when a scribble copy lies beside it.
  WBPathRef readablePath() override { return primary_; }
  // A request to write through this controller is a programming error, so it raises Bug rather
  // than hand out a path.
  WBPathRef writablePath() override {
    throw KLException(KLException::Bug, "security file is open for reading only").setStrPath(primary_->path());
  }
  bool promoteDeferringCleanup(const DispatchQueue*) override { return false; }
  void sanitize() override {}

 private:
  WBPathRef directory_;
  WBPathRef primary_;
};

// The notice for what was given ("" when nothing was).
std::string noticeText(bool passwordGiven, bool keyFileGiven) {
  // The case of both comes first; either test below would otherwise name just one of them.
  if (passwordGiven && keyFileGiven) return "the archive is not encrypted; the password and the key file are not used";
  if (passwordGiven) return "the archive is not encrypted; the password is not used";
  if (keyFileGiven) return "the archive is not encrypted; the key file is not used";
  return std::string();
}

}  // namespace

bool UnusedKeyNotice::archiveShowsEncryption(const std::string& packagePath) {
  WBPathRef folder = WBPath::pathWithPath(packagePath);
  SecurityInfo info(std::make_shared<ReadOnlySecurityFile>(folder), folder);
  return info.usesEncryption() || info.encryptionTraces().has_value();
}

void UnusedKeyNotice::noteIfUnused(const std::string& packagePath, bool passwordGiven, bool keyFileGiven) {
  const std::string text = noticeText(passwordGiven, keyFileGiven);
  // With nothing given, the archive is not touched at all.
  if (text.empty()) return;
  try {
    if (archiveShowsEncryption(packagePath)) return;
  } catch (const std::exception& e) {
    // Failure to read is logged for debugging only and ends here, so it cannot stop the command
    // that follows.
    LogLine line = Logr::log(kLogDebug, "cannot tell whether the archive is encrypted");
    Logr::log(kLogDebug, line, e);
    return;
  }
  Logr::log(kLogCaution, text);
  ToolConsoleLine(text);
}

}  // namespace kavrell

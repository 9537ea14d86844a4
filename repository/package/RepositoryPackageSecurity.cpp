// RepositoryPackage: the archive's key security. The package holds one SecurityInfo
// ("security.plist" and the key file) and makes its RepositorySecurity on first use; the
// key security reaches the package through a small host object that holds it weakly.
//
// An archive that was encrypted must never be taken for a plain one because its
// security file was lost or damaged: the next capture would store its data in the
// clear. Before the archive is opened, a security file that says "not encrypted" is
// checked against what else shows encryption (its recovery copy or key file, and the
// first record of the data file, unless the file says the archive was decrypted: the
// old records then still lie in free space until it is zeroed).
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileContent.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ContentReader.h"
#include "repository/io/Envelope.h"
#include "repository/io/FileSource.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/PromotionJournal.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

namespace {

// Fills (free space) that may come before the first record before the search gives up.
constexpr int kEnvelopesBeforeFirstRecord = 64;

// Whether the first record of the data file holds its body as an encrypted segment.
// Reads headers only (no key needed); a file that cannot be read shows nothing.
bool firstRecordIsEncrypted(const WBPathRef& dataFile) {
  if (!dataFile->exists()) return false;
  try {
    WBFileContentRef content = WBFileContent::contentOfPath(dataFile->path());
    content->openForReading();
    auto source = std::make_shared<FileSource>(content);
    const uint64_t end = content->eof();
    uint64_t position = 0;
    {
      // The component header: recorded length (u64), then where the records begin (u64).
      auto header = source->sourceEnvelopeAt(0)->contentReaderWithDecoder(nullptr);
      header->readUInt64();
      position = header->readUInt64();
      header->close();
    }
    for (int i = 0; i < kEnvelopesBeforeFirstRecord && position < end; ++i) {
      EnvelopeRef envelope = source->envelopeAt(position);
      if (auto record = std::dynamic_pointer_cast<SourceEnvelope>(envelope)) {
        auto reader = record->contentReaderWithDecoder(nullptr);
        reader->readUInt8();   // version
        reader->readUInt8();   // type
        reader->readUInt32();  // number
        const uint16_t flags = reader->readUInt16();
        const bool encrypted =
            (flags & kPackageFlagEncodedSegment) && segmentIsEncrypted(reader->readEncodedSegmentInfo().type);
        reader->close();
        return encrypted;
      }
      position += envelope->physicalLength();
    }
  } catch (const KLException& e) {
    Logr::log(kLogDebug, KLException(e).setDetail("first record of the data file not read", "Check"));
  }
  return false;
}

// The security file of a package: a scribble the promotion journal names is part of a
// commit that the next open finishes, so it is not a leftover to remove.
class PackageSecurityFileScribble : public SecurityFileScribble {
 public:
  explicit PackageSecurityFileScribble(WBPathRef directory)
      : SecurityFileScribble(SecurityInfo::kSecurityFileName, directory), directory_(std::move(directory)) {}
  void sanitize() override {
    if (PromotionJournal(directory_).pending()) return;
    SecurityFileScribble::sanitize();
  }

 private:
  WBPathRef directory_;
};

class PackageSecurityHost : public SecurityRepository {
 public:
  explicit PackageSecurityHost(std::weak_ptr<RepositoryPackage> package) : package_(std::move(package)) {}
  std::string securityDisplayName() const override {
    auto package = package_.lock();
    return package ? package->displayName() : std::string();
  }
  std::shared_ptr<SecurityInfo> securityInfo() override {
    auto package = package_.lock();
    return package ? package->securityInfo() : nullptr;
  }

 private:
  std::weak_ptr<RepositoryPackage> package_;
};

}  // namespace

std::shared_ptr<SecurityInfo> RepositoryPackage::securityInfo() {
  if (!securityInfo_) {
    WBPathRef folder = packageDirectoryPath();
    securityInfo_ = folder->directory()
                        ? std::make_shared<SecurityInfo>(std::make_shared<PackageSecurityFileScribble>(folder), folder)
                        : SecurityInfo::makeWithRepositoryDirectory(folder);
  }
  return securityInfo_;
}

std::shared_ptr<RepositorySecurity> RepositoryPackage::security() {
  if (!security_) {
    securityHost_ = std::make_shared<PackageSecurityHost>(weak_from_this());
    security_ = std::make_shared<RepositorySecurity>(securityHost_);
    security_->setDelegate(securityDelegate_.lock());
  }
  return security_;
}

void RepositoryPackage::refuseLostEncryption() {
  std::shared_ptr<SecurityInfo> info = securityInfo();
  if (info->usesEncryption()) return;
  std::optional<std::string> evidence = info->encryptionTraces();
  if (!evidence && !info->encryptionRemoved() &&
      firstRecordIsEncrypted(packageDirectoryPath()->pathOfChild(kDataFileName)))
    evidence = "encrypted records";
  if (!evidence) return;
  throw KLException(KLException::Security, "security file of an encrypted archive is missing or damaged")
      .setFile(packageDirectoryPath()->pathOfChild(SecurityInfo::kSecurityFileName)->path())
      .setDetail(*evidence, "Evidence")
      .setFlag(".DataBad");
}

void RepositoryPackage::setSecurityDelegate(const std::shared_ptr<RepositorySecurityDelegate>& delegate) {
  securityDelegate_ = delegate;
  if (security_) security_->setDelegate(delegate);
}

}  // namespace kavrell

// RepositoryPackage: creation, paths, controller lists and the access-mode steps.
#include "repository/package/RepositoryPackage.h"

#include <sys/stat.h>

#include <cerrno>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {

RepositoryPackage::RepositoryPackage(Private, std::shared_ptr<WBDirectory> directory)
    : directory_(std::move(directory)) {}

RepositoryPackage::~RepositoryPackage() = default;

RepositoryPackage::Ref RepositoryPackage::makeWithRepositoryDirectory(std::shared_ptr<WBDirectory> directory) {
  if (!directory) throw KLException(KLException::Bug, "archive package needs a directory object");
  return std::make_shared<RepositoryPackage>(Private{}, std::move(directory));
}

RepositoryPackage::Ref RepositoryPackage::makeWithRepositoryPath(const std::string& path) {
  auto info = WBFileInfo::infoForPath(path);
  if (!info || !info->exists()) {
    KLException e(KLException::IO, "no such archive");
    e.setExplanation("norep").setStrPath(path);
    if (info) e.setFileInfo(*info);
    throw e;
  }
  auto directory = info->asDirectory();
  if (!directory) throw KLException(KLException::IO, "archive path is not a package").setFileInfo(*info);
  return makeWithRepositoryDirectory(directory);
}

RepositoryPackage::Ref RepositoryPackage::makeCreatingRepository(const std::string& name,
                                                                 const std::string& parentDirectory) {
  auto parent = WBPath::pathWithPath(parentDirectory);
  auto path = parent->pathOfChild(name);
  if (::mkdir(path->path().c_str(), 0775) != 0) {
    int err = errno;
    KLException e(KLException::IO, "cannot create repository package");
    e.setPOSIXErr(err, "mkdir").setStrPath(path->path());
    if (auto info = WBFileInfo::infoForPathObject(path)) e.setFileInfo(*info);
    throw e;
  }
  return makeWithRepositoryPath(path->path());
}

std::string RepositoryPackage::completePath() const { return directory_->path(); }
std::string RepositoryPackage::displayName() const { return directory_->displayName(); }
std::shared_ptr<WBVolumeInfo> RepositoryPackage::volume() const { return directory_->volumeInfo(); }
WBPathRef RepositoryPackage::packageDirectoryPath() const { return directory_->pathObject(); }

WBPathRef RepositoryPackage::componentPathWithName(const std::string& name) const {
  return directory_->pathObject()->pathOfChild(name);
}

WBFileContentRef RepositoryPackage::componentFileContentWithName(const std::string& name) const {
  return WBFileContent::contentOfPathObject(componentPathWithName(name));
}

}  // namespace kavrell

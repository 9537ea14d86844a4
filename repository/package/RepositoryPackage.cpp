// RepositoryPackage: creation, paths, controller lists and the access-mode steps.
#include "repository/package/RepositoryPackage.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {

namespace {

// A path given by a user or read from a file, taken from the current folder when it is
// relative (or ""), with repeated slashes, "." components and a trailing slash dropped;
// ".." is kept (removing it by text would be wrong through a symbolic link).
std::string absolutePath(const std::string& path) {
  std::string joined = path;
  if (path.empty() || path[0] != '/') {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) {
        throw KLException(KLException::IO, "cannot find current folder").setPOSIXErr(errno, "getcwd").setStrPath(path);
      }
      buffer.resize(buffer.size() * 2);
    }
    joined = std::string(buffer.data()) + "/" + path;
  }
  std::string clean;
  size_t start = 0;
  while (start < joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string_view part(joined.data() + start, end - start);
    if (!part.empty() && part != ".") {
      clean.push_back('/');
      clean.append(part);
    }
    start = end + 1;
  }
  return clean.empty() ? std::string("/") : clean;
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

RepositoryPackage::RepositoryPackage(Private, std::shared_ptr<WBDirectory> directory)
    : directory_(std::move(directory)) {}

RepositoryPackage::~RepositoryPackage() = default;

RepositoryPackage::Ref RepositoryPackage::makeWithRepositoryDirectory(std::shared_ptr<WBDirectory> directory) {
  if (!directory) throw KLException(KLException::Bug, "archive package needs a directory object");
  // Every component path is joined to the package folder's: it is made absolute (and
  // plain) once, here, whatever the current folder becomes later.
  if (absolutePath(directory->path()) != directory->path())
    return makeWithRepositoryPath(directory->path());
  return std::make_shared<RepositoryPackage>(Private{}, std::move(directory));
}

RepositoryPackage::Ref RepositoryPackage::makeWithRepositoryPath(const std::string& path) {
  const std::string absolute = absolutePath(path);
  auto info = WBFileInfo::infoForPath(absolute);
  if (!info || !info->exists()) {
    KLException e(KLException::IO, "no such archive");
    e.setExplanation("norep").setStrPath(absolute);
    if (info) e.setFileInfo(*info);
    throw e;
  }
  auto directory = info->asDirectory();
  if (!directory) throw KLException(KLException::IO, "archive path is not a package").setFileInfo(*info);
  return std::make_shared<RepositoryPackage>(Private{}, std::move(directory));
}

RepositoryPackage::Ref RepositoryPackage::makeCreatingRepository(const std::string& name,
                                                                 const std::string& parentDirectory) {
  if (!isPlainName(name)) {
    throw KLException(KLException::IO, "cannot create repository package")
        .setPOSIXErr(EINVAL, "mkdir")
        .setDetail(name, "Name");
  }
  auto parent = WBPath::pathWithPath(absolutePath(parentDirectory));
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
  // A component is a file of the package folder itself, never one beside or below it.
  if (!isPlainName(name))
    throw KLException(KLException::Bug, "archive component name is not a plain name").setDetail(name, "Name");
  return directory_->pathObject()->pathOfChild(name);
}

WBFileContentRef RepositoryPackage::componentFileContentWithName(const std::string& name) const {
  return WBFileContent::contentOfPathObject(componentPathWithName(name));
}

}  // namespace kavrell

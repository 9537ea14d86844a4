/*
 * Builds archive references that hold nothing but an absolute path and answers url, path and name
 * from that string without looking at the disk. The factories for a path and a URL pass their
 * input through absoluteRepositoryPath, so a later change of the current folder cannot move a
 * reference. decode has no such folder to go by and drops a path that is not absolute.
 */
#include "repository/package/RepositoryPathReference.h"

#include "foundation/Archiving.h"
#include "foundation/WBPath.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

RepositoryPathReference::RepositoryPathReference(Private, std::optional<std::string> absolutePath)
    : repositoryPath_(std::move(absolutePath)) {}

RepositoryPathReference::Ref RepositoryPathReference::referenceToURL(const std::optional<std::string>& fileURL) {
  WBPathRef item = fileURL ? WBPath::pathWithURL(*fileURL) : nullptr;
  if (!item) return nullptr;
  return std::make_shared<RepositoryPathReference>(Private{}, absoluteRepositoryPath(item->path()));
}

RepositoryPathReference::Ref RepositoryPathReference::referenceToPath(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  return std::make_shared<RepositoryPathReference>(Private{}, absoluteRepositoryPath(*path));
}

RepositoryPathReference::Ref RepositoryPathReference::referenceToRepository(const RepositoryPackage& repository) {
  return referenceToPath(repository.completePath());
}

std::optional<std::string> RepositoryPathReference::url() const {
  if (!repositoryPath_) return std::nullopt;
  return WBPath::pathWithPath(*repositoryPath_)->url();
}

std::optional<std::string> RepositoryPathReference::path() const { return repositoryPath_; }

std::optional<std::string> RepositoryPathReference::name() const {
  if (!repositoryPath_) return std::nullopt;
  return WBDupBasename(*repositoryPath_);
}

std::optional<std::string> RepositoryPathReference::displayName() const {
  // The base asks for the name of the item on disk, extension included: "/a/Home.varnia" shows as
  // "Home.varnia" while it is reachable and as "Home" once it is not.
  if (auto shown = RepositoryReference::displayName()) return shown;
  auto plain = name();
  if (!plain) return std::nullopt;
  return repositoryNameWithoutExtension(*plain);
}

bool RepositoryPathReference::isEqual(const PlistObject& other) const {
  // The cast is to the base class, so a bookmark reference with the same path is equal too. A
  // reference without a path equals nothing, itself included.
  auto reference = dynamic_cast<const RepositoryReference*>(&other);
  return reference && path() && reference->path() == path();
}

void RepositoryPathReference::encodeWithCoder(KeyedArchiver& coder) const {
  // Without a path the key is left out, which decode reads back as a reference without a path.
  if (repositoryPath_) coder.encodeObject(*repositoryPath_, "path");
}

PlistObjectRef RepositoryPathReference::decode(KeyedUnarchiver& coder) {
  auto path = decodeStringObjectForKey(coder, "path");
  // A stored path has no folder to be relative to: only an absolute one names the archive.
  if (path && (path->empty() || (*path)[0] != '/')) path.reset();
  return std::make_shared<RepositoryPathReference>(Private{}, path);
}

}  // namespace kavrell

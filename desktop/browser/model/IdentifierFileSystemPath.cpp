/*
 * Translates both ways between paths and identifier chains. Going in, a path is made absolute,
 * matched against its volume's mount point, and the remaining components are appended one by one
 * after the owner and the volume. Going out, the chain is walked from the root down, each link
 * adding its part to the path, and a name that cannot be placed ends the walk without a path.
 */
#include "desktop/browser/model/IdentifierFileSystemPath.h"

#include <filesystem>
#include <vector>

#include "foundation/WBPath.h"
#include "platform/PlistObjectOf.h"

namespace kavrell {
namespace {

// Empty parts are dropped, so "/Volumes//Data/" gives "Volumes" and "Data", and "/" gives no
// components, which puts every absolute path below the root volume.
std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> components;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) components.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return components;
}

// The components of path below base; none when path does not lie at or below base.
std::optional<std::vector<std::string>> componentsBelow(const std::string& path, const std::string& base) {
  auto all = componentsOf(path);
  auto prefix = componentsOf(base);
  // Compared by whole components, so "/Volumes/Data2" is not below "/Volumes/Data" as a plain text
  // prefix would have it. The size test must come first, since std::equal reads as many entries of
  // all as prefix has.
  if (prefix.size() > all.size() || !std::equal(prefix.begin(), prefix.end(), all.begin())) return std::nullopt;
  return std::vector<std::string>(all.begin() + long(prefix.size()), all.end());
}

std::shared_ptr<WBVolumeInfo> mountedVolume(const VolumeIdentifier& volume, const VolumeResolver& resolver) {
  // A given resolver replaces the default entirely: its nullptr means not mounted and is not
  // looked up again.
  return resolver ? resolver(volume) : volume.closestOnlineVolume();
}

}  // namespace

bool isSafeItemName(const std::string& name) {
  // A std::string can hold a NUL, but C file calls would cut the name there and reach a different
  // item.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

FullyQualifiedIdentifierRef fullyQualifiedIdentifierWithPath(const std::string& path,
                                                             const ClientIdentifierRef& client) {
  std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  auto volume = WBVolumeInfo::volumeInfoForPath(absolute);
  if (!volume) return nullptr;
  auto below = componentsBelow(absolute, volume->path());
  // A path that runs through a symbolic link may be spelled outside the mount point of the volume
  // it lies on; its real path is tried then. The spelling as given comes first, so its names are
  // kept where it already fits.
  if (!below) below = componentsBelow(WBPath::realPath(absolute)->cPath(), volume->path());
  if (!below) return nullptr;
  auto identifier = FullyQualifiedIdentifier::make(PlistObjectRef(client));
  identifier = identifier->fullyQualifiedIdentifierByAppendingIdentifier(
      PlistObjectRef(VolumeIdentifier::makeWithVolume(*volume)));
  for (auto& component : *below) identifier = identifier->fullyQualifiedIdentifierByAppendingIdentifier(component);
  return identifier;
}

std::optional<std::string> fileSystemRepresentation(const FullyQualifiedIdentifier& identifier,
                                                    const VolumeResolver& resolver) {
  const PlistValue& leaf = identifier.leafIdentifier();
  if (objectOf<ClientIdentifier>(leaf)) return std::nullopt;
  if (auto volume = objectOf<VolumeIdentifier>(leaf)) {
    auto mounted = mountedVolume(*volume, resolver);
    if (!mounted) return std::nullopt;
    return mounted->path();
  }
  std::string name = identifier.nameOfLeafIdentifier();
  if (!isSafeItemName(name)) return std::nullopt;
  return name;
}

std::optional<std::string> fileSystemPath(const FullyQualifiedIdentifier& identifier, const VolumeResolver& resolver) {
  // Walked top down without recursion: identifiers can be as deep as the paths they name.
  std::vector<const FullyQualifiedIdentifier*> chain;
  // Links run from leaf to parent, so the chain is collected first and then read backwards.
  for (const FullyQualifiedIdentifier* link = &identifier; link; link = link->fullyQualifiedIdentifierOfParent().get())
    chain.push_back(link);
  std::optional<std::string> path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const FullyQualifiedIdentifier& link = **it;
    // A missing representation means different things: an owner simply adds nothing, while a name
    // without one must end the walk.
    bool isName = !objectOf<ClientIdentifier>(link.leafIdentifier()) && !objectOf<VolumeIdentifier>(link.leafIdentifier());
    auto representation = fileSystemRepresentation(link, resolver);
    if (isName) {
      // A name needs the place it lies in: no safe name or no parent path, no path.
      if (!representation || !path) return std::nullopt;
      path = (std::filesystem::path(*path) / *representation).string();
    } else if (representation) {
      // An unmounted volume leaves path unset, so the first name below it answers none. With the
      // volume mounted at "/Volumes/Data", the names "a" and "b" lead to "/Volumes/Data/a" and
      // then "/Volumes/Data/a/b".
      path = path ? (std::filesystem::path(*path) / *representation).string() : *representation;
    }
  }
  return path;
}

WBFileInfo::Ref fileInfo(const FullyQualifiedIdentifier& identifier, const VolumeResolver& resolver) {
  auto path = fileSystemPath(identifier, resolver);
  // An identifier of an owner alone has no path, and a resolver may supply a mount point that is
  // not absolute; neither yields file information.
  if (!path || path->empty() || path->front() != '/') return nullptr;
  return WBPath::pathWithPath(*path)->hardenedReal()->fileInfo();
}

}  // namespace kavrell

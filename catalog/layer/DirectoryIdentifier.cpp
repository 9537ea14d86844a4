/*
 * Names a folder by its volume's identifier plus the path components below the volume root, and
 * writes and reads that name as a record. The base class does the comparing, hashing, formatting
 * and writing through the virtual count() and subComponent(), so a kind mainly supplies its own
 * storage. Public indexes count the volume name as component 0, while subComponent() and the
 * vectors start at component 1, hence the index - 1 and index + 1 steps. Records are read by
 * SimpleDirectoryIdentifier in the order assembleContents writes them: volume, count, strings.
 */
#include "catalog/layer/DirectoryIdentifier.h"

#include <cstdio>
#include <functional>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {
namespace {

// Empty pieces are dropped, so "/Users//bob/" gives Users and bob, and an empty path gives no
// components, which stands for the volume root.
std::vector<std::string> pathComponents(const std::string& relative) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) components.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

KLException componentIndexOutOfRange(const DirectoryIdentifier& identifier, uint64_t index) {
  return KLException(KLException::Bug, "directory identifier component index out of range")
      .setLongLongDetail(int64_t(index), "index")
      .setLongLongDetail(int64_t(identifier.count()), "count");
}

}  // namespace

// ---- DirectoryIdentifier ----

DirectoryIdentifier::DirectoryIdentifier(VolumeIdentifierRef volumeID) : volumeID_(std::move(volumeID)) {
  if (!volumeID_) throw KLException(KLException::Bug, "directory identifier without volume identifier");
}

std::string DirectoryIdentifier::componentAtIndex(uint64_t index) const {
  // Answered before the range check, so that an identifier read with a stored count of 0 still has
  // its volume name.
  if (index == 0) return volumeID_->name();
  if (index >= count()) throw componentIndexOutOfRange(*this, index);
  return subComponent(index - 1);
}

// The plain kind holds no components, and the other kinds come here when an index lies past their
// vector. Adding 1 turns it back into the public component number for the error.
const std::string& DirectoryIdentifier::subComponent(uint64_t index) const {
  throw componentIndexOutOfRange(*this, index + 1);
}

std::string DirectoryIdentifier::compositePath() const {
  std::string path;
  if (const uint32_t client = volumeID_->clientSerialNumber()) {
    char number[16];
    std::snprintf(number, sizeof number, "%06u", client);
    path = number;
  } else {
    path = "*";
  }
  for (uint64_t i = 0; i < count(); ++i) {
    path += i < 2 ? ":" : "/";
    path += componentAtIndex(i);
  }
  return path;
}

std::string DirectoryIdentifier::leafComponent() const {
  // A stored count of 0 still answers the volume name.
  return componentAtIndex(count() == 0 ? 0 : count() - 1);
}

// Splitting a live path at "/" cannot yield such a component; it can come from a record or from
// components handed in.
bool DirectoryIdentifier::doubleRoot() const { return count() >= 2 && componentAtIndex(1) == "/"; }

DirectoryIdentifierRef DirectoryIdentifier::repairedDoubleRoot() {
  // shared_from_this() needs an owner: on an identifier that no shared_ptr holds, it throws
  // std::bad_weak_ptr.
  if (!doubleRoot()) return shared_from_this();
  return makeWithProblemIdentifier(*this);
}

DirectoryIdentifierRef DirectoryIdentifier::makeWithProblemIdentifier(const DirectoryIdentifier& problem) const {
  return std::make_shared<DirectoryIdentifier>(problem.volumeID_);
}

std::vector<std::string> DirectoryIdentifier::componentsWithoutDoubleRoot(const DirectoryIdentifier& problem) {
  std::vector<std::string> components;
  // Skips the volume name at 0 and the lone "/" at 1: Vol, "/", Users, bob leaves Users, bob.
  for (uint64_t i = 2; i < problem.count(); ++i) components.push_back(problem.componentAtIndex(i));
  return components;
}

DirectoryIdentifierRef DirectoryIdentifier::copy() { return shared_from_this(); }

bool DirectoryIdentifier::isEqual(const DirectoryIdentifier& other) const {
  if (this == &other) return true;
  // Equal counts also keep the loop below in range for both sides. The kind is not compared, so a
  // folder read from a record can equal a live one.
  if (count() != other.count() || !volumeID_->matchesVolumeID(*other.volumeID_)) return false;
  for (uint64_t i = 0; i < count(); ++i)
    if (componentAtIndex(i) != other.componentAtIndex(i)) return false;
  return true;
}

uint64_t DirectoryIdentifier::hash() const {
  uint64_t hash = volumeID_->hash();
  const uint64_t n = count();
  if (n == 0) return hash;
  // std::hash is only guaranteed to be stable within one run of the program, so the result is not
  // fit for storing.
  std::hash<std::string> textHash;
  // Only the last two components are mixed in; for a volume root that is just the volume name.
  // Folders that differ higher up, or end in a/b against b/a, share a hash on the same volume, and
  // isEqual() has to tell them apart.
  hash ^= textHash(componentAtIndex(n - 1));
  if (n >= 2) hash ^= textHash(componentAtIndex(n - 2));
  return hash;
}

std::string DirectoryIdentifier::description() const {
  char address[32];
  std::snprintf(address, sizeof address, ".%p(", static_cast<const void*>(this));
  return className() + address + compositePath() + ")";
}

uint64_t DirectoryIdentifier::sizeEstimate() const {
  uint64_t size = volumeID_->sizeEstimate() + 2;
  for (uint64_t i = 1; i < count(); ++i) size += StringValueSizeEstimate(std::optional<std::string>(subComponent(i - 1)));
  return size;
}

void DirectoryIdentifier::assembleContents(ByteStreamWriter& writer) {
  // Checked before the first write, so a refused identifier leaves the writer untouched. 0xFFFF is
  // the largest count the u16 field can hold.
  if (count() > 0xFFFF) {
    throw KLException(KLException::Bug, "directory identifier has too many components")
        .setLongLongDetail(int64_t(count()), "count");
  }
  // The volume identifier's fields are written as they are; assembling changes nothing.
  const_cast<VolumeIdentifier&>(*volumeID_).assembleContents(writer);
  writer.writeUInt16(uint16_t(count()));
  for (uint64_t i = 1; i < count(); ++i) writer.writeString(subComponent(i - 1));
}

// ---- SimpleDirectoryIdentifier ----

SimpleDirectoryIdentifier::SimpleDirectoryIdentifier(ByteStreamReader& reader)
    : DirectoryIdentifier(std::make_shared<const VolumeIdentifier>(reader)) {
  // The base initializer has already read the volume identifier from the same reader, so the count
  // comes next. It is kept as stored, even when 0.
  componentCount_ = reader.readUInt16();
  // Counts 0 and 1 both mean no strings; without the test, 0 - 1u would wrap to 4294967295.
  const size_t stored = componentCount_ == 0 ? 0 : componentCount_ - 1u;
  // Each string takes at least its two length bytes: a count the record cannot hold is
  // damage, found before any room is made for it.
  if (stored * 2 > reader.remaining()) {
    throw ByteStreamDataBad("directory identifier component count exceeds record")
        .setDecimalDetail(long(componentCount_), "count")
        .setLongLongDetail(int64_t(reader.remaining()), "Remaining");
  }
  components_.reserve(stored);
  for (size_t i = 0; i < stored; ++i) {
    std::optional<std::string> component = reader.readString();
    if (!component) {
      throw ByteStreamDataBad("directory identifier component missing").setDecimalDetail(long(i + 1), "index");
    }
    components_.push_back(std::move(*component));
  }
}

SimpleDirectoryIdentifier::SimpleDirectoryIdentifier(VolumeIdentifierRef volumeID, std::vector<std::string> components)
    : DirectoryIdentifier(std::move(volumeID)), components_(std::move(components)) {
  // The count includes the volume name: 65534 components give 65535, which fits, while 65535 would
  // wrap to 0 in uint16_t.
  if (components_.size() >= 0xFFFF) {
    throw KLException(KLException::Bug, "directory identifier has too many components")
        .setLongLongDetail(int64_t(components_.size()), "count");
  }
  componentCount_ = uint16_t(components_.size() + 1);
}

const std::string& SimpleDirectoryIdentifier::subComponent(uint64_t index) const {
  if (index >= components_.size()) return DirectoryIdentifier::subComponent(index);
  return components_[index];
}

void SimpleDirectoryIdentifier::decarbonizeLegacyPathComponents() {
  // Works in place, "a/b" becoming "a:b", and so can change the hash and equality; an identifier
  // already used as a key in a hash table could no longer be found.
  for (std::string& component : components_) {
    for (char& c : component)
      if (c == '/') c = ':';
  }
}

DirectoryIdentifierRef SimpleDirectoryIdentifier::makeWithProblemIdentifier(const DirectoryIdentifier& problem) const {
  return std::make_shared<SimpleDirectoryIdentifier>(problem.volumeID(), componentsWithoutDoubleRoot(problem));
}

// ---- FileSystemDirectoryIdentifier ----

FileSystemDirectoryIdentifier::FileSystemDirectoryIdentifier(const WBPath& directory, const WBVolumeInfo& volume,
                                                             const WBVolumeInfo* originalVolume, uint32_t sessionNumber,
                                                             uint32_t clientNumber)
    : DirectoryIdentifier([&] {
        // Association changes the identifier, so it happens here, before the object becomes const
        // behind VolumeIdentifierRef and reaches the base class.
        auto identifier = std::make_shared<VolumeIdentifier>(originalVolume ? *originalVolume : volume);
        identifier->associateWithSessionNumber(sessionNumber, clientNumber);
        return VolumeIdentifierRef(std::move(identifier));
      }()) {
  takeRelativePath(directory, volume);
}

FileSystemDirectoryIdentifier::FileSystemDirectoryIdentifier(const WBPath& directory, uint32_t sessionNumber,
                                                             uint32_t clientNumber)
    : FileSystemDirectoryIdentifier(directory, *WBVolumeInfo::volumeInfoForPathObject(directory), nullptr,
                                    sessionNumber, clientNumber) {}

FileSystemDirectoryIdentifier::FileSystemDirectoryIdentifier(VolumeIdentifierRef volumeID,
                                                             std::vector<std::string> subPathComponents)
    : DirectoryIdentifier(std::move(volumeID)), subPathComponents_(std::move(subPathComponents)) {}

void FileSystemDirectoryIdentifier::takeRelativePath(const WBPath& directory, const WBVolumeInfo& volume) {
  std::optional<std::string> relative = volume.relativePathOfPath(directory);
  if (!relative) {
    // Taken as the volume root, the folder would be recorded under a wrong name.
    throw KLException(KLException::Bug, "folder is not on the volume")
        .setStrPath(directory.cPath())
        .setDetail(volume.path(), "Volume");
  }
  subPathComponents_ = pathComponents(*relative);
}

const std::string& FileSystemDirectoryIdentifier::subComponent(uint64_t index) const {
  if (index >= subPathComponents_.size()) return DirectoryIdentifier::subComponent(index);
  return subPathComponents_[index];
}

DirectoryIdentifierRef FileSystemDirectoryIdentifier::makeWithProblemIdentifier(
    const DirectoryIdentifier& problem) const {
  return std::make_shared<FileSystemDirectoryIdentifier>(problem.volumeID(), componentsWithoutDoubleRoot(problem));
}

// ---- MutableDirectoryIdentifier ----

MutableDirectoryIdentifier::MutableDirectoryIdentifier(VolumeIdentifierRef volumeID)
    : DirectoryIdentifier(std::move(volumeID)) {}

MutableDirectoryIdentifier::MutableDirectoryIdentifier(const DirectoryIdentifier& other)
    : DirectoryIdentifier(other.volumeID()) {
  // Goes through the public accessor, so it copies from a kind with any storage; index 0 is left
  // out because the shared volume identifier supplies it.
  for (uint64_t i = 1; i < other.count(); ++i) subPathComponents_.push_back(other.componentAtIndex(i));
}

MutableDirectoryIdentifier::MutableDirectoryIdentifier(VolumeIdentifierRef volumeID,
                                                       std::vector<std::string> subPathComponents)
    : DirectoryIdentifier(std::move(volumeID)), subPathComponents_(std::move(subPathComponents)) {}

DirectoryIdentifierRef MutableDirectoryIdentifier::copy() {
  // The cast picks the constructor taking a DirectoryIdentifier; without it the deleted copy
  // constructor would be chosen and this would not compile.
  return std::make_shared<MutableDirectoryIdentifier>(static_cast<const DirectoryIdentifier&>(*this));
}

const std::string& MutableDirectoryIdentifier::subComponent(uint64_t index) const {
  if (index >= subPathComponents_.size()) return DirectoryIdentifier::subComponent(index);
  return subPathComponents_[index];
}

DirectoryIdentifierRef MutableDirectoryIdentifier::makeWithProblemIdentifier(const DirectoryIdentifier& problem) const {
  return std::make_shared<MutableDirectoryIdentifier>(problem.volumeID(), componentsWithoutDoubleRoot(problem));
}

}  // namespace kavrell

// DirectoryIdentifier: names a captured folder independently of where its volume is
// mounted: the volume's identifier and the folder's path components below the volume
// root. Component 0 is the volume identifier's name (never stored separately),
// components 1 ... count-1 the path from the volume root down to the folder, so count
// is 1 for the volume root.
//
// Kinds: DirectoryIdentifier (the volume root only), SimpleDirectoryIdentifier (read
// back from records), FileSystemDirectoryIdentifier (made from a live folder),
// MutableDirectoryIdentifier (for tools that rebuild records). All but the mutable kind
// are immutable once made (SimpleDirectoryIdentifier::decarbonizeLegacyPathComponents is
// called by the record reader before the identifier is shared) and are shared between
// threads as they are; a MutableDirectoryIdentifier belongs to one thread at a time.
//
// Byte form: the volume identifier's byte form in line, a u16 count (including
// component 0), then count-1 byte-stream strings. Damage raises "Data" ".DataBad".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repository/io/ReadableContent.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {

class WBPath;
class WBVolumeInfo;
class DirectoryIdentifier;
using DirectoryIdentifierRef = std::shared_ptr<DirectoryIdentifier>;

class DirectoryIdentifier : public WritableContent, public std::enable_shared_from_this<DirectoryIdentifier> {
 public:
  explicit DirectoryIdentifier(VolumeIdentifierRef volumeID);
  ~DirectoryIdentifier() override = default;
  DirectoryIdentifier(const DirectoryIdentifier&) = delete;
  DirectoryIdentifier& operator=(const DirectoryIdentifier&) = delete;

  virtual std::string className() const { return "DirectoryIdentifier"; }

  const VolumeIdentifierRef& volumeID() const { return volumeID_; }
  virtual uint64_t count() const { return 1; }
  // Index 0 is the volume identifier's name; an index past the components raises "Bug".
  std::string componentAtIndex(uint64_t index) const;

  // "%06u" client serial number (or "*" for 0), then ":" before components 0 and 1 and
  // "/" before the others: 000042:Macintosh HD:Users/bob.
  std::string compositePath() const;
  // The last component (the volume name for a volume root).
  std::string leafComponent() const;
  // Record versions below 2 wrote ":" as "/"; only SimpleDirectoryIdentifier changes.
  virtual void decarbonizeLegacyPathComponents() {}
  // count >= 2 and component 1 is a lone "/".
  bool doubleRoot() const;
  // The receiver when it is not a double root, else a new identifier of the same kind
  // without component 1.
  DirectoryIdentifierRef repairedDoubleRoot();
  // The receiver for the immutable kinds; a new independent identifier for the mutable one.
  virtual DirectoryIdentifierRef copy();

  // Same count, matching volume identifiers (the tolerant rule) and equal components
  // 0 ... count-1 (so the recorded volume names must agree as well).
  bool isEqual(const DirectoryIdentifier& other) const;
  uint64_t hash() const;
  // "Class.0x...(compositePath)"
  std::string description() const;

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

 protected:
  // Components 1 ... count-1 (index 0 of the vector is component 1).
  virtual const std::string& subComponent(uint64_t index) const;
  // A new identifier of the receiver's kind from a problem identifier (component 1 dropped).
  virtual DirectoryIdentifierRef makeWithProblemIdentifier(const DirectoryIdentifier& problem) const;
  // Components 2 ... count-1 of a problem identifier.
  static std::vector<std::string> componentsWithoutDoubleRoot(const DirectoryIdentifier& problem);
  VolumeIdentifierRef volumeID_;
};

// The form read back from records.
class SimpleDirectoryIdentifier : public DirectoryIdentifier, public ReadableContent {
 public:
  explicit SimpleDirectoryIdentifier(ByteStreamReader& reader);
  // components: components 1 ... (count = components.size() + 1).
  SimpleDirectoryIdentifier(VolumeIdentifierRef volumeID, std::vector<std::string> components);
  std::string className() const override { return "SimpleDirectoryIdentifier"; }
  uint64_t count() const override { return componentCount_; }
  void decarbonizeLegacyPathComponents() override;

 protected:
  const std::string& subComponent(uint64_t index) const override;
  DirectoryIdentifierRef makeWithProblemIdentifier(const DirectoryIdentifier& problem) const override;

 private:
  uint16_t componentCount_ = 1;
  std::vector<std::string> components_;
};

// The form made from a live folder.
class FileSystemDirectoryIdentifier : public DirectoryIdentifier {
 public:
  // The volume identifier comes from originalVolume when given (a capture that reads
  // through a snapshot passes the snapshot as volume and the real volume as original),
  // else from volume, associated with the session and client; the components are the
  // folder's path relative to volume's mount point. A folder that is not on the volume
  // raises "Bug" "folder is not on the volume".
  FileSystemDirectoryIdentifier(const WBPath& directory, const WBVolumeInfo& volume,
                                const WBVolumeInfo* originalVolume, uint32_t sessionNumber, uint32_t clientNumber);
  // The same on the folder's own volume, without an original volume.
  FileSystemDirectoryIdentifier(const WBPath& directory, uint32_t sessionNumber, uint32_t clientNumber);
  FileSystemDirectoryIdentifier(VolumeIdentifierRef volumeID, std::vector<std::string> subPathComponents);
  std::string className() const override { return "FileSystemDirectoryIdentifier"; }
  uint64_t count() const override { return subPathComponents_.size() + 1; }
  const std::vector<std::string>& subPathComponents() const { return subPathComponents_; }

 protected:
  const std::string& subComponent(uint64_t index) const override;
  DirectoryIdentifierRef makeWithProblemIdentifier(const DirectoryIdentifier& problem) const override;

 private:
  void takeRelativePath(const WBPath& directory, const WBVolumeInfo& volume);
  std::vector<std::string> subPathComponents_;
};

// For tools that rebuild or edit records.
class MutableDirectoryIdentifier : public DirectoryIdentifier {
 public:
  explicit MutableDirectoryIdentifier(VolumeIdentifierRef volumeID);
  // The same volume identifier object and a copy of components 1 ....
  explicit MutableDirectoryIdentifier(const DirectoryIdentifier& other);
  MutableDirectoryIdentifier(VolumeIdentifierRef volumeID, std::vector<std::string> subPathComponents);
  std::string className() const override { return "MutableDirectoryIdentifier"; }
  uint64_t count() const override { return subPathComponents_.size() + 1; }
  void setVolumeID(VolumeIdentifierRef volumeID) { volumeID_ = std::move(volumeID); }
  // The live array of components 1 ..., for callers to edit.
  std::vector<std::string>& mutableSubPathArray() { return subPathComponents_; }
  DirectoryIdentifierRef copy() override;

 protected:
  const std::string& subComponent(uint64_t index) const override;
  DirectoryIdentifierRef makeWithProblemIdentifier(const DirectoryIdentifier& problem) const override;

 private:
  std::vector<std::string> subPathComponents_;
};

}  // namespace kavrell

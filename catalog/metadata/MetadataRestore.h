// Applying a metadata record to an item on restore or recall, in this order:
//   1. extended attributes (made those of the record; failures logged);
//   2. owner and group (by name where the setting asks for it) and permission bits;
//   3. the file capabilities ("security.capability") again when the owner or group was
//      changed, since changing them clears the capabilities;
//   4. the access list (set, or removed when the record has none; failures logged);
//   5. the dates (the content modification time with its nanoseconds; Linux cannot set
//      a birth time or a status change time back, so those of the record are dropped);
//   6. the inode flags last, so that an immutable or append-only item gets everything
//      else first (failures logged).
// A failure to apply 2 or 5 raises and leaves the later steps undone.
//
// What is logged goes to the line `problemLine` gives (the capture or restore
// processor passes its active general problem line); the root when empty.
//
// Threads: the name maps of an ownership lookup are locked; a record
// and its item are used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/Metadata.h"

namespace kavrell {

class PackageSource;
class RestoreOwnership;
class WBFileInfo;

using ProblemLineSource = ExtendedAttribute::ProblemLineSource;

// Applies the whole record to the item. Raises only what applying the owner, group,
// permission bits and dates raises ("IO" "unable to set attributes").
void restoreAttributesForObject(const Metadata& metadata, WBFileInfo& item,
                                const std::shared_ptr<PackageSource>& source,
                                const ProblemLineSource& problemLine = {});
// The same with an ownership lookup of the caller's.
void restoreAttributesForObject(const Metadata& metadata, WBFileInfo& item,
                                const std::shared_ptr<PackageSource>& source, RestoreOwnership& ownership,
                                const ProblemLineSource& problemLine = {});

// Applies the whole record to the entry `name` of the open folder `folderFd` (an empty
// name: the folder itself), as a privileged restore must: the item is opened without
// following a link, and every step reaches it through that descriptor or through the
// folder's without following the final name, so that swapping a folder or the item for
// a link between steps leads nowhere. No step raises: each one that fails is logged
// once with what it could not set, the others are still made, and the answer says
// whether every step applied. `displayPath` names the item in what is logged. A link
// gets attributes, owner and dates; no permission bits, access list or flags.
bool restoreAttributesAt(const Metadata& metadata, int folderFd, const std::string& name,
                         const std::string& displayPath, const std::shared_ptr<PackageSource>& source,
                         const ProblemLineSource& problemLine = {});
bool restoreAttributesAt(const Metadata& metadata, int folderFd, const std::string& name,
                         const std::string& displayPath, const std::shared_ptr<PackageSource>& source,
                         RestoreOwnership& ownership, const ProblemLineSource& problemLine = {});

// Reads in the values of attributes stored as data records.
void reassembleExtendedAttributes(const Metadata& metadata, const std::shared_ptr<PackageSource>& source);

// Makes the item's extended attributes those of the record: removes the item's
// attributes the record lacks, then sets the record's, in order, never following a final
// symbolic link. Only attributes of namespaces the capture read are removed: "user."
// and a folder's default access list always; "trusted." and "security." only when the
// record holds an attribute of that namespace (a capture without the right to read them
// holds none); never the access list, which travels apart. Single failures are logged
// and the others processed; "not supported" is ignored.
void restoreExtendedAttributesPath(const Metadata& metadata, const std::string& cPath,
                                   const ProblemLineSource& problemLine = {});

// The user and group numbers to give the item: the recorded number, or, when owners
// are restored by name and the record holds a name, the number the user database has
// for that name. A name the database does not know keeps the recorded number. Each
// name is looked up once per lookup object; a number that changed, or a name that does
// not exist, is logged once ("Caution").
class RestoreOwnership {
 public:
  // The process-wide lookup, restoring by name unless the "KLRecallOwnershipByName"
  // setting (domain com.kavrell.helper) is off; the setting is read on first use.
  static RestoreOwnership& shared();
  // A lookup of its own; byName unset reads the setting on first use.
  explicit RestoreOwnership(std::optional<bool> byName = std::nullopt) : byName_(byName) {}
  RestoreOwnership(const RestoreOwnership&) = delete;
  RestoreOwnership& operator=(const RestoreOwnership&) = delete;

  uint32_t userID(const Metadata& metadata);
  uint32_t groupID(const Metadata& metadata);

 private:
  // Name -> number found, or nullopt: the database does not know the name.
  using NameMap = std::map<std::string, std::optional<uint32_t>>;
  bool byName();
  uint32_t lookUp(NameMap& map, const std::string& name, uint32_t recorded, bool user);

  std::mutex mutex_;
  std::optional<bool> byName_;
  NameMap users_;
  NameMap groups_;
};

// The shared lookup's answers.
uint32_t restoreUserID(const Metadata& metadata);
uint32_t restoreGroupID(const Metadata& metadata);

}  // namespace kavrell

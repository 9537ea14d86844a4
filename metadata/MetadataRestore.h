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
// Threads: the name maps of the ownership lookup are process-wide and locked; a record
// and its item are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metadata/ExtendedAttribute.h"
#include "metadata/Metadata.h"

namespace kavrell {

class PackageSource;
class WBFileInfo;

using ProblemLineSource = ExtendedAttribute::ProblemLineSource;

// Applies the whole record to the item. Raises only what applying the owner, group,
// permission bits and dates raises ("IO" "unable to set attributes").
void restoreAttributesForObject(const Metadata& metadata, WBFileInfo& item,
                                const std::shared_ptr<PackageSource>& source,
                                const ProblemLineSource& problemLine = {});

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
// are restored by name (the "KLRecallOwnershipByName" setting, on unless set off) and
// the record holds a name, the number the user database has for that name. A name the
// database does not know keeps the recorded number. Each name is looked up once per
// process; a number that changed, or a name that does not exist, is logged once.
uint32_t restoreUserID(const Metadata& metadata);
uint32_t restoreGroupID(const Metadata& metadata);

}  // namespace kavrell

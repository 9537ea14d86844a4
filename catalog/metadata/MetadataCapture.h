// Building a metadata record from a live item during capture, moving large extended
// attribute values out of the record into data records while its item record is
// written, and preparing a record to be copied into a new item record.
//
// On Linux the record takes: the birth time as the creation date where the file system
// keeps one (else an all-zero date: none), the content modification and status change
// times with their nanoseconds, owner, group and permission bits, the inode flags
// (immutable, append-only, no dump; see platform/FileFlags.h), every extended attribute
// the process may read (user.; trusted. and security. as root; a folder's default access
// list as "system.posix_acl_default") and the access list beyond the permission bits.
//
// Threads: a record is built by one thread; the functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/Metadata.h"

namespace kavrell {

class NewListContainer;
class RepositoryPackage;
class WBFileInfo;

// initWithFSObject: a record of the item's type, dates, owner, group, flags and mode,
// hard linked when it is not a folder and has two links or more. Names, display information, attributes
// and access list are not yet set. Raises "IO" "failed to get attributes" when the item
// cannot be looked at (or is gone).
std::shared_ptr<Metadata> metadataWithFSObject(WBFileInfo& item);
// The same, reaching the item on disk through `accessPath` (a path through its folder's
// descriptor, which works at any depth) instead of the item's own path. A date the
// record cannot hold (before 1904) is stored as the nearest it does; `datesOutOfRange`,
// when given, tells whether that happened. With `folderDescriptor` (the open folder that
// holds the item), the flags are asked in one step from it by the item's name.
std::shared_ptr<Metadata> metadataWithFSObject(WBFileInfo& item, const std::string& accessPath,
                                               bool* datesOutOfRange = nullptr, int folderDescriptor = -1);

// The item's extended attributes, then its access list. Problems reading single
// attributes are logged on the line `problemLine` gives (the root when empty); a failure
// to read the access list raises "IO".
void captureAttributesForObject(Metadata& metadata, WBFileInfo& item,
                                const ExtendedAttribute::ProblemLineSource& problemLine = {});
// The same through `accessPath` (see metadataWithFSObject).
void captureAttributesForObject(Metadata& metadata, WBFileInfo& item, const std::string& accessPath,
                                const ExtendedAttribute::ProblemLineSource& problemLine = {});
// What captureAttributesForObject records for an item whose attribute names were just
// listed and found to be none: no extended attributes, and so no access list either.
void captureNoAttributes(Metadata& metadata);
// The item's extended attributes with their values (none at all when its file system
// keeps none).
void readExtendedAttributes(Metadata& metadata, WBFileInfo& item,
                            const ExtendedAttribute::ProblemLineSource& problemLine = {});

// Display information from what the item-information service answered (see
// MetadataPorter.h). No name, no flags and no kind change nothing.
void captureDisplayInfoForObject(Metadata& metadata, WBFileInfo& item, const std::optional<std::string>& shownName,
                                 uint32_t itemInfoFlags, const std::optional<std::string>& kind);
// The earlier record's stored display information and document kind (none: nothing).
void captureDisplayInfoFromHistory(Metadata& metadata, const Metadata* earlier);

// Stores the values of large attributes as data records of `package` (the item record
// being written, after the record was set into it) until the values left in the record
// add up to at most 6144 bytes: first those of 4096 bytes or more, then 2048, 1024, 512
// and 256. Values under 256 bytes stay in the record. Keeps the count of attributes
// whose value lives in data records (overflowExtendedAttributesCount) and answers the
// bytes written.
uint64_t writeOverflowExtendedAttributesForPackage(Metadata& metadata, NewListContainer* package,
                                                   RepositoryPackage& repository);
// The same through any writer of data records.
uint64_t writeOverflowExtendedAttributesForPackage(Metadata& metadata, NewListContainer* package,
                                                   const ExtendedAttribute::DataRecordWriter& writeData);

// Replaces every attribute by its writable copy for `package` (a new item record made
// from this one; copy flags as for the package lists).
void makeWritableForPackage(Metadata& metadata, NewListContainer* package, uint32_t copyFlags);

}  // namespace kavrell

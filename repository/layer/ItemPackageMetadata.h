// What item records need of the metadata record they carry, in one place: reading and
// writing it inside an item record, comparing it, its display name, its extended
// attributes' references and their duplicates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kavrell {

class ByteStreamReader;
class ByteStreamWriter;
class DuplicatePackagesIndex;
class Metadata;
class NewListContainer;
class PackageReferenceSorting;

std::shared_ptr<Metadata> readItemMetadata(ByteStreamReader& reader, uint32_t packageNumber);
uint64_t itemMetadataSizeEstimate(const Metadata& metadata);
void assembleItemMetadata(Metadata& metadata, ByteStreamWriter& writer);
bool itemMetadataEqual(const Metadata& a, const Metadata& b);
uint64_t itemMetadataHash(const Metadata& metadata);
// The display name the metadata's display information gives the name.
std::string itemDisplayName(const Metadata& metadata, const std::string& name);
// Extended attributes whose values are stored in separate lists.
uint64_t itemMetadataListCount(const Metadata& metadata);
void addItemMetadataReferences(const Metadata& metadata, PackageReferenceSorting& sorter);
bool itemMetadataHasReferencesToDuplicates(const Metadata& metadata, const DuplicatePackagesIndex& index);
bool replaceItemMetadataDuplicates(Metadata& metadata, const DuplicatePackagesIndex& index);
// A copy of a record's metadata made writable for a new record (its attribute lists
// copied into that record under the copying mask).
std::shared_ptr<Metadata> writableItemMetadataCopy(const Metadata& metadata, NewListContainer& record,
                                                   uint32_t copying);

}  // namespace kavrell

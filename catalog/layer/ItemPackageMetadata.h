// What the item records and their writers both need of the metadata record they carry
// beyond its own methods: its display name, its extended attributes' lists and their
// duplicates, and a writable copy for a new record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kavrell {

class DuplicatePackagesIndex;
class Metadata;
class NewListContainer;

// The display name the metadata's display information gives the name.
std::string itemDisplayName(const Metadata& metadata, const std::string& name);
// Extended attributes whose values are stored in separate lists.
uint64_t itemMetadataListCount(const Metadata& metadata);
bool itemMetadataHasReferencesToDuplicates(const Metadata& metadata, const DuplicatePackagesIndex& index);
bool replaceItemMetadataDuplicates(Metadata& metadata, const DuplicatePackagesIndex& index);
// A copy of a record's metadata made writable for a new record (its attribute lists
// copied into that record under the copying mask).
std::shared_ptr<Metadata> writableItemMetadataCopy(const Metadata& metadata, NewListContainer& record,
                                                   uint32_t copying);

}  // namespace kavrell

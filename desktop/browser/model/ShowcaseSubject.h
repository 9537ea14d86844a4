// ShowcaseSubject: what the preview cache needs to know of one browser item: its names,
// its two identities, its size and what kind of item it is. Browser nodes give it
// (showcaseSubjectOfNode); tests make it by hand. A plain value: copy it freely.
#pragma once

#include <cstdint>
#include <string>

#include "catalog/layer/FullyQualifiedIdentifier.h"

namespace kavrell {

struct ShowcaseSubject {
  std::string name;         // the captured name: the copy's file name
  std::string displayName;  // the preview title
  std::string kind;         // the kind text a container placard shows
  // The item across layers; the identity a recall asks for.
  FullyQualifiedIdentifierRef likeItemIdentifier;
  // One captured version of a file (set for file entries only).
  FullyQualifiedIdentifierRef dataItemIdentifier;
  int64_t aggregateSize = -1;  // -1: unknown
  bool isFileEntry = false;    // a file entry: known by its data identity across layer ranges
  bool isContainer = false;
  bool isFile = false;  // a package is a container that counts as a file
};

class ItemBrowserNode;

// What a browser node gives of itself (its data identity only for a file entry).
ShowcaseSubject showcaseSubjectOfNode(ItemBrowserNode& node);

}  // namespace kavrell

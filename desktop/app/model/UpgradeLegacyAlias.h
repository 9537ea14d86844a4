// Recognises action documents written by older versions whose archive reference is an
// old-style alias record (a RepositoryAliasReference archived with "alias" and without
// "bookmark"). Such a record cannot be resolved on this system, so reading the document
// drops the reference; the upgrade still has to tell these actions apart from actions
// that never named an archive. Reads the document's keyed archive as a plain property
// list and looks only one reference deep: any input is safe. Stateless.
#pragma once

#include "platform/PlistValue.h"

namespace kavrell {

// Whether the archived objects of the document hold an old alias record; false for a
// document that is no keyed archive.
bool documentHoldsLegacyAliasRecord(const PlistData& document);

}  // namespace kavrell

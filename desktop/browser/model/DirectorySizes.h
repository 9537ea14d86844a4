// Sizes of live items on disk for the browser: a folder's logical and allocated sizes
// (with or without its subfolders, at any depth), the same computed in the background,
// and the aggregate sizes of any item kind (a file's own sizes, a folder's sums, 0 for
// anything else, a missing item included).
//
// Folder walks never follow symbolic links (a link counts as a file of its own size)
// and need no recursion. A subfolder whose listing
// cannot be read is left out of the sum (logged), so a sum over a partly unreadable
// tree is that of what could be read.
//
// Threads: the sums read the disk on the calling thread; the calculate functions run
// on the default global queue and call their block there (hop to the main thread
// yourself).
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/WBDirectory.h"
#include "foundation/WBFileInfo.h"

namespace kavrell {

uint64_t logicalSizeIncludingSubdirectories(WBDirectory& directory, bool recursive);
uint64_t allocatedSizeIncludingSubdirectories(WBDirectory& directory, bool recursive);

using DirectorySizeCompletion = std::function<void(uint64_t size)>;
void calculateLogicalSizeWithCompletionBlock(const WBDirectory::Ref& directory, DirectorySizeCompletion block);
void calculateAllocatedSizeWithCompletionBlock(const WBDirectory::Ref& directory, DirectorySizeCompletion block);

// Folders: the recursive sums; regular files and symbolic links: their logical (or
// physical) size; anything else: 0.
uint64_t aggregateLogicalSize(WBFileInfo& item);
uint64_t aggregateAllocatedSize(WBFileInfo& item);

}  // namespace kavrell

/*
 * Adds up file sizes folder by folder, with one walk serving both the logical and the allocated
 * size. The recursive form keeps the folders still to visit in a vector, so the depth of a tree
 * costs no call stack. The public functions choose the size kind and whether the walk runs on the
 * calling thread or on the global queue.
 */
#include "desktop/browser/model/DirectorySizes.h"

#include <vector>

#include "foundation/Logr.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

enum class SizeKind { Logical, Allocated };

uint64_t sizeOfFile(WBFileInfo& item, SizeKind kind) {
  auto file = item.asRegularFile();
  if (!file) return 0;
  return kind == SizeKind::Logical ? file->logicalSize() : file->physicalSize();
}

// Sums the files of one folder's listing and hands its subfolders on; a listing that
// cannot be read counts as empty. Listings this walk read are dropped again when done,
// so a big tree does not stay in memory.
uint64_t sumOfFolder(WBDirectory& directory, SizeKind kind, std::vector<WBDirectory::Ref>* subfolders) {
  // Noted before the loops below read the listing, so that a listing somebody else had already
  // read is not flushed.
  bool wasRead = directory.isListingRead();
  uint64_t sum = 0;
  // What was added before an exception stays in the sum, and subfolders already handed on are
  // still visited.
  try {
    for (auto item = directory.firstContentFile(); item; item = item->nextContentFile()) sum += sizeOfFile(*item, kind);
    // A null list means a sum without subfolders, and then they are not even enumerated.
    if (subfolders) {
      for (auto item = directory.firstDirectory(); item; item = item->nextDirectory())
        if (auto folder = item->asDirectory()) subfolders->push_back(std::move(folder));
    }
  } catch (const std::exception& e) {
    Logr::log(kLogCaution, Logr::log(kLogCaution, "The size of the folder " + directory.path() + " could not be read"),
              e);
  }
  if (!wasRead) directory.flushDirectoryContents();
  return sum;
}

uint64_t sizeIncludingSubdirectories(WBDirectory& directory, bool recursive, SizeKind kind) {
  if (!recursive) return sumOfFolder(directory, kind, nullptr);
  std::vector<WBDirectory::Ref> pending;
  // For a folder with files of 10 and 20 bytes and a subfolder holding one of 5, this gives 30 and
  // one pending folder; the loop then adds 5 and ends at 35.
  uint64_t sum = sumOfFolder(directory, kind, &pending);
  while (!pending.empty()) {
    // Moved out before the pop, since sumOfFolder pushes onto the same vector and could invalidate
    // a reference into it.
    WBDirectory::Ref next = std::move(pending.back());
    pending.pop_back();
    sum += sumOfFolder(*next, kind, &pending);
  }
  return sum;
}

void calculateInBackground(const WBDirectory::Ref& directory, DirectorySizeCompletion block, SizeKind kind) {
  // The directory reference is captured by value because the caller's own may be gone before the
  // walk starts.
  DispatchQueue::global().async([directory, block = std::move(block), kind] {
    block(sizeIncludingSubdirectories(*directory, true, kind));
  });
}

}  // namespace

uint64_t logicalSizeIncludingSubdirectories(WBDirectory& directory, bool recursive) {
  return sizeIncludingSubdirectories(directory, recursive, SizeKind::Logical);
}

uint64_t allocatedSizeIncludingSubdirectories(WBDirectory& directory, bool recursive) {
  return sizeIncludingSubdirectories(directory, recursive, SizeKind::Allocated);
}

void calculateLogicalSizeWithCompletionBlock(const WBDirectory::Ref& directory, DirectorySizeCompletion block) {
  calculateInBackground(directory, std::move(block), SizeKind::Logical);
}

void calculateAllocatedSizeWithCompletionBlock(const WBDirectory::Ref& directory, DirectorySizeCompletion block) {
  calculateInBackground(directory, std::move(block), SizeKind::Allocated);
}

uint64_t aggregateLogicalSize(WBFileInfo& item) {
  if (auto folder = item.asDirectory()) return logicalSizeIncludingSubdirectories(*folder, true);
  return sizeOfFile(item, SizeKind::Logical);
}

uint64_t aggregateAllocatedSize(WBFileInfo& item) {
  if (auto folder = item.asDirectory()) return allocatedSizeIncludingSubdirectories(*folder, true);
  return sizeOfFile(item, SizeKind::Allocated);
}

}  // namespace kavrell

/*
 * Narrows a capture to chosen items by carrying name lists down the folder tree. The root
 * constructor turns target paths into lists of names; each subfolder processor gets the lists that
 * pass through it, less their first name. A list of one name therefore means that the item itself
 * is chosen, and it goes to the inherited file or folder handling. Items the filter refuses arrive
 * through separate callbacks, which match them against the same lists and log them.
 */
#include "processing/CaptureSetProcessor.h"

#include <algorithm>

#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"
#include "processing/CaptureContext.h"

namespace kavrell {

namespace {

// Skips empty names, so doubled, leading or trailing slashes do no harm: "a//b/" gives {"a", "b"}.
// An empty path gives an empty list.
CaptureSetProcessor::Components componentsOf(const std::string& relative) {
  CaptureSetProcessor::Components names;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) names.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Each list once, in the order first given: an item chosen twice is captured once.
std::vector<CaptureSetProcessor::Components> withoutRepeats(std::vector<CaptureSetProcessor::Components> lists) {
  std::vector<CaptureSetProcessor::Components> unique;
  for (auto& names : lists) {
    // Dropping empty lists here keeps the rule that the rest of the class relies on: both
    // constructors pass through this function, so names.front() is valid for every stored list.
    if (names.empty() || std::find(unique.begin(), unique.end(), names) != unique.end()) continue;
    unique.push_back(std::move(names));
  }
  return unique;
}

}  // namespace

CaptureSetProcessor::CaptureSetProcessor(std::shared_ptr<WBDirectory> directory,
                                         std::shared_ptr<CaptureContext> context,
                                         const std::vector<WBPathRef>& targets)
    : CaptureProcessor(std::move(directory), std::move(context)) {
  // Reading a snapshot, the folder is the snapshot's root and the chosen items name the
  // live volume: their names are taken from the live volume's mount point.
  const std::shared_ptr<WBVolumeInfo>& live = context_ ? context_->originalVolume() : nullptr;
  // The members are read here, not the parameters: those were moved into the base and no longer
  // hold their pointers.
  const WBPath& folder = *processDirectory_->pathObject();
  std::vector<Components> lists;
  for (const WBPathRef& target : targets) {
    if (!target) continue;
    std::optional<std::string> relative;
    if (live) {
      relative = live->relativePathOfPath(*target);
    } else if (folder.containsPath(*target)) {
      relative = target->pathRelativeToPath(folder);
    }
    if (relative) lists.push_back(componentsOf(*relative));
  }
  captureComponents_ = withoutRepeats(std::move(lists));
}

CaptureSetProcessor::CaptureSetProcessor(std::shared_ptr<WBDirectory> directory, const CaptureProcessor::Ref& parent,
                                         std::vector<Components> components)
    : CaptureProcessor(std::move(directory), parent), captureComponents_(withoutRepeats(std::move(components))) {}

void CaptureSetProcessor::beginProcess() {
  // The base runs first so that the two flags set below stand, whatever it leaves in them.
  CaptureProcessor::beginProcess();
  // The folders on the way to chosen items always show what they hold.
  contentsInvisible_ = false;
  contentsOpaque_ = false;
}

void CaptureSetProcessor::processFile(const WBFileInfo::Ref& item) {
  for (const Components& names : captureComponents_) {
    // The length matters as well as the name: a longer list with this first name leads through a
    // folder, so it does not choose a file.
    if (names.size() == 1 && names.front() == item->cName()) {
      CaptureProcessor::processFile(item);
      return;
    }
  }
}

CatalogProcessor::Ref CaptureSetProcessor::catalogProcessorForSubdirectory(
    const std::shared_ptr<WBDirectory>& directory) {
  std::vector<Components> kept;
  for (const Components& names : captureComponents_) {
    if (names.front() != directory->cName()) continue;
    // The folder itself is chosen: an ordinary capture of all of it.
    if (names.size() == 1) return CaptureProcessor::catalogProcessorForSubdirectory(directory);
    // Here the list has at least two names, so the remainder is never empty. With "a/b/x.txt" and
    // "a/other" chosen, the processor for "a" gets {"b", "x.txt"} and {"other"}. If "a" is chosen
    // too, the return above wins and these remainders are dropped, whatever the order.
    kept.emplace_back(names.begin() + 1, names.end());
  }
  if (kept.empty() || isStopped()) return nullptr;
  // shared_from_this needs this processor to be owned by a shared_ptr already. The cast to the
  // base type matches the constructor that takes a parent.
  auto self = std::static_pointer_cast<CaptureProcessor>(shared_from_this());
  return make<CaptureSetProcessor>(directory, self, std::move(kept));
}

void CaptureSetProcessor::filteredFile(const WBFileInfo::Ref& item) {
  for (const Components& names : captureComponents_) {
    if (names.front() == item->cName()) logCaptureItem(item, nullptr);
  }
}

// Nothing below a refused folder is met by the walk, so each chosen path through it is rebuilt
// from its names. With "skip/inner.txt" chosen and "skip" refused, the log names the file and
// gives "skip" as the excluded folder.
void CaptureSetProcessor::filteredSubdirectory(const std::shared_ptr<WBDirectory>& directory) {
  for (const Components& names : captureComponents_) {
    if (names.front() != directory->cName()) continue;
    std::string path = processDirectory_->cPath();
    for (const std::string& name : names) path = WBNewCPath(path, name);
    WBFileInfo::Ref chosen;
    try {
      chosen = WBFileInfo::infoForCPath(path);
    } catch (const KLException&) {
      // The chosen item cannot even be looked at; it is named by its path all the same.
      chosen = WBNonexistentFile::make(WBPath::pathWithCPath(path));
    }
    // A single name means the refused folder is itself the chosen item, so no containing folder is
    // given.
    logCaptureItem(chosen, names.size() == 1 ? nullptr : std::static_pointer_cast<WBFileInfo>(directory));
  }
}

void CaptureSetProcessor::logCaptureItem(const WBFileInfo::Ref& item, const std::shared_ptr<WBFileInfo>& excludedFrom) {
  // The key "excluded/capture" identifies one heading shared by all calls; each item becomes a
  // line beneath it, with its paths one level further down.
  LogLine placeholder = Logr::logPlaceholder(kLogCaution, nullptr,
                                             "Items not captured because they were in excluded items",
                                             "excluded/capture");
  LogLine line = Logr::log(kLogDetails, placeholder, item->displayName());
  Logr::log(kLogDetails, line, "item", PlistValue(item->path()));
  if (excludedFrom) Logr::log(kLogDetails, line, "excluded", PlistValue(excludedFrom->path()));
}

}  // namespace kavrell

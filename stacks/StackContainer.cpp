/*
 * Builds the folder layout of one stack and runs the parts of its life common to every kind of
 * storage: creating, checking, describing and destroying it. Slice work starts from a root folder
 * item made on first use; the root's children are filtered by parsing their names, so a folder's
 * name alone decides whether it counts as a slice and whether it is incomplete. Actual storage
 * effects go through virtual operations, several of which do nothing or touch only the item tree
 * here. The root item and the delegate share one mutex, since worker threads may read the tree.
 */
#include "stacks/StackContainer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "foundation/Logr.h"
#include "platform/Dispatch.h"
#include "status/ProcessDelegate.h"

namespace kavrell {
namespace {

// Compares only the stretch of text beginning at the given position, so text may run on after the
// word. Only text is lowered, so the word must already be lowercase or it cannot match.
bool equalsIgnoringCase(const std::string& text, size_t at, const std::string& word) {
  if (text.size() < at + word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

// The integer a text or a number stands for (0 for anything else).
long integerValue(const PlistValue& value) {
  // strtol stops at the first character that is not part of a number and gives 0 when there is
  // none, so "1" reads as 1 and "abc" as 0.
  if (const std::string* text = value.string()) return std::strtol(text->c_str(), nullptr, 10);
  return long(value.intValue());
}

}  // namespace

StackContainer::FolderRef StackContainer::packageFolder() {
  // The lock is held while the virtual makeFolderItem runs, so an override must not call
  // packageFolder or processDelegate: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(rootLock_);
  if (!rootFolder_) {
    rootFolder_ = makeFolderItem(identity_.containerName);
    // shared_from_this needs a shared_ptr that already owns the container, so this cannot be
    // called from a constructor.
    rootFolder_->becomeRootOf(shared_from_this());
  }
  return rootFolder_;
}

std::shared_ptr<ProcessDelegate> StackContainer::processDelegate() const {
  std::lock_guard<std::mutex> lock(rootLock_);
  // Answers null once the command has released its delegate, so callers must test the result.
  return processDelegate_.lock();
}

void StackContainer::setProcessDelegate(const std::shared_ptr<ProcessDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(rootLock_);
  processDelegate_ = delegate;
}

// ---- Layout names ----

std::string StackContainer::sliceFolderNameForSession(uint32_t session) {
  char name[32];
  std::snprintf(name, sizeof name, "slice_%06" PRIu32, session);
  return name;
}

// Worked example: "slice_000012_scribble" passes the prefix, reads the digits as 12, then matches
// the rest against the suffix, giving 12 with scribble true. Zero padding is optional, so
// "slice_12" is also session 12.
uint32_t StackContainer::sessionNumberOfSliceFolderName(const std::string& name, bool* scribble) {
  const std::string prefix = kSliceFolderPrefix;
  if (!equalsIgnoringCase(name, 0, prefix)) return 0;
  size_t end = prefix.size();
  uint64_t session = 0;
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) {
    session = session * 10 + uint64_t(name[end] - '0');
    // Testing after each digit keeps the 64-bit value far from overflow however long the digit run
    // is; 4294967294 is already refused.
    if (session > kLastSessionNumber) return 0;
    ++end;
  }
  // Refuses a name with no digits and session 0, which leaves 0 free to mean "not a slice folder".
  if (end == prefix.size() || session == 0) return 0;
  const std::string suffix = StackContainerItem::kScribbleSuffix;
  bool isScribble = false;
  if (end != name.size()) {
    // The length test makes the suffix the whole remainder, so "slice_000012_scribble2" is
    // refused.
    if (name.size() - end != suffix.size() || !equalsIgnoringCase(name, end, suffix)) return 0;
    isScribble = true;
  }
  if (scribble) *scribble = isScribble;
  return uint32_t(session);
}

// Part 1234 lies in cluster 1234 / 100 = 12, folder "012", and its file is "34.data". The width is
// a minimum: part 100000 gives "1000".
std::string StackContainer::clusterFolderNameForPartNumber(uint64_t part) {
  char name[32];
  std::snprintf(name, sizeof name, "%03" PRIu64, part / 100);
  return name;
}

std::string StackContainer::clusterFileNameForPartNumber(uint64_t part) {
  char name[32];
  std::snprintf(name, sizeof name, "%02" PRIu64 ".data", part % 100);
  return name;
}

// ---- The tree ----

StackContainer::FolderRef StackContainer::promiseFolderWithName(const std::string& name, const FolderRef& folder) {
  if (FolderRef existing = folder->folderNamed(name)) return existing;
  FolderRef made = makeFolderItem(name);
  made->attachTo(folder);
  return made;
}

StackContainer::FileRef StackContainer::promiseFileWithName(const std::string& name, const FolderRef& folder) {
  if (FileRef existing = folder->fileNamed(name)) return existing;
  FileRef made = makeFileItem(name);
  made->attachTo(folder);
  return made;
}

StackContainer::FolderRef StackContainer::folderForSlice(uint32_t session, bool incomplete) {
  // Differently padded names can carry the same session number; the first in the root's order
  // wins.
  auto found = sliceFoldersPassingTest(
      [&](uint32_t number, bool scribble) { return number == session && scribble == incomplete; });
  return found.empty() ? nullptr : found.front();
}

std::vector<StackContainer::FolderRef> StackContainer::sliceFoldersPassingTest(
    const std::function<bool(uint32_t, bool)>& test) {
  std::vector<FolderRef> answer;
  for (const auto& folder : packageFolder()->folders()) {
    bool scribble = false;
    uint32_t session = sessionNumberOfSliceFolderName(folder->name(), &scribble);
    // The test is not called for folders whose names give 0, so callers see slice folders only.
    if (session != 0 && test(session, scribble)) answer.push_back(folder);
  }
  return answer;
}

StackContainer::FolderRef StackContainer::promiseSliceFolderForSession(uint32_t session) {
  return packageFolder()->promiseSubfolderWithName(sliceFolderNameForSession(session));
}

// ---- Container life ----

PlistDictionary StackContainer::infoDictionary() const {
  return {{"version", PlistValue(kInfoVersion)},
          {"stackID", PlistValue(identity_.stackID)},
          {"repID", PlistValue(identity_.repositoryID)}};
}

void StackContainer::createContainer() {
  PlistDictionary info = infoDictionary();
  // The order matters: the folder has to exist before its information file is written, and an
  // exception from either step skips didCreateContainer.
  willCreateContainer();
  FolderRef root = packageFolder();
  createFolder(*root);
  root->promiseSubfileWithName(kInfoFileName)->writeProperties(PlistValue(info));
  didCreateContainer();
  LogLine line = Logr::log(kLogMinutia, "created container " + packageFolderDescription());
  Logr::log(kLogDebug, line, "info", PlistValue(info));
}

void StackContainer::destroyContainer() {
  // The matches are gathered into a separate vector before the first removal, and its references
  // keep each item alive while it is detached.
  auto incomplete = sliceFoldersPassingTest([](uint32_t, bool scribble) { return scribble; });
  removeItems(std::vector<ItemRef>(incomplete.begin(), incomplete.end()));
  auto complete = sliceFoldersPassingTest([](uint32_t, bool scribble) { return !scribble; });
  std::sort(complete.begin(), complete.end(), [](const FolderRef& a, const FolderRef& b) { return a->name() < b->name(); });
  for (auto it = complete.rbegin(); it != complete.rend(); ++it) removeItem(**it);
  FolderRef root = packageFolder();
  removeLayoutRootFiles(root);
  // Items the layout does not name are the user's: the root stays while it holds any.
  if (!root->items().empty() || !removeEmptyFolder(*root)) {
    // Reached when the tree still lists items, or when removeEmptyFolder answers false.
    LogLine line = Logr::log(kLogCaution, "Stack container folder kept: it holds items that are not the stack's");
    Logr::log(kLogDetails, line, "path", PlistValue(root->containerPath()));
  }
}

void StackContainer::removeLayoutRootFiles(const FolderRef& root) {
  for (const char* name : {kInfoFileName, kPrefsFileName, kSecurityFileName, kDeletionFileName}) {
    // The scribble name is tried as well, so a file left under its temporary name does not keep
    // the root from being emptied.
    for (const std::string& each : {std::string(name), StackContainerItem::scribbleNameFromName(name)}) {
      if (FileRef file = root->fileNamed(each)) removeItem(*file);
    }
  }
}

PlistValue StackContainer::readInfo() {
  FileRef file = packageFolder()->fileNamed(kInfoFileName);
  if (!file) {
    throw KLException(KLException::Data, "no container info")
        .setFile(PlistValue(kInfoFileName))
        .setFlag(".SliceBad")
        .setExplanation("stacknak");
  }
  return file->readProperties();
}

void StackContainer::validateInfo(const PlistValue& info) const {
  // Accepts the version as text or as a number; createContainer writes it as text.
  const long version = integerValue(info["version"]);
  if (version != 1) {
    throw KLException(KLException::Data, "unsupported stack version")
        .setExplanation("stackver")
        .setDecimalDetail(version, "version")
        .setExpected(PlistValue(kInfoVersion));
  }
  const std::string repID = info["repID"].stringValue();
  if (repID != identity_.repositoryID) {
    throw KLException(KLException::Data, "wrong archive identifier")
        .setExplanation("stackrep")
        .setDetail(PlistValue(identity_.repositoryID), "archive")
        .setExpected(PlistValue(repID));
  }
  const std::string stackID = info["stackID"].stringValue();
  if (stackID != identity_.stackID) {
    throw KLException(KLException::Data, "wrong stack identifier")
        .setExplanation("stackid")
        .setDetail(PlistValue(identity_.stackID), "stack")
        .setExpected(PlistValue(stackID));
  }
}

void StackContainer::writeSliceObjects(const std::vector<std::shared_ptr<WritableContent>>& objects,
                                       const FolderRef& folder) {
  folder->promiseSubfileWithName(kSliceIndexName)->writeSomeObjects(objects);
}

void StackContainer::populateStatus(StackContainerStatus& status) {
  PlistValue info;
  try {
    // Uses readInfo without validateInfo, so a container of another stack ends as a message in the
    // status and its information is still shown.
    info = readInfo();
  } catch (const std::exception&) {
    status.msg = "Unreadable";
    return;
  }
  status.info = info;
  if (info["repID"].stringValue() == identity_.repositoryID && info["stackID"].stringValue() == identity_.stackID) {
    status.flags.insert("match");
    status.flags.insert("ready");
  } else {
    status.msg = "Stack not paired with repository";
  }
}

void StackContainer::authenticate(std::function<void(bool, PlistValue)> handler) {
  // The handler is moved into the queued block, so it runs later on the main queue and whatever it
  // captures must live until then.
  DispatchQueue::main().async([handler = std::move(handler)] { handler(true, PlistValue()); });
}

// ---- Storage operations ----

void StackContainer::removeItems(const std::vector<ItemRef>& items) {
  // An exception from one removal leaves the remaining items in place.
  for (const auto& item : items) removeItem(*item);
}

bool StackContainer::removeEmptyFolder(StackContainerFolder& folder) {
  removeItem(folder);
  return true;
}

StackContainer::ItemRef StackContainer::moveItem(const ItemRef& item, FolderRef folder, std::optional<std::string> name) {
  FolderRef from = item->enclosingFolder();
  if (!folder) folder = from;
  const std::string newName = name ? *name : item->name();
  // Nothing to change, so the item is returned before its name or place is touched.
  if (folder == from && newName == item->name()) return item;
  item->setName(newName);
  // An item without an enclosing folder, moved with no folder given, is only renamed.
  if (folder) item->relocateTo(folder);
  return item;
}

}  // namespace kavrell

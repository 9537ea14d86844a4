// StackContainer: the record of a slice deletion under way, and the finishing of one
// that was cut short. Renaming slice folders to their scribble names before removing
// them makes them look like slices a cascade left half written: without the record the
// next cascade would take them up again, or write the next slice after them.
#include <algorithm>
#include <set>

#include "foundation/Logr.h"
#include "stacks/StackContainer.h"

namespace kavrell {

namespace {

constexpr const char* kSessionsKey = "sessions";

std::set<uint32_t> recordedSessions(const PlistValue& record) {
  std::set<uint32_t> sessions;
  const PlistDictionary* dictionary = record.dictionary();
  const PlistValue* list = nullptr;
  if (dictionary) {
    auto found = dictionary->find(kSessionsKey);
    if (found != dictionary->end()) list = &found->second;
  }
  const PlistArray* numbers = list ? list->array() : nullptr;
  if (!numbers) {
    throw KLException(KLException::Data, "slice deletion record is damaged")
        .setFile(PlistValue(StackContainer::kDeletionFileName))
        .setFlag(".SliceBad");
  }
  for (const PlistValue& number : *numbers) {
    const int64_t session = number.intValue();
    if (session > 0 && session <= int64_t(StackContainer::kLastSessionNumber)) sessions.insert(uint32_t(session));
  }
  return sessions;
}

}  // namespace

void StackContainer::recordDeletion(const std::vector<uint32_t>& sessions) {
  PlistArray numbers;
  numbers.reserve(sessions.size());
  for (uint32_t session : sessions) numbers.emplace_back(int64_t(session));
  const PlistValue list(numbers);
  PlistDictionary record;
  record.emplace(kSessionsKey, list);
  const PlistValue properties(record);
  packageFolder()->promiseSubfileWithName(kDeletionFileName)->writeProperties(properties);
}

void StackContainer::endDeletion() {
  if (FileRef record = packageFolder()->fileNamed(kDeletionFileName)) removeItem(*record);
}

std::vector<uint32_t> StackContainer::finishInterruptedDeletion() {
  FileRef record = packageFolder()->fileNamed(kDeletionFileName);
  if (!record) return {};
  std::set<uint32_t> sessions;
  try {
    sessions = recordedSessions(record->readProperties());
  } catch (const KLException& e) {
    // Cut while it was written: what it names is unknown. A slice it would name is still
    // whole (renamed ones the next cascade takes up again), so nothing is lost.
    LogLine line = Logr::log(kLogCaution, "Unreadable slice deletion record removed");
    Logr::log(kLogDetails, line, e);
    removeItem(*record);
    return {};
  }
  std::vector<FolderRef> folders =
      sliceFoldersPassingTest([&](uint32_t session, bool) { return sessions.count(session) != 0; });
  // The newest first, as the deletion goes: a cut here leaves the older slices whole.
  std::sort(folders.begin(), folders.end(), [](const FolderRef& a, const FolderRef& b) {
    return sessionNumberOfSliceFolderName(a->name()) > sessionNumberOfSliceFolderName(b->name());
  });
  LogLine line = Logr::log(kLogCaution, "Finishing a slice deletion that was cut short");
  for (const FolderRef& folder : folders) {
    Logr::log(kLogDetails, line, "path", PlistValue(folder->containerPath()));
    removeItem(*folder);
  }
  removeItem(*record);
  return std::vector<uint32_t>(sessions.begin(), sessions.end());
}

}  // namespace kavrell

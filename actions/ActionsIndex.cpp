/*
 * Keeps a map from action identifier to summary in step with the documents of one folder. A reload
 * lists the folder, reuses the summaries already held, settles duplicate identifiers, carries
 * scheduling state over to replaced objects and swaps in the new map. A reported change refreshes
 * a single summary where possible and otherwise falls back to a reload. Both paths collect their
 * results in changedActions_ and setChangedSinceAnnouncement_, which announce() empties into one
 * notification: a reload posts it before returning, a single change through the main queue.
 */
#include "actions/ActionsIndex.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "actions/ActionItem.h"
#include "foundation/CalendarDate.h"
#include "foundation/Logr.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/WBPath.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

namespace {

// A missing or non-string path gives nullopt, which didChangeActionWithPath answers with a full
// reload.
std::optional<std::string> actionPathOf(const PlistDictionary& userInfo) {
  auto found = userInfo.find(ActionItem::kActionPathKey);
  if (found == userInfo.end() || !found->second.isString()) return std::nullopt;
  return found->second.stringValue();
}

// Exactly the document extension, after a name of at least one character.
bool isDocumentName(const std::string& name) {
  const std::string suffix = std::string(".") + ActionItem::kDocumentExtension;
  // The size is tested first, so the subtraction cannot wrap for a name shorter than the suffix.
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lastComponent(const std::string& path) { return WBDupBasename(path); }

// Of two documents with one identifier: the newer, then the name first in byte order.
bool wins(const ActionSummary& a, const ActionSummary& b) {
  // Both summaries must have a file date, since the optionals are dereferenced untested.
  if (*a.fileDate() != *b.fileDate()) return *a.fileDate() > *b.fileDate();
  return a.fileName() < b.fileName();
}

void logDuplicate(const ActionSummary& ignored) {
  LogLine line = Logr::log(kLogCaution, LogLine(), "Action document with duplicate ID ignored");
  Logr::log(kLogDetails, line, "file", PlistValue(ignored.fileName()));
  Logr::log(kLogDebug, line, "id", PlistValue(ignored.uuid().value_or("")));
}

}  // namespace

ActionsIndex::Ref ActionsIndex::make() {
  auto index = std::make_shared<ActionsIndex>();
  // Subscribing comes before reading, so a change made during the first reading is still heard. It
  // cannot move into the constructor, because weak_from_this() is empty until a shared_ptr owns
  // the object.
  index->subscribe();
  index->reload();
  return index;
}

ActionsIndex::Ref ActionsIndex::sharedIndex() {
  // Never destroyed: its observers must not be removed by static destructors at exit.
  static std::once_flag once;
  static Ref* shared = nullptr;
  std::call_once(once, [] { shared = new Ref(make()); });
  return *shared;
}

ActionsIndex::~ActionsIndex() {
  // An index constructed without make() has not registered, so it must leave alone the observer
  // name, which is the same constant for each instance.
  if (observingSwitchboard_) SwitchboardNotifications::shared()->removeObserver(kSwitchboardObserver);
}

void ActionsIndex::subscribe() {
  // Held weakly, so a delivery still queued when the index is destroyed finds nothing to lock and
  // does nothing.
  std::weak_ptr<ActionsIndex> weak = weak_from_this();
  SwitchboardNotifications::shared()->addObserver(
      kSwitchboardObserver, ActionItem::kActionDidChange, ActionItem::kSwitchboardSource,
      [weak](const PlistDictionary& userInfo) {
        // The path is copied out now because the block runs later, when the userInfo reference may
        // no longer be valid.
        DispatchQueue::main().async([weak, path = actionPathOf(userInfo)] {
          if (auto index = weak.lock()) index->didChangeActionWithPath(path);
        });
      });
  observingSwitchboard_ = true;
  localChanges_.observe(ActionItem::kActionDidChange, [this](const Notification& notification) {
    didChangeActionWithPath(actionPathOf(notification.userInfo));
  });
}

// ---- Lookups ----

std::vector<ActionSummary::Ref> ActionsIndex::actionSummaries() const {
  std::vector<ActionSummary::Ref> all;
  for (const auto& [uuid, summary] : actionSummaries_) all.push_back(summary);
  return all;
}

ActionSummary::Ref ActionsIndex::summaryForUUID(const std::string& uuid) const {
  auto found = actionSummaries_.find(uuid);
  return found == actionSummaries_.end() ? nullptr : found->second;
}

ActionSummary::Ref ActionsIndex::summaryForFileName(const std::string& fileName) const {
  for (const auto& [uuid, summary] : actionSummaries_)
    if (summary->fileName() == fileName) return summary;
  return nullptr;
}

ActionSummary::Ref ActionsIndex::summaryForActionURL(const std::string& url) const {
  WBPathRef path = WBPath::pathWithURL(url);
  // A URL that yields no path is treated as a plain path string, and its last component is looked
  // up.
  return summaryForFileName(path ? path->name() : lastComponent(url));
}

// A URL that yields no path matches nothing, and summaries without a usable reference URL are
// passed over.
std::vector<ActionSummary::Ref> ActionsIndex::summariesForRepositoryAtURL(const std::string& url) const {
  std::vector<ActionSummary::Ref> found;
  WBPathRef wanted = WBPath::pathWithURL(url);
  if (!wanted) return found;
  for (const auto& [uuid, summary] : actionSummaries_) {
    const auto& reference = summary->repositoryReference();
    std::optional<std::string> referenceURL = reference ? reference->url() : std::nullopt;
    WBPathRef path = referenceURL ? WBPath::pathWithURL(*referenceURL) : nullptr;
    if (path && path->isEqual(*wanted)) found.push_back(summary);
  }
  return found;
}

std::optional<PlistDate> ActionsIndex::earliestInterestingDate() const {
  // Starting from the hold date makes a hold count even when the index is empty; with neither hold
  // nor events the result is nullopt.
  std::optional<PlistDate> earliest = ActionSummary::scheduleHoldDate();
  for (const auto& [uuid, summary] : actionSummaries_)
    earliest = EarlierOfDates(earliest, summary->nextInterestingEvent());
  return earliest;
}

// ---- Reading ----

std::vector<ActionSummary::Ref> ActionsIndex::readFolder() {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be listed counts as empty.
  for (std::filesystem::directory_iterator entries(ActionSummary::documentPath(), error), end;
       !error && entries != end; entries.increment(error)) {
    std::string name = entries->path().filename();
    if (isDocumentName(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the order of reading and of log lines
  // repeatable.
  std::sort(names.begin(), names.end());
  std::vector<ActionSummary::Ref> read;
  for (const std::string& name : names) {
    // Reusing the held object keeps its scheduling state and lets refresh() compare with what was
    // read before.
    ActionSummary::Ref summary = summaryForFileName(name);
    if (!summary) summary = ActionSummary::make(name);
    if (summary->isActionFile()) read.push_back(summary);
  }
  for (const auto& summary : read) {
    // The set is a member, so identifiers still waiting from single changes go out together with
    // these.
    if (summary->refresh() && summary->isActionFile() && summary->uuid()) changedActions_.insert(*summary->uuid());
  }
  // A document that went or became unreadable since it was listed is left out.
  std::erase_if(read, [](const ActionSummary::Ref& summary) { return !summary->isActionFile() || !summary->uuid(); });
  return read;
}

std::map<std::string, ActionSummary::Ref> ActionsIndex::keyByIdentifier(
    const std::vector<ActionSummary::Ref>& summaries) {
  std::map<std::string, ActionSummary::Ref> fresh;
  for (const auto& summary : summaries) {
    // emplace leaves an existing entry alone, so on a clash place points at the rival. The
    // identifier is dereferenced untested because readFolder drops summaries without one.
    auto [place, added] = fresh.emplace(*summary->uuid(), summary);
    if (added) continue;
    ActionSummary::Ref ignored = summary;
    // The swap puts the winner in the map and leaves the loser to be logged. With a.klaction at
    // time 1000 and b.klaction at 2000, a is entered first, b wins, and a is logged.
    if (wins(*summary, *place->second)) std::swap(ignored, place->second);
    logDuplicate(*ignored);
  }
  return fresh;
}

void ActionsIndex::takeVolatileState(const std::map<std::string, ActionSummary::Ref>& fresh) const {
  for (const auto& [uuid, summary] : fresh) {
    auto old = actionSummaries_.find(uuid);
    // A new object for a known action keeps the action's scheduling state.
    if (old != actionSummaries_.end() && old->second != summary) summary->setVolatileInfo(old->second->volatileInfo());
  }
}

void ActionsIndex::reload() {
  std::map<std::string, ActionSummary::Ref> fresh = keyByIdentifier(readFolder());
  // Must run before the map is replaced below, since it reads the old summaries from it.
  takeVolatileState(fresh);
  // Both maps are sorted by identifier, so comparing keys pairwise suffices. The pending flag is
  // needed as well: a dropped summary has already left the old map, so the comparison alone would
  // miss it.
  const bool setChanged =
      setChangedSinceAnnouncement_ ||
      !std::equal(fresh.begin(), fresh.end(), actionSummaries_.begin(), actionSummaries_.end(),
                  [](const auto& a, const auto& b) { return a.first == b.first; });
  actionSummaries_ = std::move(fresh);
  if (!setChanged && changedActions_.empty()) return;
  announce(setChanged);
}

// Searches by object, because after a refresh the summary's own identifier may differ from the key
// it is filed under.
std::optional<std::string> ActionsIndex::keyOf(const ActionSummary::Ref& summary) const {
  for (const auto& [uuid, entry] : actionSummaries_)
    if (entry == summary) return uuid;
  return std::nullopt;
}

void ActionsIndex::didChangeActionWithPath(const std::optional<std::string>& path) {
  ActionSummary::Ref summary = path ? summaryForFileName(lastComponent(*path)) : nullptr;
  if (!summary) {
    reload();
    return;
  }
  // Refreshing first lets the checks below judge the document's present content: gone, holding
  // another identifier, or merely changed.
  const bool refreshed = summary->refresh();
  if (!summary->isActionFile()) {
    // The document went or became unreadable: the action is gone from the index.
    dropSummary(summary);
  } else if (summary->uuid() != keyOf(summary)) {
    reload();  // the document now holds another action
    return;
  } else if (refreshed) {
    // A change heard twice (locally and through the switchboard) refreshes nothing the second time.
    changedActions_.insert(*summary->uuid());
  }
  scheduleAnnouncement();
}

void ActionsIndex::dropSummary(const ActionSummary::Ref& summary) {
  // Matches the object and not the identifier, which an unreadable document may no longer supply.
  std::erase_if(actionSummaries_, [&summary](const auto& entry) { return entry.second == summary; });
  setChangedSinceAnnouncement_ = true;
}

void ActionsIndex::scheduleAnnouncement() {
  std::weak_ptr<ActionsIndex> weak = weak_from_this();
  DispatchQueue::main().async([weak] {
    auto index = weak.lock();
    // Several changes may each queue a block; the first sends everything collected and the later
    // ones find nothing left to send.
    if (!index || (index->changedActions_.empty() && !index->setChangedSinceAnnouncement_)) return;
    // Without a set change the key is left out, not sent as false; only a reload sends false.
    index->announce(index->setChangedSinceAnnouncement_ ? std::optional<bool>(true) : std::nullopt);
  });
}

void ActionsIndex::announce(std::optional<bool> setChanged) {
  // The collected state is taken and cleared before posting, so changes an observer causes during
  // the post are kept for the next announcement.
  PlistArray refreshed(changedActions_.begin(), changedActions_.end());
  changedActions_.clear();
  setChangedSinceAnnouncement_ = false;
  PlistDictionary userInfo{{kRefreshedKey, PlistValue(std::move(refreshed))}};
  if (setChanged) userInfo[kSetChangedKey] = PlistValue(*setChanged);
  NotificationCenter::defaultCenter().post(kDidChangeNotification, static_cast<const void*>(this), userInfo);
}

}  // namespace kavrell

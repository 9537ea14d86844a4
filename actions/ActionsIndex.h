// ActionsIndex: one ActionSummary for every action document of the Actions folder, keyed
// by the action's identifier, kept current as documents are added, changed and removed.
// It follows "ActionDidChange" (posted locally, and through the switchboard by other
// programs) and announces what it refreshed with the local "ActionsIndexDidChange"
// (object: the index; "ActionsIndexRefreshed": array of identifiers; after a full reading,
// or when a summary was dropped, "ActionsIndexSetChanged": whether identifiers came or went).
//
// Of two documents with one identifier the most recently modified wins (equal times: the
// file name first in byte order); the other is logged and left out.
//
// The index belongs to the main thread: switchboard deliveries are moved there, local
// notifications are handled on the posting thread (the main thread in every program that
// posts them) and announcements are posted there asynchronously, so draining the main
// queue delivers them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actions/ActionSummary.h"
#include "actions/ScopedNotificationObserver.h"

namespace kavrell {

class ActionsIndex : public std::enable_shared_from_this<ActionsIndex> {
 public:
  using Ref = std::shared_ptr<ActionsIndex>;
  static constexpr const char* kDidChangeNotification = "ActionsIndexDidChange";
  static constexpr const char* kRefreshedKey = "ActionsIndexRefreshed";
  static constexpr const char* kSetChangedKey = "ActionsIndexSetChanged";
  static constexpr const char* kSwitchboardObserver = "ActionsIndex";

  // A new index, subscribed to the changes and filled from the folder.
  static Ref make();
  // The process-wide index, made on first use and kept until the process ends.
  static Ref sharedIndex();
  ActionsIndex() = default;
  ~ActionsIndex();
  ActionsIndex(const ActionsIndex&) = delete;
  ActionsIndex& operator=(const ActionsIndex&) = delete;

  // Every summary, in no particular order.
  std::vector<ActionSummary::Ref> actionSummaries() const;
  ActionSummary::Ref summaryForUUID(const std::string& uuid) const;
  // Exact (case-sensitive) file name.
  ActionSummary::Ref summaryForFileName(const std::string& fileName) const;
  ActionSummary::Ref summaryForActionURL(const std::string& url) const;
  // The summaries whose archive reference names the same path as the file URL.
  std::vector<ActionSummary::Ref> summariesForRepositoryAtURL(const std::string& url) const;
  // The earliest date any action needs attention, the schedule hold included.
  std::optional<PlistDate> earliestInterestingDate() const;

  // Reads the whole folder.
  void reload();
  // One change: a known document is refreshed alone; anything else reads the folder.
  void didChangeActionWithPath(const std::optional<std::string>& path);

 private:
  void subscribe();
  std::vector<ActionSummary::Ref> readFolder();
  std::map<std::string, ActionSummary::Ref> keyByIdentifier(const std::vector<ActionSummary::Ref>& summaries);
  void takeVolatileState(const std::map<std::string, ActionSummary::Ref>& fresh) const;
  std::optional<std::string> keyOf(const ActionSummary::Ref& summary) const;
  void dropSummary(const ActionSummary::Ref& summary);
  void scheduleAnnouncement();
  void announce(std::optional<bool> setChanged);

  std::map<std::string, ActionSummary::Ref> actionSummaries_;
  std::set<std::string> changedActions_;
  bool setChangedSinceAnnouncement_ = false;
  ScopedNotificationObserver localChanges_;
  bool observingSwitchboard_ = false;
};

}  // namespace kavrell

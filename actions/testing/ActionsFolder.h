// Test support for summaries and the index: a user library of the test's own (its Actions
// folder, an archive folder the actions refer to), documents written there with a chosen
// modification time, a fixed clock for every summary, and a recorder of the index's
// announcements.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "actions/ActionItem.h"
#include "actions/ActionSummary.h"
#include "actions/ActionsIndex.h"
#include "actions/ActionsRegistration.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell::testing {

class ActionsFolder {
 public:
  ActionsFolder() {
    registerActionClasses();
    std::filesystem::create_directories(ActionSummary::documentPath());
    std::filesystem::create_directories(archive());
  }

  std::string at(const std::string& name) const { return ActionSummary::documentPath() + "/" + name; }
  // A reachable archive folder.
  std::string archive() const { return home_.at("Home.varnia"); }

  // A valid action (archive, compact verb) that the configure call finishes.
  ActionItem::Ref item(const std::function<void(ActionItem&)>& configure = {}) const {
    auto action = ActionItem::make();
    action->setRepositoryReference(RepositoryPathReference::referenceToPath(archive()));
    action->setVerb(std::make_shared<CompactVerb>());
    if (configure) configure(*action);
    return action;
  }
  // Writes the document; with seconds, its modification time is set to that many
  // seconds since 1970.
  std::string write(const std::string& name, const ActionItem& action, std::optional<int64_t> seconds = {}) const {
    const std::string path = at(name);
    action.writeToFile(path);
    if (seconds) setModificationTime(path, *seconds);
    return path;
  }
  static void setModificationTime(const std::string& path, int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

 private:
  TemporaryFolder home_{"actions-home"};
  ScopedEnvironment dataHome_{"XDG_DATA_HOME", home_.at("data")};
};

// Every summary's clock stands at the given time while the object lives.
class FixedSummaryClock {
 public:
  explicit FixedSummaryClock(PlistDate now) : now_(now) {
    ActionSummary::setClock([this] { return now_; });
  }
  ~FixedSummaryClock() { ActionSummary::setClock({}); }
  void set(PlistDate now) { now_ = now; }
  PlistDate now() const { return now_; }

 private:
  PlistDate now_;
};

// The scheduler-wide hold while the object lives.
class ScopedScheduleHold {
 public:
  explicit ScopedScheduleHold(std::optional<PlistDate> date) { ActionSummary::setScheduleHoldDate(date); }
  ~ScopedScheduleHold() { ActionSummary::setScheduleHoldDate(std::nullopt); }
};

// The user information of every "ActionsIndexDidChange" posted while it lives.
class IndexAnnouncements {
 public:
  IndexAnnouncements() {
    observer_ = NotificationCenter::defaultCenter().addObserver(
        ActionsIndex::kDidChangeNotification, {}, [this](const Notification& n) { posted.push_back(n.userInfo); });
  }
  ~IndexAnnouncements() { NotificationCenter::defaultCenter().removeObserver(observer_); }
  std::vector<PlistDictionary> posted;

 private:
  NotificationCenter::Observer observer_;
};

}  // namespace kavrell::testing

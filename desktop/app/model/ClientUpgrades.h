// ClientUpgrades: brings an installation made by an older version forward, once, in
// steps. KLUpgradeLevel (client domain) holds the last step done: level 2 pre20Upgrade
// (actions' old archive aliases and legacy exclusions, a schedule hold and a report),
// level 3 pre21Upgrade (obsolete and moved preferences), level 4 pre30Upgrade (the
// volume-culling choice). A new installation (no level) is stored as 4 and runs none.
//
// Damaged input never stops the launch and is never written back: an unreadable
// preferences file or level value is logged and no step runs; an unreadable action
// document is logged and left as it is; a target domain that cannot be read keeps the
// value where it was. The level is written out right after each step, so a step runs
// at most once even when the process ends before the normal write-out.
//
// The steps run on the main thread; upgradeIfNeeded may be called from any thread and
// waits for them. The object is used by one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/ActionItem.h"
#include "actions/ActionSummary.h"
#include "foundation/LogLineIdent.h"
#include "foundation/WBUserPreferences.h"
#include "platform/PlistValue.h"

namespace kavrell {

class VarnixScheduling;

class ClientUpgrades {
 public:
  static constexpr int64_t kCurrentLevel = 4;
  static constexpr const char* kCullUncapturedVolumeMonths = "KLCullUncapturedVolumeMonths";
  static constexpr const char* kIgnorePlaceholderKey = "ignoreChangeUpgrade";
  static constexpr const char* kBundledHelperLeftover = "KavrellBundledHelper";
  static constexpr const char* kMonitorLeftover = "KavrellMonitor.app";
  static constexpr double kHoldSeconds = 3600;

  // What the steps read and change; empty members take the process's own.
  struct Environment {
    std::shared_ptr<WBUserPreferences> preferences;  // default: the shared preferences
    // The scheduler, answering synchronously; null or silent: no hold is set or reported.
    std::shared_ptr<VarnixScheduling> scheduler;
    std::function<PlistDate()> now;                  // default: the system clock
    std::string supportFolder;                       // default: the user's support folder
    std::string actionsFolder;                       // default: the user's Actions folder
    // default: the shared actions index's summaries
    std::function<std::vector<ActionSummary::Ref>()> actionSummaries;
    // default: ActionItem::actionItemFromFile
    std::function<ActionItem::Ref(const std::string& path)> readAction;
  };

  explicit ClientUpgrades(Environment environment = {});

  // Runs every step above the stored level, in order, storing the level after each.
  void upgradeIfNeeded();

  void pre20Upgrade();
  void pre21Upgrade();
  void pre30Upgrade();

  // The keys pre21Upgrade removes from the client's domain, and those it moves with
  // their target domains, in order.
  static const std::vector<std::string>& obsoleteKeys();
  static const std::vector<std::pair<std::string, std::string>>& movedKeys();

 private:
  struct Pre20State {
    bool allUpdated = true;
    bool changed = false;
  };

  std::optional<PlistValue> readPreference(const std::string& key, const std::string& domain);
  bool writePreference(const PlistValue& value, const std::string& key, const std::string& domain);
  void storeLevel(int64_t level);
  void runStep(int64_t level);

  void removeLeftovers();
  void upgradeAction(const ActionSummary& summary, Pre20State& state);
  void convertReference(ActionItem& item, const LogLine& line, Pre20State& state);
  void moveLegacyExclusion(const std::string& archivePath, const PlistObjectRef& exclusion, const LogLine& line,
                           Pre20State& state);
  void setIgnoreOnItems(const PlistObjectRef& ignore, const LogLine& line, Pre20State& state);
  void reportUnreachable(const std::optional<std::string>& archivePath, bool captureVerb, const LogLine& line,
                         Pre20State& state);
  // The hold sentence when the scheduler's hold was extended to an hour from now.
  std::string holdSchedules();
  LogLine logParent() const;

  Environment env_;
};

}  // namespace kavrell

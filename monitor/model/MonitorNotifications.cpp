/*
 * Decides whether an event of a given kind becomes a desktop notice, and builds that notice. The
 * kind number is turned into a switch key, which is looked up in a dictionary read afresh from the
 * value store for each question, so a changed switch counts from the next notice on. The object
 * keeps no copy of the switches. notifyUser passes this gate before it fills a Notice and hands it
 * to the center.
 */
#include "monitor/model/MonitorNotifications.h"

#include "foundation/Logr.h"

namespace kavrell {

MonitorNotifications::MonitorNotifications(std::shared_ptr<MonitorValueStore> values,
                                           std::shared_ptr<MonitorNotificationCenter> center)
    : values_(std::move(values)), center_(std::move(center)) {}

std::optional<std::string> MonitorNotifications::keyOfKind(int64_t kind) {
  static const char* const keys[] = {"ActionStarted", "ActionCompleted", "ActionIncomplete", "NeedsRepair"};
  // The range check must come before the index, and the order of keys must match the kind
  // constants: 3 gives "NeedsRepair", while -1 and 4 give none.
  if (kind < 0 || kind > kNeedsRepair) return std::nullopt;
  return keys[kind];
}

PlistDictionary MonitorNotifications::registeredSwitches() {
  return {{"ActionIncomplete", PlistValue(true)}, {"NeedsRepair", PlistValue(true)}};
}

std::string MonitorNotifications::titleOfKind(int64_t kind, const std::string& title) {
  switch (kind) {
    case kActionStarted:
      return title + " started";
    case kActionCompleted:
      return title + " complete";
    case kActionIncomplete:
      return title + " incomplete";
    default:
      return title;
  }
}

// A stored dictionary is used whole and not merged with the registered one, so a key missing from
// it counts as off.
PlistDictionary MonitorNotifications::switches() const {
  const PlistValue stored = values_->valueForKey(kDefaultsKey);
  if (const PlistDictionary* dictionary = stored.dictionary()) return *dictionary;
  return registeredSwitches();
}

bool MonitorNotifications::deliversLocalNotificationType(int64_t kind) const {
  const auto key = keyOfKind(kind);
  if (!key) return false;
  const PlistDictionary current = switches();
  auto found = current.find(*key);
  return found != current.end() && found->second.boolValue();
}

bool MonitorNotifications::setLocalNotificationType(int64_t kind, bool enabled) {
  const auto key = keyOfKind(kind);
  if (!key) {
    Logr::logFormat(kLogCaution, nullptr, "Refused to switch notifications of unknown kind %lld", (long long)kind);
    return false;
  }
  PlistDictionary current = switches();
  // The whole dictionary is written back, which carries the defaults into the store: a fresh user
  // who turns kind 0 on ends up with ActionStarted, ActionIncomplete and NeedsRepair stored as
  // true.
  current[*key] = PlistValue(enabled);
  values_->setValue(PlistValue(current), kDefaultsKey);
  return true;
}

void MonitorNotifications::notifyUser(int64_t kind, const std::string& title, const std::optional<std::string>& details,
                                      const std::optional<std::string>& identifier, const PlistDictionary& info) {
  if (!deliversLocalNotificationType(kind)) return;
  MonitorNotificationCenter::Notice notice;
  notice.title = titleOfKind(kind, title);
  notice.sound = kind == kActionIncomplete || kind == kNeedsRepair;
  notice.details = details;
  notice.identifier = identifier;
  auto line = info.find(kLogLineKey);
  // A log line that is not a string is carried as its description; a none value leaves the field
  // empty.
  if (line != info.end() && !line->second.isNone()) {
    notice.logLine = line->second.string() ? *line->second.string() : line->second.description();
  }
  center_->deliver(notice);
}

void MonitorNotifications::unnotifyUserWithIdentifier(const std::optional<std::string>& identifier) {
  if (identifier) center_->remove(*identifier);
}

}  // namespace kavrell

// ActionItem: one action (what to do, on which archive, when, under which conditions,
// with which scripts and title) as a dictionary of parts with typed accessors, and its
// action document: a keyed archive whose root "ActionItem" holds that dictionary under
// "parts" (an NSMutableDictionary). Each document is a ".klaction" file of its own in the
// user's Actions folder; its file name never changes.
//
// Parts keys: "GUID" (text identifier), "Title", "Repository" (RepositoryReference kind),
// "Verb" (ActionVerb kind), "Schedule" (ActionSchedule kind, event schedules included),
// "Conditions" (array of ActionCondition kinds), "Prologue" and "Epilogue"
// (WBBookmarkPath; older documents hold bookmark data under "Prolog" and "Epilog"),
// "ScriptUI" (true only). The schedule and condition classes are reached through the
// keyed archiver by class name; this file needs none of their headers.
//
// Reading is always secure (partsAllowedClasses) and typed: a value of another class or
// type, a missing "parts" or "GUID", or a root of another class refuses the document.
// Writing replaces the document atomically.
//
// An item is used by one thread at a time (the main thread of the scheduler or client).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "actions/ActionVerb.h"
#include "foundation/WBBookmarkPath.h"
#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {

class ArchiveCommandSettings;
class CommandMessaging;
class StackVerb;
class URLResourceChaparone;

class ActionItem : public PlistObject {
 public:
  using Ref = std::shared_ptr<ActionItem>;
  static constexpr const char* kClassName = "ActionItem";
  static constexpr const char* kDocumentExtension = "klaction";
  static constexpr const char* kActionsGroup = "Actions";
  static constexpr const char* kActionDidChange = "ActionDidChange";
  static constexpr const char* kActionPathKey = "ActionPath";
  static constexpr const char* kSwitchboardSource = "Action";
  static constexpr size_t kMaxTitleLength = 256;

  static constexpr const char* kUUIDKey = "GUID";
  static constexpr const char* kTitleKey = "Title";
  static constexpr const char* kRepositoryKey = "Repository";
  static constexpr const char* kVerbKey = "Verb";
  static constexpr const char* kScheduleKey = "Schedule";
  static constexpr const char* kConditionsKey = "Conditions";
  static constexpr const char* kPrologueKey = "Prologue";
  static constexpr const char* kEpilogueKey = "Epilogue";
  static constexpr const char* kScriptUIKey = "ScriptUI";
  static constexpr const char* kLegacyPrologKey = "Prolog";
  static constexpr const char* kLegacyEpilogKey = "Epilog";
  static constexpr const char* kDocumentKey = "ActionDocument";

  // A new action: an identifier and an empty capture verb, nothing else.
  static Ref make();
  // An action of exactly these parts (no identifier is added).
  explicit ActionItem(PlistDictionary parts) : parts_(std::move(parts)) {}

  // ---- Parts ----
  PlistValue objectForKey(const std::string& key) const;
  // None (or a decoded null) removes the key.
  void setObject(const PlistValue& value, const std::string& key);
  void removeObjectForKey(const std::string& key) { parts_.erase(key); }
  const PlistDictionary& properties() const { return parts_; }
  void setProperties(PlistDictionary parts);

  std::optional<std::string> uuid() const;
  void assignUUID();
  std::optional<std::string> customDescription() const;
  // Trimmed of spaces and tabs, cut to 256 characters; empty removes the title.
  void setCustomDescription(const std::optional<std::string>& title);
  RepositoryReference::Ref repositoryReference() const;
  // Raises "Bug" "invalid argument" for null, leaving the item unchanged.
  void setRepositoryReference(RepositoryReference::Ref reference);
  ActionVerb::Ref verb() const;
  // Raises "Bug" "invalid argument" for null, leaving the item unchanged.
  void setVerb(ActionVerb::Ref verb);
  // The verb when it is a stack verb.
  std::shared_ptr<StackVerb> stackVerb() const;
  PlistObjectRef schedule() const;
  void setSchedule(PlistObjectRef schedule);
  // The conditions in the user's order; empty when none.
  PlistArray conditions() const;
  void setConditions(const std::optional<PlistArray>& conditions);
  // The script bookmarks; an older "Prolog"/"Epilog" is converted on first access.
  WBBookmarkPathRef prologuePath();
  void setProloguePath(WBBookmarkPathRef path);
  WBBookmarkPathRef epiloguePath();
  void setEpiloguePath(WBBookmarkPathRef path);
  bool scriptsNeedUI() const;
  void setScriptsNeedUI(bool on);

  // ---- Descriptions ----
  std::string displayDescription() const;
  std::string shortDescription() const;
  std::string factualDescription() const;

  // ---- Running ----
  // Sets the archive, scripts and script session of the command, then the verb's options.
  void setupCommand(CommandMessaging& command, ArchiveCommandSettings& settings, URLResourceChaparone* chaparone);
  // The first condition, in list order, that answers yes (ActionConditionEffects).
  PlistObjectRef cancelCondition() const;
  PlistObjectRef holdCondition() const;
  PlistObjectRef stopCondition() const;

  // ---- Documents (ActionItemDocument.cpp) ----
  // The action a document holds; raises for an unreadable or refused document.
  static Ref actionItemFromFile(const std::string& path);
  // Replaces the document through a synced temporary file in the same folder and a
  // rename; any failure raises "IO" and leaves the document as it was.
  void writeToFile(const std::string& path) const;
  // Posts "ActionDidChange" locally and through the switchboard (source "Action"), with
  // "ActionPath" when a path is given.
  static void fireActionDidChangeNotification(const std::optional<std::string>& path);
  static void fireActionsDidChangeNotification() { fireActionDidChangeNotification(std::nullopt); }
  // A path in the folder at which no file exists yet, named from documentBaseName().
  std::string generateNewFilenameAtPath(const std::string& folder) const;
  // "<archive name>-<command name>_", the archive name cut, lower-cased and trimmed.
  std::string documentBaseName() const;
  // The classes a document's parts may hold: standard values, nulls, URLs, bookmark
  // paths and every registered kind of archive reference, verb, schedule and condition.
  static KeyedUnarchiver::ClassSet partsAllowedClasses();

  // ---- Keyed coding ----
  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);
  bool isEqual(const PlistObject& other) const override;

 private:
  WBBookmarkPathRef bookmarkForKey(const std::string& key, const std::string& legacyKey);
  void makeNeedsUIAssumption();
  PlistObjectRef firstCondition(bool (*answers)(const PlistObjectRef&)) const;

  PlistDictionary parts_;
};

}  // namespace kavrell

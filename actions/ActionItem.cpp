/*
 * Keeps one action as a dictionary of parts and turns it into descriptions and command settings.
 * The typed readers check what a key holds, so a part of the wrong type reads as missing instead
 * of failing. Script paths may still be stored in an older form; reading one converts it in place,
 * which is why those getters, and setupCommand through them, can change the item. When the action
 * runs, setupCommand copies the parts into the command, and the three condition lookups ask the
 * stored conditions in list order.
 */
#include "actions/ActionItem.h"

#include <map>

#include "actions/ActionItemEffects.h"
#include "actions/CaptureVerb.h"
#include "actions/StackVerb.h"
#include "commands/ArchiveCommandSettings.h"
#include "foundation/KLException.h"
#include "foundation/URLResourceChaparone.h"
#include "ipc/CommandMessaging.h"
#include "platform/Uuid.h"
#include "repository/package/RepositoryAliasReference.h"

namespace kavrell {

namespace {

[[noreturn]] void invalidArgument(const char* what) {
  throw KLException(KLException::Bug, "invalid argument").setDetail(what, "Argument");
}

// Casts away const, so the caller gets the object the dictionary itself holds, and editing it
// edits the item. A value that is no object, a null or an object of another class gives null.
template <typename T>
std::shared_ptr<T> mutableObject(const PlistValue& value) {
  const PlistObjectRef* object = value.object();
  if (!object) return nullptr;
  return std::const_pointer_cast<T>(std::dynamic_pointer_cast<const T>(*object));
}

std::string trimmedOfSpacesAndTabs(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // A text of blanks alone has to leave here, because substr would throw for a start of npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The first `count` characters of a UTF-8 text (a malformed byte counts as one).
std::string firstCharacters(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t characters = 0; end < text.size() && characters < count; ++characters) {
    // Takes one lead byte and then its continuation bytes (10xxxxxx), so a character is not split:
    // for the bytes C3 A9 and a count of 1, end becomes 2. Code points are counted, so a separate
    // combining accent counts as its own character.
    ++end;
    while (end < text.size() && (uint8_t(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

ActionItem::Ref ActionItem::make() {
  auto item = std::make_shared<ActionItem>(PlistDictionary{});
  item->assignUUID();
  item->parts_[kVerbKey] = PlistObjectRef(std::make_shared<CaptureVerb>());
  return item;
}

// ---- Parts ----

PlistValue ActionItem::objectForKey(const std::string& key) const {
  auto it = parts_.find(key);
  return it == parts_.end() ? PlistValue() : it->second;
}

void ActionItem::setObject(const PlistValue& value, const std::string& key) {
  if (value.isNone() || (value.object() && !*value.object())) {
    parts_.erase(key);
    return;
  }
  parts_[key] = value;
}

// Bypasses the null filter of setObject, so nulls and unexpected types can enter the dictionary
// here; the readers have to keep checking.
void ActionItem::setProperties(PlistDictionary parts) { parts_ = std::move(parts); }

std::optional<std::string> ActionItem::uuid() const {
  PlistValue value = objectForKey(kUUIDKey);
  return value.isString() ? std::optional<std::string>(*value.string()) : std::nullopt;
}

void ActionItem::assignUUID() { parts_[kUUIDKey] = Uuid::generate().text(); }

std::optional<std::string> ActionItem::customDescription() const {
  PlistValue value = objectForKey(kTitleKey);
  return value.isString() ? std::optional<std::string>(*value.string()) : std::nullopt;
}

void ActionItem::setCustomDescription(const std::optional<std::string>& title) {
  // Trimming comes before the cut, so leading blanks do not use up the limit.
  std::string trimmed = firstCharacters(trimmedOfSpacesAndTabs(title.value_or("")), kMaxTitleLength);
  setObject(trimmed.empty() ? PlistValue() : PlistValue(trimmed), kTitleKey);
}

RepositoryReference::Ref ActionItem::repositoryReference() const {
  return mutableObject<RepositoryReference>(objectForKey(kRepositoryKey));
}

void ActionItem::setRepositoryReference(RepositoryReference::Ref reference) {
  if (!reference) invalidArgument("repository reference");
  parts_[kRepositoryKey] = PlistObjectRef(std::move(reference));
}

ActionVerb::Ref ActionItem::verb() const { return mutableVerb(objectForKey(kVerbKey)); }

void ActionItem::setVerb(ActionVerb::Ref verb) {
  if (!verb) invalidArgument("verb");
  parts_[kVerbKey] = PlistObjectRef(std::move(verb));
}

std::shared_ptr<StackVerb> ActionItem::stackVerb() const { return std::dynamic_pointer_cast<StackVerb>(verb()); }

PlistObjectRef ActionItem::schedule() const {
  PlistValue value = objectForKey(kScheduleKey);
  return value.object() ? *value.object() : nullptr;
}

void ActionItem::setSchedule(PlistObjectRef schedule) {
  setObject(schedule ? PlistValue(std::move(schedule)) : PlistValue(), kScheduleKey);
}

// Returns a copy: a changed list has to be handed back through setConditions.
PlistArray ActionItem::conditions() const {
  PlistValue value = objectForKey(kConditionsKey);
  return value.isArray() ? *value.array() : PlistArray{};
}

void ActionItem::setConditions(const std::optional<PlistArray>& conditions) {
  // No value removes the key, while an empty array is stored; conditions() reads both as an empty
  // list.
  setObject(conditions ? PlistValue(*conditions) : PlistValue(), kConditionsKey);
}

WBBookmarkPathRef ActionItem::bookmarkForKey(const std::string& key, const std::string& legacyKey) {
  // The current key wins, and the older one is looked at only when this yields no path.
  if (auto path = RepositoryAliasReference::bookmarkPathOfArchived(objectForKey(key))) return path;
  PlistValue legacy = objectForKey(legacyKey);
  if (!legacy.data()) return nullptr;
  auto path = WBBookmarkPath::makeWithBookmark(*legacy.data(), std::nullopt);
  // A bookmark that cannot be read stays under the older key, so nothing is lost and a later
  // access tries again.
  if (!path) return nullptr;
  parts_.erase(legacyKey);
  parts_[key] = RepositoryAliasReference::archivedBookmarkPath(path);
  return path;
}

WBBookmarkPathRef ActionItem::prologuePath() { return bookmarkForKey(kPrologueKey, kLegacyPrologKey); }
WBBookmarkPathRef ActionItem::epiloguePath() { return bookmarkForKey(kEpilogueKey, kLegacyEpilogKey); }

void ActionItem::setProloguePath(WBBookmarkPathRef path) {
  setObject(RepositoryAliasReference::archivedBookmarkPath(path), kPrologueKey);
  // Were the older entry kept, bookmarkForKey would bring the old script back as soon as the
  // current key yields no path.
  parts_.erase(kLegacyPrologKey);
  // Comes last because it reads both paths back from the parts just changed.
  makeNeedsUIAssumption();
}

void ActionItem::setEpiloguePath(WBBookmarkPathRef path) {
  setObject(RepositoryAliasReference::archivedBookmarkPath(path), kEpilogueKey);
  parts_.erase(kLegacyEpilogKey);
  makeNeedsUIAssumption();
}

bool ActionItem::scriptsNeedUI() const { return objectForKey(kScriptUIKey).boolValue(); }

// Off is stored as an absent key, not as false.
void ActionItem::setScriptsNeedUI(bool on) { setObject(on ? PlistValue(true) : PlistValue(), kScriptUIKey); }

// Compiled scripts need the user's session; a change of script overrides an earlier choice.
void ActionItem::makeNeedsUIAssumption() {
  auto prologue = prologuePath();
  auto epilogue = epiloguePath();
  // One compiled script is enough. With a prologue "a.scpt" and an epilogue "b.sh" the flag is on;
  // replacing the prologue by "a.sh" turns it off, even if the user had set it by hand.
  bool needsUI = (prologue && prologue->extension() == "scpt") || (epilogue && epilogue->extension() == "scpt");
  if (needsUI != scriptsNeedUI()) setScriptsNeedUI(needsUI);
}

// ---- Descriptions ----

std::string ActionItem::displayDescription() const {
  auto title = customDescription();
  // The empty check matters for parts that did not come through setCustomDescription, which
  // removes an empty title.
  return title && !title->empty() ? *title : factualDescription();
}

std::string ActionItem::shortDescription() const {
  auto title = customDescription();
  if (title && !title->empty()) return *title;
  auto action = verb();
  return action ? action->displayDescription() : "Action";
}

// The command name picks the sentence. For an archive shown as "Photos", a capture verb's own text
// is followed by " to Photos", a verify verb's by " Photos", and a merge ignores the verb's text.
// Cascade and auditstack name no archive, and an unknown command falls back to "Action".
std::string ActionItem::factualDescription() const {
  auto action = verb();
  if (!action) return "Action";
  auto command = action->commandName().value_or("");
  auto reference = repositoryReference();
  auto name = reference ? reference->displayName() : std::nullopt;
  std::string archive = name ? repositoryNameWithoutExtension(*name) : "unspecified";
  std::string what = action->displayDescription();
  if (command == "capture") return what + " to " + archive;
  if (command == "cascade" || command == "auditstack") return what;
  if (command == "compact" || command == "verify" || command == "reindex" || command == "repair")
    return what + " " + archive;
  if (command == "merge") return "Merge layers in " + archive;
  return "Action";
}

// ---- Running ----

void ActionItem::setupCommand(CommandMessaging& command, ArchiveCommandSettings& settings,
                              URLResourceChaparone* chaparone) {
  if (auto reference = repositoryReference()) {
    // The chaparone may be null; the command is then set up the same way, only without registering
    // URLs.
    if (auto url = reference->url(); url && chaparone) chaparone->addURL(*url);
    settings.setRepositoryRef(reference->makeSafeReference());
  }
  if (auto prologue = prologuePath()) {
    command.setPrologScriptPath(prologue->makeUnsecuredPath());
    if (chaparone) chaparone->addURL(prologue->url());
  }
  if (auto epilogue = epiloguePath()) {
    command.setEpilogScriptPath(epilogue->makeUnsecuredPath());
    if (chaparone) chaparone->addURL(epilogue->url());
  }
  // Passed on even when off, so the command does not keep an earlier setting.
  command.setScriptsNeedUI(scriptsNeedUI());
  if (auto action = verb()) action->setupCommand(settings, chaparone);
}

PlistObjectRef ActionItem::firstCondition(bool (*answers)(const PlistObjectRef&)) const {
  for (const auto& value : conditions()) {
    const PlistObjectRef* object = value.object();
    // Tests the inner pointer too, since an object value can hold null. Conditions after the first
    // match are not asked.
    if (object && *object && answers(*object)) return *object;
  }
  return nullptr;
}

namespace {
const ActionConditionEffects* effectsOf(const PlistObjectRef& condition) {
  // A condition that does not implement ActionConditionEffects gives null here, which the lookups
  // below count as a no.
  return dynamic_cast<const ActionConditionEffects*>(condition.get());
}
}  // namespace

PlistObjectRef ActionItem::cancelCondition() const {
  return firstCondition([](const PlistObjectRef& c) { return effectsOf(c) && effectsOf(c)->shouldCancelAction(); });
}

PlistObjectRef ActionItem::holdCondition() const {
  return firstCondition([](const PlistObjectRef& c) { return effectsOf(c) && effectsOf(c)->shouldHoldAction(); });
}

PlistObjectRef ActionItem::stopCondition() const {
  return firstCondition([](const PlistObjectRef& c) { return effectsOf(c) && effectsOf(c)->shouldStopAction(); });
}

}  // namespace kavrell

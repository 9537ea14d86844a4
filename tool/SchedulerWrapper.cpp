/*
 * Turns what the user typed into one of the scheduler's actions. The action list is requested
 * once, each usable entry gets its short "minID", and the result stays in actionsInfo_ for the
 * object's lifetime, so later changes at the scheduler are not seen. A lookup compares the
 * lower-cased pattern with those short forms first and only then falls back to the general
 * matching of findIdentifiableObjectIn. Both ask and its callers reach the connection through
 * onScheduler, which returns only when the scheduler answered.
 */
#include "tool/SchedulerWrapper.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "foundation/CollectionAdditions.h"
#include "ipc/ComponentConnections.h"
#include "tool/ToolMessages.h"

namespace kavrell {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test has to come first: with a longer suffix the subtraction would wrap around and
  // compare would throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The start of the character before position (UTF-8: continuation bytes are skipped).
size_t previousCharacterStart(const std::string& text, size_t position) {
  // position must be above 0, or the first decrement wraps. For "yé" (3 bytes) a start of 3 steps
  // over the continuation byte at 2 and returns 1.
  do {
    --position;
  } while (position > 0 && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80);
  return position;
}

std::string lowerCased(const std::string& text) {
  std::string lower;
  // The root locale keeps the result independent of the user's language; Turkish rules, for
  // instance, would turn "I" into a dotless letter.
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower;
}

}  // namespace

std::string SchedulerWrapper::shortestUniqueSuffix(const std::string& identifier,
                                                   const std::vector<std::string>& identifiers) {
  // Grows the suffix one character at a time from the end. The identifier must itself be in the
  // list, so a count of 1 means that it alone matches. With "A1" and "0A1", the latter tries "1"
  // (2 matches), "A1" (2), then "0A1" (1).
  size_t start = identifier.size();
  while (start > 0) {
    start = previousCharacterStart(identifier, start);
    const std::string suffix = identifier.substr(start);
    size_t sharing = 0;
    for (const std::string& other : identifiers) sharing += endsWith(other, suffix) ? 1 : 0;
    // One identifier may end another, or two may be equal: the whole identifier is as
    // far as a suffix goes.
    if (sharing == 1) break;
  }
  return identifier.substr(start);
}

std::vector<PlistDictionary> SchedulerWrapper::withMinimalIdentifiers(const PlistArray& reply) {
  std::vector<PlistDictionary> actions;
  std::vector<std::string> identifiers;
  for (const PlistValue& entry : reply) {
    const PlistDictionary* action = entry.dictionary();
    const std::string* identifier = action ? stringForKey(*action, kIdentifierKey) : nullptr;
    if (!identifier || identifier->empty()) continue;
    actions.push_back(*action);
    identifiers.push_back(*identifier);
  }
  // A second pass, because a suffix can be judged only against the complete list; both vectors
  // share their indexes.
  for (size_t i = 0; i < actions.size(); ++i) {
    actions[i][kMinimalIDKey] = PlistValue("_" + lowerCased(shortestUniqueSuffix(identifiers[i], identifiers)));
  }
  return actions;
}

const std::vector<PlistDictionary>& SchedulerWrapper::actionsInfo() {
  // An empty reply is kept too: the optional is then set, and the scheduler is not asked again.
  if (!actionsInfo_) {
    actionsInfo_ = withMinimalIdentifiers(ask<PlistArray>(
        [](VarnixScheduling& scheduler, std::function<void(PlistArray)> reply) {
          scheduler.queryActionsInfoWithReply(std::move(reply));
        }));
  }
  return *actionsInfo_;
}

std::optional<PlistDictionary> SchedulerWrapper::actionInfoForIdentifier(const std::string& pattern) {
  const std::vector<PlistDictionary>& actions = actionsInfo();
  // The short identifier the listing shows names its own action, also where another
  // identifier ends the same way (its identifier is the whole of another's end).
  const std::string lowerPattern = lowerCased(pattern);
  for (const PlistDictionary& action : actions)
    if (textOf(action, kMinimalIDKey) == lowerPattern) return action;
  std::vector<std::shared_ptr<IdentifableObject>> objects;
  for (const PlistDictionary& action : actions) objects.push_back(std::make_shared<IdentifiableDictionary>(action));
  // A null result stays null through the cast, so the test below also covers a pattern that
  // matched nothing.
  auto found = std::dynamic_pointer_cast<IdentifiableDictionary>(findIdentifiableObjectIn(objects, pattern));
  if (!found) return std::nullopt;
  return found->dictionary();
}

std::string SchedulerWrapper::textOf(const PlistDictionary& action, const char* key) {
  const std::string* text = stringForKey(action, key);
  return text ? *text : std::string();
}

double SchedulerWrapper::schedulerTime(PlistDate date) { return intervalSinceReferenceDate(date); }

void SchedulerWrapper::onScheduler(const std::function<void(VarnixScheduling&)>& block) {
  const bool answered = schedulerConnection()->performSynchronousBlock([&](const RemoteProxy& remote) {
    SchedulingProxy proxy(remote);
    block(proxy);
  });
  if (!answered) schedulerUnreachable();
}

void SchedulerWrapper::schedulerUnreachable() {
  ToolMessage("cannot reach the scheduler");
  ToolExit(2);
}

}  // namespace kavrell

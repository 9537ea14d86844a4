/*
 * Translates between a property-list dictionary in an extended attribute and a preferences object,
 * and answers from it whether changes are ignored or an item is due for scraping. Reading goes
 * from capturePreferencesForPath through fromAttributeData, which checks the shape before the
 * constructor interprets the keys. Writing goes the other way through properties(), where an empty
 * dictionary means the attribute should be removed. The constructor and properties() must stay in
 * step, since each relies on the same keys and on the same meaning of a missing key.
 */
#include "processing/FileCapturePreferences.h"

#include <cerrno>

#include "foundation/CalendarDate.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/ExtendedAttributes.h"
#include "platform/PropertyList.h"

namespace kavrell {

namespace {

// A missing key reads as 0, so an absent flag such as "all" counts as off.
int64_t numberFor(const PlistDictionary& properties, const char* key) {
  auto found = properties.find(key);
  return found == properties.end() ? 0 : found->second.intValue(0);
}

uint64_t unsignedFor(const PlistDictionary& properties, const char* key) {
  auto found = properties.find(key);
  return found == properties.end() ? 0 : found->second.unsignedValue(0);
}

// The date moved by the duration; none when the calendar cannot reach it.
std::optional<PlistDate> offsetDate(PlistDate date, int64_t duration, uint32_t scale) {
  try {
    return dateOffsetBy(date, long(duration), unsigned(scale));
  } catch (const KLException&) {
    return std::nullopt;
  }
}

bool contains(const PlistDictionary& properties, const char* key) { return properties.count(key) != 0; }

// What the reading does not handle is refused as malformed: a root that is no
// dictionary, a "capture" that is no string, "patterns" that are not all strings.
std::optional<std::string> shapeProblem(const PlistValue& root) {
  // Missing keys are no problem, as both have defaults; only a present value of the wrong type is
  // reported.
  const PlistDictionary* properties = root.dictionary();
  if (!properties) return "not a dictionary";
  auto capture = properties->find("capture");
  if (capture != properties->end() && !capture->second.isString()) return "\"capture\" is not a string";
  auto patterns = properties->find("patterns");
  if (patterns != properties->end()) {
    const PlistArray* list = patterns->second.array();
    if (!list) return "\"patterns\" is not an array";
    for (const auto& item : *list) {
      if (!item.isString()) return "\"patterns\" holds a value that is not a string";
    }
  }
  return std::nullopt;
}

}  // namespace

// An absent or unknown "capture" leaves option at kNormal, and fields that the chosen branch does
// not read keep the defaults from their declarations.
FileCapturePreferences::FileCapturePreferences(const PlistDictionary& properties) {
  std::string capture;
  if (auto found = properties.find("capture"); found != properties.end()) capture = found->second.stringValue();
  if (capture == "exclude") {
    option = kExclude;
    allArchives = numberFor(properties, "all") != 0;
  } else if (capture == "ignore") {
    option = kIgnoreChanges;
    ignoreDuration = numberFor(properties, "duration");
    ignoreScale = uint32_t(unsignedFor(properties, "scale"));
    // The presence of "from" switches the time window on, not its value, so a window starting at
    // minute 0 is still a window. A missing "to" then reads as 0.
    if (contains(properties, "from")) {
      ignoreBetween = true;
      ignoreFromMinute = unsignedFor(properties, "from");
      ignoreToMinute = unsignedFor(properties, "to");
    }
  } else if (capture == "scrape") {
    option = kScrape;
    // A missing "duration" is how immediate scraping is stored, which differs from a stored
    // duration of 0. properties() leaves the key out for the same reason.
    if (contains(properties, "duration")) {
      scrapeDuration = numberFor(properties, "duration");
      scrapeScale = uint32_t(unsignedFor(properties, "scale"));
    } else {
      scrapeImmediately = true;
    }
  }
  if (numberFor(properties, "contents") != 0) option += 1;
  std::vector<std::string> patterns;
  if (auto found = properties.find("patterns"); found != properties.end()) {
    // The type is tested again because the constructor is public and may get a dictionary that
    // shapeProblem has not seen.
    if (const PlistArray* list = found->second.array()) {
      for (const auto& item : *list) {
        // A text the attribute could not hold again is not a usable pattern.
        const std::string* text = item.string();
        if (text && isPropertyListText(*text)) patterns.push_back(*text);
      }
    }
  }
  excludeFilterDefs = PatternFilterDef::filterDefsFromStrings(patterns, PatternFilterDef::itemEnvironment());
}

std::optional<FileCapturePreferences> FileCapturePreferences::fromAttributeData(const PlistData& data,
                                                                               const std::string& path) {
  std::optional<std::string> problem;
  PlistValue root;
  // Parse errors and shape errors both end up in problem, so damaged bytes are logged once and
  // read as no preferences instead of raising to the caller.
  try {
    root = propertyListFromData(data);
    problem = shapeProblem(root);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem) {
    Logr::debugFormat("%s malformed %s attribute in %s: %s", "+[FileCapturePreferences capturePreferencesForPath:]",
                      kAttributeName, path.c_str(), problem->c_str());
    return std::nullopt;
  }
  // With no problem reported, shapeProblem has established that the root is a dictionary, so the
  // pointer is not null.
  return FileCapturePreferences(*root.dictionary());
}

std::optional<FileCapturePreferences> FileCapturePreferences::capturePreferencesForPath(const WBPath& path) {
  PlistData data;
  if (getExtendedAttribute(path.cPath(), kAttributeName, data) != 0) return std::nullopt;
  // The size is checked before parsing, so an oversized attribute is dropped without a log line,
  // unlike a malformed one.
  if (data.size() > kAttributeLimit) return std::nullopt;
  return fromAttributeData(data, path.cPath());
}

// Builds the dictionary first and lets it decide between removing and writing. Failures of the
// removal or the write raise with the POSIX error and the path.
void FileCapturePreferences::setPreferencesAtPath(const WBPath& path) const {
  PlistDictionary dictionary = properties();
  if (dictionary.empty()) {
    PlistData existing;
    // When the attribute cannot be read or holds no bytes, the method returns without trying a
    // removal, so clearing an item that has no preferences raises nothing.
    if (getExtendedAttribute(path.cPath(), kAttributeName, existing) != 0 || existing.empty()) return;
    if (int err = removeExtendedAttribute(path.cPath(), kAttributeName)) {
      throw KLException(KLException::IO, "Cannot clear capture preferences").setPOSIXErr(err).setCPath(
          path.cPath().c_str());
    }
    return;
  }
  PlistData data = dataFromPropertyList(dictionary, PropertyListFormat::Binary);
  // Tested on the encoded bytes and before the write, so a refused set leaves the existing
  // attribute untouched. Exactly 1024 bytes still passes, as it does on reading.
  if (data.size() > kAttributeLimit) {
    throw KLException(KLException::IO, "Cannot set capture preferences")
        .setPOSIXErr(E2BIG)
        .setDetail("capture preferences longer than 1024 bytes cannot be read back; use fewer patterns", "Problem")
        .setLength(data.size())
        .setCPath(path.cPath().c_str());
  }
  if (int err = setExtendedAttribute(path.cPath(), kAttributeName, data)) {
    throw KLException(KLException::IO, "Cannot set capture preferences").setPOSIXErr(err).setCPath(
        path.cPath().c_str());
  }
}

// Writes only the keys that the current option uses. kNormal without patterns yields an empty
// dictionary, which setPreferencesAtPath takes as the signal to remove the attribute.
PlistDictionary FileCapturePreferences::properties() const {
  PlistDictionary properties;
  switch (option) {
    case kNormal:
      break;
    case kExclude:
    case kExcludeContents:
      if (allArchives) properties["all"] = true;
      properties["capture"] = "exclude";
      // The contents variants share the "capture" word of their item variants and differ only by
      // this flag; the constructor turns the flag back into the next option code, 1 into 2 here
      // and 4 into 5 for scraping.
      if (option == kExcludeContents) properties["contents"] = true;
      break;
    case kIgnoreChanges:
      properties["duration"] = int64_t(ignoreDuration);
      properties["scale"] = uint64_t(ignoreScale);
      if (ignoreBetween) {
        properties["from"] = uint64_t(ignoreFromMinute);
        properties["to"] = uint64_t(ignoreToMinute);
      }
      properties["capture"] = "ignore";
      break;
    case kScrape:
    case kScrapeContents:
      if (!scrapeImmediately) {
        properties["duration"] = int64_t(scrapeDuration);
        properties["scale"] = uint64_t(scrapeScale);
      }
      properties["capture"] = "scrape";
      if (option == kScrapeContents) properties["contents"] = true;
      break;
    default:
      // The constructor does not know this word, so an out-of-range option reads back as kNormal.
      properties["capture"] = "invalid";
      break;
  }
  if (auto patterns = excludeFiltersAsStrings()) {
    PlistArray texts(patterns->begin(), patterns->end());
    properties["patterns"] = texts;
  }
  return properties;
}

// Skips definitions that are not valid. It answers none instead of an empty list, so that
// properties() writes no "patterns" key and the dictionary can stay empty.
std::optional<std::vector<std::string>> FileCapturePreferences::excludeFiltersAsStrings() const {
  std::vector<std::string> texts;
  for (const auto& definition : excludeFilterDefs) {
    if (definition->valid()) texts.push_back(definition->canonicalPattern());
  }
  if (texts.empty()) return std::nullopt;
  return texts;
}

// Ignoring runs from the last capture until the duration has passed. An item without a capture
// date is not ignored, so its first capture goes ahead.
bool FileCapturePreferences::ignoreChangesSince(const std::optional<PlistDate>& lastCapture, PlistDate now) const {
  if (option != kIgnoreChanges || !lastCapture) return false;
  std::optional<PlistDate> until = offsetDate(*lastCapture, ignoreDuration, ignoreScale);
  if (!until) return true;  // a duration beyond the calendar's reach does not end
  auto elapsed = now - *until;
  if (elapsed < PlistDate::duration::zero()) return true;
  // Past the duration, the window can extend the ignoring for less than 24 hours. With minutes 540
  // to 1020 (9:00 to 17:00) and a duration that ended at 10:00, changes at 12:00 are still
  // ignored, but from 10:00 the next day they count. The modulo turns a stored 1500 into 60, that
  // is 1:00.
  if (!ignoreBetween) return false;
  // Stored minutes beyond a day (damaged or hand-edited) wrap, as they are shown.
  return betweenMinute(now, int(ignoreFromMinute % 1440), int(ignoreToMinute % 1440)) && elapsed < std::chrono::hours(24);
}

bool FileCapturePreferences::ignoreChangesSince(const std::optional<PlistDate>& lastCapture) const {
  return ignoreChangesSince(lastCapture, std::chrono::system_clock::now());
}

bool FileCapturePreferences::scrapeOption(int32_t code, const std::optional<PlistDate>& captured,
                                          PlistDate now) const {
  // The code must match exactly, so scraping an item and scraping its contents do not stand in for
  // each other.
  if (option != code) return false;
  if (scrapeImmediately) return true;
  if (!captured) return false;
  // The due date must lie strictly before now; at the very instant it falls due the answer is
  // still false.
  std::optional<PlistDate> due = offsetDate(*captured, scrapeDuration, scrapeScale);
  return due && *due < now;  // never scrape on a date that cannot be reckoned
}

bool FileCapturePreferences::scrapeItemCaptured(const std::optional<PlistDate>& captured) const {
  return scrapeOption(kScrape, captured, std::chrono::system_clock::now());
}

bool FileCapturePreferences::scrapeContentCaptured(const std::optional<PlistDate>& captured) const {
  return scrapeOption(kScrapeContents, captured, std::chrono::system_clock::now());
}

std::string FileCapturePreferences::localizedDescription() const {
  // Rejecting unknown codes here means the default branch below sees only kScrape and
  // kScrapeContents.
  if (option < kNormal || option > kScrapeContents) return "unrecognized capture preferences";
  std::string text;
  switch (option) {
    case kNormal:
      text = "normal";
      break;
    case kExclude:
    case kExcludeContents:
      text = option == kExclude ? "excluded" : "exclude contents";
      if (allArchives) text += " from all captures";
      break;
    case kIgnoreChanges: {
      text = "ignore changes ";
      bool wroteDuration = ignoreDuration != 0;
      if (wroteDuration) {
        text += "for " + stringWithReadableDuration(ignoreDuration, ignoreScale) + " after last capture";
      }
      // A window stored as 0 to 0 is left out of the text.
      if (ignoreBetween && !(ignoreFromMinute == 0 && ignoreToMinute == 0)) {
        if (wroteDuration) text += " and ";
        auto at = [](uint64_t minute) {
          minute %= 24 * 60;  // a stored value past the end of the day names no time
          return stringWithReadableTime(todayWithHour(int(minute / 60), int(minute % 60)), 1);
        };
        // Minutes become hour and minute by division: 540 shows as 9:00 and 1020 as 17:00.
        text += "between " + at(ignoreFromMinute) + " and " + at(ignoreToMinute);
      }
      break;
    }
    default:
      text = option == kScrape ? "scrape" : "scrape contents";
      if (!scrapeImmediately) text += " " + stringWithReadableDuration(scrapeDuration, scrapeScale) + " after being captured";
      break;
  }
  // Patterns are appended whatever the option, so a folder with only patterns reads "normal,
  // excluding" and then the list.
  if (auto patterns = excludeFiltersAsStrings()) {
    std::string joined;
    for (size_t i = 0; i < patterns->size(); ++i) joined += (i ? ", " : "") + (*patterns)[i];
    text += ", excluding " + joined;
  }
  return text;
}

}  // namespace kavrell

/*
 * Turns the figures of a finished run into a status dictionary, back again, and into the closing
 * console line. value writes only the figures that were given and fromValue leaves missing ones
 * empty, so "not given" stays distinct from 0 on the way through the monitor. The two must use the
 * same key names, or a figure is silently lost.
 */
#include "status/CommandSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/HumanReadableString.h"
#include "status/CommandStatusMonitoring.h"

namespace kavrell {

namespace {

void putNumber(PlistDictionary& dictionary, const char* key, const std::optional<int64_t>& number) {
  if (number) dictionary[key] = *number;
}

std::optional<int64_t> numberAt(const PlistDictionary& dictionary, const char* key) {
  auto found = dictionary.find(key);
  // A value of another type counts as not given, so one odd figure is dropped without rejecting
  // the whole summary.
  if (found == dictionary.end() || !found->second.isNumber()) return std::nullopt;
  return found->second.intValue();
}

// Negative sizes become 0 first, since the cast to unsigned would turn -1 into an enormous size.
std::string sizeText(int64_t bytes) { return stringWithReadableSize(uint64_t(std::max<int64_t>(bytes, 0))); }

}  // namespace

PlistValue CommandSummary::value() const {
  PlistDictionary dictionary;
  dictionary["done"] = done;
  if (name) dictionary["name"] = *name;
  putNumber(dictionary, "items", items);
  putNumber(dictionary, "read", bytesRead);
  putNumber(dictionary, "stored", bytesStored);
  putNumber(dictionary, "written", bytesWritten);
  putNumber(dictionary, "replaced", replaced);
  return PlistValue(std::move(dictionary));
}

std::optional<CommandSummary> CommandSummary::fromValue(const PlistValue& value) {
  const PlistDictionary* dictionary = value.dictionary();
  if (!dictionary) return std::nullopt;
  auto done = dictionary->find("done");
  // "done" is the one required entry, because line begins with it.
  if (done == dictionary->end() || !done->second.isString() || done->second.stringValue().empty()) return std::nullopt;
  CommandSummary summary;
  summary.done = done->second.stringValue();
  if (auto name = dictionary->find("name"); name != dictionary->end() && name->second.isString()) {
    summary.name = name->second.stringValue();
  }
  summary.items = numberAt(*dictionary, "items");
  summary.bytesRead = numberAt(*dictionary, "read");
  summary.bytesStored = numberAt(*dictionary, "stored");
  summary.bytesWritten = numberAt(*dictionary, "written");
  summary.replaced = numberAt(*dictionary, "replaced");
  return summary;
}

void CommandSummary::publish(CommandStatusMonitoring& monitor) const { monitor.setPermanentValue(kStatusKey, value()); }

std::string CommandSummary::line(double seconds) const {
  std::string text = done;
  if (name) {
    text += " " + *name;
  } else if (items) {
    text += " " + stringWithReadableLongLong(*items) + (*items == 1 ? " item" : " items");
  }
  if (bytesRead) text += ", " + sizeText(*bytesRead) + " read";
  if (bytesStored) text += ", " + sizeText(*bytesStored) + " stored";
  if (bytesWritten) text += ", " + sizeText(*bytesWritten) + " written";
  text += " in " + durationText(seconds);
  if (replaced) {
    text += ", replaced " + stringWithReadableLongLong(*replaced) + (*replaced == 1 ? " existing item" : " existing items");
  }
  return text;
}

std::string CommandSummary::durationText(double seconds) {
  // Written as a negation so that NaN, which compares false with everything, becomes 0 along with
  // the negatives.
  if (!(seconds > 0)) seconds = 0;
  char text[64];
  // The limit is 59.95 and not 60 because one decimal would round 59.97 up to "60.0 s"; it goes on
  // to the next form and reads "1 min 0 s".
  if (seconds < 59.95) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
  }
  // Rounding before the split lets it carry: 119.6 becomes 120 and reads "2 min 0 s", never "1 min
  // 60 s".
  const auto whole = static_cast<long long>(std::llround(seconds));
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lld min %lld s", whole / 60, whole % 60);
  } else {
    // Leftover seconds are cut off, not rounded: 3725 leaves 125 after the hour, which gives 2
    // min.
    std::snprintf(text, sizeof text, "%lld h %lld min", whole / 3600, whole % 3600 / 60);
  }
  return text;
}

}  // namespace kavrell

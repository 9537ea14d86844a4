/*
 * Collects what to show while arguments are parsed, then prints it in doIt. Parsing settles on one
 * of two sources: the word "actions" selects the scheduler's full list, while other arguments are
 * looked up one by one and gathered in actions_. Since naming an action also switches on the long
 * form, short lines appear only for the full list without -l.
 */
#include "tool/InfoToolWrapper.h"

#include <algorithm>
#include <utility>

namespace kavrell {

namespace {

// The long form's keys and their titles, in order.
const std::vector<std::pair<std::string, std::string>>& listKeysAndTitles() {
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"uuid", "ID"},           {"repname", "Archive"}, {"reppath", "Location"}, {"scheduledesc", "Schedule"},
      {"status", "Status"},     {"next", "Next Run"},   {"warn", "Warnings"}};
  return rows;
}

const std::map<int64_t, std::string>& statusTranslation() {
  static const std::map<int64_t, std::string> texts = {{1, "Ready to run"},
                                                       {2, "Scheduled to run automatically"},
                                                       {3, "Schedule suspended"},
                                                       {4, "Ignoring events"},
                                                       {5, "Broken"}};
  return texts;
}

// The text of one row of the long form; none leaves the row out.
std::optional<std::string> longFormValue(const PlistDictionary& action, const std::string& key, const PlistValue& value) {
  if (key == "status") {
    if (!value.isNumber()) return std::nullopt;
    // A number outside the table drops the whole row: 2 prints "Scheduled to run automatically",
    // while 6 prints no Status line.
    auto found = statusTranslation().find(value.intValue());
    if (found == statusTranslation().end()) return std::nullopt;
    return found->second;
  }
  if (key == SchedulerWrapper::kIdentifierKey)
    return value.description() + " (" + SchedulerWrapper::textOf(action, SchedulerWrapper::kMinimalIDKey) + ")";
  return value.description();
}

}  // namespace

const ToolOptionTable& InfoToolWrapper::argsDef() {
  static const ToolOptionTable table = {{'l', "long", false, 0, toolOption(&InfoToolWrapper::longOption)}};
  return table;
}

void InfoToolWrapper::parseNonOptionArgument(const std::string& argument) {
  // "actions" is a keyword only as the first argument; after a named action it is looked up like
  // any other identifier.
  if (actions_.empty() && !listAll_ && argument == "actions") {
    listAll_ = true;
    return;
  }
  // Once the full list is chosen nothing may follow it, not even a second "actions".
  if (listAll_) invalidArgument(argument, "info command understands: actions | <action> ...");
  std::optional<PlistDictionary> action = actionInfoForIdentifier(argument);
  if (!action) invalidArgument(argument, "<action> can be one of: ID | _ID-suffix | 'Beginning of action name'");
  actions_.push_back(std::move(*action));
  longFormat_ = true;
}

void InfoToolWrapper::doIt() {
  const std::vector<PlistDictionary>& listed = listAll_ ? actionsInfo() : actions_;
  size_t longestShort = 0;
  // The widest minimal ID must be known before the first line is printed, or the columns would not
  // line up.
  for (const PlistDictionary& action : listed) longestShort = std::max(longestShort, textOf(action, kMinimalIDKey).size());
  for (const PlistDictionary& action : listed) listActionInfo(action, longFormat_, longestShort, stdout);
  if (listAll_) std::printf("%lu actions\n", static_cast<unsigned long>(listed.size()));
  std::fflush(stdout);
}

void InfoToolWrapper::listActionInfo(const PlistDictionary& action, bool longFormat, size_t longestShort, FILE* out) {
  if (!longFormat) {
    const std::string shortID = "(" + textOf(action, kMinimalIDKey) + ")";
    // The 2 makes room for the parentheses: with a longest ID of 4 characters the column is 6
    // wide, and shorter IDs are padded on the left.
    std::fprintf(out, "%s %*s %s\n", textOf(action, kIdentifierKey).c_str(), int(longestShort + 2), shortID.c_str(),
                 textOf(action, kTitleKey).c_str());
    return;
  }
  std::fprintf(out, "%s:\n", textOf(action, kTitleKey).c_str());
  for (const auto& [key, title] : listKeysAndTitles()) {
    auto found = action.find(key);
    // Actions need not carry every key; a missing one simply has no row.
    if (found == action.end()) continue;
    if (std::optional<std::string> value = longFormValue(action, key, found->second))
      std::fprintf(out, "%*s: %s\n", 16, title.c_str(), value->c_str());
  }
}

}  // namespace kavrell

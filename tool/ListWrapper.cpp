/*
 * Turns a listing run's words and options into settings of the dump command. The constructor picks
 * the verb's date, time and size styles, and the column and style handlers then only record
 * changes in members. Depth, deleted and excluded go to the command from their own handlers. setup
 * sends the recorded columns and styles, so it has to come after the options are parsed.
 */
#include "tool/ListWrapper.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

#include "commands/DumpCommand.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"

namespace kavrell {

namespace {

struct StyleKeyword {
  const char* keyword;
  uint64_t value;
};
constexpr const char* kDateTimeUnix = "datetimeunix";
// Synonyms share a value, and the prefix "date", "time" or "size" decides which style member
// styleOption sets. A new keyword needs one of these prefixes to have an effect.
const StyleKeyword kStyleKeywords[] = {
    {kDateTimeUnix, 0}, {"dateshort", 1}, {"datemed", 2},  {"datemedium", 2}, {"datelong", 3}, {"datefull", 4},
    {"datewhole", DumpCommand::kDateStyleFull},
    {"timenone", 0},    {"timeshort", 1}, {"timemed", 2},  {"timemedium", 2}, {"timelong", 3}, {"timefull", 4},
    {"sizeauto", 0},    {"sizeb", 1},     {"sizebytes", 1}, {"sizek", 2},     {"sizekilo", 2}, {"sizem", 3},
    {"sizemega", 3},    {"sizeg", 4},     {"sizegiga", 4}};

std::vector<std::string> keywordsOf(const std::vector<std::pair<std::string, int64_t>>& table) {
  std::vector<std::string> names;
  for (const auto& entry : table) names.push_back(entry.first);
  return names;
}

}  // namespace

// Date style 0 is the one "datetimeunix" selects, so "ls" starts with Unix dates and sizes in
// bytes (1), while "list" starts with medium dates (2) and automatic sizes (0). Both start with
// short times.
ListWrapper::ListWrapper(const ToolVerbProfile& profile) : DumpCommandWrapper(profile) {
  if (finderish()) {
    dateStyle_ = 2;
    timeStyle_ = 1;
    sizeStyle_ = 0;
  } else {
    dateStyle_ = 0;
    timeStyle_ = 1;
    sizeStyle_ = 1;
  }
}

const ToolOptionTable& ListWrapper::argsDef() {
  static const ToolOptionTable table = {
      {'C', "columns", true, 'C', toolOption(&ListWrapper::columnsOption)},
      {'F', "format", true, 'F', toolOption(&ListWrapper::formatOption)},
      {'S', "style", true, 'S', toolOption(&ListWrapper::styleOption)},
      {'D', "depth", true, 'D', toolOption(&ListWrapper::recursionDepth)},
      {0, "deleted", false, 0, toolOption(&ListWrapper::deletedOption)},
      {0, "excluded", false, 0, toolOption(&ListWrapper::excludedOption)},
  };
  return table;
}

const std::vector<std::pair<std::string, int64_t>>& ListWrapper::columnKeywords() {
  static const std::vector<std::pair<std::string, int64_t>> keywords = {
      {"type", 0},     {"kind", 1},      {"access", 2},    {"record", 3},    {"id", 4},
      {"owner", 5},    {"group", 6},     {"size", 7},      {"created", 8},   {"modified", 9},
      {"captured", 10}, {"name", 11},    {"display", 12},  {"db1", 16}};
  return keywords;
}

// Item listing is the starting mode; the word "layers" replaces it later in
// parseNonOptionArgument.
void ListWrapper::initCommandProcess() {
  DumpCommandWrapper::initCommandProcess();
  setSubcommand(DumpCommand::kList);
}

bool ListWrapper::finderish() const { return profile().verb == "list"; }

// The numbers are codes from columnKeywords: for "list" they are kind, size, created, modified and
// display.
std::vector<int64_t> ListWrapper::defaultColumns() const {
  if (finderish()) return {1, 7, 8, 9, 12};
  return {0, 2, 5, 6, 7, 9, 10, 11};
}

void ListWrapper::parseNonOptionArgument(const std::string& argument) {
  if (argument == kLayersWord) {
    // hasItems_ is needed because the subcommand is kList both before and after the first item.
    // Repeating "layers" is accepted.
    if (hasItems_) invalidArgument(argument, kLayersAndItems);
    setSubcommand(DumpCommand::kListLayers);
    return;
  }
  if (subcommand() == DumpCommand::kListLayers) invalidArgument(argument, kLayersAndItems);
  auto item = parseItemArg(argument);
  performOnDumpCommand([&item](DumpCommand& command) { command.listNodeIdentifiedBy(item); });
  hasItems_ = true;
}

// Signs edit the verb's defaults rather than an empty set: "-kind, +Record" under "list" turns {1,
// 7, 8, 9, 12} into {3, 7, 8, 9, 12}. The set keeps the columns in code order without repeats.
void ListWrapper::columnsOption(const std::string& list) {
  if (columns_) invalidArgument(list, kFormatDefined);
  const auto& keywords = columnKeywords();
  const std::map<std::string, bool> flags = parseFlagsArgument(list, keywordsOf(keywords));
  const std::vector<int64_t> defaults = defaultColumns();
  std::set<int64_t> chosen(defaults.begin(), defaults.end());
  for (const auto& flag : flags) {
    const std::string& keyword = flag.first;
    const bool on = flag.second;
    // parseFlagsArgument refuses a keyword outside the table, so the search finds an entry.
    const auto entry = std::find_if(keywords.begin(), keywords.end(), [&](const auto& e) { return e.first == keyword; });
    if (on) {
      chosen.insert(entry->second);
    } else {
      chosen.erase(entry->second);
    }
  }
  // Removing all the columns falls back to the name, so that a listing has at least one column.
  if (chosen.empty()) chosen.insert(DumpCommand::kColumnName);
  columns_ = std::vector<int64_t>(chosen.begin(), chosen.end());
}

void ListWrapper::formatOption(const std::string& list) {
  // Either handler fills columns_, so a second --columns or --format is refused, whichever came
  // first.
  if (columns_) invalidArgument(list, kFormatDefined);
  const auto& keywords = columnKeywords();
  std::string cleaned;
  for (char c : list) {
    if (!std::isspace(static_cast<unsigned char>(c))) cleaned += c;
  }
  std::vector<int64_t> columns;
  size_t start = 0;
  // An empty piece, as in "name,,size" or after a trailing comma, is looked up like a name and
  // refused. invalidArgument ends the run, so entry is valid when its code is added.
  for (;;) {
    const size_t comma = cleaned.find(',', start);
    const std::string piece = cleaned.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto entry = std::find_if(keywords.begin(), keywords.end(), [&](const auto& e) { return e.first == piece; });
    if (entry == keywords.end()) {
      std::string valid;
      for (const auto& e : keywords) valid += (valid.empty() ? "" : ", ") + e.first;
      invalidArgument(list, "unrecognized column '" + piece + "'. Valid columns are " + valid + ".");
    }
    columns.push_back(entry->second);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (columns.empty()) columns.push_back(DumpCommand::kColumnName);
  columns_ = std::move(columns);
}

void ListWrapper::styleOption(const std::string& list) {
  std::vector<std::string> known;
  for (const auto& style : kStyleKeywords) known.emplace_back(style.keyword);
  for (const auto& flag : parseFlagsArgument(list, known)) {
    const std::string& keyword = flag.first;
    const bool on = flag.second;
    const auto style = std::find_if(std::begin(kStyleKeywords), std::end(kStyleKeywords),
                                    [&](const StyleKeyword& s) { return keyword == s.keyword; });
    // Has to come before the "date" test, which this keyword would also pass. Switching it off
    // goes back to medium dates, and both ways reset the time to short.
    if (keyword == kDateTimeUnix) {
      dateStyle_ = on ? 0 : 2;
      timeStyle_ = 1;
    } else if (keyword.starts_with("date")) {
      dateStyle_ = style->value;
    } else if (keyword.starts_with("time")) {
      timeStyle_ = style->value;
      // A time style doesn't go with Unix dates, so it moves them to medium: "timelong" under "ls"
      // ends with date 2 and time 3.
      if (dateStyle_ == 0) dateStyle_ = 2;
    } else if (keyword.starts_with("size")) {
      sizeStyle_ = int32_t(style->value);
    }
  }
}

void ListWrapper::recursionDepth(const std::string& value) {
  // atoll gives 0 for text without a leading number, so "x" is ignored like "0" and "-2", while
  // "3x" counts as 3.
  const long long depth = std::atoll(value.c_str());
  if (depth < 1) return;
  performOnDumpCommand([depth](DumpCommand& command) { command.setRecursionDepth(uint64_t(depth)); });
}

void ListWrapper::deletedOption() {
  performOnDumpCommand([](DumpCommand& command) { command.setIncludeDeleted(true); });
}

void ListWrapper::excludedOption() {
  performOnDumpCommand([](DumpCommand& command) { command.setIncludeExcluded(true); });
}

void ListWrapper::setup() {
  // The defaults are filled in here and not earlier, because a set columns_ means that an option
  // has already chosen the columns.
  std::vector<int64_t> chosen = columns_.value_or(defaultColumns());
  performOnDumpCommand([&](DumpCommand& command) {
    command.setColumnFormat(chosen);
    command.setDateStyle(dateStyle_, timeStyle_);
    command.setSizeStyle(sizeStyle_);
  });
  DumpCommandWrapper::setup();
}

}  // namespace kavrell

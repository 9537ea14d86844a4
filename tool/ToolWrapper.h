// ToolWrapper: the base class of every verb wrapper of the `kavrell` tool.
//
// RunCommandLineTool makes the verb's wrapper from the registry (which runs prepare():
// initCommandProcess, then the option tables), calls parseArguments and then doIt.
// Parsing goes: parseRequiredArguments (the leading arguments right after the verb),
// parseOptionArguments (getopt_long over the merged tables of the class chain), then
// parseNonOptionArgument for every argument left, then setup.
//
// Option tables: each class declares `static const ToolOptionTable& argsDef()` and, when
// it has one, overrides optionTables() to put its own table in front of its base's:
//   std::vector<const ToolOptionTable*> optionTables() const override {
//     return withTable(argsDef(), Base::optionTables()); }
// Rows with a letter dispatch on the letter (a subclass row shadows a base row with the
// same letter, its long names included); long-only rows get codes 1000, 1001, ... per
// wrapper, in the same class order. Handlers are made with toolOption(&Class::method).
//
// The shared argument cursor is getopt's optind (it starts at 1, at the verb): required
// arguments taken with snatchNextArgument and the option scanner share one position.
//
// The failure reports (invalidArgument, toolFailure, commandFailure) end the process
// through ToolExit. A wrapper is used by the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <getopt.h>

#include "platform/PlistValue.h"
#include "tool/ToolVerbTable.h"

namespace kavrell {

class ToolWrapper;

// An option's argument when its row takes one, else none.
using ToolOptionHandler = std::function<void(ToolWrapper&, const std::optional<std::string>&)>;

struct ToolOptionDef {
  int shortOption = 0;         // the letter, or 0 for a long-only option
  std::string longName;        // without "--"; a table ends at the first row without one
  bool takesArgument = false;  // the option requires an argument
  int code = 0;                // the letter, or (long-only) the number given when the wrapper is built
  ToolOptionHandler handler;
};
using ToolOptionTable = std::vector<ToolOptionDef>;

// A handler that calls a method of wrapper class W: one taking the option's argument,
// or one taking nothing.
template <class W>
ToolOptionHandler toolOption(void (W::*method)(const std::string&)) {
  return [method](ToolWrapper& wrapper, const std::optional<std::string>& argument) {
    (dynamic_cast<W&>(wrapper).*method)(argument.value_or(std::string()));
  };
}
template <class W>
ToolOptionHandler toolOption(void (W::*method)()) {
  return [method](ToolWrapper& wrapper, const std::optional<std::string>&) { (dynamic_cast<W&>(wrapper).*method)(); };
}

// The objects a verb lets the user choose by the beginning of a name or by identifier.
class IdentifableObject {
 public:
  virtual ~IdentifableObject() = default;
  virtual std::string identifiableName() const = 0;
  virtual std::string identifiableID() const = 0;
};

// A dictionary as an IdentifableObject: the name is its "title", the identifier its "uuid".
class IdentifiableDictionary : public IdentifableObject {
 public:
  explicit IdentifiableDictionary(PlistDictionary dictionary) : dictionary_(std::move(dictionary)) {}
  std::string identifiableName() const override;
  std::string identifiableID() const override;
  const PlistDictionary& dictionary() const { return dictionary_; }

 private:
  PlistDictionary dictionary_;
};

// A position in a text, moved on by the scanning functions below (which leave it where
// it was when they fail).
struct TextScanner {
  std::string text;
  size_t location = 0;
  explicit TextScanner(std::string t) : text(std::move(t)) {}
  bool isAtEnd() const { return location >= text.size(); }
};

// Durations: unit letters "smhdwfmy" (second, minute, hour, day, week, fortnight, month,
// year); a caller offers a run of them by its first position and count.
inline constexpr const char* kDurationUnitLetters = "smhdwfmy";
extern const int64_t kDurationUnitSeconds[8];

std::string removeAllWhitespace(const std::string& text);
struct DurationUnits {
  int64_t count = 0;
  int unitIndex = 0;  // position in "smhdwfmy"
};
std::optional<DurationUnits> scanDurationUnits(TextScanner& scanner, int firstUnit, int unitCount);
std::optional<int64_t> scanTimeInterval(TextScanner& scanner, int firstUnit, int unitCount);
struct CalendarDuration {
  int64_t count = 0;
  unsigned scale = 0;  // CalendarScale: 0 minute, 1 hour, 2 day, 3 week, 4 month, 5 year
};
std::optional<CalendarDuration> scanCalendarDuration(TextScanner& scanner, int firstUnit, int unitCount);
// The index of the first keyword the scanner can take at its position (case-insensitive,
// leading white space skipped); the scanner stands after it.
std::optional<size_t> scanKeywordIndex(TextScanner& scanner, const std::vector<std::string>& keywords);
std::optional<PlistDate> parseAbsoluteDate(const std::string& text);
// "YES"/"true" -> true, "NO"/"false" -> false (any case); a value holding a digit becomes
// an integer or a floating-point number when it is one as a whole; anything else stays text.
PlistDictionary typedSettingsDictionary(const std::map<std::string, std::string>& values);

class ToolWrapper {
 public:
  explicit ToolWrapper(const ToolVerbProfile& profile);
  virtual ~ToolWrapper();
  ToolWrapper(const ToolWrapper&) = delete;
  ToolWrapper& operator=(const ToolWrapper&) = delete;

  // Runs initCommandProcess, then builds the scanner tables from optionTables().
  // (The registry calls it right after construction: virtual calls need the whole object.)
  void prepare();

  static const ToolOptionTable& argsDef();
  // The option tables of the class chain, subclass first.
  virtual std::vector<const ToolOptionTable*> optionTables() const;
  static std::vector<const ToolOptionTable*> withTable(const ToolOptionTable& own,
                                                       std::vector<const ToolOptionTable*> base);

  virtual void initCommandProcess() {}
  const ToolVerbProfile& profile() const { return profile_; }
  std::string primaryCommand() const { return profile_.verb; }
  virtual std::string wholeCommand() const { return primaryCommand(); }

  // The shared argument cursor (getopt's optind).
  static int argumentCursor();
  static void setArgumentCursor(int index);
  static std::optional<std::string> snatchNextArgument(int argc, char** argv);
  static bool hasArgument(const std::string& text);
  // The process's argument list that hasArgument searches (set by RunCommandLineTool).
  static void setProcessArguments(int argc, char** argv);
  std::string snatchRequiredArgument(const std::string& name, int argc, char** argv);

  void parseArguments(int argc, char** argv);
  virtual void parseRequiredArguments(int argc, char** argv);
  virtual void parseOptionArguments(int argc, char** argv);
  virtual void parseNonOptionArgument(const std::string& argument);
  virtual bool acceptNonOptionItemsFromList() const { return false; }
  // Whether the verb takes the option of this long name: an option that a shared table
  // gives every verb of a chain but this verb refuses is left out of its help.
  virtual bool takesOption(const std::string& longName) const { return longName != "itemlist" || acceptNonOptionItemsFromList(); }
  void itemListOption(const std::string& argument);
  virtual void setup() {}
  virtual void doIt() {}

  [[noreturn]] void invalidArgument(const std::optional<std::string>& argument, const std::string& description);
  // The failure line, then the lines that go with it (ToolMessageLines), then status 2.
  [[noreturn]] void commandFailure(const std::string& reason, const std::vector<std::string>& lines = {});
  void commandIncomplete(const std::string& reason);
  [[noreturn]] void toolFailure(const std::string& text);
  // Reports a problem with one item; the verb goes on with the next.
  void softItem(const std::string& itemPath, const std::exception& failure);

  // Value parsers; every failure ends the run through invalidArgument.
  std::map<std::string, std::string> parseDictionaryArgument(const std::string& argument,
                                                             const std::vector<std::string>& knownKeys);
  std::map<std::string, bool> parseFlagsArgument(const std::string& argument,
                                                 const std::vector<std::string>& knownFlags);
  PlistDate parseDateArg(const std::string& argument);
  static std::string prettyDate(PlistDate date);
  static std::shared_ptr<IdentifableObject> findIdentifiableObjectIn(
      const std::vector<std::shared_ptr<IdentifableObject>>& objects, const std::string& pattern);

  // The merged tables, in dispatch order (for tests and diagnostics).
  const std::vector<ToolOptionDef>& optionDefs() const { return optionDefs_; }
  const std::string& getOptShorts() const { return getOptShorts_; }

 private:
  void buildOptionTables();
  // Hands the option's argument to its handler; the argument of a password or passphrase
  // is overwritten in the argument vector once copied.
  void dispatchOption(int code, char* argument);
  void readItemsFromStandardInput(std::vector<std::string>& items);

  const ToolVerbProfile& profile_;
  std::vector<ToolOptionDef> optionDefs_;
  std::string getOptShorts_;
  std::vector<struct option> getOptOptions_;
};

}  // namespace kavrell

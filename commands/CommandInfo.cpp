/*
 * Answers questions about commands from one fixed table: the class, protocol, display name and
 * privileges that belong to a command name, and the name that belongs to an object's class.
 * Classes are not created from the table directly; code registers a maker under the class name,
 * and a lookup goes from command name to class name to maker. Separate from this, it decides by
 * extension whether a path is a script, using a list cached from the preferences. The makers and
 * that list each have their own mutex, while the table is constant and needs none.
 */
#include "commands/CommandInfo.h"

#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "foundation/CommandNames.h"
#include "foundation/WBPath.h"
#include "foundation/WBUserPreferences.h"

namespace kavrell {

namespace {

// One row of the table. className must match the C++ class name without namespaces, because it is
// both the key for registered makers and what commandName() compares with.
struct CommandEntry {
  std::string_view name;
  std::string_view className;
  std::string_view protocol;
  std::string_view displayName;
  bool needsPrivileges;
};

// Searched in this order; the first match wins.
constexpr std::array<CommandEntry, 21> kCommands{{
    {"install", "InstallCommand", "InstallCommandMessaging", "Install", true},
    {"create", "CreateRepositoryCommand", "CreateRepositoryCommandMessaging", "Create", false},
    {"capture", "CaptureCommand", "CaptureCommandMessaging", "Capture", true},
    {"restore", "RestoreCommand", "RestoreCommandMessaging", "Restore", true},
    {"recall", "RecallCommand", "RecallCommandMessaging", "Recall", true},
    {"merge", "MergeCommand", "MergeCommandMessaging", "Merge", false},
    {"combine", "CombineCommand", "CombineCommandMessaging", "Combine", false},
    {"delete", "DeleteLayerCommand", "RepositoryCommandMessaging", "Delete", false},
    {"erase", "DeleteItemCommand", "DeleteItemCommandMessaging", "Delete", false},
    {"compact", "CompactCommand", "CompactCommandMessaging", "Compact", false},
    {"verify", "VerifyCommand", "RepositoryCommandMessaging", "Verify", false},
    {"encrypt", "EncryptCommand", "EncryptCommandMessaging", "Encrypt", false},
    {"correction", "CorrectionCommand", "CorrectionCommandMessaging", "Inflate", false},
    {"reindex", "ReindexCommand", "RepositoryCommandMessaging", "Reindex", false},
    {"repair", "RepairCommand", "RepairCommandMessaging", "Repair", false},
    {"migrate", "MigrateCommand", "MigrateCommandMessaging", "Migrate", false},
    {"cascade", "CascadeCommand", "CascadeCommandMessaging", "Cascade", false},
    {"stackutil", "StackUtilityCommand", "StackUtilCommandMessaging", "Container", false},
    {"auditstack", "VerifyStackCommand", "VerifyStackCommandMessaging", "Audit", false},
    {"deleteslice", "DeleteSliceCommand", "DeleteSliceCommandMessaging", "Delete", false},
    {"dump", "DumpCommand", "DumpCommandMessaging", "Dump", false},
}};

// Display names of names that are not commands.
constexpr std::string_view kOpenName = "open";
constexpr std::string_view kOpenDisplayName = "Open";

// Each protocol and the protocol it adopts.
const std::map<std::string, std::string, std::less<>>& protocolParents() {
  // Built on the first call, so it is ready even for code that runs during static initialization.
  // A protocol without a row ends the chain.
  static const std::map<std::string, std::string, std::less<>> parents{
      {"InstallCommandMessaging", CommandInfo::kDefaultProtocol},
      {"RepositoryCommandMessaging", CommandInfo::kDefaultProtocol},
      {"CreateRepositoryCommandMessaging", "RepositoryCommandMessaging"},
      {"CaptureCommandMessaging", "RepositoryCommandMessaging"},
      {"RestoreCommandMessaging", "RepositoryCommandMessaging"},
      {"MergeCommandMessaging", "RepositoryCommandMessaging"},
      {"CombineCommandMessaging", "RepositoryCommandMessaging"},
      {"DeleteItemCommandMessaging", "RepositoryCommandMessaging"},
      {"CompactCommandMessaging", "RepositoryCommandMessaging"},
      {"EncryptCommandMessaging", "RepositoryCommandMessaging"},
      {"CorrectionCommandMessaging", "RepositoryCommandMessaging"},
      {"RepairCommandMessaging", "RepositoryCommandMessaging"},
      {"MigrateCommandMessaging", "RepositoryCommandMessaging"},
      {"DumpCommandMessaging", "RepositoryCommandMessaging"},
      {"StackCommandMessaging", "RepositoryCommandMessaging"},
      {"RecallCommandMessaging", "RestoreCommandMessaging"},
      {"CascadeCommandMessaging", "StackCommandMessaging"},
      {"StackUtilCommandMessaging", "StackCommandMessaging"},
      {"VerifyStackCommandMessaging", "StackCommandMessaging"},
      {"DeleteSliceCommandMessaging", "StackCommandMessaging"},
  };
  return parents;
}

// The pointer leads into the constant table, so it stays valid for the whole run; null means the
// name is not a command.
const CommandEntry* entryForName(std::string_view name) {
  for (const auto& entry : kCommands)
    if (entry.name == name) return &entry;
  return nullptr;
}

// Guards the map returned by makers(), so hold it for as long as a reference or iterator into the
// map is in use.
std::mutex makersLock;
std::map<std::string, CommandInfo::Maker, std::less<>>& makers() {
  // Never destroyed: threads still at work while the process exits use it.
  static std::map<std::string, CommandInfo::Maker, std::less<>>& registered = *new std::map<std::string, CommandInfo::Maker, std::less<>>;
  return registered;
}

// The script extensions, read from the preferences on first use.
std::mutex scriptExtensionsLock;
// Empty until the first lookup. After that a changed preference goes unnoticed until the cache is
// reset.
std::optional<std::set<std::string>> scriptExtensions;

std::set<std::string> readScriptExtensions() {
  PlistValue value = WBUserPreferences::sharedPreferences()->valueForKey(CommandInfo::kScriptExtensionsKey,
                                                                         CommandInfo::kScriptExtensionsDomain);
  // Only a value that is not a string falls back to the default list; an empty string gives an
  // empty set.
  std::string list = value.isString() ? *value.string() : CommandInfo::kDefaultScriptExtensions;
  std::set<std::string> extensions;
  size_t start = 0;
  for (;;) {
    size_t colon = list.find(':', start);
    // Splits at colons and drops empty pieces: "a::b:" yields "a", "", "b" and "", of which "a"
    // and "b" are kept. After the last colon start equals the length, which substr accepts.
    std::string extension = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!extension.empty()) extensions.insert(extension);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return extensions;
}

// The class's own name without its namespaces.
std::string unqualifiedClassName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates the buffer with malloc, so it is released with free, which also
  // accepts the null left by a failure. In that case the mangled name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  size_t colons = name.rfind("::");
  // For "kavrell::InstallCommand" the last "::" is at 7, so the text from 9 on, "InstallCommand",
  // is returned.
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

// Every program that carries the command table shows its display names in alerts.
const bool namesInstalled = (CommandInfo::installCommandNames(), true);

}  // namespace

std::optional<std::string> CommandInfo::classNameForCommandName(const std::string& commandName) {
  if (const auto* entry = entryForName(commandName)) return std::string(entry->className);
  return std::nullopt;
}

// The maker is empty in two cases: the name is not in the table, or its class has not been
// registered in this program.
CommandInfo::Maker CommandInfo::classForCommandName(const std::string& commandName) {
  const auto* entry = entryForName(commandName);
  if (!entry) return {};
  std::lock_guard guard(makersLock);
  auto found = makers().find(entry->className);
  // Returns a copy taken under the lock, so the caller can run the maker without holding it.
  return found == makers().end() ? Maker() : found->second;
}

void CommandInfo::registerCommandClass(const std::string& className, Maker maker) {
  std::lock_guard guard(makersLock);
  // A later registration replaces the earlier one, and an empty maker removes the class.
  if (maker)
    makers()[className] = std::move(maker);
  else
    makers().erase(className);
}

std::string CommandInfo::protocolForName(const std::string& commandName) {
  if (const auto* entry = entryForName(commandName)) return std::string(entry->protocol);
  // Unknown names get the root protocol instead of an error.
  return kDefaultProtocol;
}

// Goes one step up, so repeated calls walk the whole chain: RecallCommandMessaging,
// RestoreCommandMessaging, RepositoryCommandMessaging, kDefaultProtocol, then none.
std::optional<std::string> CommandInfo::parentProtocol(const std::string& protocol) {
  auto found = protocolParents().find(protocol);
  if (found == protocolParents().end()) return std::nullopt;
  return found->second;
}

std::string CommandInfo::humanReadableNameForCommandName(const std::string& commandName) {
  if (const auto* entry = entryForName(commandName)) return std::string(entry->displayName);
  // "open" has a display name but no row, so the other lookups treat it as unknown.
  if (commandName == kOpenName) return std::string(kOpenDisplayName);
  return kUnknownDisplayName;
}

bool CommandInfo::commandNeedsPrivileges(const std::string& commandName) {
  const auto* entry = entryForName(commandName);
  // An unknown name answers false, the same as a command that needs no privileges.
  return entry && entry->needsPrivileges;
}

bool CommandInfo::fileIsOSAScript(const std::string& path) {
  const std::string extension = WBPath::pathWithPath(path)->extension();
  // A path without an extension is answered before the lock is taken or the preferences are read.
  if (extension.empty()) return false;
  std::lock_guard guard(scriptExtensionsLock);
  // Read with the lock held, so threads arriving together on first use load the list once.
  if (!scriptExtensions) scriptExtensions = readScriptExtensions();
  // The comparison is exact, so letter case matters.
  return scriptExtensions->count(extension) != 0;
}

void CommandInfo::resetScriptExtensionsForTesting() {
  std::lock_guard guard(scriptExtensionsLock);
  scriptExtensions.reset();
}

void CommandInfo::installCommandNames() {
  (void)namesInstalled;
  CommandNames::setHumanReadableNameLookup([](const std::string& name) -> std::optional<std::string> {
    // Always yields a text, since unknown names give kUnknownDisplayName; the lookup never answers
    // nullopt.
    return humanReadableNameForCommandName(name);
  });
}

std::optional<std::string> CommandInfo::commandName() const {
  // Uses the object's run-time class. While a base class constructor is running, that is still the
  // base class, so the derived command's name is not found yet.
  const std::string className = unqualifiedClassName(typeid(*this));
  // The class name must match exactly: a subclass with a name of its own does not inherit its
  // parent's command name and gets none.
  for (const auto& entry : kCommands)
    if (entry.className == className) return std::string(entry.name);
  return std::nullopt;
}

}  // namespace kavrell

// CommandInfo: the table of commands. For a command name it answers the class that
// implements it (as the maker function that class registered at start-up), the
// messaging protocol through which other processes drive it, its display name and
// whether it must run with administrator privileges. It is the base of Command; its
// one instance operation answers the command name of a command object.
//
// The command names, class names, protocols and display names are fixed; only the
// makers are registered at run time (registerCommandClass, once per concrete command
// class, before commands are made). Every class operation may be called from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavrell {

class Command;

class CommandInfo {
 public:
  // Makes a new command object of one class.
  using Maker = std::function<std::shared_ptr<Command>()>;

  static constexpr const char* kDefaultProtocol = "CommandMessaging";
  static constexpr const char* kUnknownDisplayName = "Command";
  static constexpr const char* kScriptExtensionsKey = "KLOSAScriptExtensions";
  static constexpr const char* kScriptExtensionsDomain = "com.kavrell.helper";
  static constexpr const char* kDefaultScriptExtensions = "scpt";

  virtual ~CommandInfo() = default;

  // The class name of the first table entry whose command name equals the name
  // (exact, case-sensitive); none when no entry does.
  static std::optional<std::string> classNameForCommandName(const std::string& commandName);
  // The maker registered for that class; an empty function when there is none.
  static Maker classForCommandName(const std::string& commandName);
  // Registers (or replaces) the maker of a class; an empty maker removes it.
  static void registerCommandClass(const std::string& className, Maker maker);

  // The protocol name of the table, kDefaultProtocol for any other name.
  static std::string protocolForName(const std::string& commandName);
  // The protocol a protocol adopts ("RecallCommandMessaging" -> "RestoreCommandMessaging");
  // none for kDefaultProtocol and names that are not protocols of the table.
  static std::optional<std::string> parentProtocol(const std::string& protocol);
  // The display name of the table, "Command" for any other name.
  static std::string humanReadableNameForCommandName(const std::string& commandName);
  // Whether the command must run with administrator privileges (install, capture,
  // recall, restore).
  static bool commandNeedsPrivileges(const std::string& commandName);
  // Whether the file at the path is a script for the script runner: its last extension
  // is non-empty and one of the extensions of the preference KLOSAScriptExtensions
  // (":"-separated, default "scpt", compared exactly), read once per process.
  static bool fileIsOSAScript(const std::string& path);
  // Installs humanReadableNameForCommandName as foundation's CommandNames lookup.
  static void installCommandNames();

  // The command name of the table entry whose class name is this object's own class
  // (not a superclass); none when there is none. Concrete commands override it to
  // answer their name as a constant.
  virtual std::optional<std::string> commandName() const;

  // Tests only: forget the script extensions read, so the next use reads them again.
  static void resetScriptExtensionsForTesting();
};

}  // namespace kavrell

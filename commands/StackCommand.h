// StackCommand: the base of the commands that work on one of an archive's stacks. The
// stack is chosen by its identifier; its configuration is looked up in the archive as
// soon as the package object exists and checked against the identifier. The base makes
// the stack's container on first use, brings the container's folder within reach before
// the work starts, and reads and writes the preferences snapshot the container carries.
// (Choosing slice groups belongs to the slicer's level: slicing/StackGroupChoice.h.)
//
// Threads: the protocol setters may be called from any thread before the run; the
// configuration and the container are set and used on the command's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/ArchiveCommandSettings.h"
#include "commands/RepositoryCommand.h"
#include "platform/PlistValue.h"

namespace kavrell {

class StackConfiguration;
class StackContainer;

class StackCommand : public RepositoryCommand, public StackCommandSettings {
 public:
  static constexpr const char* kStackNotDefined = "stack is not defined";
  static constexpr const char* kInconsistentStack = "inconsistent stack identifier";
  static constexpr const char* kInvalidConfigurationFile = "Found invalid stack configuration file";

  // How a user's slice selection meets the slice groups.
  enum MatchMode : int32_t { kMatchNotSet = 0, kMatchExact = 1, kMatchBroad = 2, kMatchNarrow = 3 };

  ~StackCommand() override;

  // ---- Protocol (StackCommandMessaging) ----
  void setStack(std::optional<std::string> identifier) override;
  std::optional<std::string> stackIdentifier() const;
  void setSliceMatchingMode(int32_t mode);
  int32_t matchMode() const;
  void setStackDisplayName(std::optional<std::string> name) override;

  // The chosen stack's configuration; null when no stack was chosen (or before the
  // archive package was made).
  std::shared_ptr<StackConfiguration> configuration() const { return configuration_; }
  // The stack's container, made on first use with this command as its process delegate;
  // null while there is no configuration (or it makes no container).
  std::shared_ptr<StackContainer> container();
  // The container with its session begun and its information checked against the
  // archive, held for this command alone; raises "stack container undefined" without one.
  // A slice deletion that was cut short is finished first.
  std::shared_ptr<StackContainer> beginExclusiveContainerSession();
  // The container once made; never makes one.
  std::shared_ptr<StackContainer> madeContainer() const { return container_; }
  // The configuration's display name, else the caller's placeholder, else "stack".
  std::string bestStackDisplayName() const;

  // Opens the archive (prepareRepository) and brings the container's folder within reach:
  // the event "working.stk" with its path, "mounted.stk" when it had to be found first.
  void prepareStackRepository();

  // The preferences snapshot in the container's "prefs.plist"; none when absent or
  // unreadable (logged as Caution). Never raises.
  std::optional<PlistDictionary> readPrefs();
  // Stores a snapshot through a scribble file moved over "prefs.plist"; a failure is
  // logged as Caution and the scribble removed. Never raises.
  void writePrefs(const PlistDictionary& snapshot);

  // ---- Overrides ----
  bool supportsOperation(const std::string& operation) const override;
  // Finds the chosen stack's configuration: "Process" "stack is not defined" (explained
  // "nostack") when the archive has none. A configuration file that does not hold the
  // stack it is named for is refused with "inconsistent stack identifier" and logged; it
  // is never removed (the user may still need what it says).
  void didMakeRepositoryPackage() override;
  // Adds KL_STACK_UUID when a stack was chosen, and the stack's names when the archive
  // is reachable (best effort).
  void composePrologEnvironment(ScriptEnvironment& environment) override;
  // The stack commands' explanations first, then the archive commands'.
  std::shared_ptr<AlertInfo> exceptionExplanation() override;

 protected:
  StackCommand();
  // For commands that work from a configuration alone, without the archive.
  void setConfiguration(std::shared_ptr<StackConfiguration> configuration);
  void setMatchMode(int32_t mode);

 private:
  void logConfiguration(const StackConfiguration& configuration);
  void reachContainerFolder();
  void addStackNames(ScriptEnvironment& environment, const std::string& identifier);

  mutable std::mutex stackMutex_;
  std::optional<std::string> stackIdentifier_;        // under stackMutex_
  std::optional<std::string> placeholderDisplayName_; // under stackMutex_
  int32_t matchMode_ = kMatchNotSet;                  // under stackMutex_
  std::shared_ptr<StackConfiguration> configuration_;
  std::shared_ptr<StackContainer> container_;
};

}  // namespace kavrell

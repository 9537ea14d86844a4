// MigrateCommand: the command "migrate". Carries out migration tasks on an archive: the
// upgrade of an archive of an older format (task 0), or the exchange of the archive
// identifiers of the command's archive and a second archive given by path (task 1,
// which cannot be combined with another task).
//
// The exchange holds both archives for writing while it works, so that no other command
// saves a status of either in the middle of it. It refuses a second path that is no
// archive package or that is the command's own archive. Its writes are ordered so that
// an interruption never leaves both archives with one identifier: the command's archive
// first takes a fresh identifier that neither has, then the second archive takes the
// command's old one, and last the command's archive takes the second's.
//
// Threads: as every command; the work runs on the command's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/RepositoryCommand.h"

namespace kavrell {

class MigrateCommand : public RepositoryCommand {
 public:
  static constexpr const char* kCommandName = "migrate";
  static constexpr const char* kClassName = "MigrateCommand";
  static constexpr uint32_t kUpgradeTask = 0;
  static constexpr uint32_t kExchangeTask = 1;
  // Writing with self-mending: data file, package index and free-space map read and
  // updated later; with the upgrade also the layer index with its sessions.
  static constexpr uint64_t kUpgradeMode = 0x204C3800C;
  static constexpr uint64_t kNoTaskMode = 0x20403800C;

  struct Private {};
  explicit MigrateCommand(Private) {}
  static std::shared_ptr<MigrateCommand> make();
  static void registerInCommandTable();

  // ---- Protocol (MigrateCommandMessaging) ----
  // Sets bit (task modulo 32) of the task set.
  void addMigrationTask(int task);
  // The second archive of the exchange; a relative path is made absolute here.
  void setAlternateRepPath(const std::string& path);
  uint32_t migrationTasks() const;
  std::optional<std::string> alternateRepPath() const;

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  // Raises "Syntax" for an exchange without a second path or combined with other tasks.
  uint64_t preparationMode() const override;

 protected:
  void execute() override;

 private:
  void exchangeRepositoryIDs();
  // Refuses a second archive that is the command's own (the same folder, reached by
  // any path).
  void refuseSameArchive(const RepositoryPackage& second) const;
  void writeIdentifiers(RepositoryStatus& mine, RepositoryStatus& theirs, const std::optional<std::string>& a,
                        const std::optional<std::string>& b);

  mutable std::mutex mutex_;
  uint32_t tasks_ = 0;
  std::optional<std::string> alternatePath_;
};

}  // namespace kavrell

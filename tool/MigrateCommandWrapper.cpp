/*
 * Reads the migrate verb's tasks and archives, then hands them to the migrate command. Parsing
 * records the task flags and, for an identifier exchange, the second archive's path. setup turns
 * the flags that are on into task codes, so it has to run after parsing.
 */
#include "tool/MigrateCommandWrapper.h"

#include <algorithm>
#include <cctype>

#include "commands/MigrateCommand.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "ipc/CommandMessaging.h"

namespace kavrell {

namespace {

constexpr const char* kUpgrade = "3.0";
constexpr const char* kExchange = "xchngid";

}  // namespace

MigrateCommandWrapper::MigrateCommandWrapper(const ToolVerbProfile& profile) : RepositoryCommandWrapper(profile) {}

const std::vector<std::string>& MigrateCommandWrapper::taskKeywords() {
  static const std::vector<std::string> keywords = {kUpgrade, kExchange};
  return keywords;
}

void MigrateCommandWrapper::parseRequiredArguments(int argc, char** argv) {
  std::string tasks = snatchRequiredArgument("tasks", argc, argv);
  std::transform(tasks.begin(), tasks.end(), tasks.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  tasksToPerform_ = parseFlagsArgument(tasks, taskKeywords());
  // Set once the list has been parsed; until then wholeCommand says "(nothing)".
  tasksKnown_ = true;
  auto exchange = tasksToPerform_.find(kExchange);
  // "-xchngid" counts as not asked for, so no second archive is required.
  xchng_ = exchange != tasksToPerform_.end() && exchange->second;
  RepositoryCommandWrapper::parseRequiredArguments(argc, argv);
  // The base class takes the first archive, so this has to follow it to get the second.
  if (xchng_) xchngRepPath_ = WBPath::realPath(snatchArchiveArgument(argc, argv))->path();
}

std::string MigrateCommandWrapper::wholeCommand() const {
  if (!tasksKnown_) return primaryCommand() + " (nothing)";
  std::string tasks;
  // The map sorts by keyword, so "-xchngid,3.0" reads back as "+3.0,-xchngid".
  for (const auto& [keyword, on] : tasksToPerform_) tasks += (tasks.empty() ? "" : ",") + std::string(on ? "+" : "-") + keyword;
  return primaryCommand() + " " + tasks;
}

void MigrateCommandWrapper::setup() {
  std::vector<int> tasks;
  for (const auto& [keyword, on] : tasksToPerform_) {
    if (!on) continue;
    // Tasks switched off don't conflict: "xchngid,-3.0" passes, while "xchngid,3.0" is refused.
    if (xchng_ && keyword != kExchange) invalidArgument(keyword, "cannot be combined with xchngid");
    tasks.push_back(keyword == kUpgrade ? int(MigrateCommand::kUpgradeTask) : int(MigrateCommand::kExchangeTask));
  }
  const auto second = xchngRepPath_;
  performOnCommand([&tasks, &second](CommandMessaging& command) {
    auto* migrate = dynamic_cast<MigrateCommand*>(&command);
    if (!migrate) throw KLException(KLException::Bug, "the migrate verb runs another command");
    for (int task : tasks) {
      migrate->addMigrationTask(task);
      if (task == int(MigrateCommand::kExchangeTask) && second) migrate->setAlternateRepPath(*second);
    }
  });
  RepositoryCommandWrapper::setup();
}

}  // namespace kavrell

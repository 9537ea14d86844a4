// The conditions that end a run, with the scheduler's commands in this process: a stop
// condition that becomes true while the command works cancels it as the scheduler, and a
// cancel condition true when a scheduled run is due leaves that run out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "actions/ActionVerb.h"
#include "actions/ApplicationCondition.h"
#include "commands/Command.h"
#include "commands/CreateRepositoryCommand.h"
#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/WBBookmarkPath.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPathReference.h"
#include "scheduler/testing/DailySchedule.h"
#include "scheduler/testing/SchedulerFixture.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEditor = "com.kavrell.test.editor";

class SchedulerConditionsTest : public kavrell::testing::SchedulerFixture {
 protected:
  // A verify action whose single condition is about the editor application.
  ActionItem::Ref editorAction(std::shared_ptr<ApplicationCondition> condition,
                               const std::function<void(ActionItem&)>& configure = {}) {
    condition->setAppIdentifier(std::string(kEditor));
    condition->setAppDisplayName(std::string("Editor"));
    return actions_.item([&](ActionItem& item) {
      item.setVerb(std::make_shared<VerifyVerb>());
      item.setConditions(PlistArray{PlistValue(PlistObjectRef(condition))});
      if (configure) configure(item);
    });
  }
  WBBookmarkPathRef script(const std::string& name, const std::string& body) {
    const std::string path = folder_.at(name);
    kavrell::testing::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return WBBookmarkPath::makeWithPath(path);
  }
  // Writes the action, starts the scheduler and runs the action once now; its run, or
  // none when no run started.
  RunningAction::Ref startRunNow(const ActionItem& action, const std::string& name) {
    actions_.write(name + ".klaction", action);
    auto scheduler = makeScheduler();
    summary(*action.uuid())->setOnceExecution(ActionSummary::now() - 60s);
    scheduler->runSchedule();
    const auto found = scheduler->runningActions().find(*action.uuid());
    return found == scheduler->runningActions().end() ? nullptr : found->second;
  }
};

// The command is released and works (its prologue waits) when the editor starts: the
// scheduler logs the stop and cancels with source 3. The command keeps that first cancel
// (the prologue killed by it cancels again, as the script) and hands its source to the
// epilogue; a cancel before the command's own work ends it with the plain stop exception.
TEST_F(SchedulerConditionsTest, AStopConditionCancelsTheWorkingCommandAsTheScheduler) {
  const std::string started = folder_.at("prologue-started");
  const std::string canceledBy = folder_.at("epilogue-canceled");
  auto action = editorAction(std::make_shared<StopApplicationCondition>(), [&](ActionItem& item) {
    item.setProloguePath(script("prologue.sh", ": > '" + started + "'\nexec sleep 300\n"));
    item.setEpiloguePath(script("epilogue.sh", "printf '%s' \"$KL_COMMAND_CANCELED\" > '" + canceledBy + "'\n"));
    item.setScriptsNeedUI(false);
  });
  const RunningAction::Ref running = startRunNow(*action, "stopped");
  ASSERT_NE(running, nullptr);
  ASSERT_TRUE(serveUntil([&] { return std::filesystem::exists(started); }));
  EXPECT_FALSE(running->isHeld());
  EXPECT_EQ(logText().find("Stopping "), std::string::npos);

  scheduler_->appLaunched(kEditor);
  ASSERT_TRUE(serveUntil([&] { return running->hasStopped() && scheduler_->runningActions().empty(); }));
  const auto ended = running->exception();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->name(), KLException::Cancel);
  EXPECT_EQ(kavrell::testing::readFile(canceledBy), "3");
  const std::string log = logText();
  EXPECT_NE(log.find("Stopping Verify action; Stop if Editor is running"), std::string::npos) << log;
}

// Stopped while it waits for its archive (another process holds it), the command meets
// the scheduler's cancel in its work and ends with it: "Verify stopped by scheduler",
// source 3, as the scheduler hears the run's end.
TEST_F(SchedulerConditionsTest, AStopConditionEndsACommandInItsWorkWithTheSchedulersCancel) {
  const std::string archive = folder_.at("Held.varnia");
  auto created = CreateRepositoryCommand::createPackageAtPath(archive, std::nullopt);
  created->finish();
  created->close();
  kavrell::testing::SignalPipe toHolder, fromHolder;
  kavrell::testing::ChildProcess holder([&] {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive);
    package->prepareWithMode(PreparationMode::captureWithDataHash());
    fromHolder.send('h');
    toHolder.receive(kHangLimit);
    package->close();
    return 0;
  });
  ASSERT_EQ(fromHolder.receive(), 'h');
  auto action = editorAction(std::make_shared<StopApplicationCondition>(), [&](ActionItem& item) {
    item.setRepositoryReference(RepositoryPathReference::referenceToPath(archive));
  });
  const RunningAction::Ref running = startRunNow(*action, "waiting");
  ASSERT_NE(running, nullptr);
  // Each wait names its kind under the one "Waiting for permission to open archive" line of the process.
  ASSERT_TRUE(serveUntil([&] {
    const std::string log = logText();
    return log.find("Archive is locked") != std::string::npos || log.find("Archive in use") != std::string::npos;
  }));

  scheduler_->appLaunched(kEditor);
  const bool ended = serveUntil([&] { return running->hasStopped() && scheduler_->runningActions().empty(); });
  toHolder.send('r');
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_TRUE(ended);
  const auto exception = running->exception();
  ASSERT_TRUE(exception.has_value());
  EXPECT_EQ(exception->name(), KLException::Cancel);
  EXPECT_EQ(exception->reason(), "Verify stopped by scheduler");
  ASSERT_EQ(exception->details().count("source"), 1u) << exception->description();
  EXPECT_EQ(exception->details().at("source").intValue(), Command::kCancelSourceScheduler);
}

// A scheduled run (not one asked for once) whose cancel condition holds is left out:
// no command starts and the action waits for its next date.
TEST_F(SchedulerConditionsTest, ACancelConditionTrueWhenTheRunIsDueLeavesTheRunOut) {
  auto action = editorAction(std::make_shared<CancelApplicationCondition>(), [](ActionItem& item) {
    item.setSchedule(kavrell::testing::dailyScheduleFrom(ActionSummary::now() - std::chrono::hours(24) + 1s));
  });
  actions_.write("ignored.klaction", *action);
  auto scheduler = makeScheduler();
  scheduler->appLaunched(kEditor);
  const auto due = summary(*action->uuid())->nextExecution();
  ASSERT_TRUE(due.has_value());
  ASSERT_TRUE(serveUntil([&] { return ActionSummary::now() > *due; }));
  scheduler->runSchedule();
  EXPECT_TRUE(scheduler->runningActions().empty());
  const std::string log = logText();
  EXPECT_NE(log.find("Ignoring Verify action; Ignore if Editor is running"), std::string::npos) << log;
  const auto next = summary(*action->uuid())->nextExecution();
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, *due);
}

}  // namespace
}  // namespace kavrell

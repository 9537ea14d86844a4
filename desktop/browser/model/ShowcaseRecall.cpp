/*
 * Turns a burst of preview items into one recall command and runs it. recallBurst gets the command
 * from makeCommand, which fills it in through configure; the reply then passes to the main queue,
 * where the items are marked before the completion is called.
 */
#include "desktop/browser/model/ShowcaseRecall.h"

#include "catalog/layer/NumberedLayerPicker.h"
#include "commands/ArchiveCommandSettings.h"
#include "commands/RecallCommand.h"
#include "desktop/browser/model/ShowcaseItem.h"
#include "platform/Dispatch.h"

namespace kavrell {

void ShowcaseRecall::configure(RecallCommandSettings& settings, CommandMessaging& command, const ShowcaseBurst& burst,
                               const ShowcaseRecallSettings& recall) {
  // The folder is read from burst.front() below, which needs at least one item.
  if (burst.empty()) throw KLException(KLException::Bug, "nothing to recall");
  settings.setRepositoryRef(recall.archive);
  if (recall.password) settings.setPassword(recall.password);
  // The settings count layers from 0 and the picker from 1: 0 through 1 becomes 1 through 2.
  settings.setLayerPicker(NumberedLayerPicker::layerPickerWithLayerNumber(recall.firstLayer + 1, recall.lastLayer + 1));
  settings.setIncludeDeleted(recall.includeDeleted);
  // The first item's folder serves the whole burst, so its items must share one folder.
  settings.setRecallPath(burst.front()->cacheFolder());
  for (const auto& item : burst) settings.addNodeIdentifiedBy(item->recallID());
  command.setCustomDescription(ShowcaseCache::descriptionWithVerb(recall.verb, burst));
}

std::shared_ptr<RecallCommand> ShowcaseRecall::makeCommand(const ShowcaseBurst& burst,
                                                           const ShowcaseRecallSettings& recall) {
  auto command = RecallCommand::make();
  LocalArchiveCommandSettings settings(*command);
  configure(settings, *command, burst, recall);
  command->setRootCommandLogRecordClassification(kRootLogClassification);
  return command;
}

std::shared_ptr<RecallCommand> ShowcaseRecall::recallBurst(const ShowcaseBurst& burst,
                                                           const ShowcaseRecallSettings& recall,
                                                           Completion completion) {
  auto command = makeCommand(burst, recall);
  // The burst is captured by value, which keeps its items alive until the reply is handled.
  command->runWithReply([burst, completion](const CommandMessaging::ExceptionData& data) {
    std::optional<KLException> failure;
    if (data) failure = exceptionFromData(*data);
    DispatchQueue::main().async([burst, completion, failure] {
      if (!failure) {
        // Marked before the completion runs, so that it already finds preview URLs and measured
        // weights. After a failure the items keep their state.
        for (const auto& item : burst) item->setRecalled(true);
      }
      if (completion) completion(failure);
    });
  });
  return command;
}

}  // namespace kavrell

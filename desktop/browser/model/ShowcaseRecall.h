// ShowcaseRecall: brings the copies of one burst of preview items into their cache
// folder with the engine's recall command, then marks them recalled. The settings suit
// a command of any kind (this process or an engine, through RecallCommandSettings);
// recallBurst runs one in this process, whose work needs the main queue served (the
// client's event loop does; tests drain it).
//
// The command asks for the burst items' recall identities as they stood in the layers
// firstLayer + 1 through lastLayer + 1, deleted items included when the window shows
// them, described as "<verb> <item>" or "<verb> <n> items", with its root log line
// classified 6.
//
// Threads: the main thread; the completion runs on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/browser/model/ShowcaseCache.h"
#include "foundation/KLException.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {

class BrowserDataModel;
class CommandMessaging;
class RecallCommand;
class RecallCommandSettings;

struct ShowcaseRecallSettings {
  RepositoryReference::Ref archive;
  std::optional<std::string> password;
  int64_t firstLayer = 0;  // the visible range, 0-based
  int64_t lastLayer = 0;
  bool includeDeleted = false;
  std::string verb;

  // The model's archive (by its path; the password is the caller's), range and
  // deleted-items choice.
  static ShowcaseRecallSettings forDataModel(const BrowserDataModel& model, std::string verb);
};

class ShowcaseRecall {
 public:
  static constexpr const char* kQuickLookVerb = "Quick Look at";
  static constexpr const char* kRecallAndOpenVerb = "Recall and Open";
  static constexpr int32_t kRootLogClassification = 6;

  using Completion = std::function<void(const std::optional<KLException>& failure)>;

  // Gives a recall command the burst and the settings.
  static void configure(RecallCommandSettings& settings, CommandMessaging& command, const ShowcaseBurst& burst,
                        const ShowcaseRecallSettings& recall);
  // A recall command of this process, set up for the burst; raises "Bug" for an empty burst.
  static std::shared_ptr<RecallCommand> makeCommand(const ShowcaseBurst& burst, const ShowcaseRecallSettings& recall);
  // Runs the command; when it ends without an exception every item of the burst is
  // marked recalled, then the completion hears how it ended (on the main queue).
  static std::shared_ptr<RecallCommand> recallBurst(const ShowcaseBurst& burst, const ShowcaseRecallSettings& recall,
                                                    Completion completion);
};

}  // namespace kavrell

/*
 * Turns browser selections into showcase items and starts the recalls that fill them. Both public
 * calls take the same path: placeholders are dropped, the cache of the open data model answers
 * items for an intent, and these are split into bursts with one command each. Running commands
 * stay in a shared list until their end callback removes them. The callback holds that list
 * weakly, so it can still run once this object is gone.
 */
#include "desktop/app/model/RepositoryShowcaseRecalls.h"

#include <algorithm>

#include "commands/RecallCommand.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/ShowcaseCache.h"
#include "desktop/browser/model/ShowcaseItem.h"
#include "desktop/browser/model/ShowcaseRecall.h"
#include "desktop/browser/model/ShowcaseSubject.h"
#include "foundation/Logr.h"

namespace kavrell {
namespace {

std::vector<ShowcaseSubject> subjectsOf(const RepositoryShowcaseRecalls::BrowserNodes& items) {
  std::vector<ShowcaseSubject> subjects;
  for (const auto& item : items)
    if (item && !item->isPlaceholder()) subjects.push_back(showcaseSubjectOfNode(*item));
  return subjects;
}

}  // namespace

RepositoryShowcaseRecalls::RepositoryShowcaseRecalls(std::shared_ptr<BrowserDataModel> dataModel,
                                                     std::function<std::optional<std::string>()> password)
    : dataModel_(std::move(dataModel)), password_(std::move(password)) {}

RepositoryShowcaseRecalls::~RepositoryShowcaseRecalls() = default;

void RepositoryShowcaseRecalls::recallBursts(
    const Items& items, const std::string& verb,
    std::function<void(const Items& burst, const std::optional<KLException>& failure)> ended) {
  ShowcaseRecallSettings settings = ShowcaseRecallSettings::forDataModel(*dataModel_, verb);
  // The password is asked for once per call and shared by all its bursts.
  if (password_) settings.password = password_();
  for (const ShowcaseBurst& burst : ShowcaseCache::recallBurstsForItems(items)) {
    try {
      // The end callback needs the command that recallBurst has yet to return, so both reach it
      // through this shared holder.
      auto holder = std::make_shared<std::shared_ptr<RecallCommand>>();
      std::weak_ptr<std::vector<std::shared_ptr<RecallCommand>>> running = running_;
      *holder = ShowcaseRecall::recallBurst(burst, settings,
                                            [running, burst, ended, holder](const std::optional<KLException>& failure) {
                                              if (auto list = running.lock())
                                                list->erase(std::remove(list->begin(), list->end(), *holder),
                                                            list->end());
                                              // The callback captures the holder, and the holder
                                              // owns the command; emptying it breaks a possible
                                              // ownership ring.
                                              holder->reset();
                                              if (ended) ended(burst, failure);
                                            });
      if (*holder) running_->push_back(*holder);
    } catch (const KLException& failure) {
      // A burst that throws on starting is reported through ended like one that ran and failed,
      // and the loop goes on with the next.
      Logr::log(kLogFailure, failure);
      if (ended) ended(burst, failure);
    }
  }
}

RepositoryShowcaseRecalls::Items RepositoryShowcaseRecalls::previewItems(const BrowserNodes& items,
                                                                       std::function<void()> refresh) {
  if (!dataModel_->isOpen()) return {};
  auto cache = ShowcaseCache::showcaseForDataModel(dataModel_);
  if (!cache) return {};
  Items shown = cache->showcaseItemsForItems(subjectsOf(items), ShowcaseCache::kIntentPreview);
  // The items are returned without waiting for these recalls, so the caller needs refresh to learn
  // that one has ended.
  recallBursts(shown, ShowcaseRecall::kQuickLookVerb, [refresh](const Items&, const std::optional<KLException>&) {
    if (refresh) refresh();
  });
  return shown;
}

void RepositoryShowcaseRecalls::recallToTempAndOpen(const BrowserNodes& items, const Open& open) {
  if (!dataModel_->isOpen()) return;
  auto cache = ShowcaseCache::showcaseForDataModel(dataModel_);
  const std::vector<ShowcaseSubject> subjects = subjectsOf(items);
  if (!cache || subjects.empty()) return;
  const Items copies = cache->showcaseItemsForItems(subjects, ShowcaseCache::kIntentOpen);
  recallBursts(copies, ShowcaseRecall::kRecallAndOpenVerb,
               [open](const Items& burst, const std::optional<KLException>& failure) {
                 std::vector<std::string> paths;
                 for (const auto& item : burst) paths.push_back(item->url());
                 if (open) open(paths, failure);
               });
  // open may run several times. With one copy already held and another still to be recalled, the
  // first path is handed over here and the second when its burst ends.
  std::vector<std::string> ready;
  for (const auto& item : copies)
    if (item->recalled()) ready.push_back(item->url());
  if (!ready.empty() && open) open(ready, std::nullopt);
}

}  // namespace kavrell

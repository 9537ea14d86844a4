// The recall settings a browser data model gives (kept apart from the recall itself, so
// that using the recall needs no data model).
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/ShowcaseRecall.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {

ShowcaseRecallSettings ShowcaseRecallSettings::forDataModel(const BrowserDataModel& model, std::string verb) {
  ShowcaseRecallSettings settings;
  if (auto repository = model.repository()) {
    settings.archive = RepositoryPathReference::referenceToPath(repository->packageDirectoryPath()->path());
  }
  settings.firstLayer = model.firstLayer();
  settings.lastLayer = model.lastLayer();
  auto criteria = model.viewCriteria();
  settings.includeDeleted = criteria && criteria->showDeletedItems();
  settings.verb = std::move(verb);
  return settings;
}

}  // namespace kavrell

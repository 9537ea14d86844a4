// Damaged archives: every file of a real archive with bytes flipped, a page zeroed, cut
// to half or to nothing. Each copy either fails to open with the package's exception or
// opens and browses: every container of every layer range loads (what is unreadable is
// logged and left out), with deleted and invisible items shown, and closing returns.
// A hang shows as a failure (walks have a generous limit; a stuck close ends the
// process with a message) instead of a stuck test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/ArchiveDamage.h"
#include "desktop/browser/model/testing/HangGuard.h"
#include "desktop/browser/model/testing/ModelWalk.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "foundation/KLException.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {


class BrowserModelDamageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  // Opens the damaged copy and walks every range; answers whether it opened.
  bool browse(const std::string& copy) {
    RepositoryPackage::Ref package;
    try {
      package = openArchiveForBrowsing(copy);
    } catch (const KLException&) {
      return false;  // the archive document turns this into its alert
    }
    auto criteria = std::make_shared<RepositoryViewCriteria>();
    criteria->setShowDeletedItems(true);
    criteria->setShowInvisibleItems(true);
    criteria->setShowExcludedItems(true);
    auto model = BrowserDataModel::make(criteria);
    bool opened = true;
    try {
      model->didOpenRepository(package);
      const int64_t layers = model->maxLayer() + 1;
      for (int64_t first = 0; first < layers; ++first) {
        for (int64_t last = first; last < layers; ++last) {
          model->setFirstLayer(first, last);
          const ModelWalkResult walk = ModelWalk(std::chrono::seconds(60)).walk(model->itemBrowserRoot());
          EXPECT_FALSE(walk.timedOut) << "layers " << first << "-" << last;
          EXPECT_FALSE(walk.closed);
        }
      }
    } catch (const KLException&) {
      opened = false;  // the layers themselves are unreadable
    }
    {
      HangGuard guard("closing the model over " + copy, std::chrono::seconds(300));
      model->willCloseRepository();
      drainMainQueue();
    }
    package->close();
    return opened;
  }
};

TEST_F(BrowserModelDamageTest, EveryDamagedFileFailsToOpenOrBrowses) {
  ProgramRun run;
  SampleHistoryArchive sample(run);
  const auto cases = ArchiveDamage::casesFor(sample.archive());
  ASSERT_GE(cases.size(), 16u);
  size_t opened = 0, refused = 0;
  for (size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].describe());
    const std::string copy = run.at("damaged-" + std::to_string(n) + ".varnia");
    cases[n].applyToCopy(sample.archive(), copy);
    try {
      (browse(copy) ? opened : refused) += 1;
    } catch (const std::exception& failure) {
      ADD_FAILURE() << "escaped: " << failure.what();
    }
  }
  // Both outcomes occur: the table reaches files whose damage the open notices and
  // files the browser reads past.
  EXPECT_GT(opened, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kavrell::testing

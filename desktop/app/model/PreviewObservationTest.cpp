// The preview follows the selection only while a preview panel is controlled: one
// preview per selection change, however many panel sessions came before.
#include "desktop/app/model/PreviewObservation.h"

#include <gtest/gtest.h>

#include "desktop/app/model/testing/BrowsedSampleWindow.h"

namespace kavrell {
namespace {

// Puts an observation on the browsed sample window and records the items of each preview, so that
// a test can count and read the previews it caused.
class PreviewObservationTest : public testing::BrowsedSampleWindowTest {
 protected:
  void SetUp() override {
    // The browser and the model come from the base fixture, so its set-up runs before the
    // observation is made.
    BrowsedSampleWindowTest::SetUp();
    enterTree();
    observation = std::make_unique<PreviewObservation>(*browser, model, [this](const testing::BrowserNodes& items) {
      previews.push_back(items);
    });
  }
  void TearDown() override {
    // The observation refers to the browser, so it goes before the base fixture is torn down.
    observation.reset();
    BrowsedSampleWindowTest::TearDown();
  }
  std::vector<std::string> namesOfLastPreview() const {
    std::vector<std::string> names;
    // Needs at least one recorded preview; the tests assert the count before they call this.
    for (const auto& item : previews.back()) names.push_back(item->name());
    return names;
  }

  std::unique_ptr<PreviewObservation> observation;
  std::vector<testing::BrowserNodes> previews;
};

TEST_F(PreviewObservationTest, OnePreviewPerSelectionChangeInEachOfThreePanelSessions) {
  select({rootChild("docs")});
  EXPECT_TRUE(previews.empty()) << "no panel yet";

  // Repeating the session shows that registrations do not pile up: one left over from session 1
  // would give two previews for a single change in session 2.
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    previews.clear();
    observation->beginPreviewPanelControl();
    EXPECT_TRUE(observation->controlsPanel());
    select({rootChild("Thing.pkg")});
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(namesOfLastPreview(), std::vector<std::string>{"Thing.pkg"});
    select({rootChild("docs"), rootChild("turn")});
    ASSERT_EQ(previews.size(), 2u);
    EXPECT_EQ(namesOfLastPreview(), (std::vector<std::string>{"docs", "turn"}));
    observation->endPreviewPanelControl();

    select({rootChild("docs")});
    // Still the two previews of this session, as the list was cleared at its start.
    EXPECT_EQ(previews.size(), 2u) << "a change after the panel's end previews nothing";
  }
}

TEST_F(PreviewObservationTest, ALayerChangePreviewsAgainOnlyIfThePanelIsStillControlled) {
  select({rootChild("docs")});
  observation->beginPreviewPanelControl();
  ASSERT_TRUE(model->setFirstLayer(1, -1));
  // The layer change only queues the preview; draining the queue runs it.
  drainMainQueue();
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews.back(), browser->selectedRealItems());

  // The panel's control ends before the queued preview runs: nothing.
  previews.clear();
  ASSERT_TRUE(model->setFirstLayer(0, -1));
  // The block was queued while the panel was controlled, so it is the flag read at run time that
  // stops it.
  observation->endPreviewPanelControl();
  drainMainQueue();
  EXPECT_TRUE(previews.empty());

  // Without a panel, layer changes are not even heard.
  ASSERT_TRUE(model->setFirstLayer(2, -1));
  drainMainQueue();
  EXPECT_TRUE(previews.empty());
}

TEST_F(PreviewObservationTest, BeginAndEndAreIdempotentAndAQueuedPreviewOutlivesNoObservation) {
  observation->endPreviewPanelControl();
  EXPECT_FALSE(observation->controlsPanel());
  observation->beginPreviewPanelControl();
  observation->beginPreviewPanelControl();
  select({rootChild("Thing.pkg")});
  // The doubled begin must not double the preview of one selection change.
  EXPECT_EQ(previews.size(), 1u);

  ASSERT_TRUE(model->setFirstLayer(1, -1));
  // Destroys the observation while its block is still queued.
  observation.reset();
  drainMainQueue();  // the queued preview finds the observation gone
  EXPECT_EQ(previews.size(), 1u);
}

}  // namespace
}  // namespace kavrell

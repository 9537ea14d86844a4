/*
 * Saves a frame to a preferences store in a temporary folder and restores it into frames of other
 * sizes, first with nothing stored, then with all three keys, then with one removed.
 */
#include "desktop/shell/model/WindowRestoreAdditions.h"

#include <gtest/gtest.h>

#include "foundation/WBUserPreferences.h"
#include "platform/PreferencesStore.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

TEST(WindowRestoreAdditions, KeepsTheTopLeftCornerAndWidth) {
  kavrell::testing::TemporaryFolder folder;
  auto store = std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder.at("user"), folder.at("local")});
  WBUserPreferences defaults(store, DispatchQueue::serial("test.prefs"));
  const std::string domain = "com.kavrell.client";

  // The fractions show the truncation: top 50 + 200 = 250, x 100.7 to 100, width 300.9 to 300.
  ViewStateRect frame{100.7, 50, 300.9, 200};
  EXPECT_FALSE(restoreFrameOriginAndWidthFrom(defaults, domain, "Monitor", frame));
  EXPECT_EQ(frame, (ViewStateRect{100.7, 50, 300.9, 200}));

  setFrameOriginAndWidthTo(defaults, domain, "Monitor", frame);
  EXPECT_EQ(defaults.integerForKey("Monitor.x", domain), 100);
  EXPECT_EQ(defaults.integerForKey("Monitor.y", domain), 250);  // the top edge
  EXPECT_EQ(defaults.integerForKey("Monitor.width", domain), 300);

  ViewStateRect taller{0, 0, 10, 400};
  EXPECT_TRUE(restoreFrameOriginAndWidthFrom(defaults, domain, "Monitor", taller));
  // The top edge stays at 250 while the height remains the target's own: 250 - 400 = -150.
  EXPECT_EQ(taller, (ViewStateRect{100, -150, 300, 400}));

  // The width alone, or the corner alone, is restored by itself.
  defaults.setValue({}, "Monitor.y", domain);
  // With y gone, the stored x is ignored too, since a corner needs both; only the width changes,
  // from 3 to 300.
  ViewStateRect widthOnly{1, 2, 3, 4};
  EXPECT_TRUE(restoreFrameOriginAndWidthFrom(defaults, domain, "Monitor", widthOnly));
  EXPECT_EQ(widthOnly, (ViewStateRect{1, 2, 300, 4}));
}

}  // namespace
}  // namespace kavrell

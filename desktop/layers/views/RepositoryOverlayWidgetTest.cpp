/*
 * Checks the overlay in a shown window, with a plain child widget as the covered view: its
 * geometry, the switch between its two prompts, and its silence after close(). Each test makes the
 * Fixture first and the overlay second, so the overlay is destroyed first and has left the
 * window's children before the window deletes those.
 */
#include "desktop/layers/views/RepositoryOverlayWidget.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "desktop/browser/model/BrowserDataModel.h"

namespace kavrell {
namespace {

// Long enough for a busy machine: a hang limit, never a timing.
constexpr int kHangLimitMs = 60000;

struct Fixture {
  Fixture() {
    window.resize(400, 300);
    over = new QWidget(&window);
    over->setGeometry(10, 20, 300, 200);
    window.show();
  }
  QWidget window;
  QWidget* over = nullptr;
  std::shared_ptr<BrowserDataModel> model = BrowserDataModel::make(nullptr);
};

TEST(RepositoryOverlayWidget, LiesOverItsViewAndFollowsIt) {
  Fixture f;
  RepositoryOverlayWidget overlay(f.over, f.model, &f.window);
  EXPECT_EQ(overlay.geometry(), QRect(10, 20, 300, 200));
  // No event loop turn comes between this move and the check, so the overlay has to follow within
  // setGeometry() itself.
  f.over->setGeometry(0, 0, 200, 100);
  EXPECT_EQ(overlay.geometry(), QRect(0, 0, 200, 100));
  EXPECT_TRUE(overlay.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(RepositoryOverlayWidget, EmptyArchivePromptFadesInAndADragSwapsItForTheDropPrompt) {
  Fixture f;
  RepositoryOverlayWidget overlay(f.over, f.model, &f.window);
  overlay.repositoryDidOpen();
  ASSERT_NE(overlay.emptyPromptLabel(), nullptr);
  EXPECT_EQ(overlay.emptyPromptLabel()->text().toStdString(), OverlayPrompts::kEmptyPromptText);
  // The fade needs a running event loop, which qWaitFor() provides. The exact comparison holds
  // only if the alpha lands on 0.5 itself, not merely near it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return overlay.prompts().emptyPromptAlpha() == 0.5; }, kHangLimitMs));
  overlay.draggingEntered();
  EXPECT_EQ(overlay.emptyPromptLabel(), nullptr);
  EXPECT_TRUE(overlay.prompts().showDropPrompt());
  overlay.draggingExited();
  EXPECT_FALSE(overlay.prompts().showDropPrompt());
  ASSERT_NE(overlay.emptyPromptLabel(), nullptr);
  overlay.close();
  EXPECT_TRUE(overlay.closed());
  EXPECT_EQ(overlay.emptyPromptLabel(), nullptr);
  // A closed overlay takes nothing more.
  overlay.repositoryDidOpen();
  EXPECT_EQ(overlay.emptyPromptLabel(), nullptr);
}

TEST(RepositoryOverlayWidget, AnEmptyMapRemovesEveryTimeline) {
  Fixture f;
  RepositoryOverlayWidget overlay(f.over, f.model, &f.window);
  overlay.displayTimelines({}, f.over, {});
  EXPECT_TRUE(overlay.timelinePlacements().empty());
}

}  // namespace
}  // namespace kavrell

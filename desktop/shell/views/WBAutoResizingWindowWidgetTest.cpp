// A window following its scroll area's content: grows with it, stops when the user makes
// it smaller, follows again once the user fits it to the content.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop/shell/views/WBAutoResizingWindowController.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

struct Window {
  QWidget window;
  QScrollArea* scroll = new QScrollArea;
  QWidget* content = new QWidget;
  WBAutoResizingWindowController* controller = new WBAutoResizingWindowController(&window);

  Window() {
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    scroll->setWidget(content);
    scroll->setWidgetResizable(false);
    window.setGeometry(100, 100, 300, 200);
    window.show();
    settle();
    content->resize(250, visible());  // content that fits: sticky
    controller->windowDidLoad();
    settle();
  }
  int visible() const { return scroll->viewport()->height(); }
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      drainMainQueue();
    }
  }
  void userResize(int height) {
    window.resize(window.width(), height);
    settle();
  }
  void contentHeight(int height) {
    content->resize(250, height);
    settle();
  }
};

TEST(WBAutoResizingWindowWidgetTest, GrowsWithItsContentKeepingTheTop) {
  Window w;
  EXPECT_EQ(w.controller->contentScrollView(), w.scroll);
  EXPECT_TRUE(w.controller->windowSizeSticky());
  int top = w.window.geometry().top();
  int height = w.window.height();
  w.contentHeight(w.visible() + 80);
  EXPECT_EQ(w.window.height(), height + 80);
  EXPECT_EQ(w.window.geometry().top(), top);
  EXPECT_EQ(w.visible(), w.content->height());
  // Shrinking content leaves the window as it is.
  w.contentHeight(50);
  EXPECT_EQ(w.window.height(), height + 80);
}

TEST(WBAutoResizingWindowWidgetTest, UserSizesDecideWhetherItFollows) {
  Window w;
  w.contentHeight(w.visible() + 50);
  int grown = w.window.height();
  // The user makes it smaller than its content: it no longer follows.
  w.userResize(grown - 40);
  EXPECT_FALSE(w.controller->windowSizeSticky());
  w.contentHeight(w.content->height() + 30);
  EXPECT_EQ(w.window.height(), grown - 40);
  // The user fits it to the content exactly: it follows again.
  w.userResize(w.window.height() + (w.content->height() - w.visible()));
  EXPECT_TRUE(w.controller->windowSizeSticky());
  int fitted = w.window.height();
  w.contentHeight(w.content->height() + 20);
  EXPECT_EQ(w.window.height(), fitted + 20);
}

}  // namespace
}  // namespace kavrell

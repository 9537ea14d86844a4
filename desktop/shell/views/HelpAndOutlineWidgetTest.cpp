// Help actions by name, the volumes list that never closes, and the drawing aids.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QTextDocument>

#include "desktop/shell/views/DrawingAdditions.h"
#include "desktop/shell/views/VolumeOutlineDelegate.h"
#include "desktop/shell/views/WBHelpLink.h"

namespace kavrell {
namespace {

// An action name gives an anchor only if it has the openHelpAnchor prefix, some text after it and
// a single colon, at the end. The text between is lowercased: "RedundancyLevels" becomes
// "redundancylevels".
TEST(HelpAndOutlineWidgetTest, HelpActionNamesGiveLowerCaseAnchors) {
  struct Case {
    const char* action;
    std::optional<std::string> anchor;
  };
  const Case cases[] = {
      {"openHelpAnchorCapture:", "capture"},
      {"openHelpAnchorRedundancyLevels:", "redundancylevels"},
      {"openHelpAnchor:", std::nullopt},  // the method itself
      {"openHelpAnchorA:b:", std::nullopt},
      {"openHelpAnchorCapture", std::nullopt},
      {"showHelpCapture:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WBHelpLink::anchorForAction(c.action), c.anchor) << c.action;

  std::vector<std::pair<std::string, std::string>> opened;
  // The opener is static, so it serves every link, and it writes to a local variable here. It is
  // therefore reset before the test ends.
  WBHelpLink::setOpener([&](const std::string& book, const std::string& anchor) { opened.emplace_back(book, anchor); });
  WBHelpLink link;
  QPushButton button;
  // A name without an anchor is refused. The later click opens one page only, so the refused call
  // left no connection behind.
  EXPECT_FALSE(link.connectAction(&button, "openHelpAnchor:"));
  EXPECT_TRUE(link.connectAction(&button, "openHelpAnchorStacks:"));
  button.click();
  // An anchor passed directly is kept as written, so "Verify" keeps its capital, unlike one taken
  // from an action name.
  link.openHelpAnchor("Verify");
  WBHelpLink::setOpener({});
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, std::string>>{{WBHelpLink::bookName(), "stacks"},
                                                                      {WBHelpLink::bookName(), "Verify"}}));
}

// The row needs a child, since only a row with children can be expanded and collapsed in a
// meaningful way.
TEST(HelpAndOutlineWidgetTest, VolumesStayOpen) {
  QTreeView view;
  QStandardItemModel model;
  auto* owner = new QStandardItem("owner");
  owner->appendRow(new QStandardItem("volume"));
  model.appendRow(owner);
  view.setModel(&model);
  auto* delegate = new VolumeOutlineDelegate(&view);
  auto* cell = new QStyledItemDelegate(&view);
  delegate->setNameCell(cell);
  // The name cell ends up as the view's delegate for column 0.
  EXPECT_EQ(view.itemDelegateForColumn(0), cell);
  view.expandAll();
  // Collapsing the owner must leave it expanded as soon as the call returns, as no events are
  // processed in between.
  view.collapse(model.index(0, 0));
  EXPECT_TRUE(view.isExpanded(model.index(0, 0)));
}

TEST(HelpAndOutlineWidgetTest, DrawingAids) {
  QImage red(4, 4, QImage::Format_ARGB32);
  red.fill(Qt::red);
  // The proportions change from 4 x 4 to 10 x 6, so the source is stretched and not fitted.
  QImage rendered = renderedImageWithSize(red, {10, 6});
  EXPECT_EQ(rendered.size(), QSize(10, 6));
  // The bottom right pixel shows that the drawing reaches the far corner; in a plain red image
  // smoothing can't alter the colour.
  EXPECT_EQ(rendered.pixelColor(9, 5), QColor(Qt::red));

  QTextDocument document;
  QTextCursor cursor(&document);
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  appendString(cursor, "Key: ", bold);
  // Without a name the image is stored as "image.tiff", the next one as "badge.tiff".
  appendImage(cursor, red);
  appendImage(cursor, red, "badge");
  EXPECT_TRUE(document.resource(QTextDocument::ImageResource, QUrl("image.tiff")).isValid());
  EXPECT_TRUE(document.resource(QTextDocument::ImageResource, QUrl("badge.tiff")).isValid());
  EXPECT_TRUE(document.toPlainText().startsWith("Key: "));

  QScrollArea area;
  // Forces a vertical bar, so the measured width is above zero whatever the content's size.
  area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* content = new QWidget;
  area.setWidget(content);
  area.resize(200, 200);
  area.show();
  // The content's parent is the viewport, so the search has to climb one step further to find the
  // scroll area.
  QSize sizes = scrollbarSizesForView(content);
  EXPECT_EQ(sizes, area.size() - area.viewport()->size());
  EXPECT_GT(sizes.width(), 0);
  QWidget alone;
  // A widget with no scroll area above it gets zero, and not the answer kept from the call before.
  EXPECT_EQ(scrollbarSizesForView(&alone), QSize(0, 0));
}

}  // namespace
}  // namespace kavrell

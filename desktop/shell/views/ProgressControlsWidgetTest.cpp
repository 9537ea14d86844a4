// The progress sheet's controls: the description line's layout of verb, icon and name,
// its repaint on the manager's changes, and the Stop button turning into Close.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "desktop/shell/views/ProgressDescriptionField.h"
#include "desktop/shell/views/ProgressPanel.h"
#include "desktop/shell/views/ProgressStopCloseButton.h"

namespace kavrell {
namespace {

class FakeManager : public ProgressDescriptionSource {
 public:
  std::optional<std::string> primary = "Capturing";
  bool alternate = false;
  std::optional<std::string> verb, name;
  std::optional<ProgressIcon> icon;

  std::optional<std::string> primaryDescription() const override { return primary; }
  bool showingAlternateDescription() const override { return alternate; }
  std::optional<std::string> altDescriptionVerb() const override { return verb; }
  std::optional<ProgressIcon> altDescriptionIcon() const override { return icon; }
  std::optional<std::string> altDescriptionName() const override { return name; }

  void setPrimary(std::string text) {
    willChangeValueForKey("primaryDescription");
    primary = std::move(text);
    didChangeValueForKey("primaryDescription");
  }
};

// Counts the field's paints.
class CountingField : public ProgressDescriptionField {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* event) override {
    ++paints;
    ProgressDescriptionField::paintEvent(event);
  }
};

std::shared_ptr<FakeManager> alternativeManager() {
  auto manager = std::make_shared<FakeManager>();
  manager->alternate = true;
  manager->verb = "Recalling";
  manager->name = "QuarterlyReportFinal.pdf";
  manager->icon = ProgressIcon{16, std::vector<uint8_t>(16 * 16 * 4, 255)};
  return manager;
}

TEST(ProgressControlsWidgetTest, DescriptionPlacesVerbIconAndNameByRoom) {
  auto manager = alternativeManager();
  ProgressDescriptionField field;
  field.bindFullDescriptionTo(manager);
  QFontMetricsF metrics(field.descriptionFont());
  double verb = std::ceil(metrics.horizontalAdvance("Recalling")) + 2;
  int height = 16;

  // Wide: verb, icon of the field's height, then the name.
  field.resize(400, height);
  auto plan = field.drawPlan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->text, QStringLiteral("Recalling"));
  ASSERT_TRUE(plan->iconRect);
  EXPECT_EQ(*plan->iconRect, QRectF(verb, 0, height, height));
  ASSERT_TRUE(plan->name);
  EXPECT_EQ(plan->nameRect.left(), verb + height + 2);

  // 50 points: the icon only when more than 16 remain after the verb, never the name.
  field.resize(50, height);
  plan = field.drawPlan();
  EXPECT_EQ(plan->iconRect.has_value(), 50 - verb > 16);
  EXPECT_FALSE(plan->name);
  field.resize(int(verb) + 16, height);  // exactly 16 left: no icon
  EXPECT_FALSE(field.drawPlan()->iconRect);

  // Without an icon there is no name either.
  manager->icon.reset();
  field.resize(400, height);
  EXPECT_FALSE(field.drawPlan()->name);

  // Not showing the alternative: the primary description alone.
  manager->alternate = false;
  plan = field.drawPlan();
  EXPECT_EQ(plan->text, QStringLiteral("Capturing"));
  EXPECT_FALSE(plan->iconRect);
  EXPECT_EQ(field.currentToolTip(), QStringLiteral("QuarterlyReportFinal.pdf"));
  manager->name.reset();
  EXPECT_EQ(field.currentToolTip(), QStringLiteral("Capturing"));
  manager->primary.reset();
  EXPECT_FALSE(field.drawPlan());
}

TEST(ProgressControlsWidgetTest, PrimaryBindingIgnoresTheAlternative) {
  auto manager = alternativeManager();
  ProgressDescriptionField field;
  field.bindPrimaryDescriptionTo(manager);
  field.resize(400, 16);
  EXPECT_TRUE(field.boundToPrimary());
  EXPECT_FALSE(field.boundToAlternative());
  EXPECT_EQ(field.drawPlan()->text, QStringLiteral("Capturing"));
  EXPECT_FALSE(field.drawPlan()->iconRect);
}

TEST(ProgressControlsWidgetTest, DescriptionRepaintsWhenTheManagerChanges) {
  auto manager = std::make_shared<FakeManager>();
  CountingField field;
  field.bindPrimaryDescriptionTo(manager);
  field.resize(200, 16);
  field.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
  QApplication::processEvents();
  int before = field.paints;
  manager->setPrimary("Verifying");
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_GT(field.paints, before);
  // The font follows the control size unless a size is given.
  field.setControlSize(ProgressDescriptionField::Small);
  EXPECT_EQ(field.descriptionFont().pointSizeF(), 11);
  field.setFontSize(15);
  EXPECT_EQ(field.descriptionFont().pointSizeF(), 15);
  field.setControlSize(ProgressDescriptionField::Mini);
  EXPECT_EQ(field.descriptionFont().pointSizeF(), 9);
}

TEST(ProgressControlsWidgetTest, StopTurnsIntoCloseWhileOptionIsHeld) {
  ProgressPanel panel;
  auto* button = new ProgressStopCloseButton(&panel);
  QSignalSpy stops(button, &ProgressStopCloseButton::stopCommand);
  QSignalSpy closes(button, &ProgressStopCloseButton::closeDocument);
  button->setStopEnabled(false);

  // Closing not offered: option changes nothing but the flag.
  QTest::keyPress(&panel, Qt::Key_Alt);
  EXPECT_TRUE(button->optionKeyDown());
  EXPECT_EQ(button->text(), QStringLiteral("Stop"));
  EXPECT_FALSE(button->isEnabled());
  QTest::keyRelease(&panel, Qt::Key_Alt);
  EXPECT_FALSE(button->optionKeyDown());
  EXPECT_EQ(button->text(), QStringLiteral("Stop"));
  EXPECT_FALSE(button->isEnabled());

  // Offered: Close, enabled, even while Stop is disabled; released, Stop as it was.
  button->setCloseCommandEnabled(true);
  QTest::keyPress(&panel, Qt::Key_Alt);
  EXPECT_EQ(button->text(), QStringLiteral("Close"));
  EXPECT_TRUE(button->isEnabled());
  button->setStopEnabled(false);  // remembered, the Close form stays enabled
  EXPECT_TRUE(button->isEnabled());
  button->click();
  EXPECT_EQ(closes.count(), 1);
  QTest::keyRelease(&panel, Qt::Key_Alt);
  EXPECT_EQ(button->text(), QStringLiteral("Stop"));
  EXPECT_FALSE(button->isEnabled());
  button->setStopEnabled(true);
  button->click();
  EXPECT_EQ(stops.count(), 1);
  EXPECT_EQ(closes.count(), 1);
}

}  // namespace
}  // namespace kavrell

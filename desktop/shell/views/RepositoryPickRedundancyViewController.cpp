/*
 * Connects a slider, a text label and two bars to a RedundancyPicker, which holds the chosen level
 * and works out the figures. Moving the slider writes the level to the picker; the picker's change
 * notice then calls updateControls(), which refreshes the widgets from it. Changes made to the
 * picker elsewhere reach the view by the same route. The picker is held by reference and must
 * outlive the view.
 */
#include "desktop/shell/views/RepositoryPickRedundancyViewController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

#include "desktop/shell/views/RepositoryRedundancySlider.h"

namespace kavrell {

namespace {

QProgressBar* makeIndicator(QWidget* parent, const QString& name, int minimum, int maximum) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setRange(minimum, maximum);
  bar->setTextVisible(true);
  // %v prints the value itself, not the share filled: in a range of 100 to 200 a value of 140
  // reads "140%" with the bar 40% full.
  bar->setFormat(QStringLiteral("%v%"));
  return bar;
}

// The level indicator's warning and critical colours, as the marks of the speed ask: a
// value above `critical` is critical, above `warning` a warning.
void showMarks(QProgressBar* bar, SpeedIndicatorMarks marks) {
  int value = bar->value();
  // The higher mark is tested first, and a value equal to a mark stays below it: with marks 60 and
  // 80, 80 is a warning and 81 is critical.
  const char* state = value > int(marks.critical) ? "critical" : value > int(marks.warning) ? "warning" : "normal";
  bar->setProperty("indicatorState", QString::fromLatin1(state));
  bar->setProperty("warningValue", marks.warning);
  bar->setProperty("criticalValue", marks.critical);
  QPalette palette = bar->palette();
  QColor colour = palette.color(QPalette::Highlight);
  // The string_view makes this compare the text; a plain == on const char* would compare
  // addresses.
  if (std::string_view(state) == "critical") colour = QColor(0xd0, 0x30, 0x30);
  if (std::string_view(state) == "warning") colour = QColor(0xe0, 0xa0, 0x20);
  palette.setColor(QPalette::Highlight, colour);
  bar->setPalette(palette);
}

}  // namespace

RepositoryPickRedundancyViewController::RepositoryPickRedundancyViewController(RedundancyPicker& picker,
                                                                               QWidget* parent)
    : QWidget(parent), picker_(picker) {
  setObjectName(QString::fromLatin1(kLayoutName));
  redundancySlider = new RepositoryRedundancySlider(this);
  amountLabel = new QLabel(this);
  amountLabel->setObjectName(QStringLiteral("amount"));
  // Room for five characters, so the slider beside it does not change width as short amounts
  // change.
  amountLabel->setMinimumWidth(amountLabel->fontMetrics().horizontalAdvance(QStringLiteral("00:00")));
  // The size bar fills with what redundancy adds: empty at 100% of an archive without
  // it, full at 200%, so its fill and its text agree.
  sizeLevel = makeIndicator(this, QStringLiteral("size"), 100, 200);
  performanceLevel = makeIndicator(this, QStringLiteral("performance"), 0, 100);

  auto* sliderRow = new QHBoxLayout();
  sliderRow->addWidget(redundancySlider, 1);
  sliderRow->addWidget(amountLabel);
  auto* form = new QFormLayout(this);
  form->addRow(QStringLiteral("Redundancy:"), sliderRow);
  form->addRow(QStringLiteral("Archive size:"), sizeLevel);
  form->addRow(QStringLiteral("Speed:"), performanceLevel);

  // viewDidLoad
  redundancySlider->setHighlightedTicks(RedundancyPicker::highlightedTicks());
  connect(redundancySlider, &QSlider::valueChanged, this, [this](int level) { selectRedundancy(level); });
  observation_ = picker_.observe("configurationIndex", [this](const KeyValueChange&) { updateControls(); });
  // Fills the widgets from the picker's current state without waiting for a change.
  updateControls();
}

void RepositoryPickRedundancyViewController::selectRedundancy(int level) {
  // A negative level becomes 0 first; cast directly, -1 would turn into the largest uint64_t.
  picker_.setConfigurationIndex(uint64_t(std::max(level, 0)));
}

void RepositoryPickRedundancyViewController::updateControls() {
  int level = int(picker_.configurationIndex());
  // Setting the slider emits valueChanged, which writes to the picker again. The check ends that
  // round trip: once the slider shows the level, it is not set a second time.
  if (redundancySlider->value() != level) redundancySlider->setValue(level);
  amountLabel->setText(QString::fromStdString(picker_.amountLabel()));
  // QProgressBar ignores a value outside its range and keeps the old one, so this has to lie
  // within 100 to 200 and the speed within 0 to 100.
  sizeLevel->setValue(int(picker_.sizeLevel()));
  performanceLevel->setValue(int(picker_.performanceLevel()));
  // Must follow setValue(), because showMarks() reads the value back from the bar.
  showMarks(performanceLevel, picker_.performanceMarks());
}

}  // namespace kavrell

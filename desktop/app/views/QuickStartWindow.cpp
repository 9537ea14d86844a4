/*
 * Builds the quick-start window's widgets once and keeps them in step with the model. Each opening
 * reloads the model, refills the recent menu, sets the check box and then watches which window of
 * the application has the focus. Choosing a recent archive or activating another main window leads
 * to closeQuickStartWindow, which drops that watch until the next opening.
 */
#include "desktop/app/views/QuickStartWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include "desktop/app/model/QuickStartModel.h"
#include "desktop/app/views/ApplicationMenu.h"

namespace kavrell {
namespace {

QString qtText(const char* text) { return QString::fromUtf8(text); }

}  // namespace

QuickStartWindow::QuickStartWindow(QuickStartModel& model, const ApplicationMenu* menu, QWidget* parent)
    : QMainWindow(parent), model_(model) {
  setObjectName(QStringLiteral("quickStartWindow"));
  setWindowTitle(qtText(QuickStartModel::kWindowTitle));
  if (menu != nullptr) menu->addTo(*menuBar());

  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  auto* heading = new QLabel(qtText(QuickStartModel::kWindowTitle), content);
  QFont large = heading->font();
  large.setPointSizeF(large.pointSizeF() * 1.6);
  large.setBold(true);
  heading->setFont(large);
  layout->addWidget(heading);

  recentButton_ = new QPushButton(qtText(QuickStartModel::kRecentTitle), content);
  recentMenu_ = new QMenu(recentButton_);
  recentButton_->setMenu(recentMenu_);
  layout->addWidget(recentButton_);

  // Each row ties a title to the model's methods for acting and for being enabled, so one loop
  // makes the buttons.
  struct Button {
    const char* title;
    void (QuickStartModel::*action)() const;
    bool (QuickStartModel::*enabled)() const;
  };
  const Button buttons[] = {
      {QuickStartModel::kNewArchiveTitle, &QuickStartModel::newArchive, &QuickStartModel::newArchiveEnabled},
      {QuickStartModel::kOpenArchiveTitle, &QuickStartModel::openArchivePanel, &QuickStartModel::openArchiveEnabled},
      {QuickStartModel::kNewActionTitle, &QuickStartModel::newAction, &QuickStartModel::newActionEnabled}};
  for (const Button& button : buttons) {
    auto* push = new QPushButton(qtText(button.title), content);
    push->setEnabled((model_.*button.enabled)());
    // The method pointer is copied into the lambda because the table is gone when the constructor
    // returns.
    connect(push, &QPushButton::clicked, this, [this, action = button.action] { (model_.*action)(); });
    layout->addWidget(push);
  }
  layout->addStretch();
  autoShow_ = new QCheckBox(qtText(QuickStartModel::kAutoShowTitle), content);
  connect(autoShow_, &QCheckBox::toggled, this, [this](bool checked) { model_.setAutoShow(checked); });
  layout->addWidget(autoShow_);
  setCentralWidget(content);
}

QuickStartWindow::~QuickStartWindow() { disconnect(focusWatch_); }

void QuickStartWindow::openQuickStartWindow() {
  // The reload comes first, as the menu and the check box are filled from what the model then
  // holds.
  model_.reload();
  rebuildRecentMenu();
  {
    // Without the blocker, setChecked could emit toggled and write the value just read back to the
    // model.
    QSignalBlocker quiet(autoShow_);
    autoShow_->setChecked(model_.autoShow());
  }
  show();
  raise();
  activateWindow();
  // Opening an already open window must not connect twice, or one focus change would be handled
  // twice.
  if (!focusWatch_) {
    focusWatch_ = connect(qGuiApp, &QGuiApplication::focusWindowChanged, this,
                          [this](QWindow* window) { activeWindowChanged(window); });
  }
}

void QuickStartWindow::closeQuickStartWindow() {
  disconnect(focusWatch_);
  focusWatch_ = {};
  close();
}

void QuickStartWindow::rebuildRecentMenu() {
  // Clearing deletes the old actions together with their connections, so no stale tag can be
  // triggered.
  recentMenu_->clear();
  QFileIconProvider icons;
  for (const QuickStartRecentItem& item : model_.recentItems()) {
    QFileInfo file(QString::fromStdString(item.path));
    QAction* action = recentMenu_->addAction(icons.icon(file), QString::fromStdString(item.title()));
    action->setData(item.tag);
    connect(action, &QAction::triggered, this, [this, tag = item.tag] { openRecent(tag); });
  }
  recentButton_->setEnabled(model_.recentMenuEnabled());
}

void QuickStartWindow::openRecent(int tag) {
  // A failed open leaves the window up for another choice.
  if (model_.openRecent(tag)) closeQuickStartWindow();
}

void QuickStartWindow::activeWindowChanged(QWindow* window) {
  // The window is null when the focus leaves the application. The visibility test covers a window
  // closed by its frame, which leaves the watch connected.
  if (window == nullptr || !isVisible()) return;
  // Only another main window closes this one; its own dialogs and alerts do not.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // Focus is reported as a QWindow, so the widget owning that handle is searched for to learn
    // whether it is a main window.
    if (widget->windowHandle() != window) continue;
    bool mainWindow = qobject_cast<QMainWindow*>(widget) != nullptr;
    if (QuickStartModel::closesWhenMainWindowChanges(widget == this) && mainWindow) closeQuickStartWindow();
    return;
  }
}

}  // namespace kavrell

/*
 * Builds the window's Edit, View and Archive menus once, in the constructor, and keeps their state
 * current afterwards. Each command item stores its action name and tag as properties; choosing it
 * passes the pair to the window's perform, so no command is carried out here. Just before a menu
 * or submenu shows, validate reads the same properties back and asks the window's actions whether
 * the item is enabled, checked or retitled. The name and tag together identify an item, since
 * several items share one name.
 */
#include "desktop/app/views/RepositoryMenus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "desktop/app/model/RepositoryCommandTags.h"
#include "desktop/app/model/RepositoryWindowLayout.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"

namespace kavrell {

// Fills the three menus in display order and puts them on the menu bar at the end. The window is
// both the QObject parent and the target of every command, so it outlives this object in normal
// ownership. Titles given here are starting values that validation may replace.
RepositoryMenus::RepositoryMenus(RepositoryWindow& window) : QObject(&window), window_(window) {
  QMenu* edit = addMenu(tr("&Edit"));
  addItem(*edit, tr("Select Existing Items"), "selectExistingItems:", kTagSelectExistingItems);
  addItem(*edit, tr("Invert Selection"), "invertSelection:", kTagInvertSelection);
  edit->addSeparator();
  addItem(*edit, tr("Find\u2026"), "findSomething:", kTagFindSomething)->setShortcut(QKeySequence::Find);
  addItem(*edit, tr("Find Selected Item"), "findSelectedItem:", kTagFindSelectedItem);
  QMenu* searchOptions = edit->addMenu(tr("Search Options"));
  // The three search modes share one action name and differ only by tag. They are not tied
  // together in an exclusive group: validation decides which one carries the check mark.
  addItem(*searchOptions, tr("Whole String"), "changeSearchMode:", kTagSearchModeWholeString, true);
  addItem(*searchOptions, tr("All Words"), "changeSearchMode:", kTagSearchModeAllWords, true);
  addItem(*searchOptions, tr("Any Word"), "changeSearchMode:", kTagSearchModeAnyWord, true);
  searchOptions->addSeparator();
  addItem(*searchOptions, tr("Case Sensitive"), "toggleCaseSensitiveSearch:", kTagToggleCaseSensitiveSearch, true);
  addItem(*searchOptions, tr("Show Only Hits"), "toggleShowOnlyHitsWhileSearching:",
          kTagToggleShowOnlyHitsWhileSearching, true);
  addItem(*searchOptions, tr("Hide Timelines"), "toggleHideTimelinesWhileSearching:",
          kTagToggleHideTimelinesWhileSearching, true);
  // Submenus need their own connection. The one made in addMenu validates only the direct items of
  // the top-level menu and does not descend into this one.
  connect(searchOptions, &QMenu::aboutToShow, this, [this, searchOptions] { validate(*searchOptions); });

  QMenu* view = addMenu(tr("&View"));
  addItem(*view, tr("as Icons"), "viewAsIcons:", kTagViewAsIcons, true)->setShortcut(QKeySequence(tr("Ctrl+1")));
  addItem(*view, tr("as List"), "viewAsList:", kTagViewAsList, true)->setShortcut(QKeySequence(tr("Ctrl+2")));
  addItem(*view, tr("as Columns"), "viewAsColumns:", kTagViewAsColumns, true)->setShortcut(QKeySequence(tr("Ctrl+3")));
  view->addSeparator();
  QMenu* sort = view->addMenu(tr("Sort By"));
  const char* sortTitles[] = {"Name", "Date Modified", "Date Created", "Date Captured", "Kind", "Size"};
  // The title is picked by the tag's distance from kTagSortByBase, so the array must keep the
  // order of the tags. A tag added within this range needs a title at the matching place, or the
  // loop would read the wrong entry or run past the array.
  for (long tag = kTagSortByName; tag <= kTagSortBySize; ++tag)
    addItem(*sort, tr(sortTitles[tag - kTagSortByBase]), "sortBy:", tag, true);
  sort->addSeparator();
  addItem(*sort, tr("Reverse Order"), "toggleSortOrder:", kTagToggleSortOrder, true);
  connect(sort, &QMenu::aboutToShow, this, [this, sort] { validate(*sort); });
  view->addSeparator();
  addItem(*view, tr("Show All Layers"), "toggleShowAllLayers:", kTagToggleShowAllLayers, true);
  addItem(*view, tr("Show Timelines"), "toggleShowTimelines:", kTagToggleShowTimelines, true);
  addItem(*view, tr("Show Excluded Items"), "toggleShowExcluded:", kTagToggleShowExcluded, true);
  addItem(*view, tr("Show Deleted Items"), "toggleShowDeleted:", kTagToggleShowDeleted, true);
  addItem(*view, tr("Show Invisible Items"), "toggleShowInvisible:", kTagToggleShowInvisible, true);
  addItem(*view, tr("Show Package Contents"), "toggleShowPackageContents:", kTagToggleShowPackageContents, true);
  view->addSeparator();
  // Tag 0 stands for no sidebar on this side. The right sidebar's hide item below also has tag 0,
  // so only the action name tells the two apart.
  addItem(*view, tr("Hide Left Sidebar"), "selectLeftSidebarView:", 0, true);
  addItem(*view, tr("Calendar"), "selectLeftSidebarView:", kLeftSidebarCalendarTag, true);
  addItem(*view, tr("Volumes"), "selectLeftSidebarView:", kLeftSidebarRootsTag, true);
  view->addSeparator();
  addItem(*view, tr("Hide Right Sidebar"), "selectRightSidebarView:", 0, true);
  const char* rightTitles[] = {"Info", "Actions", "Stacks", "Schedule", "Log"};
  // Tags count from 1 here because 0 is the hide item: tag 1 takes "Info" at index 0 and tag 5
  // takes "Log" at index 4. The array has five titles, so a tag beyond 5 needs another entry.
  for (long tag = kRightSidebarInfoTag; tag <= kRightSidebarLogTag; ++tag)
    addItem(*view, tr(rightTitles[tag - 1]), "selectRightSidebarView:", tag, true);
  view->addSeparator();
  addItem(*view, tr("Quick Look"), "toggleQuickLookPanel:", kTagToggleQuickLookPanel, true)
      ->setShortcut(QKeySequence(Qt::Key_Space));

  QMenu* archive = addMenu(tr("&Archive"));
  addItem(*archive, tr("Capture\u2026"), "captureToRepository:", kTagCaptureToRepository);
  addItem(*archive, tr("Recapture"), "recaptureToRepository:", kTagRecaptureToRepository);
  addItem(*archive, tr("Recall\u2026"), "recallFromRepository:", kTagRecallFromRepository);
  addItem(*archive, tr("Recall and Open"), "recallAndOpen:", kTagRecallAndOpen);
  addItem(*archive, tr("Open Temporary Copy"), "recallToTempAndOpen:", kTagRecallToTempAndOpen);
  addItem(*archive, tr("Restore\u2026"), "restoreFromRepository:", kTagRestoreFromRepository);
  addItem(*archive, tr("Restore Volume To\u2026"), "restoreVolumeTo:", kTagRestoreVolumeTo);
  addItem(*archive, tr("Combine"), "combineInRepository:", kTagCombineInRepository);
  addItem(*archive, tr("Delete Items"), "deleteFromRepository:", kTagDeleteFromRepository);
  archive->addSeparator();
  addItem(*archive, tr("Reveal All Layers"), "revealAllLayers:", kTagRevealAllLayers);
  addItem(*archive, tr("Rewind to Layer"), "rewindToLayer:", kTagRewindToLayer);
  addItem(*archive, tr("Hide Unselected Layers"), "hideUnselectedLayers:", kTagHideUnselectedLayers);
  addItem(*archive, tr("Merge Layers"), "mergeSelectedLayers:", kTagMergeSelectedLayers);
  addItem(*archive, tr("Delete Layers"), "deleteSelectedLayers:", kTagDeleteSelectedLayers);
  archive->addSeparator();
  addItem(*archive, tr("Verify"), "verifyRepository:", kTagVerifyRepository);
  addItem(*archive, tr("Compact"), "compactRepository:", kTagCompactRepository);
  addItem(*archive, tr("Settings\u2026"), "editRepositorySettings:", kTagEditRepositorySettings);
  archive->addSeparator();
  addItem(*archive, tr("Install Encryption Key\u2026"), "installEncryptionKey:", kTagInstallEncryptionKey);
  addItem(*archive, tr("Encrypt All Data\u2026"), "encryptArchive:", kTagEncryptArchive);
  addItem(*archive, tr("Decrypt\u2026"), "decryptArchive:", kTagDecryptArchive);
  addItem(*archive, tr("Change Encryption Password\u2026"), "changeEncryptionKeyPassword:",
          kTagChangeEncryptionKeyPassword);
  addItem(*archive, tr("Install Recovery Passphrase\u2026"), "installRecoveryKey:", kTagInstallRecoveryKey);
  // The action name is spelt with a small k, unlike installRecoveryKey: above. Names are compared
  // exactly, so a lookup through action() has to use this spelling.
  addItem(*archive, tr("Remove Recovery Passphrase"), "removeRecoverykey:", kTagRemoveRecoveryKey);
  addItem(*archive, tr("Show Encryption Key File"), "revealEncryptionKeyFile:", kTagRevealEncryptionKeyFile);

  // Only top-level menus are in menus_; submenus hang from their parent's items and come along
  // with them.
  for (QMenu* menu : menus_) window.menuBar()->addMenu(menu);
}

// Nothing is deleted here because the menus are children of the window. Their connections use this
// object as context, so Qt drops them when it goes.
RepositoryMenus::~RepositoryMenus() = default;

// Makes a top-level menu owned by the window, records it for action() and for the menu bar, and
// has it validated each time it is about to show.
QMenu* RepositoryMenus::addMenu(const QString& title) {
  auto* menu = new QMenu(title, &window_);
  menus_.push_back(menu);
  connect(menu, &QMenu::aboutToShow, this, [this, menu] { validate(*menu); });
  return menu;
}

// Adds an item that carries its command in two forms: as properties, for validate and action() to
// read, and as copies captured by the triggered handler. Both come from the same arguments, so
// changing the properties later would not change what the item performs. The menu owns the
// returned action.
QAction* RepositoryMenus::addItem(QMenu& menu, const QString& title, const std::string& name, long tag,
                                  bool checkable) {
  QAction* item = menu.addAction(title);
  item->setCheckable(checkable);
  item->setProperty(RepositoryWindow::kActionProperty, QString::fromStdString(name));
  item->setProperty(RepositoryWindow::kTagProperty, QVariant::fromValue<qlonglong>(tag));
  connect(item, &QAction::triggered, this, [this, name, tag] { window_.perform(name, tag); });
  return item;
}

// Searches each top-level menu in order, looking into a submenu when it reaches the item that
// opens it, and returns the first match. For example, "sortBy:" with kTagSortByName is found
// inside Sort By while View is being walked. Only one level of submenu is searched, so an item
// nested deeper would not be found.
QAction* RepositoryMenus::action(const std::string& name, long tag) const {
  for (QMenu* menu : menus_) {
    for (QAction* item : menu->actions()) {
      if (item->property(RepositoryWindow::kActionProperty).toString().toStdString() == name &&
          item->property(RepositoryWindow::kTagProperty).toLongLong() == tag)
        return item;
      if (QMenu* sub = item->menu()) {
        for (QAction* inner : sub->actions())
          if (inner->property(RepositoryWindow::kActionProperty).toString().toStdString() == name &&
              inner->property(RepositoryWindow::kTagProperty).toLongLong() == tag)
            return inner;
      }
    }
  }
  return nullptr;
}

// Refreshes the direct items of one menu. It can be called at any time, not only from aboutToShow.
void RepositoryMenus::validate(QMenu& menu) {
  auto* controller = window_.controller();
  // The window may have no controller, or a controller without an item browser yet. Commands
  // cannot be validated then, so every named item is disabled, while its check mark and title stay
  // as they were.
  const bool ready = controller != nullptr && controller->itemBrowserController() != nullptr;
  for (QAction* item : menu.actions()) {
    const QString name = item->property(RepositoryWindow::kActionProperty).toString();
    // Separators and the items that open submenus carry no action name. Skipping them keeps a
    // submenu reachable even when all of its commands are disabled.
    if (name.isEmpty()) continue;
    if (!ready) {
      item->setEnabled(false);
      continue;
    }
    const RepositoryItemValidation validation =
        window_.actions().validate(name.toStdString(), item->property(RepositoryWindow::kTagProperty).toLongLong());
    item->setEnabled(validation.enabled);
    // Setting the check does not emit triggered, so validation never performs a command. It also
    // corrects the toggle Qt makes by itself when a checkable item is chosen.
    if (item->isCheckable()) item->setChecked(validation.checked);
    // Without a title from validation the item keeps its present text, which may come from an
    // earlier validation.
    if (validation.title) item->setText(QString::fromStdString(*validation.title));
  }
}

}  // namespace kavrell

// RepositoryRecallPanels: the archive window's panels of recall and restore as the
// hooks RepositoryRecallRestore asks them through: the replace question, the
// recall-or-restore question for a whole volume and the volume chooser, each shown
// window-modal on the window, and opening recalled items with the desktop's default
// application. Panels are made for each question and delete themselves when answered.
//
// The window must outlive the questions it shows (they are its children). GUI thread.
#pragma once

#include "desktop/app/model/RepositoryRecallRestore.h"

class QWidget;

namespace kavrell {

class RepositoryRecallPanels {
 public:
  static RepositoryRecallRestore::Hooks hooksFor(QWidget* window);
};

}  // namespace kavrell

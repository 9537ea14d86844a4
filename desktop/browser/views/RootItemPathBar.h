// RootItemPathBar: the path from the archive top down to the browser root as a row of
// flat buttons, one per component, separated by chevrons. A click on a component asks
// for it to become the root (componentClicked with its index); the last component is
// the root itself.
//
// Main thread only; rebuilt whole by setComponents.
#pragma once

#include <QWidget>
#include <vector>

#include "desktop/browser/model/ItemBrowserControllerModel.h"

class QHBoxLayout;
class QToolButton;

namespace kavrell {

class RootItemPathBar : public QWidget {
  Q_OBJECT

 public:
  explicit RootItemPathBar(QWidget* parent = nullptr);

  void setComponents(const std::vector<RootItemPathComponent>& components);
  // The component buttons, top first.
  const std::vector<QToolButton*>& buttons() const { return buttons_; }

 signals:
  void componentClicked(int index);

 private:
  void clear();

  QHBoxLayout* layout_;
  std::vector<QToolButton*> buttons_;
};

}  // namespace kavrell

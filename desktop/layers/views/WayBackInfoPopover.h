// WayBackInfoPopover: the rewind spiral's info popover: the items of the layer whose mark
// the pointer rests on, as WayBackInfoContent gives them, with their icons. A frameless
// top-level window that never takes focus or the mouse. Shown above a rectangle (screen
// coordinates, the mark's bounds); dismissing it quickly hides it at once, otherwise it
// fades out first.
//
// Ownership: its spiral controller owns it. Main thread.
#pragma once

#include <QImage>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>
#include <array>

#include "desktop/layers/model/WayBackInfoContent.h"

class QGridLayout;

namespace kavrell {

class WayBackInfoPopover : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFadeMs = 200;

  WayBackInfoPopover();

  // icons: the image for each of the content's slots (null where none).
  void setContent(const WayBackInfoContent& content, const std::array<QImage, WayBackInfoContent::kSlots>& icons);
  void presentAbove(const QRect& anchor);
  void dismiss(bool quickly);
  // The texts shown, line by line (name, kind, size, date of each line).
  const QStringList& texts() const { return texts_; }
  int iconCount() const { return iconCount_; }

 private:
  void clear();

  QGridLayout* grid_ = nullptr;
  QStringList texts_;
  int iconCount_ = 0;
  QVariantAnimation fade_;
};

}  // namespace kavrell

/*
 * Wraps a single content layout in an outer one that withholds geometry from it while LayoutIsSane
 * rejects the view's size. The constructor installs a SanityLayout as the view's layout, and both
 * content methods reach it by casting layout(), so no other layout may be set on this view. The
 * content's size hint and minimum size pass through at any size.
 */
#include "desktop/shell/views/LayoutSanityView.h"

#include "desktop/shell/model/InterfaceUtilities.h"

namespace kavrell {

namespace {

// Passes its geometry on to the one layout it holds only when the view is sane.
class SanityLayout : public QLayout {
 public:
  explicit SanityLayout(QWidget* view) : QLayout(view) { setContentsMargins(0, 0, 0, 0); }
  ~SanityLayout() override { delete inner_; }

  void setInner(QLayout* layout) {
    delete inner_;
    inner_ = layout;
    if (layout != nullptr) addChildLayout(layout);
    invalidate();
  }
  QLayout* inner() const { return inner_; }

  void addItem(QLayoutItem*) override {}
  int count() const override { return inner_ != nullptr ? 1 : 0; }
  QLayoutItem* itemAt(int index) const override { return index == 0 ? inner_ : nullptr; }
  QLayoutItem* takeAt(int index) override {
    if (index != 0 || inner_ == nullptr) return nullptr;
    QLayout* taken = inner_;
    inner_ = nullptr;
    return taken;
  }
  QSize sizeHint() const override { return inner_ != nullptr ? inner_->sizeHint() : QSize(); }
  QSize minimumSize() const override { return inner_ != nullptr ? inner_->minimumSize() : QSize(); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    QWidget* view = parentWidget();
    // The test reads the view's own size, not rect. When it fails, the content layout gets no
    // call, so its widgets keep the frames of the last pass.
    if (inner_ != nullptr && view != nullptr && LayoutIsSane(view->width(), view->height())) inner_->setGeometry(rect);
  }

 private:
  QLayout* inner_ = nullptr;
};

}  // namespace

LayoutSanityView::LayoutSanityView(QWidget* parent) : QWidget(parent) { new SanityLayout(this); }

void LayoutSanityView::setContentLayout(QLayout* layout) { static_cast<SanityLayout*>(this->layout())->setInner(layout); }

QLayout* LayoutSanityView::contentLayout() const { return static_cast<SanityLayout*>(layout())->inner(); }

}  // namespace kavrell

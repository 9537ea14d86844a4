// AuxEditStackView: the stack view of an editor sidebar: its rows (header rows and open
// editors' views) top to bottom in one column, then free space. Rows made full-width
// span the stack's width. The rows belong to their controllers: taking a row out of the
// stack hides it and hands it back unparented, never deletes it. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <vector>

class QVBoxLayout;

namespace kavrell {

class AuxEditStackView : public QWidget {
  Q_OBJECT

 public:
  explicit AuxEditStackView(QWidget* parent = nullptr);
  ~AuxEditStackView() override;

  // The rows, top to bottom.
  std::vector<QWidget*> rows() const;
  // Makes these the rows; each of fullWidth is made to span the stack's width.
  void setRows(const std::vector<QWidget*>& rows, const std::vector<QWidget*>& fullWidth);

 private:
  QVBoxLayout* column_;
  // A row deleted by its controller drops out.
  std::vector<QPointer<QWidget>> rows_;
};

}  // namespace kavrell

// PreviewPanel: the archive window's preview window. Non-modal, it shows the current
// one of the preview items the window gives it: an image, a placard (HTML shown with no
// external loads), a text file (its first MiB), or else the item's name and size with
// an "Open" button. An item not yet recalled shows its name until the window refreshes
// it. Left/Up and Right/Down step through the items; Escape and Space close it.
//
// The window owns the panel and hears of its closing; GUI thread only.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTextBrowser;

namespace kavrell {

class ShowcaseItem;

class PreviewPanel : public QWidget {
  Q_OBJECT

 public:
  using Items = std::vector<std::shared_ptr<ShowcaseItem>>;
  enum class Shows { Nothing, Image, Placard, Text, Info };
  static constexpr int64_t kTextLimit = 1 << 20;

  explicit PreviewPanel(QWidget* window);
  ~PreviewPanel() override;

  // Replaces the items; the current item stays when it is among them, else the first.
  void setItems(Items items);
  const Items& items() const { return items_; }
  size_t currentIndex() const { return current_; }
  void setCurrentIndex(size_t index);
  // Shows the current item again (after its recall ended).
  void refreshCurrentPreviewItem();

  Shows shows() const { return shows_; }
  QLabel* imageView() const { return image_; }
  QTextBrowser* placardView() const { return placard_; }
  QPlainTextEdit* textView() const { return text_; }
  QLabel* infoLabel() const { return info_; }
  QPushButton* openButton() const { return open_; }

  // The "Open" button: opens the current item's file.
  std::function<void(const std::string& path)> openItem;
  // The panel closed (its window, Escape or Space).
  std::function<void()> closed;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void step(int delta);
  void showItem(const ShowcaseItem* item);
  bool showImage(const std::string& path);
  bool showText(const std::string& path);
  void showInfo(const ShowcaseItem& item, bool canOpen);

  Items items_;
  size_t current_ = 0;
  Shows shows_ = Shows::Nothing;
  QStackedWidget* pages_ = nullptr;
  QLabel* image_ = nullptr;
  QTextBrowser* placard_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
  QWidget* infoPage_ = nullptr;
  QLabel* info_ = nullptr;
  QPushButton* open_ = nullptr;
};

}  // namespace kavrell

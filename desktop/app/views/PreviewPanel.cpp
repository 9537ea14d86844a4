/*
 * Shows one item of a list at a time by choosing a page of a stacked widget. A new list, a new
 * index, an arrow key or a refresh all end in showItem, which tries the pages in a fixed order:
 * the bare info page when there is no item, the info page without its button while the item has no
 * path, then placard, image and text, and last the info page with the button. Each branch sets
 * shows_ together with the page, so the two agree.
 */
#include "desktop/app/views/PreviewPanel.h"

#include <QCloseEvent>
#include <QFile>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <algorithm>

#include "desktop/browser/model/ShowcaseItem.h"

namespace kavrell {
namespace {

// Placards are the client's own HTML; even so nothing they name is fetched or opened.
class PlacardBrowser : public QTextBrowser {
 public:
  PlacardBrowser() {
    // With both link settings off, a click on a link neither loads a page here nor starts another
    // program.
    setOpenLinks(false);
    setOpenExternalLinks(false);
  }
  // An invalid variant answers each request, so images and style sheets named by the HTML stay
  // unresolved.
  QVariant loadResource(int, const QUrl&) override { return {}; }
};

QString text(const std::string& s) { return QString::fromStdString(s); }

// The size test must come first: for ".htm" against ".html" the subtraction 4 - 5 would wrap
// around.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

PreviewPanel::PreviewPanel(QWidget* window) : QWidget(window, Qt::Tool) {
  setObjectName(QStringLiteral("PreviewPanel"));
  // Closing just hides the panel, so its owner can show it again.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFocusPolicy(Qt::StrongFocus);
  pages_ = new QStackedWidget;
  image_ = new QLabel;
  image_->setAlignment(Qt::AlignCenter);
  placard_ = new PlacardBrowser;
  text_ = new QPlainTextEdit;
  text_->setReadOnly(true);
  infoPage_ = new QWidget;
  info_ = new QLabel;
  info_->setTextFormat(Qt::PlainText);
  info_->setAlignment(Qt::AlignCenter);
  open_ = new QPushButton(tr("Open"));
  // The path is looked up at the click, so it belongs to the item current then; without a path or
  // a handler nothing happens.
  connect(open_, &QPushButton::clicked, this, [this] {
    if (current_ < items_.size() && openItem) {
      if (auto path = items_[current_]->previewItemURL()) openItem(*path);
    }
  });
  auto* infoLayout = new QVBoxLayout(infoPage_);
  infoLayout->addStretch(1);
  infoLayout->addWidget(info_);
  infoLayout->addWidget(open_, 0, Qt::AlignCenter);
  infoLayout->addStretch(1);
  for (QWidget* page : {static_cast<QWidget*>(image_), static_cast<QWidget*>(placard_),
                        static_cast<QWidget*>(text_), infoPage_}) {
    // Pages that took the focus would swallow the arrows and Space before keyPressEvent saw them.
    page->setFocusPolicy(Qt::NoFocus);
    pages_->addWidget(page);
  }
  open_->setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pages_);
  resize(520, 420);
}

PreviewPanel::~PreviewPanel() = default;

void PreviewPanel::setItems(Items items) {
  // This reference keeps the old item alive while the list is replaced. Items match by pointer:
  // with {a, b, c} at index 2, the list {b, c} gives index 1, and {a} gives 0.
  const std::shared_ptr<ShowcaseItem> shown = current_ < items_.size() ? items_[current_] : nullptr;
  items_ = std::move(items);
  auto it = std::find(items_.begin(), items_.end(), shown);
  current_ = shown && it != items_.end() ? size_t(it - items_.begin()) : 0;
  refreshCurrentPreviewItem();
}

void PreviewPanel::setCurrentIndex(size_t index) {
  if (index >= items_.size()) return;
  current_ = index;
  refreshCurrentPreviewItem();
}

void PreviewPanel::step(int delta) {
  if (items_.empty()) return;
  // Signed arithmetic turns index 0 with delta -1 into -1, which is refused; stepping stops at
  // both ends.
  const long next = long(current_) + delta;
  if (next < 0 || next >= long(items_.size())) return;
  setCurrentIndex(size_t(next));
}

void PreviewPanel::refreshCurrentPreviewItem() { showItem(current_ < items_.size() ? items_[current_].get() : nullptr); }

void PreviewPanel::showItem(const ShowcaseItem* item) {
  if (!item) {
    shows_ = Shows::Nothing;
    setWindowTitle(tr("Preview"));
    info_->setText(QString());
    open_->hide();
    pages_->setCurrentWidget(infoPage_);
    return;
  }
  setWindowTitle(text(item->previewItemTitle()));
  const std::optional<std::string> path = item->previewItemURL();
  if (!path) return showInfo(*item, false);  // still being recalled
  // Just generated HTML gets the placard page; another .html file goes on and can show as its
  // source text.
  if (item->generated() && endsWith(*path, ".html")) {
    placard_->setHtml(text(item->generatedContent().value_or(std::string())));
    shows_ = Shows::Placard;
    pages_->setCurrentWidget(placard_);
    return;
  }
  if (showImage(*path) || showText(*path)) return;
  showInfo(*item, true);
}

bool PreviewPanel::showImage(const std::string& path) {
  QImageReader reader(text(path));
  if (!reader.canRead()) return false;
  const QImage image = reader.read();
  if (image.isNull()) return false;
  const QSize room = pages_->size().isValid() && !pages_->size().isEmpty() ? pages_->size() : QSize(512, 400);
  QPixmap pixmap = QPixmap::fromImage(image);
  // Large pictures shrink, small ones keep their size: 1024 by 400 in a room of 512 by 400 becomes
  // 512 by 200.
  if (pixmap.width() > room.width() || pixmap.height() > room.height())
    pixmap = pixmap.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  image_->setPixmap(pixmap);
  shows_ = Shows::Image;
  pages_->setCurrentWidget(image_);
  return true;
}

// Text is UTF-8 without NUL bytes in its first MiB; a character cut at the limit is no fault.
bool PreviewPanel::showText(const std::string& path) {
  QFile file(text(path));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.read(kTextLimit);
  if (bytes.contains('\0')) return false;
  // The decoder keeps state, so an incomplete last character is held back and not counted as an
  // error.
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString decoded = decoder.decode(bytes);
  if (decoder.hasError()) return false;
  text_->setPlainText(decoded);
  shows_ = Shows::Text;
  pages_->setCurrentWidget(text_);
  return true;
}

void PreviewPanel::showInfo(const ShowcaseItem& item, bool canOpen) {
  QString line = text(item.displayName());
  if (item.weight() > 0) line += QStringLiteral("\n") + QLocale().formattedDataSize(item.weight());
  info_->setText(line);
  open_->setVisible(canOpen);
  shows_ = Shows::Info;
  pages_->setCurrentWidget(infoPage_);
}

void PreviewPanel::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
      step(-1);
      break;
    case Qt::Key_Right:
    case Qt::Key_Down:
      step(1);
      break;
    case Qt::Key_Escape:
    case Qt::Key_Space:
      close();
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  event->accept();
}

// The widget is hidden after this handler returns, so the callback can still find it visible.
void PreviewPanel::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  if (closed) closed();
}

}  // namespace kavrell

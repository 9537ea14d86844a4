// Screenshots of the window tests: a widget's picture saved under the build's
// test-artifacts folder for a person to look at, and a check that it shows something.
#pragma once

#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdlib>

namespace kavrell::testing {

// Where screenshots go: $KAVRELL_TEST_ARTIFACTS (ctest sets it), else the build's folder.
inline QString testArtifactsFolder() {
  const char* configured = std::getenv("KAVRELL_TEST_ARTIFACTS");
  if (configured != nullptr && *configured != '\0') return QString::fromLocal8Bit(configured);
  return QStringLiteral(KAVRELL_TEST_ARTIFACTS_DIR);
}

// Grabs the widget and saves it as <folder>/<name>.png; returns the picture.
inline QImage saveScreenshot(QWidget& widget, const QString& name) {
  QImage image = widget.grab().toImage();
  QDir folder(testArtifactsFolder());
  folder.mkpath(QStringLiteral("."));
  image.save(folder.filePath(name + QStringLiteral(".png")));
  return image;
}

// Whether every pixel of the picture has one colour (nothing was drawn).
inline bool isBlank(const QImage& image) {
  if (image.isNull() || image.width() == 0 || image.height() == 0) return true;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

}  // namespace kavrell::testing

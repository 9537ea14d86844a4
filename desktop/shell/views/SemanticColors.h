// SemanticColors: the named system colours of the client's interface files, answered
// from the application palette (or fixed colours for the plain named ones), and the
// client's semantic colours built on them with their fallbacks. A name the palette has
// no colour for is unknown, so the next name of a list is tried; with none known the
// answer is gray.
// Threads: GUI thread (the palette is the application's).
#pragma once

#include <QColor>
#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace kavrell {

std::optional<QColor> semanticColor(const std::string& name);
QColor bestSemanticColor(const std::vector<std::string>& names);
// A comma-separated list of names, as interface files give them.
QColor bestSemanticColorList(const QString& names);

QColor selectedBackgroundColor();
QColor frostableWindowBackgroundColor();
QColor progressBorderColor();
QColor progressFillColor();
QColor progressBackgroundColor();
QColor searchProgressFillColor();
QColor separatorColor();

}  // namespace kavrell

/*
 * Connects buttons to help anchors taken from their action names. The anchor is worked out once,
 * when connecting, but the shared opener is looked up at each click, so one installed later still
 * takes effect.
 */
#include "desktop/shell/views/WBHelpLink.h"

#include <algorithm>
#include <cctype>

#include "foundation/Logr.h"

namespace kavrell {

namespace {

constexpr std::string_view kPrefix = "openHelpAnchor";

WBHelpLink::Opener& opener() {
  static WBHelpLink::Opener shared;
  return shared;
}

}  // namespace

void WBHelpLink::setOpener(Opener newOpener) { opener() = std::move(newOpener); }

std::string WBHelpLink::bookName() { return "Kavrell Help"; }

std::optional<std::string> WBHelpLink::anchorForAction(const std::string& actionName) {
  // At least one character must stand between the 14-character prefix and the colon, so names of
  // 15 characters or fewer are refused.
  if (actionName.size() <= kPrefix.size() + 1 || !actionName.starts_with(kPrefix)) return std::nullopt;
  // The first colon must be the last character, which refuses both a missing and an earlier colon.
  if (actionName.find(':') != actionName.size() - 1) return std::nullopt;
  std::string anchor = actionName.substr(kPrefix.size(), actionName.size() - kPrefix.size() - 1);
  // tolower is undefined for negative values, hence the unsigned char.
  std::transform(anchor.begin(), anchor.end(), anchor.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return anchor;
}

bool WBHelpLink::connectAction(QAbstractButton* button, const std::string& actionName) {
  auto anchor = anchorForAction(actionName);
  if (!anchor) return false;
  connect(button, &QAbstractButton::clicked, this, [this, anchor = *anchor] { openHelpAnchor(anchor); });
  return true;
}

void WBHelpLink::openHelpAnchor(const std::string& anchor) {
  if (opener()) {
    opener()(bookName(), anchor);
    return;
  }
  Logr::log(kLogDebug, "No help opener for anchor " + anchor);
}

}  // namespace kavrell

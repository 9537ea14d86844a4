// WBHelpLink: help actions without code per anchor. An action named "openHelpAnchor"
// followed by a capitalised anchor name and a colon ("openHelpAnchorCapture:") opens
// the help book at that anchor in lower case ("capture"); openHelpAnchor takes the
// anchor itself. The application installs how help opens (the help pages of the
// installed layout); without it the request is only logged.
// Threads: GUI thread.
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <functional>
#include <optional>
#include <string>

namespace kavrell {

class WBHelpLink : public QObject {
  Q_OBJECT

 public:
  using Opener = std::function<void(const std::string& book, const std::string& anchor)>;

  explicit WBHelpLink(QObject* parent = nullptr) : QObject(parent) {}

  static void setOpener(Opener opener);
  static std::string bookName();

  // The anchor of a help action name; none for any other name ("openHelpAnchor:" is the
  // method itself, a second colon makes no help action).
  static std::optional<std::string> anchorForAction(const std::string& actionName);
  bool respondsToAction(const std::string& actionName) const { return anchorForAction(actionName).has_value(); }
  // Connects the button's clicks to the action; false when it is no help action.
  bool connectAction(QAbstractButton* button, const std::string& actionName);

  void openHelpAnchor(const std::string& anchor);
};

}  // namespace kavrell

// RecallDecisionQuestion: the question the archive window asks about an item of a
// recall that already exists in the destination folder: replace it, skip it (only
// while other items remain to be recalled) or stop, optionally for every remaining
// conflict. The panel that shows it is a view; this is what it shows and answers.
#pragma once

#include <functional>
#include <string>

namespace kavrell {

struct RecallSubject;

struct RecallDecisionQuestion {
  // The panel's answers.
  static constexpr long kReplace = 1;
  static constexpr long kDontReplace = -1002;
  static constexpr long kStop = 0;

  std::string itemDisplayName;
  bool allowingAll = false;    // offer "apply to all remaining"
  bool multipleItems = false;  // offer the skip answer

  // Replace "<name>?": the question mark inside the quotation marks.
  std::string prompt() const { return "Replace \"" + itemDisplayName + "?\""; }
};

// Shows the question for the item; the handler hears the answer and whether it applies
// to all remaining conflicts (never when allowingAll was off).
using RecallDecisionAsk = std::function<void(const RecallSubject& item, const RecallDecisionQuestion& question,
                                             std::function<void(long answer, bool applyToAll)> handler)>;

}  // namespace kavrell

// progressUpdate: a command's progress dictionary applied to a progress bar (see
// ProgressIndicatorState for the rules). The bar keeps the state between updates; an
// indeterminate bar is Qt's busy bar (range 0 to 0), a determinate one shows the
// value's share of the range in kProgressSteps steps, so ranges beyond an int work.
// Threads: GUI thread.
#pragma once

#include <QProgressBar>

#include "desktop/shell/model/ProgressIndicatorState.h"

namespace kavrell {

inline constexpr int kProgressSteps = 10000;

void progressUpdate(QProgressBar& bar, const PlistDictionary& progress);
// The state the bar was last given (a new bar: 0 to 100, determinate, at 0).
ProgressIndicatorState progressState(const QProgressBar& bar);

}  // namespace kavrell

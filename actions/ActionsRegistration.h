// Start-up registration of the action model's archived classes: action items, verbs,
// schedules (event schedules included), conditions, the archive references they hold, and
// the run summaries the scheduler sends.
// Every program that reads or writes action documents calls it once at start-up; calling
// it again does nothing. Each class registers with its superclass chain, by which
// ActionItem::partsAllowedClasses finds it.
#pragma once

namespace kavrell {

void registerActionClasses();

}  // namespace kavrell

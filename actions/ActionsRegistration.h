// Start-up registration of the action model's archived classes: action items, verbs and
// the archive references they hold. Every program that reads or writes action documents
// calls it once at start-up; calling it again does nothing. The schedule, event schedule
// and condition classes register here too, with their superclass chains, so that
// ActionItem::partsAllowedClasses finds them.
#pragma once

namespace kavrell {

void registerActionClasses();

}  // namespace kavrell

// ActionScheduleClasses: the archived classes of schedules and event schedules, for the
// action document's start-up registration and its list of allowed classes.
#pragma once

#include <set>
#include <string>

namespace kavrell {

// Registers the decoders of every schedule class (and of the index sets they hold); safe
// to call more than once and from any thread.
void registerActionScheduleClasses();
// The class names a document may hold for its schedule: every schedule kind and the
// values inside them.
std::set<std::string> actionScheduleAllowedClasses();

}  // namespace kavrell

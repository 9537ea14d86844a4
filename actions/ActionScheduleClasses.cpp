/*
 * Registers a decoder for each schedule class under its archived name, and lists the class names
 * that a document's schedule may be decoded with. The two have to agree: a new kind needs both a
 * decoder and an entry in the list before it can be read back.
 */
#include "actions/ActionScheduleClasses.h"

#include <mutex>

#include "actions/ActionDailySchedule.h"
#include "actions/ActionEventSchedule.h"
#include "actions/ActionIntervalSchedule.h"
#include "actions/ActionMonthlySchedule.h"
#include "actions/ActionWeeklySchedule.h"
#include "catalog/layer/IndexSet.h"

namespace kavrell {

namespace {

// Nearest base first and NSObject last. These vectors are filled during static initialisation, so
// registration must not be called from another file's static initialiser.
const std::vector<std::string> kScheduleBases = {ActionSchedule::kClassName, "NSObject"};
const std::vector<std::string> kCalendarBases = {ActionCalendarSchedule::kClassName, ActionSchedule::kClassName,
                                                 "NSObject"};

}  // namespace

void registerActionScheduleClasses() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so on return the decoders are
  // registered.
  std::call_once(once, [] {
    // Weekly and monthly schedules hold index sets, which need their own decoder.
    IndexSet::registerForKeyedCoding();
    registerArchivedClass(ActionSchedule::kClassName, {"NSObject"}, decodeActionSchedule<ActionSchedule>);
    registerArchivedClass(ActionCalendarSchedule::kClassName, kScheduleBases,
                          decodeActionSchedule<ActionCalendarSchedule>);
    registerArchivedClass(ActionDailySchedule::kClassName, kCalendarBases, decodeActionSchedule<ActionDailySchedule>);
    registerArchivedClass(ActionWeeklySchedule::kClassName, kCalendarBases, decodeActionSchedule<ActionWeeklySchedule>);
    registerArchivedClass(ActionMonthlySchedule::kClassName, kCalendarBases,
                          decodeActionSchedule<ActionMonthlySchedule>);
    registerArchivedClass(ActionIntervalSchedule::kClassName, kScheduleBases,
                          decodeActionSchedule<ActionIntervalSchedule>);
    registerArchivedClass(ActionEventSchedule::kClassName, kScheduleBases, decodeActionSchedule<ActionEventSchedule>);
  });
}

std::set<std::string> actionScheduleAllowedClasses() {
  return {ActionSchedule::kClassName,        ActionCalendarSchedule::kClassName, ActionDailySchedule::kClassName,
          ActionWeeklySchedule::kClassName,  ActionMonthlySchedule::kClassName,  ActionIntervalSchedule::kClassName,
          ActionEventSchedule::kClassName,   IndexSet::kClassName,               KeyedArchiver::kDateClass,
          KeyedArchiver::kDictionaryClass};
}

}  // namespace kavrell

// ActionCondition: one condition of an action: a question about the world (is the
// archive there, is the user logged in, is the machine on battery, is it past a time)
// whose yes cancels a run about to start, holds it before it starts, or stops it. The
// nineteen kinds are numbered by tag (1 to 19) and stored by class name; a condition's
// only stored state is its dictionary of parameters (key "params", left out when empty).
//
// While its action runs, the running action is the condition's action information
// (kept weakly). Hold conditions watch their inputs from the moment the run's command
// exists until the run starts, stop conditions until the run ends; a watching condition
// that sees its input change posts "ActionConditionDidChange" (object: the action
// information, user information {"ActionCondition": the condition}) on the default
// notification centre, so the scheduler asks again at once.
//
// Conditions are made and held by std::shared_ptr and used on the main thread only.
// Watching resources belong to the condition's members, so releasing a watching
// condition ends its watching.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "actions/ActionConditionInfo.h"
#include "actions/ActionItemEffects.h"
#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ActionCondition;
using ActionConditionRef = std::shared_ptr<ActionCondition>;

class ActionCondition : public PlistObject,
                        public ActionConditionEffects,
                        public std::enable_shared_from_this<ActionCondition> {
 public:
  // Behaviour bits.
  static constexpr unsigned kCanCancel = 0x1;
  static constexpr unsigned kCanHold = 0x2;
  static constexpr unsigned kCanStop = 0x4;
  static constexpr unsigned kWatchWhileHolding = 0x20;
  static constexpr unsigned kWatchWhileRunning = 0x40;
  static constexpr unsigned kCancelBehavior = kCanCancel;
  static constexpr unsigned kHoldBehavior = kCanHold | kWatchWhileHolding;
  static constexpr unsigned kStopBehavior = kCanStop | kWatchWhileRunning;

  static constexpr int kFirstTag = 1;
  static constexpr int kLastTag = 19;
  static constexpr const char* kClassName = "ActionCondition";
  static constexpr const char* kParametersKey = "params";
  static constexpr const char* kDidChangeNotification = "ActionConditionDidChange";
  static constexpr const char* kConditionKey = "ActionCondition";

  // How a stored parameter must be typed for a document to be read.
  enum class ParameterType { Number, Text };
  struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int minutes() const { return hour * 60 + minute; }
  };

  ~ActionCondition() override = default;

  // A new condition of the tag's kind; a tag outside 1 to 19 raises "Bug".
  static ActionConditionRef conditionWithTag(int tag);
  // 0 for an unknown identifier.
  static int tagForIdentifier(const std::string& identifier);
  // "" for a tag outside 1 to 19.
  static std::string identifierForTag(int tag);
  // The class names of every kind that a document may hold (for its allowed classes).
  static std::set<std::string> archivedClassNames();
  // Makes every kind known to keyed unarchivers; once per process.
  static void registerForKeyedCoding();
  // The condition a decoded value holds; nullptr when it holds none.
  static ActionConditionRef fromDecodedValue(const PlistValue& value);

  // A kind's keyed decoder: a new condition whose parameters are the coded ones (or none).
  template <class Kind>
  static PlistObjectRef decodeKind(KeyedUnarchiver& coder) {
    auto condition = std::make_shared<Kind>();
    static_cast<ActionCondition&>(*condition).decodeParameters(coder);
    return condition;
  }

  // From the tag table, by class; 0 and "" for a class outside it.
  int tag() const;
  std::string identifier() const;

  bool canCancelAction() const { return behavior() & kCanCancel; }
  bool canHoldAction() const { return behavior() & kCanHold; }
  bool canStopAction() const { return behavior() & kCanStop; }
  bool shouldCancelAction() const override { return canCancelAction() && test(); }
  bool shouldHoldAction() const override { return canHoldAction() && test(); }
  bool shouldStopAction() const override { return canStopAction() && test(); }

  // Parameters.
  const PlistDictionary& parameters() const { return parameters_; }
  void setParameters(PlistDictionary parameters) { parameters_ = std::move(parameters); }
  PlistValue parameterForKey(const std::string& key) const;
  // None removes the key.
  void setParameter(const PlistValue& value, const std::string& key);
  // The default when absent or without a boolean value.
  bool boolParameterForKey(const std::string& key, bool defaultValue = false) const;
  void setBoolParameter(bool value, const std::string& key);
  int64_t intParameterForKey(const std::string& key, int64_t defaultValue = 0) const;
  void setIntParameter(int64_t value, const std::string& key);
  // Stored as "<key>.hr" and "<key>.mn"; read back within 0:00 to 23:59.
  TimeOfDay timeOfDayParameterForKey(const std::string& key, int defaultHour = 6, int defaultMinute = 0) const;
  void setTimeOfDayParameter(TimeOfDay time, const std::string& key);
  // Today at the stored hour and minute.
  PlistDate timeParameterForKey(const std::string& key, int defaultHour = 6, int defaultMinute = 0) const;
  // The date's hour and minute in the current calendar.
  void setTimeParameter(PlistDate date, const std::string& key);

  // The run the condition belongs to; set when a run is made, cleared when it is released.
  void setActionInfo(const ActionConditionInfoRef& info) { actionInfo_ = info; }
  ActionConditionInfoRef actionInfo() const { return actionInfo_.lock(); }

  // Watching lifecycle, called by the scheduler.
  void actionIsHolding();
  void actionIsRunning();
  void actionIsFinished();
  bool isMonitoringCondition() const { return monitoring_; }
  // Posts "ActionConditionDidChange" while the run is alive; nothing otherwise.
  void fireConditionDidChange();

  // Per kind.
  virtual std::set<int> mutuallyExclusiveTags() const { return {}; }
  std::string description() const override { return "Condition"; }
  virtual std::string waitDescription() const { return "Unknown"; }
  virtual unsigned behavior() const { return 0; }
  virtual bool test() const { return false; }
  virtual bool isPredictive() const { return false; }
  virtual bool testDate(PlistDate) const { return false; }
  // The properties whose values follow the parameters (the kind's and its superclasses').
  virtual std::set<std::string> propertyKeysAffectedByParameters() const { return {}; }

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  // Same class and equal parameters.
  bool isEqual(const PlistObject& other) const override;

 protected:
  ActionCondition() = default;
  virtual void startMonitoringCondition() {}
  virtual void stopMonitoringCondition() {}
  // The parameters each kind reads, by type; a document storing another type is refused.
  virtual std::map<std::string, ParameterType> parameterTypes() const { return {}; }

 private:
  void decodeParameters(KeyedUnarchiver& coder);

  std::weak_ptr<ActionConditionInfo> actionInfo_;
  PlistDictionary parameters_;
  bool monitoring_ = false;
};

}  // namespace kavrell

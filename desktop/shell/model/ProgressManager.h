// ProgressManager: a command manager that follows one engine command the client started
// and turns what it reports into values views observe: the primary description, an item
// line (verb, icon, name), a run-time text, a working flag, the command's display title
// and its human-readable name. The activity monitor's panes and the archive window's
// progress sheets (ExclusiveProgressManager and its kinds) build on it.
//
// The name, title and action identifier are asked of the command through its
// connection, synchronously; a connection that gives up (its command's process is gone,
// or stopped and past the connection's call limit) raises, and the query then keeps the
// default ("Unknown", "Unknown Action"). After one such failure the next questions take
// their defaults without asking until the command reports again, so a stopped engine
// holds the main thread for one call limit, not one per question.
//
// Held by shared_ptr (a listener). Main thread only, like the listener's hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "desktop/shell/model/ProgressDescriptionSource.h"
#include "foundation/AlertInfo.h"
#include "ipc/CommandManager.h"

namespace kavrell {

class CommandMessaging;

// The alert a failed command ends in: its texts and the action numbers it offers
// (AlertAction; the sheet keeps only those the client can carry out).
struct ProgressAlertChoice {
  std::shared_ptr<const AlertInfo> info;
  std::set<uint32_t> actions;
};

class ProgressManager : public CommandManager, public ProgressDescriptionSource {
 public:
  static constexpr const char* kUnknownName = "Unknown";
  static constexpr const char* kUnknownTitle = "Unknown Action";
  static constexpr const char* kPrimaryDescriptionKey = "primaryDescription";
  static constexpr const char* kShowingAlternateDescriptionKey = "showingAlternateDescription";
  static constexpr const char* kAltDescriptionVerbKey = "altDescriptionVerb";
  static constexpr const char* kAltDescriptionNameKey = "altDescriptionName";
  static constexpr const char* kAltDescriptionIconKey = "altDescriptionIcon";
  static constexpr const char* kCommandIsWorkingKey = "commandIsWorking";
  static constexpr const char* kDisplayRunTimeKey = "displayRunTime";

  ProgressManager() = default;

  uint32_t roles() const override { return kRoleListener | kRoleProgressDisplay; }

  // ---- What the command says of itself ----
  std::optional<std::string> actionUUID();
  std::optional<std::string> actionUUIDReturningCachedValue(bool cachedOnly);
  virtual std::string humanReadableCommandName();
  std::string displayTitle();

  // ---- Steering ----
  // Keeps the connection and attaches to its command. A command in another process is
  // watched: when its link goes and the command cannot be reached again (its engine
  // died), the progress ends as a lost connection at once rather than at the listener
  // service's next cull.
  void connectToCommand(std::shared_ptr<CommandTaskConnection> connection);
  // beginProgress, then tells the command to run.
  virtual void runCommand();
  virtual void beginProgress();
  virtual void endProgress();
  virtual void endProgressWithException(const KLException& exception);
  // The alert for the command's failure: its cancel alert, else its failure alert; none
  // when no alert applies.
  virtual std::optional<ProgressAlertChoice> chooseAlertForException(const KLException& exception);

  // ---- Listener hooks ----
  void commandDidStart() override;
  void commandProgressDidUpdate(const PlistDictionary& update) override;
  void commandDidStopWithException(const std::optional<KLException>& exception) override;
  void wasRemovedFromService(const std::shared_ptr<CommandListenerService>& service) override;

  // ---- Observable values (ProgressDescriptionSource) ----
  std::optional<std::string> primaryDescription() const override { return primaryDescription_; }
  bool showingAlternateDescription() const override { return showingAlternateDescription_; }
  std::optional<std::string> altDescriptionVerb() const override { return altDescriptionVerb_; }
  std::optional<ProgressIcon> altDescriptionIcon() const override;
  std::optional<std::string> altDescriptionName() const override { return altDescriptionName_; }
  bool commandIsWorking() const { return commandIsWorking_; }
  const std::string& displayRunTime() const { return displayRunTime_; }
  bool commandPaused() const { return commandPaused_; }
  int64_t runTimeSeconds() const { return runTime_; }
  bool beginProgressSent() const { return beginProgressSent_; }
  // The raw "icon" value last received (icon data or an icon number), none when dropped.
  const PlistValue& altDescriptionIconValue() const { return altIcon_; }

 protected:
  // Runs block on the command; false (logged at debug level with message) when the
  // connection raised or there is none.
  bool askCommand(const char* failureMessage, const std::function<void(CommandMessaging&)>& block,
                  bool evenUnanswered = false);
  // The same for a question that speaks to the connection itself.
  bool askConnection(const char* failureMessage, const std::function<void(CommandTaskConnection&)>& block,
                     bool evenUnanswered = false);
  void setPrimaryDescription(std::optional<std::string> text);
  void setDisplayRunTime(std::string text);
  // Drops the cached title, so the next read asks the command again.
  void forgetDisplayTitle() { displayTitle_.reset(); }
  // The readable form of a run time in seconds ("-" before a negative one).
  static std::string readableRunTime(int64_t seconds);

 private:
  void updateItemLine(const PlistDictionary& update, bool& showing);
  void updateClock(const PlistDictionary& update, bool& showing, bool& working);
  void dropIcon();
  void linkWasLost();
  void endAsLostConnection();
  void finishEnd(const std::optional<KLException>& exception);
  template <class T>
  void setObserved(T& field, T value, const char* key);

  bool beginProgressSent_ = false;
  // A question went unanswered and the command has not reported since.
  bool unanswered_ = false;
  std::optional<std::string> actionUUID_;
  std::optional<std::string> humanReadableCommandName_;
  std::optional<std::string> displayTitle_;
  PlistValue altIcon_;
  mutable std::optional<ProgressIcon> altIconImage_;
  bool commandPaused_ = false;
  std::optional<std::string> saveRunningDescription_;
  int64_t runTime_ = 0;
  bool showingAlternateDescription_ = false;
  bool commandIsWorking_ = false;
  std::optional<std::string> primaryDescription_;
  std::optional<std::string> altDescriptionVerb_;
  std::optional<std::string> altDescriptionName_;
  std::string displayRunTime_;
};

}  // namespace kavrell

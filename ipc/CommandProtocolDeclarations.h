// The command protocols as they cross a connection: CommandMessaging (an engine serves
// its command with it), CommandListenerMessaging (a listener, passed to a command by
// reference), CommandListenerServiceProvider and VarnixTooling (the services commands
// ask for listeners), and KLHelperCoupling (the hoist's side of a launch). Each has its
// declaration, the export of an object serving it, and a proxy that reaches one in
// another process.
//
// CommandMessaging::addDirectListener answers at once and so only works in-process: the
// proxy raises "Bug" for it; remote listeners come through addListenerToPublishedService.
#pragma once

#include <memory>

#include "ipc/CommandListener.h"
#include "ipc/CommandMessaging.h"
#include "ipc/ComponentProtocols.h"
#include "ipc/ProtocolBinding.h"
#include "ipc/SocketEndpoint.h"

namespace kavrell {

const ProtocolDeclaration& commandMessagingProtocol();
const ProtocolDeclaration& commandListenerMessagingProtocol();
const ProtocolDeclaration& commandListenerServiceProviderProtocol();
const ProtocolDeclaration& toolingProtocol();
const ProtocolDeclaration& helperCouplingProtocol();

ExportedObject exportCommandMessaging(std::shared_ptr<CommandMessaging> command);
ExportedObject exportCommandListener(std::shared_ptr<CommandListener> listener);
ExportedObject exportTooling(std::shared_ptr<VarnixTooling> tool);
ExportedObject exportHelperCoupling(std::shared_ptr<KLHelperCoupling> hoist);

// A command in another process.
class CommandMessagingProxy : public CommandMessaging {
 public:
  explicit CommandMessagingProxy(std::shared_ptr<MessageConnection> connection, uint64_t target = 0)
      : remote_(std::move(connection), commandMessagingProtocol(), target) {}

  void barrierWithCompletion(const std::function<void()>& completion) override;
  void queryComponentVersionWithReply(const Reply<std::string>& reply) override;
  void queryBuildNumberWithReply(const Reply<uint32_t>& reply) override;
  void didInstallComponent() override;
  void willUninstallComponent() override;
  void queryNameWithReply(const Reply<std::string>& reply) override;
  void queryHumanReadableNameWithReply(const Reply<std::string>& reply) override;
  void queryProcessIdentifierWithReply(const Reply<std::string>& reply) override;
  void setProcessIdentifier(std::optional<std::string> identifier) override;
  void setCustomDescription(const std::optional<std::string>& description) override;
  void setActionUUID(std::optional<std::string> uuid) override;
  void queryActionUUIDWithReply(const Reply<std::optional<std::string>>& reply) override;
  void queryDisplayDescriptionWithReply(const Reply<std::string>& reply) override;
  void setPrologScriptPath(std::shared_ptr<WBPath> path) override;
  void setEpilogScriptPath(std::shared_ptr<WBPath> path) override;
  void setScriptsNeedUI(bool needUI) override;
  void setMonitorAutoconnect(bool on) override;
  void setPerilousMode(bool on) override;
  // Takes fd over (the command receives it; this side's copy is closed).
  void redirectLogPathToFile(int fd) override;
  std::string addDirectListener(const std::shared_ptr<CommandListener>& listener) override;
  void addListenerToPublishedService(const std::string& serviceName) override;
  void removeListenerWithIdentifier(const std::string& identifier) override;
  void queryRunStateWithReply(const std::function<void(bool, bool, bool)>& reply) override;
  void queryIsRunningWithReply(const Reply<bool>& reply) override;
  void queryIsFinishedWithReply(const Reply<bool>& reply) override;
  void holdWithReason(const std::string& reason) override;
  void releaseHold() override;
  void queryHasListenersWithReply(const Reply<bool>& reply) override;
  void run() override;
  void runWithReply(ExceptionDataReply reply) override;
  void queryExecutionExceptionDataWithReply(const ExceptionDataReply& reply) override;
  void cancelFrom(int32_t source) override;
  void queryCanCancelWithReply(const Reply<bool>& reply) override;

 private:
  RemoteProxy remote_;
};

// A listener in another process, as the command that was handed it sees it.
class CommandListenerProxy : public CommandListener {
 public:
  explicit CommandListenerProxy(RemoteProxy remote) : remote_(std::move(remote)) {}
  void commandPrepare() override;
  void commandStarted() override;
  void progressUpdate(const PlistDictionary& update) override;
  void commandStoppedWithExceptionData(const std::optional<PlistData>& exceptionData) override;
  // The listener's own barrier.
  void doNothingButReplyRemote(const std::function<void()>& reply);

 private:
  RemoteProxy remote_;
};

// The tool (or any listener service) in another process, as a command sees it.
class ToolingProxy : public VarnixTooling {
 public:
  explicit ToolingProxy(std::shared_ptr<MessageConnection> connection, uint64_t target = 0)
      : remote_(std::move(connection), toolingProtocol(), target) {}
  void barrierWithCompletion(const std::function<void()>& completion) override;
  void queryListenerForCommandIdentifier(const std::string& commandIdentifier, const PlistDictionary& info,
                                         const ListenerReply& reply) override;

 private:
  RemoteProxy remote_;
};

class HelperCouplingProxy : public KLHelperCoupling {
 public:
  explicit HelperCouplingProxy(std::shared_ptr<MessageConnection> connection, uint64_t target = 0)
      : remote_(std::move(connection), helperCouplingProtocol(), target) {}
  void connectWithEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint, const std::string& commandIdentifier,
                           const std::function<void()>& reply) override;

 private:
  RemoteProxy remote_;
};

// A listener travels by reference: the sender exports it on the connection, the
// receiver gets a CommandListenerProxy for it.
template <>
struct MessageArgument<std::shared_ptr<CommandListener>> {
  static PlistValue encode(const std::shared_ptr<CommandListener>& listener, MessageConnection& via);
  static std::shared_ptr<CommandListener> decode(const PlistValue& value, Message& message);
};

}  // namespace kavrell

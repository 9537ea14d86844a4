/*
 * Puts the command, listener, tooling and helper coupling interfaces on the wire. Each protocol
 * appears three times under the same method names: a declaration lists the classes of arguments
 * and replies, an export function ties the names to C++ methods for incoming calls, and a proxy
 * class turns method calls into outgoing messages. A call goes from a proxy through remote_ to the
 * peer's dispatcher, and an answer returns to the reply callback. A method added or renamed
 * therefore has to change in all three places.
 */
#include "ipc/CommandProtocolDeclarations.h"

#include <fcntl.h>

#include "foundation/WBPath.h"
#include "ipc/ComponentProtocolDeclarations.h"

namespace kavrell {

using namespace argument_classes;

namespace {

// Having no reply list marks a method whose caller gets no answer. That differs from an empty
// reply list, as doNothingButReply has, which means an answer without values.
MethodDeclaration oneWay(std::string name, std::vector<ArgumentClasses> arguments = {}) {
  return {std::move(name), std::move(arguments), std::nullopt};
}
// Takes the reply classes before the arguments, the reverse of MethodDeclaration's order, so
// queries without arguments can leave the last list out.
MethodDeclaration answering(std::string name, std::vector<ArgumentClasses> reply,
                            std::vector<ArgumentClasses> arguments = {}) {
  return {std::move(name), std::move(arguments), std::move(reply)};
}

// Counterpart of pathFrom: a null path becomes no text, which pathFrom turns back into null, so an
// absent script path survives the trip.
std::optional<std::string> pathText(const std::shared_ptr<WBPath>& path) {
  if (!path) return std::nullopt;
  return path->path();
}

std::shared_ptr<WBPath> pathFrom(const std::optional<std::string>& text) {
  // Absent text is valid and means no path, but empty text is refused: "" and "a/b" raise IPC,
  // while "/a/b" passes.
  if (!text) return nullptr;
  // Paths cross as absolute paths only; anything else is not a path this side made.
  if (text->empty() || (*text)[0] != '/') throw KLException(KLException::IPC, "path argument not absolute");
  return WBPath::pathWithPath(*text);
}

}  // namespace

// The component serving methods come in through the included protocol. addDirectListener and
// queryEndTakenWithReply are not declared, because they serve callers in the command's own
// process. Flags cross as numbers, and the three numbers of queryRunStateWithReply stand in the
// order running, finished, held.
const ProtocolDeclaration& commandMessagingProtocol() {
  // Allocated and never deleted, so the reference stays valid for threads still running while the
  // process exits.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "CommandMessaging", {&componentServingProtocol()},
      {answering("queryNameWithReply", {text()}),
       answering("queryHumanReadableNameWithReply", {text()}),
       answering("queryProcessIdentifierWithReply", {text()}),
       oneWay("setProcessIdentifier", {text()}),
       oneWay("setCustomDescription", {text()}),
       oneWay("setActionUUID", {text()}),
       answering("queryActionUUIDWithReply", {text()}),
       answering("queryDisplayDescriptionWithReply", {text()}),
       oneWay("setPrologScriptPath", {text()}),
       oneWay("setEpilogScriptPath", {text()}),
       oneWay("setScriptsNeedUI", {number()}),
       oneWay("setMonitorAutoconnect", {number()}),
       oneWay("setPerilousMode", {number()}),
       oneWay("redirectLogPathToFile", {fileHandle()}),
       oneWay("addListenerToPublishedService", {text()}),
       oneWay("removeListenerWithIdentifier", {text()}),
       answering("queryRunStateWithReply", {number(), number(), number()}),
       answering("queryIsRunningWithReply", {number()}),
       answering("queryIsFinishedWithReply", {number()}),
       answering("queryHasListenersWithReply", {number()}),
       oneWay("holdWithReason", {text()}),
       oneWay("releaseHold"),
       oneWay("run"),
       answering("runWithReply", {data()}),
       answering("queryExecutionExceptionDataWithReply", {data()}),
       oneWay("cancelFrom", {number()}),
       answering("queryCanCancelWithReply", {number()})});
  return protocol;
}

// Everything but doNothingButReply is one-way, so a command reports its progress without an answer
// from the listener.
const ProtocolDeclaration& commandListenerMessagingProtocol() {
  // No KLComponentMessaging here: the listener has a barrier of its own.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration("CommandListenerMessaging", {},
                                            {oneWay("commandPrepare"), oneWay("commandStarted"),
                                             oneWay("progressUpdate", {dictionary()}),
                                             oneWay("commandStoppedWithExceptionData", {data()}),
                                             answering("doNothingButReply", {})});
  return protocol;
}

// The reply brings back a listener as a remote object plus a number; the arguments are the command
// identifier and an info dictionary. The MessageArgument functions at the end convert the
// listener.
const ProtocolDeclaration& commandListenerServiceProviderProtocol() {
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "CommandListenerServiceProvider", {},
      {answering("queryListenerForCommandIdentifier", {remoteObject(), number()}, {text(), dictionary()})});
  return protocol;
}

// Adds no methods of its own: the barrier comes from the first included protocol and the listener
// query from the second.
const ProtocolDeclaration& toolingProtocol() {
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration("VarnixTooling",
                                            {&componentMessagingProtocol(), &commandListenerServiceProviderProtocol()},
                                            {});
  return protocol;
}

// The first argument accepts the endpoint class alone. The reply has no values, so its arrival is
// all the caller learns.
const ProtocolDeclaration& helperCouplingProtocol() {
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "KLHelperCoupling", {},
      {answering("connectWithEndpoint", {}, {{MessageEndpoint::kClassName}, text()})});
  return protocol;
}

// Makes a command callable over a link. The dispatcher is built once from member pointers and
// shared by all exported commands; exported() joins it with the one given. The pointers name
// virtual methods, so a call reaches the override of the implementing class.
ExportedObject exportCommandMessaging(std::shared_ptr<CommandMessaging> command) {
  static const ProtocolDispatcher<CommandMessaging> dispatcher = [] {
    using C = CommandMessaging;
    ProtocolDispatcher<C> d(commandMessagingProtocol());
    d.on("barrierWithCompletion", &C::barrierWithCompletion)
        .on("queryComponentVersionWithReply", &C::queryComponentVersionWithReply)
        .on("queryBuildNumberWithReply", &C::queryBuildNumberWithReply)
        .on("didInstallComponent", &C::didInstallComponent)
        .on("willUninstallComponent", &C::willUninstallComponent)
        .on("queryNameWithReply", &C::queryNameWithReply)
        .on("queryHumanReadableNameWithReply", &C::queryHumanReadableNameWithReply)
        .on("queryProcessIdentifierWithReply", &C::queryProcessIdentifierWithReply)
        .on("setProcessIdentifier", &C::setProcessIdentifier)
        .on("setCustomDescription", &C::setCustomDescription)
        .on("setActionUUID", &C::setActionUUID)
        .on("queryActionUUIDWithReply", &C::queryActionUUIDWithReply)
        .on("queryDisplayDescriptionWithReply", &C::queryDisplayDescriptionWithReply)
        .onCall("setPrologScriptPath",
                [](C& command, Message& call, const MessageReply&) {
                  // Paths cross as text, so the two script setters cannot be bound directly like
                  // most others. pathFrom throws on a bad path before the command is touched.
                  command.setPrologScriptPath(pathFrom(MessageArgument<std::optional<std::string>>::decode(call.arguments.at(0), call)));
                })
        .onCall("setEpilogScriptPath",
                [](C& command, Message& call, const MessageReply&) {
                  command.setEpilogScriptPath(pathFrom(MessageArgument<std::optional<std::string>>::decode(call.arguments.at(0), call)));
                })
        .on("setScriptsNeedUI", &C::setScriptsNeedUI)
        .on("setMonitorAutoconnect", &C::setMonitorAutoconnect)
        .on("setPerilousMode", &C::setPerilousMode)
        .onCall("redirectLogPathToFile",
                [](C& command, Message& call, const MessageReply&) {
                  // release() gives up ownership because redirectLogPathToFile takes the
                  // descriptor over; an owner kept here would close it under the log writer.
                  command.redirectLogPathToFile(call.takeDescriptor(call.arguments.at(0)).release());
                })
        .on("addListenerToPublishedService", &C::addListenerToPublishedService)
        .on("removeListenerWithIdentifier", &C::removeListenerWithIdentifier)
        .on("queryRunStateWithReply", &C::queryRunStateWithReply)
        .on("queryIsRunningWithReply", &C::queryIsRunningWithReply)
        .on("queryIsFinishedWithReply", &C::queryIsFinishedWithReply)
        .on("queryHasListenersWithReply", &C::queryHasListenersWithReply)
        .on("holdWithReason", &C::holdWithReason)
        .on("releaseHold", &C::releaseHold)
        .on("run", &C::run)
        .on("runWithReply", &C::runWithReply)
        .on("queryExecutionExceptionDataWithReply", &C::queryExecutionExceptionDataWithReply)
        .on("cancelFrom", &C::cancelFrom)
        .on("queryCanCancelWithReply", &C::queryCanCancelWithReply);
    return d;
  }();
  return dispatcher.exported(std::move(command));
}

// Also used by encode() below, which exports a listener that is passed inside a message.
ExportedObject exportCommandListener(std::shared_ptr<CommandListener> listener) {
  static const ProtocolDispatcher<CommandListener> dispatcher = [] {
    using L = CommandListener;
    ProtocolDispatcher<L> d(commandListenerMessagingProtocol());
    d.on("commandPrepare", &L::commandPrepare)
        .on("commandStarted", &L::commandStarted)
        .on("progressUpdate", &L::progressUpdate)
        .on("commandStoppedWithExceptionData", &L::commandStoppedWithExceptionData)
        .on("doNothingButReply", &L::doNothingButReply);
    return d;
  }();
  return dispatcher.exported(std::move(listener));
}

ExportedObject exportTooling(std::shared_ptr<VarnixTooling> tool) {
  static const ProtocolDispatcher<VarnixTooling> dispatcher = [] {
    ProtocolDispatcher<VarnixTooling> d(toolingProtocol());
    // The members are named through the base interfaces that declare them, but are called on the
    // VarnixTooling object.
    d.on("barrierWithCompletion", &KLComponentMessaging::barrierWithCompletion)
        .on("queryListenerForCommandIdentifier", &CommandListenerServiceProvider::queryListenerForCommandIdentifier);
    return d;
  }();
  return dispatcher.exported(std::move(tool));
}

ExportedObject exportHelperCoupling(std::shared_ptr<KLHelperCoupling> hoist) {
  static const ProtocolDispatcher<KLHelperCoupling> dispatcher = [] {
    ProtocolDispatcher<KLHelperCoupling> d(helperCouplingProtocol());
    d.on("connectWithEndpoint", &KLHelperCoupling::connectWithEndpoint);
    return d;
  }();
  return dispatcher.exported(std::move(hoist));
}

// ask() passes a reply callback along and send() does not; which one a proxy method uses has to
// agree with answering or oneWay in the declaration.
void CommandMessagingProxy::barrierWithCompletion(const std::function<void()>& completion) {
  remote_.ask("barrierWithCompletion", completion);
}
void CommandMessagingProxy::queryComponentVersionWithReply(const Reply<std::string>& reply) {
  remote_.ask("queryComponentVersionWithReply", reply);
}
void CommandMessagingProxy::queryBuildNumberWithReply(const Reply<uint32_t>& reply) {
  remote_.ask("queryBuildNumberWithReply", reply);
}
void CommandMessagingProxy::didInstallComponent() { remote_.send("didInstallComponent"); }
void CommandMessagingProxy::willUninstallComponent() { remote_.send("willUninstallComponent"); }
void CommandMessagingProxy::queryNameWithReply(const Reply<std::string>& reply) { remote_.ask("queryNameWithReply", reply); }
void CommandMessagingProxy::queryHumanReadableNameWithReply(const Reply<std::string>& reply) {
  remote_.ask("queryHumanReadableNameWithReply", reply);
}
void CommandMessagingProxy::queryProcessIdentifierWithReply(const Reply<std::string>& reply) {
  remote_.ask("queryProcessIdentifierWithReply", reply);
}
void CommandMessagingProxy::setProcessIdentifier(std::optional<std::string> identifier) {
  remote_.send("setProcessIdentifier", identifier);
}
void CommandMessagingProxy::setCustomDescription(const std::optional<std::string>& description) {
  remote_.send("setCustomDescription", description);
}
void CommandMessagingProxy::setActionUUID(std::optional<std::string> uuid) { remote_.send("setActionUUID", uuid); }
void CommandMessagingProxy::queryActionUUIDWithReply(const Reply<std::optional<std::string>>& reply) {
  remote_.ask("queryActionUUIDWithReply", reply);
}
void CommandMessagingProxy::queryDisplayDescriptionWithReply(const Reply<std::string>& reply) {
  remote_.ask("queryDisplayDescriptionWithReply", reply);
}
// The path has to be absolute, or pathFrom on the receiving side refuses it.
void CommandMessagingProxy::setPrologScriptPath(std::shared_ptr<WBPath> path) {
  remote_.send("setPrologScriptPath", pathText(path));
}
void CommandMessagingProxy::setEpilogScriptPath(std::shared_ptr<WBPath> path) {
  remote_.send("setEpilogScriptPath", pathText(path));
}
void CommandMessagingProxy::setScriptsNeedUI(bool needUI) { remote_.send("setScriptsNeedUI", needUI); }
void CommandMessagingProxy::setMonitorAutoconnect(bool on) { remote_.send("setMonitorAutoconnect", on); }
void CommandMessagingProxy::setPerilousMode(bool on) { remote_.send("setPerilousMode", on); }

void CommandMessagingProxy::redirectLogPathToFile(int fd) {
  // Sent by hand because the descriptor travels in a list beside the arguments, where a file
  // handle object stands for it. The lookup counts on the name being declared above.
  const MethodDeclaration& method = *commandMessagingProtocol().method("redirectLogPathToFile");
  // Takes ownership at once, so this process's descriptor is closed both on return and when send
  // throws. The caller must not use or close fd afterwards.
  OwnedDescriptor taken(fd);
  try {
    remote_.connection()->send(0, method, {PlistValue(PlistObjectRef(std::make_shared<MessageFileHandle>(0)))},
                               {taken.get()});
  } catch (const KLException& e) {
    // A link failure is swallowed here; within performOnCommand the barrier that follows the block
    // brings it to light. Other exceptions go on to the caller.
    if (e.name() != KLException::IPC) throw;
  }
}

// A listener object cannot be handed to another process directly; addListenerToPublishedService is
// the way in, as connectToListener shows. The exception is Bug and not IPC, so performOnLink
// passes it on instead of retrying.
std::string CommandMessagingProxy::addDirectListener(const std::shared_ptr<CommandListener>&) {
  throw KLException(KLException::Bug, "direct listener of a command in another process");
}
void CommandMessagingProxy::addListenerToPublishedService(const std::string& serviceName) {
  remote_.send("addListenerToPublishedService", serviceName);
}
void CommandMessagingProxy::removeListenerWithIdentifier(const std::string& identifier) {
  remote_.send("removeListenerWithIdentifier", identifier);
}
void CommandMessagingProxy::queryRunStateWithReply(const std::function<void(bool, bool, bool)>& reply) {
  remote_.ask("queryRunStateWithReply", reply);
}
void CommandMessagingProxy::queryIsRunningWithReply(const Reply<bool>& reply) {
  remote_.ask("queryIsRunningWithReply", reply);
}
void CommandMessagingProxy::queryIsFinishedWithReply(const Reply<bool>& reply) {
  remote_.ask("queryIsFinishedWithReply", reply);
}
// The override is needed because the base class answers false by itself, without asking the
// command.
void CommandMessagingProxy::queryHasListenersWithReply(const Reply<bool>& reply) {
  remote_.ask("queryHasListenersWithReply", reply);
}
void CommandMessagingProxy::holdWithReason(const std::string& reason) { remote_.send("holdWithReason", reason); }
void CommandMessagingProxy::releaseHold() { remote_.send("releaseHold"); }
void CommandMessagingProxy::run() { remote_.send("run"); }
// The answer comes at the command's end, which can be long after the request, so the lambda holds
// its own copy of reply. An empty reply is allowed: the command is still asked to run and its
// answer is dropped.
void CommandMessagingProxy::runWithReply(ExceptionDataReply reply) {
  remote_.ask("runWithReply", std::function<void(std::optional<PlistData>)>(
                                  [reply](std::optional<PlistData> data) { if (reply) reply(data); }));
}
// Unlike runWithReply, this needs a callable reply.
void CommandMessagingProxy::queryExecutionExceptionDataWithReply(const ExceptionDataReply& reply) {
  remote_.ask("queryExecutionExceptionDataWithReply",
              std::function<void(std::optional<PlistData>)>([reply](std::optional<PlistData> data) { reply(data); }));
}
void CommandMessagingProxy::cancelFrom(int32_t source) { remote_.send("cancelFrom", source); }
// The base class would answer true on its own; this asks the command, which may refuse a cancel
// for now.
void CommandMessagingProxy::queryCanCancelWithReply(const Reply<bool>& reply) {
  remote_.ask("queryCanCancelWithReply", reply);
}

void CommandListenerProxy::commandPrepare() { remote_.send("commandPrepare"); }
void CommandListenerProxy::commandStarted() { remote_.send("commandStarted"); }
void CommandListenerProxy::progressUpdate(const PlistDictionary& update) { remote_.send("progressUpdate", update); }
void CommandListenerProxy::commandStoppedWithExceptionData(const std::optional<PlistData>& exceptionData) {
  remote_.send("commandStoppedWithExceptionData", exceptionData);
}
// Goes out under the declared name, without the Remote of this method's own name, and is answered
// by the doNothingButReply that exportCommandListener registers.
void CommandListenerProxy::doNothingButReplyRemote(const std::function<void()>& reply) {
  remote_.ask("doNothingButReply", reply);
}

void ToolingProxy::barrierWithCompletion(const std::function<void()>& completion) {
  remote_.ask("barrierWithCompletion", completion);
}
void ToolingProxy::queryListenerForCommandIdentifier(const std::string& commandIdentifier, const PlistDictionary& info,
                                                     const ListenerReply& reply) {
  // The callback goes ahead of the arguments. The listener it receives has been through decode()
  // below, so it is null or a proxy for an object on the other side.
  remote_.ask("queryListenerForCommandIdentifier", reply, commandIdentifier, info);
}

void HelperCouplingProxy::connectWithEndpoint(const std::shared_ptr<ComponentEndpoint>& endpoint,
                                              const std::string& commandIdentifier,
                                              const std::function<void()>& reply) {
  remote_.ask("connectWithEndpoint", reply, endpoint, commandIdentifier);
}

PlistValue MessageArgument<std::shared_ptr<CommandListener>>::encode(const std::shared_ptr<CommandListener>& listener,
                                                                     MessageConnection& via) {
  if (!listener) return {};
  // The listener is exported on the very connection that carries the message, so decode() can pair
  // the number it receives with that same link.
  return PlistValue(PlistObjectRef(std::make_shared<MessageRemoteObject>(via.exportObject(exportCommandListener(listener)))));
}

// Reverses encode(): none gives null, and a remote object gives a proxy that sends back over the
// link the message came from.
std::shared_ptr<CommandListener> MessageArgument<std::shared_ptr<CommandListener>>::decode(const PlistValue& value,
                                                                                          Message& message) {
  if (value.isNone()) return nullptr;
  const auto* object = value.object();
  // The value may hold no object, or one of another class; both leave remote null and count as a
  // mismatch below.
  const auto* remote = object ? dynamic_cast<const MessageRemoteObject*>(object->get()) : nullptr;
  if (!remote || !message.origin) message_argument_detail::mismatch();
  // Lets the link accept the classes of the listener protocol before a proxy exists that could use
  // them.
  message.origin->allowClasses(commandListenerMessagingProtocol().classes());
  return std::make_shared<CommandListenerProxy>(
      RemoteProxy(message.origin, commandListenerMessagingProtocol(), remote->number()));
}

}  // namespace kavrell

/*
 * Carries the settings of an archive command to the command itself, which may live in this process
 * or in an engine. The local class casts the command to its concrete class and calls it directly.
 * The remote class sends settings as messages over a link; in the engine, the handler made by
 * exportArchiveCommand decodes them and applySetting calls the real command. A method name
 * therefore stands in three places that must agree: the remote setter, the protocol table and
 * applySetting.
 */
#include "tool/ArchiveCommandSettings.h"

#include <set>

#include "commands/CaptureCommand.h"
#include "commands/CreateRepositoryCommand.h"
#include "commands/RepositoryCommand.h"
#include "foundation/KLException.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/ProtocolBinding.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {

namespace {

MethodDeclaration oneWay(const char* name, ArgumentClasses classes) { return {name, {std::move(classes)}, std::nullopt}; }

// Callers use the pointer they tested right after calling this, so it must not return: capture()
// and create() would otherwise dereference null.
[[noreturn]] void wrongClass(const std::string& what) { throw KLException(KLException::Bug, "the verb's command " + what); }

// The pointer is borrowed and valid only while the caller's shared pointer holds the command. A
// null command fails the cast too and ends in the same exception.
template <typename T>
T* commandOfClass(const std::shared_ptr<CommandMessaging>& command) {
  auto* typed = dynamic_cast<T*>(command.get());
  // A setting of another class is a call the command does not serve.
  if (!typed) throw KLException(KLException::IPC, "unknown method");
  return typed;
}

std::optional<std::string> optionalText(Message& call) {
  return MessageArgument<std::optional<std::string>>::decode(call.arguments.at(0), call);
}
bool flag(Message& call) { return MessageArgument<bool>::decode(call.arguments.at(0), call); }

// Carries out one setting on the engine's command; false for a method of CommandMessaging.
bool applySetting(const std::shared_ptr<CommandMessaging>& command, Message& call) {
  const std::string& method = call.method;
  // Undoes the remote setRepositoryRef, which sends only a path: the engine builds its own
  // reference from it.
  if (method == "setRepositoryPath") {
    commandOfClass<RepositoryCommand>(command)->setRepositoryRef(RepositoryPathReference::referenceToPath(optionalText(call)));
  } else if (method == "setPassword") {
    commandOfClass<RepositoryCommand>(command)->setPassword(optionalText(call));
  } else if (method == "setAlternateKeyFilePath") {
    commandOfClass<RepositoryCommand>(command)->setAlternateKeyFilePath(optionalText(call));
  } else if (method == "setLockBreaker") {
    commandOfClass<RepositoryCommand>(command)->setLockBreaker(flag(call));
  } else if (method == "addTargetPath") {
    const std::string path = MessageArgument<std::string>::decode(call.arguments.at(0), call);
    commandOfClass<CaptureCommand>(command)->addTargetPath(WBPath::pathWithPath(path));
  } else if (method == "setIgnoreHistory") {
    commandOfClass<CaptureCommand>(command)->setIgnoreHistory(flag(call));
  } else if (method == "setDeferDeDup") {
    commandOfClass<CaptureCommand>(command)->setDeferDeDup(flag(call));
  } else if (method == "setDisableSnapshots") {
    commandOfClass<CaptureCommand>(command)->setDisableSnapshots(flag(call));
  } else if (method == "setPostVerify") {
    commandOfClass<CaptureCommand>(command)->setPostVerify(flag(call));
  } else if (method == "setSettings") {
    commandOfClass<CreateRepositoryCommand>(command)->setSettings(
        MessageArgument<std::optional<PlistDictionary>>::decode(call.arguments.at(0), call));
  } else {
    // Reached before anything is decoded or changed, so the caller can pass the same call on
    // untouched.
    return false;
  }
  return true;
}

}  // namespace

// ---- In this process ----

LocalArchiveCommandSettings::LocalArchiveCommandSettings(CommandMessaging& command)
    : repository_(dynamic_cast<RepositoryCommand*>(&command)), command_(command) {
  // Checked once here, so the repository setters below use the pointer without a test. The command
  // is only referenced, not owned, and must outlive this object.
  if (!repository_) wrongClass("does not work on an archive");
}

void LocalArchiveCommandSettings::setRepositoryRef(RepositoryReference::Ref reference) {
  repository_->setRepositoryRef(std::move(reference));
}
void LocalArchiveCommandSettings::setPassword(std::optional<std::string> password) {
  repository_->setPassword(std::move(password));
}
void LocalArchiveCommandSettings::setAlternateKeyFilePath(std::optional<std::string> path) {
  repository_->setAlternateKeyFilePath(std::move(path));
}
void LocalArchiveCommandSettings::setLockBreaker(bool on) { repository_->setLockBreaker(on); }
void LocalArchiveCommandSettings::setLayerPicker(std::shared_ptr<LayerPicker> picker) {
  repository_->setLayerPicker(std::move(picker));
}

// Cast on use and not in the constructor, because a command may work on an archive without being a
// capture. A capture setting for another kind of command thus throws Bug instead of being dropped
// silently.
CaptureCommand& LocalArchiveCommandSettings::capture() {
  auto* capture = dynamic_cast<CaptureCommand*>(&command_);
  if (!capture) wrongClass("is not a capture");
  return *capture;
}
CreateRepositoryCommand& LocalArchiveCommandSettings::create() {
  auto* create = dynamic_cast<CreateRepositoryCommand*>(&command_);
  if (!create) wrongClass("does not create an archive");
  return *create;
}

void LocalArchiveCommandSettings::addTargetPath(const WBPathRef& path) { capture().addTargetPath(path); }
void LocalArchiveCommandSettings::setIgnoreHistory(bool on) { capture().setIgnoreHistory(on); }
void LocalArchiveCommandSettings::setDeferDeDup(bool on) { capture().setDeferDeDup(on); }
void LocalArchiveCommandSettings::setDisableSnapshots(bool on) { capture().setDisableSnapshots(on); }
void LocalArchiveCommandSettings::setPostVerify(bool on) { capture().setPostVerify(on); }
void LocalArchiveCommandSettings::setSettings(std::optional<PlistDictionary> settings) {
  create().setSettings(std::move(settings));
}

// ---- In an engine ----

RemoteArchiveCommandSettings::RemoteArchiveCommandSettings(std::shared_ptr<MessageConnection> link)
    : link_(std::move(link)) {}

namespace {
// The argument types must match what applySetting decodes for the method: an optional string for
// setPassword, but a plain string for addTargetPath.
template <typename... A>
void sendSetting(const std::shared_ptr<MessageConnection>& link, const char* method, const A&... arguments) {
  RemoteProxy(link, archiveCommandProtocol()).send(method, arguments...);
}
}  // namespace

void RemoteArchiveCommandSettings::setRepositoryRef(RepositoryReference::Ref reference) {
  std::optional<std::string> path = reference ? reference->path() : std::nullopt;
  // A null reference is sent on as an absent path and a reference with a path as that path. Only a
  // reference that exists but has no path is refused, before anything is sent.
  if (reference && !path) wrongClass("names its archive in a way that does not cross processes");
  sendSetting(link_, "setRepositoryPath", path);
}
void RemoteArchiveCommandSettings::setPassword(std::optional<std::string> password) {
  sendSetting(link_, "setPassword", password);
}
void RemoteArchiveCommandSettings::setAlternateKeyFilePath(std::optional<std::string> path) {
  sendSetting(link_, "setAlternateKeyFilePath", path);
}
void RemoteArchiveCommandSettings::setLockBreaker(bool on) { sendSetting(link_, "setLockBreaker", on); }
void RemoteArchiveCommandSettings::setLayerPicker(std::shared_ptr<LayerPicker>) {
  // Thrown whatever the picker is, null included: the protocol has no method for it.
  wrongClass("in another process takes no layer choice");
}
void RemoteArchiveCommandSettings::addTargetPath(const WBPathRef& path) {
  sendSetting(link_, "addTargetPath", path->path());
}
void RemoteArchiveCommandSettings::setIgnoreHistory(bool on) { sendSetting(link_, "setIgnoreHistory", on); }
void RemoteArchiveCommandSettings::setDeferDeDup(bool on) { sendSetting(link_, "setDeferDeDup", on); }
void RemoteArchiveCommandSettings::setDisableSnapshots(bool on) { sendSetting(link_, "setDisableSnapshots", on); }
void RemoteArchiveCommandSettings::setPostVerify(bool on) { sendSetting(link_, "setPostVerify", on); }
void RemoteArchiveCommandSettings::setSettings(std::optional<PlistDictionary> settings) {
  sendSetting(link_, "setSettings", settings);
}

// ---- The protocol ----

const ProtocolDeclaration& archiveCommandProtocol() {
  using namespace argument_classes;
  // Built on first use and never destroyed, since exported objects keep a pointer to it, which
  // stays good even while other statics are destroyed at exit.
  static const ProtocolDeclaration& protocol = *new ProtocolDeclaration(
      "ArchiveCommandMessaging", {&commandMessagingProtocol()},
      {oneWay("setRepositoryPath", text()), oneWay("setPassword", text()), oneWay("setAlternateKeyFilePath", text()),
       oneWay("setLockBreaker", number()), oneWay("addTargetPath", text()), oneWay("setIgnoreHistory", number()),
       oneWay("setDeferDeDup", number()), oneWay("setDisableSnapshots", number()), oneWay("setPostVerify", number()),
       oneWay("setSettings", dictionary())});
  return protocol;
}

// The handler captures the command and the base export by value, so the command lives as long as
// the handler. Settings are tried first: setPostVerify ends in applySetting and its reply goes
// unused, while a method unknown there goes to the base handler.
ExportedObject exportArchiveCommand(std::shared_ptr<CommandMessaging> command) {
  ExportedObject base = exportCommandMessaging(command);
  return ExportedObject{&archiveCommandProtocol(), [command, base](Message& call, const MessageReply& reply) {
                          if (!applySetting(command, call)) base.handle(call, reply);
                        }};
}

// CommandWrapper asks this before it looks for an engine: capture and create may get one, while
// any other name, the empty one included, gives false and keeps the command in this process.
bool archiveCommandRunsInEngine(const std::string& commandName) {
  static const std::set<std::string> names = {"capture", "create"};
  return names.count(commandName) != 0;
}

}  // namespace kavrell

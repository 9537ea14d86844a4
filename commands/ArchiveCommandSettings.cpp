/*
 * Carries the settings of an archive command to that command by one of two routes. In the same
 * process, LocalArchiveCommandSettings casts the command to the class that owns a setting and
 * calls it. Across processes, RemoteArchiveCommandSettings turns each setter into a one-argument
 * message; the engine's handler from exportArchiveCommand decodes it with applyArchiveSetting and
 * ends in a LocalArchiveCommandSettings of its own. The two routes therefore share the same class
 * checks, differing in the exception raised. A setting's message name is spelled in three places
 * that must agree: the remote setter, the apply function and the protocol declaration.
 */
#include "commands/ArchiveCommandSettings.h"

#include <set>

#include "commands/CaptureCommand.h"
#include "commands/CombineCommand.h"
#include "commands/CompactCommand.h"
#include "commands/CorrectionCommand.h"
#include "commands/CreateRepositoryCommand.h"
#include "commands/DeleteItemCommand.h"
#include "commands/EncryptCommand.h"
#include "commands/RecallCommand.h"
#include "commands/RepairCommand.h"
#include "commands/RepositoryCommand.h"
#include "commands/RestoreCommand.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/RelativeLayerPicker.h"
#include "catalog/layer/RollingLayerPicker.h"
#include "foundation/WBVolumeInfo.h"
#include "foundation/KLException.h"
#include "ipc/CommandProtocolDeclarations.h"
#include "ipc/ProtocolBinding.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {

namespace {

// Declares a method with a single argument, described by its permitted classes, and leaves the
// last field empty. Since every setting is declared through here, the decoders below look at
// argument 0 and no further.
MethodDeclaration oneWay(const char* name, ArgumentClasses classes) { return {name, {std::move(classes)}, std::nullopt}; }

// The pickers the layer option makes; other pickers do not cross.
ArgumentClasses layerPickerClasses() {
  // This one list serves both ends: the protocol declares it as what setLayerPicker may carry, and
  // the remote setter checks a picker against it before sending. A picker class added here is
  // admitted by both at once.
  return {NumberedLayerPicker::kClassName, RelativeLayerPicker::kClassName, RollingLayerPicker::kClassName};
}

// The type asked for selects the decoder, so the T written at each call below is what fixes the
// C++ type of a setting. It has to suit the type the remote setter sends under the same name.
template <typename T>
T argument(Message& call) {
  return MessageArgument<T>::decode(call.arguments.at(0), call);
}
std::optional<std::string> optionalText(Message& call) { return argument<std::optional<std::string>>(call); }
bool flag(Message& call) { return argument<bool>(call); }

// The object of the call's argument as its class; none stays none.
template <typename T>
std::shared_ptr<const T> objectArgument(Message& call) {
  const PlistValue& value = call.arguments.at(0);
  if (value.isNone()) return nullptr;
  // A value that holds no object and an object of some other class both leave typed null, so the
  // one check below refuses both. A null result thus means that the argument was none, and never
  // that it had the wrong class.
  const PlistObjectRef* object = value.object();
  auto typed = object ? std::dynamic_pointer_cast<const T>(*object) : nullptr;
  if (!typed) throw KLException(KLException::IPC, "argument of the wrong kind");
  return typed;
}

// The settings of an archive and of capture and create.
bool applyRepositorySetting(const std::string& method, Message& call, ArchiveCommandSettings& settings) {
  // The result tells whether the name belongs to this group, not whether the value was acceptable:
  // a bad value leaves by an exception. The argument is decoded inside the matching branch, so a
  // call that falls through to the next group has not been decoded yet.
  if (method == "setRepositoryPath") {
    // The message is named for the path because the path is what crosses; the reference is built
    // anew from it on this side.
    settings.setRepositoryRef(RepositoryPathReference::referenceToPath(optionalText(call)));
  } else if (method == "setPassword") {
    settings.setPassword(optionalText(call));
  } else if (method == "setAlternateKeyFilePath") {
    settings.setAlternateKeyFilePath(optionalText(call));
  } else if (method == "setLockBreaker") {
    settings.setLockBreaker(flag(call));
  } else if (method == "setLayerPicker") {
    // The decoded picker is shared as const; the command gets one of its own.
    auto picker = objectArgument<LayerPicker>(call);
    // With none as the argument the setter is still called, with null, so the absence of a choice
    // reaches the command too.
    settings.setLayerPicker(picker ? picker->copy() : nullptr);
  } else if (method == "addTargetPath") {
    settings.addTargetPath(WBPath::pathWithPath(argument<std::string>(call)));
  } else if (method == "setIgnoreHistory") {
    settings.setIgnoreHistory(flag(call));
  } else if (method == "setDeferDeDup") {
    settings.setDeferDeDup(flag(call));
  } else if (method == "setDisableSnapshots") {
    settings.setDisableSnapshots(flag(call));
  } else if (method == "setPostVerify") {
    settings.setPostVerify(flag(call));
  } else if (method == "setSettings") {
    settings.setSettings(argument<std::optional<PlistDictionary>>(call));
  } else {
    return false;
  }
  return true;
}

// The volume a coded mount point names here; one that names none refuses the call.
WBVolumeInfoRef restoreVolume(const PlistDictionary& coded) {
  // A failed lookup shows itself either as a null volume, which falls out of the if, or as an
  // exception, which is swallowed. Both arrive at the same throw, so the caller gets a volume or
  // an IPC exception, never null.
  try {
    if (auto volume = WBVolumeInfo::decode(coded)) return volume;
  } catch (const std::exception&) {
    // reported below as the refused argument it is
  }
  throw KLException(KLException::IPC, "restore volume not found");
}

// The settings of restore and recall.
bool applyRestoreSetting(const std::string& method, Message& call, ArchiveCommandSettings& settings) {
  if (method == "addNodeIdentifiedBy") {
    auto identifier = objectArgument<FullyQualifiedIdentifier>(call);
    // objectArgument lets none through as null, which is a valid answer for a layer picker but not
    // for an item. This check refuses it with the same message as an object of the wrong class.
    if (!identifier) throw KLException(KLException::IPC, "argument of the wrong kind");
    settings.addNodeIdentifiedBy(identifier);
  } else if (method == "setRestoreVolume") {
    auto coded = argument<std::optional<PlistDictionary>>(call);
    // Null is passed on only when the caller sent no volume. A volume that was sent but cannot be
    // found here raises in restoreVolume, so it cannot be mistaken for the case without one.
    settings.setRestoreVolume(coded ? restoreVolume(*coded) : nullptr);
  } else if (method == "setIncludeDeleted") {
    settings.setIncludeDeleted(flag(call));
  } else if (method == "setOwnershipEdict") {
    settings.setOwnershipEdict(argument<int32_t>(call));
  } else if (method == "setRecallPath") {
    settings.setRecallPath(argument<std::string>(call));
  } else {
    return false;
  }
  return true;
}

// The settings of repair and of the stack commands (cascade and stack audit).
bool applyMaintenanceSetting(const std::string& method, Message& call, ArchiveCommandSettings& settings) {
  // This is the last group tried, so its false is the final answer of applyArchiveSetting, and the
  // engine's handler turns that into an unknown method.
  if (method == "setRecoverLostFiles") {
    settings.setRecoverLostFiles(flag(call));
  } else if (method == "setRecoverCorruptFiles") {
    settings.setRecoverCorruptFiles(flag(call));
  } else if (method == "setCorrectionMode") {
    settings.setCorrectionMode(argument<int32_t>(call));
  } else if (method == "setUseAutoRepair") {
    settings.setUseAutoRepair(flag(call));
  } else if (method == "setRecoveryRepositoryPath") {
    settings.setRecoveryRepositoryPath(optionalText(call));
  } else if (method == "setVersion") {
    settings.setVersion(argument<uint64_t>(call));
  } else if (method == "setConfigurationIndex") {
    settings.setConfigurationIndex(argument<uint64_t>(call));
  } else if (method == "setMinimumFreeRatio") {
    settings.setMinimumFreeRatio(argument<double>(call));
  } else if (method == "setStack") {
    settings.setStack(optionalText(call));
  } else if (method == "setStackDisplayName") {
    settings.setStackDisplayName(optionalText(call));
  } else if (method == "setVerificationLevel") {
    settings.setVerificationLevel(argument<int32_t>(call));
  } else if (method == "setSubcommand") {
    settings.setSubcommand(argument<int32_t>(call));
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool applyArchiveSetting(Message& call, ArchiveCommandSettings& settings) {
  // The || stops at the first group that takes the call, so at most one setter runs for a message.
  // For example, setStack matches no name in the first two groups and is applied by the third. The
  // names are distinct across the groups, so their order does not affect the result.
  return applyRepositorySetting(call.method, call, settings) || applyRestoreSetting(call.method, call, settings) ||
         applyMaintenanceSetting(call.method, call, settings);
}

// ---- In this process ----

LocalArchiveCommandSettings::LocalArchiveCommandSettings(CommandMessaging& command, const char* wrongClassName)
    : repository_(dynamic_cast<RepositoryCommand*>(&command)), command_(command), wrongClassName_(wrongClassName) {
  // repository_ and command_ refer to the same object. Refusing a failed cast here lets the
  // archive setters use repository_ without a null test. The command is held by reference and
  // pointer, not owned, so it must outlive this object.
  if (!repository_) wrongClass("does not work on an archive");
}

// Both paths throw, as the noreturn declaration promises and commandAs relies on. The class name
// is made a std::string so that its text is compared with IPC and not the address of a character
// array.
void LocalArchiveCommandSettings::wrongClass(const std::string& what) const {
  // In an engine, a setting the command does not take is a call it does not serve.
  if (std::string(wrongClassName_) == KLException::IPC) throw KLException(KLException::IPC, "unknown method");
  // The callers pass the end of a sentence: "restores nothing" becomes "the verb's command
  // restores nothing". A new caller's text has to fit after those words.
  throw KLException(wrongClassName_, "the verb's command " + what);
}

// Finds the part of the command that takes a setting. T need not derive from CommandMessaging:
// dynamic_cast searches the whole object, so it also finds a separate face such as
// StackCommandSettings that the command's class implements beside it. The returned reference is
// into the command itself. A null cast never reaches the return, because wrongClass does not come
// back.
template <typename T>
T& LocalArchiveCommandSettings::commandAs(const char* what) {
  auto* typed = dynamic_cast<T*>(&command_);
  if (!typed) wrongClass(what);
  return *typed;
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

void LocalArchiveCommandSettings::addTargetPath(const WBPathRef& path) {
  commandAs<CaptureCommand>("is not a capture").addTargetPath(path);
}
void LocalArchiveCommandSettings::setIgnoreHistory(bool on) {
  commandAs<CaptureCommand>("is not a capture").setIgnoreHistory(on);
}
void LocalArchiveCommandSettings::setDeferDeDup(bool on) {
  commandAs<CaptureCommand>("is not a capture").setDeferDeDup(on);
}
void LocalArchiveCommandSettings::setDisableSnapshots(bool on) {
  commandAs<CaptureCommand>("is not a capture").setDisableSnapshots(on);
}
void LocalArchiveCommandSettings::setPostVerify(bool on) {
  // Two unrelated kinds of command take this switch. The cascade is tried with a plain cast,
  // because failing it is no error yet; only when the command is not a capture either does
  // commandAs raise, and its message then speaks of a capture.
  if (auto* cascade = dynamic_cast<CascadeCommandSettings*>(&command_)) {
    cascade->setPostVerify(on);
    return;
  }
  commandAs<CaptureCommand>("is not a capture").setPostVerify(on);
}
void LocalArchiveCommandSettings::setSettings(std::optional<PlistDictionary> settings) {
  commandAs<CreateRepositoryCommand>("does not create an archive").setSettings(std::move(settings));
}
void LocalArchiveCommandSettings::addNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier) {
  // Three kinds of command collect items. Delete and combine are tried first with casts that may
  // fail quietly, and the restore cast comes last because it is the one that raises. Another kind
  // of command that takes items needs its branch above that last line.
  if (auto* erase = dynamic_cast<DeleteItemCommand*>(&command_)) {
    erase->addNodeIdentifiedBy(identifier);
    return;
  }
  if (auto* combine = dynamic_cast<CombineCommand*>(&command_)) {
    combine->addNodeIdentifiedBy(identifier);
    return;
  }
  commandAs<RestoreCommand>("restores nothing").addNodeIdentifiedBy(identifier);
}
void LocalArchiveCommandSettings::setRestoreVolume(WBVolumeInfoRef volume) {
  commandAs<RestoreCommand>("restores nothing").setRestoreVolume(std::move(volume));
}
void LocalArchiveCommandSettings::setIncludeDeleted(bool on) {
  commandAs<RestoreCommand>("restores nothing").setIncludeDeleted(on);
}
void LocalArchiveCommandSettings::setOwnershipEdict(int32_t edict) {
  commandAs<RestoreCommand>("restores nothing").setOwnershipEdict(edict);
}
void LocalArchiveCommandSettings::setRecallPath(const std::string& path) {
  commandAs<RecallCommand>("recalls nothing").setRecallPath(path);
}
void LocalArchiveCommandSettings::setRecoverLostFiles(bool on) {
  // This and the next two settings go through the RepairCommandSettings face, so any command that
  // implements the face accepts them, whatever its concrete class.
  commandAs<RepairCommandSettings>("is not a repair").setRecoverLostFiles(on);
}
void LocalArchiveCommandSettings::setRecoverCorruptFiles(bool on) {
  commandAs<RepairCommandSettings>("is not a repair").setRecoverCorruptFiles(on);
}
void LocalArchiveCommandSettings::setCorrectionMode(int32_t mode) {
  commandAs<RepairCommandSettings>("is not a repair").setCorrectionMode(mode);
}
void LocalArchiveCommandSettings::setUseAutoRepair(bool on) {
  // Unlike the three settings above, this one and the recovery archive need the concrete
  // RepairCommand, as they are not part of the RepairCommandSettings face. The command's own
  // method also has a different name from the setting.
  commandAs<RepairCommand>("is not a repair").setRepairUseAutoRepair(on);
}
void LocalArchiveCommandSettings::setRecoveryRepositoryPath(std::optional<std::string> path) {
  commandAs<RepairCommand>("is not a repair").setRecoveryRepositoryPath(std::move(path));
}
void LocalArchiveCommandSettings::setVersion(uint64_t version) {
  commandAs<CorrectionCommand>("changes no redundancy").setVersion(version);
}
void LocalArchiveCommandSettings::setConfigurationIndex(uint64_t index) {
  commandAs<CorrectionCommand>("changes no redundancy").setConfigurationIndex(index);
}
void LocalArchiveCommandSettings::setMinimumFreeRatio(double ratio) {
  commandAs<CompactCommand>("does not compact").setMinimumFreeRatio(ratio);
}
void LocalArchiveCommandSettings::setStack(std::optional<std::string> identifier) {
  // The cast is to the face and not to a command class, which keeps the stack commands' headers
  // out of this file.
  commandAs<StackCommandSettings>("works on no stack").setStack(std::move(identifier));
}
void LocalArchiveCommandSettings::setStackDisplayName(std::optional<std::string> name) {
  commandAs<StackCommandSettings>("works on no stack").setStackDisplayName(std::move(name));
}
void LocalArchiveCommandSettings::setVerificationLevel(int32_t level) {
  commandAs<VerifyStackCommandSettings>("audits no stack").setVerificationLevel(level);
}
void LocalArchiveCommandSettings::setSubcommand(int32_t subcommand) {
  commandAs<EncryptCommand>("is not an encrypt").setSubcommand(subcommand);
}

// ---- In an engine ----

RemoteArchiveCommandSettings::RemoteArchiveCommandSettings(std::shared_ptr<MessageConnection> link)
    : link_(std::move(link)) {}

namespace {
// Sends one setting under the given name through a proxy made for this call alone. The protocol is
// fetched before the send, and its first use registers the classes that cross as objects, so a
// picker or an identifier is never sent ahead of that registration.
template <typename... A>
void sendSetting(const std::shared_ptr<MessageConnection>& link, const char* method, const A&... arguments) {
  RemoteProxy(link, archiveCommandProtocol()).send(method, arguments...);
}
}  // namespace

void RemoteArchiveCommandSettings::setRepositoryRef(RepositoryReference::Ref reference) {
  std::optional<std::string> path = reference ? reference->path() : std::nullopt;
  // A missing reference crosses as a missing path. A reference that is present but has no path
  // would look the same to the engine, so it is refused here instead of silently arriving as no
  // archive.
  if (reference && !path) {
    throw KLException(KLException::Bug, "the verb's command names its archive in a way that does not cross processes");
  }
  sendSetting(link_, "setRepositoryPath", path);
}
void RemoteArchiveCommandSettings::setPassword(std::optional<std::string> password) {
  sendSetting(link_, "setPassword", password);
}
void RemoteArchiveCommandSettings::setAlternateKeyFilePath(std::optional<std::string> path) {
  sendSetting(link_, "setAlternateKeyFilePath", path);
}
void RemoteArchiveCommandSettings::setLockBreaker(bool on) { sendSetting(link_, "setLockBreaker", on); }
void RemoteArchiveCommandSettings::setLayerPicker(std::shared_ptr<LayerPicker> picker) {
  // Checked before anything is sent, so an unsuitable picker raises Bug in the calling process and
  // the link is not touched. No picker at all is allowed and skips the check.
  if (picker && !layerPickerClasses().count(picker->className())) {
    throw KLException(KLException::Bug, "the verb's layer choice does not cross processes");
  }
  // Stays empty when there is no picker, and the engine's objectArgument turns that back into
  // null. The message is sent in either case.
  PlistValue coded;
  if (picker) coded = PlistValue(PlistObjectRef(picker));
  sendSetting(link_, "setLayerPicker", coded);
}
void RemoteArchiveCommandSettings::addTargetPath(const WBPathRef& path) {
  // Only the path's text crosses; the engine builds its own WBPath from it.
  sendSetting(link_, "addTargetPath", path->path());
}
void RemoteArchiveCommandSettings::setIgnoreHistory(bool on) { sendSetting(link_, "setIgnoreHistory", on); }
void RemoteArchiveCommandSettings::setDeferDeDup(bool on) { sendSetting(link_, "setDeferDeDup", on); }
void RemoteArchiveCommandSettings::setDisableSnapshots(bool on) { sendSetting(link_, "setDisableSnapshots", on); }
// The same message serves capture and cascade. The sender does not know which it is talking to;
// the engine's local setter decides by the class of its command.
void RemoteArchiveCommandSettings::setPostVerify(bool on) { sendSetting(link_, "setPostVerify", on); }
void RemoteArchiveCommandSettings::setSettings(std::optional<PlistDictionary> settings) {
  sendSetting(link_, "setSettings", settings);
}
void RemoteArchiveCommandSettings::addNodeIdentifiedBy(const FullyQualifiedIdentifierRef& identifier) {
  sendSetting(link_, "addNodeIdentifiedBy", PlistValue(PlistObjectRef(identifier)));
}
void RemoteArchiveCommandSettings::setRestoreVolume(WBVolumeInfoRef volume) {
  // A null volume leaves the value empty, which the engine reads as no volume. Otherwise the coded
  // dictionary is sent, and the engine's restoreVolume must be able to resolve it there.
  PlistValue coded;
  if (volume) coded = PlistValue(volume->encode());
  sendSetting(link_, "setRestoreVolume", coded);
}
void RemoteArchiveCommandSettings::setIncludeDeleted(bool on) { sendSetting(link_, "setIncludeDeleted", on); }
void RemoteArchiveCommandSettings::setOwnershipEdict(int32_t edict) { sendSetting(link_, "setOwnershipEdict", edict); }
void RemoteArchiveCommandSettings::setRecallPath(const std::string& path) { sendSetting(link_, "setRecallPath", path); }

void RemoteArchiveCommandSettings::setRecoverLostFiles(bool on) { sendSetting(link_, "setRecoverLostFiles", on); }
void RemoteArchiveCommandSettings::setRecoverCorruptFiles(bool on) { sendSetting(link_, "setRecoverCorruptFiles", on); }
void RemoteArchiveCommandSettings::setCorrectionMode(int32_t mode) { sendSetting(link_, "setCorrectionMode", mode); }
void RemoteArchiveCommandSettings::setUseAutoRepair(bool on) { sendSetting(link_, "setUseAutoRepair", on); }
void RemoteArchiveCommandSettings::setRecoveryRepositoryPath(std::optional<std::string> path) {
  sendSetting(link_, "setRecoveryRepositoryPath", path);
}
void RemoteArchiveCommandSettings::setVersion(uint64_t version) { sendSetting(link_, "setVersion", version); }
void RemoteArchiveCommandSettings::setConfigurationIndex(uint64_t index) {
  sendSetting(link_, "setConfigurationIndex", index);
}
void RemoteArchiveCommandSettings::setMinimumFreeRatio(double ratio) {
  sendSetting(link_, "setMinimumFreeRatio", ratio);
}
void RemoteArchiveCommandSettings::setStack(std::optional<std::string> identifier) {
  sendSetting(link_, "setStack", identifier);
}
void RemoteArchiveCommandSettings::setStackDisplayName(std::optional<std::string> name) {
  sendSetting(link_, "setStackDisplayName", name);
}
void RemoteArchiveCommandSettings::setVerificationLevel(int32_t level) {
  sendSetting(link_, "setVerificationLevel", level);
}
void RemoteArchiveCommandSettings::setSubcommand(int32_t subcommand) { sendSetting(link_, "setSubcommand", subcommand); }

// ---- The protocol ----

const ProtocolDeclaration& archiveCommandProtocol() {
  using namespace argument_classes;
  // The lambda runs once, on the first call, and C++ makes that initialization safe against
  // concurrent first calls. The declaration is allocated and never deleted, so references to it
  // stay valid even while static objects are being destroyed at exit.
  static const ProtocolDeclaration& protocol = []() -> const ProtocolDeclaration& {
    // Both sides archive and unarchive these classes: they are known before any message.
    LayerPicker::registerForKeyedCoding();
    FullyQualifiedIdentifier::registerForKeyedCoding();
    // Each entry pairs a message name with the classes its argument may have. number() stands for
    // switches, integers and the free-space ratio alike; whether a value becomes a bool, an
    // int32_t, a uint64_t or a double is settled later, by the type the apply function asks for.
    return *new ProtocolDeclaration(
        "ArchiveCommandMessaging", {&commandMessagingProtocol()},
        {oneWay("setRepositoryPath", text()), oneWay("setPassword", text()), oneWay("setAlternateKeyFilePath", text()),
         oneWay("setLockBreaker", number()), oneWay("setLayerPicker", layerPickerClasses()),
         oneWay("addTargetPath", text()), oneWay("setIgnoreHistory", number()), oneWay("setDeferDeDup", number()),
         oneWay("setDisableSnapshots", number()), oneWay("setPostVerify", number()),
         oneWay("setSettings", dictionary()), oneWay("addNodeIdentifiedBy", {FullyQualifiedIdentifier::kClassName}),
         oneWay("setRestoreVolume", dictionary()), oneWay("setIncludeDeleted", number()),
         oneWay("setOwnershipEdict", number()), oneWay("setRecallPath", text()),
         oneWay("setRecoverLostFiles", number()), oneWay("setRecoverCorruptFiles", number()),
         oneWay("setCorrectionMode", number()), oneWay("setUseAutoRepair", number()),
         oneWay("setRecoveryRepositoryPath", text()), oneWay("setVersion", number()),
         oneWay("setConfigurationIndex", number()), oneWay("setMinimumFreeRatio", number()),
         oneWay("setStack", text()), oneWay("setStackDisplayName", text()),
         oneWay("setVerificationLevel", number()), oneWay("setSubcommand", number())});
  }();
  return protocol;
}

ExportedObject exportArchiveCommand(std::shared_ptr<CommandMessaging> command) {
  ExportedObject base = exportCommandMessaging(command);
  // The handler captures the command's shared pointer and a copy of the base export, so the
  // command stays alive as long as the handler does, and the reference held by the settings object
  // made for each call stays valid.
  return ExportedObject{&archiveCommandProtocol(), [command, base](Message& call, const MessageReply& reply) {
                          // CommandMessaging's own methods are served before a settings object is
                          // made. The order matters: that constructor raises IPC for a command
                          // that does not work on an archive, and such a command must still answer
                          // the base calls.
                          if (commandMessagingProtocol().method(call.method)) {
                            base.handle(call, reply);
                            return;
                          }
                          // A setting of another class than the command's closes the link.
                          LocalArchiveCommandSettings settings(*command, KLException::IPC);
                          // False means that none of the three groups knows the name. A known
                          // setting that does not suit the command has already raised inside the
                          // call, with the same IPC class and text. No reply is given for a
                          // setting that succeeds.
                          if (!applyArchiveSetting(call, settings)) throw KLException(KLException::IPC, "unknown method");
                        }};
}

bool archiveCommandRunsInEngine(const std::string& commandName) {
  // "install" is the sweepsnapshots verb's: it needs the root engine the hoist starts.
  static const std::set<std::string>& names =
      *new std::set<std::string>{"capture", "create", "install", "recall", "restore"};
  // The match is exact, and a name not in the set gives false. Having messages for its settings
  // does not put a command here: repair settings can cross, yet "repair" answers false.
  return names.count(commandName) != 0;
}

}  // namespace kavrell
